/*
 * Checks how NewVersionInt reads major, minor and revision from dotted text plus a build after a
 * separator, and how VersionInt's GreatThan, LessThan, Equal and Compatible judge pairs. Reading
 * stops at the first field that isn't a number in range, leaving it and every later field zero.
 */
#include "util/version.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(NewVersionInt, ReadsWhatItCanAndKeepsZeroForTheRest) {
  struct Case {
    const char* text;
    const char* sep;
    int64_t major, minor, revision;
    const char* build;
  };
  // For example, in "1..3" the empty minor stops reading, so the 3 is never taken and revision
  // stays 0. In "v1.2.3" the very first field fails, giving all zeros.
  const Case cases[] = {
      {"1.8.3", " ", 1, 8, 3, ""},
      {"1.8.3 beta", " ", 1, 8, 3, "beta"},
      {"1.8.3   rc1 tail", " ", 1, 8, 3, "rc1"},
      {"1.8.3-20240101", "-", 1, 8, 3, "20240101"},
      {"1.8.3 beta", "", 1, 8, 3, ""},  // no separator: the build is never read
      {"1.8.3beta", " ", 1, 8, 3, ""},  // the blank separator is missing
      {"1.10.0", " ", 1, 10, 0, ""},
      {"2.0", " ", 2, 0, 0, ""},
      {"3", " ", 3, 0, 0, ""},
      {"1..3", " ", 1, 0, 0, ""},
      {"v1.2.3", " ", 0, 0, 0, ""},
      {"", " ", 0, 0, 0, ""},
      {"abc", " ", 0, 0, 0, ""},
      {" 4.5.6", " ", 4, 5, 6, ""},  // leading blanks are skipped by the numbers
      {"-1.+2.3", " ", -1, 2, 3, ""},
      {"1.2.99999999999999999999", " ", 1, 2, 0, ""},  // out of range: not read
      {"12.34.56.78", " ", 12, 34, 56, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" sep \"" << c.sep << '"');
    VersionInt v = NewVersionInt(c.text, c.sep);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Revision, c.revision);
    EXPECT_EQ(v.Build, c.build);
  }
}

TEST(VersionInt, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    bool greater, less, equal, compatible;
  };
  // In these cases Compatible is true exactly when major and minor match. "x" reads as 0.0.0 and
  // so equals it.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true, false, false, false},    {"1.8.3", "1.8.3", false, false, true, true},
      {"1.8.4", "1.8.3", true, false, false, true},      {"1.8.3", "1.8.4", false, true, false, true},
      {"2.0.0", "1.99.99", true, false, false, false},   {"1.9.0", "2.0.0", false, true, false, false},
      {"1.8.3 a", "1.8.3 b", false, false, false, true},  // builds differ: not equal, neither newer
      {"x", "0.0.0", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    VersionInt a = NewVersionInt(c.a, " "), b = NewVersionInt(c.b, " ");
    EXPECT_EQ(a.GreatThan(b), c.greater);
    EXPECT_EQ(a.LessThan(b), c.less);
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(a.Compatible(b), c.compatible);
    // The reversed LessThan must agree with GreatThan for every pair, including builds that
    // differ.
    EXPECT_EQ(b.LessThan(a), c.greater) << "LessThan mirrors GreatThan";
  }
}

}  // namespace
}  // namespace kx
