// The names a deep-decode child is given to read, as the interpreter's
// open_basedir and the Landlock rules see them.
#include "deep/read_confinement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kx {
namespace {

namespace fs = std::filesystem;

TEST(OpenBasedirFor, EachRootEndsInASlashAndNoneAdmitsNothing) {
  struct Case {
    std::vector<std::string> roots;
    std::string want;
  };
  const Case cases[] = {
      {{"/srv/www"}, "/srv/www/"},  // "/srv/www2" must not match by prefix
      {{"/srv/www/"}, "/srv/www/"},
      {{"/"}, "/"},
      {{"/a", "/b c"}, "/a/:/b c/"},
      // ':' separates entries: such a root would name two folders.
      {{"/srv/x:/etc", "/srv/y"}, "/srv/y/"},
      {{"/srv/x:/etc"}, "/dev/null"},
      {{}, "/dev/null"},  // empty would admit everything
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenBasedirFor(c.roots), c.want) << ::testing::PrintToString(c.roots);
  }
}

TEST(ReadableRoots, RealPathsOfExistingAbsoluteTargetsOnce) {
  const fs::path dir = fs::temp_directory_path() / ("kx_roots_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  fs::create_directory_symlink(dir / "www", dir / "link");
  const std::string www = (dir / "www").string();
  const std::vector<std::string> got = ReadableRoots(
      {(dir / "link").string(), "relative/www", (dir / "missing").string(), www + "/../www", www});
  EXPECT_EQ(got, std::vector<std::string>{fs::canonical(www).string()});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx
