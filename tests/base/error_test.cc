#include "base/error.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(Error, EmptyIsSuccessAndIdentityDecidesEquality) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Error a = Error::New("Key not found");
  Error b = Error::New("Key not found");
  Error a2 = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, a2);
  EXPECT_FALSE(a == b);  // same text, different identity
  EXPECT_EQ(Errorf("x={} y={}", 1, "z").Text(), "x=1 y=z");
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(Result, ValueOrGivesTheValueOnlyWithoutAnError) {
  struct Case {
    const char* what;
    Result<std::string> r;
    std::string want;
  } cases[] = {
      {"success", {"made", Error()}, "made"},
      {"success with an empty value", {"", Error()}, ""},
      {"failure with a value left in it", {"partial", Error::New("failed")}, "fallback"},
      {"failure", {"", Error::New("failed")}, "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.ValueOr("fallback"), c.want) << c.what;
    Result<std::string> moved = c.r;
    EXPECT_EQ(std::move(moved).ValueOr("fallback"), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kx
