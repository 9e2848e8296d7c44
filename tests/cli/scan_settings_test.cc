#include "cli/scan_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace kx::cli {
namespace {

TEST(PhpDeepBatch, ReadFromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {
      {"4", 4}, {" 4", 4}, {"+3", 3}, {"-2", -2}, {"7x", 7}, {"abc", 0}, {"", 0}, {"99999", 256},
  };
  for (const auto& [text, want] : cases) {
    ::setenv("KX_PHPDEEP_BATCH", text, 1);
    EXPECT_EQ(PhpDeepBatchFromEnv(), want) << '"' << text << '"';
  }
  ::unsetenv("KX_PHPDEEP_BATCH");
  EXPECT_EQ(PhpDeepBatchFromEnv(), 0);
}

}  // namespace
}  // namespace kx::cli
