/*
 * Builds and removes the per-test folder tree that KxLayout describes. Also supplies a fixed
 * environment that keeps kx from reaching any network service.
 */
#include "kx_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kx::testing {

namespace fs = std::filesystem;

KxLayout::KxLayout(const std::string& binary, const std::string& tag) {
  dir_ = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Removes leftovers of an earlier run with the same process id and test name, because copy_file
  // below throws when its target already exists.
  fs::remove_all(dir_);
  for (const char* d : {"app", "work", "www"}) fs::create_directories(dir_ / d);
  exe_ = (dir_ / "app" / "kx").string();
  fs::copy_file(binary, exe_);
  fs::permissions(exe_, fs::perms::owner_all);
}

KxLayout::~KxLayout() {
  // Uses the error_code overload so the destructor never throws, even if the tree is already gone.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Env KxLayout::OfflineEnv() {
  return {{"PATH", "/usr/bin:/bin"},
          {"LANG", "C"},
          {"KX_LANG", "en-US"},
          {"KX_COUNTRY_LOOKUP_URL", "http://127.0.0.1:1"},
          {"KX_CLOUD_DOMAIN", "https://127.0.0.1:1"}};
}

}  // namespace kx::testing
