#include "cli/console.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::cli {
namespace {

TEST(FormatMessage, Table) {
  struct Case {
    const char* format;
    std::vector<std::string> values;
    const char* want;
  } cases[] = {
      {"[*] start scanning at %v", {"2024-01-02 03:04:05"}, "[*] start scanning at 2024-01-02 03:04:05"},
      {"[*] current application version %v %v",
       {"1.8.3", "kx#linux-amd64.dev"},
       "[*] current application version 1.8.3 kx#linux-amd64.dev"},
      {"%s#%s-%d", {"kx", "linux", "3"}, "kx#linux-3"},
      {"100%% done %v", {"x"}, "100% done x"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"[!] %v and %v", {"one"}, "[!] one and %!v(MISSING)"},
      {"[!] %v", {"one", "two"}, "[!] one%!(EXTRA two)"},
      {"50%x", {"y"}, "50%x%!(EXTRA y)"},
      {"trailing %", {"y"}, "trailing %%!(EXTRA y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMessage(c.format, c.values), c.want) << c.format;
}

TEST(FormatMessage, ValuesAsShown) {
  EXPECT_EQ(ToText(Error()), "<nil>");
  EXPECT_EQ(ToText(Error::New("Open File Error")), "Open File Error");
  EXPECT_EQ(ToText(true), "true");
  EXPECT_EQ(ToText(42), "42");
  EXPECT_EQ(ToText(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(ToText(std::vector<std::string>{"/var/www", "/srv"}), "[/var/www /srv]");
  EXPECT_EQ(ToText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ToText(12.5), "12.5");
}

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConsoleCapture(&out_); }
  void TearDown() override {
    SetConsoleCapture(nullptr);
    ResetColorOverride();
  }
  std::string out_;
};

TEST_F(PrinterTest, PlainWhenColourIsOff) {
  OverrideColor(false);
  Green("[*] start scanning at %v", "now");
  Red("[!] 100% sure %v");  // no values: printed as it is
  Yellow("already ends\n");
  White("");
  EXPECT_EQ(out_, "[*] start scanning at now\n[!] 100% sure %v\nalready ends\n\n");
}

TEST_F(PrinterTest, ColourWrapsTheWholeLine) {
  OverrideColor(true);
  Red("[!] a");
  Green("[*] b %v", 1);
  Yellow("[*] c\n");
  White("d");
  PrintPlain("plain");
  EXPECT_EQ(out_,
            "\x1b[31m[!] a\n\x1b[0m"
            "\x1b[32m[*] b 1\n\x1b[0m"
            "\x1b[33m[*] c\n\x1b[0m"
            "\x1b[37md\n\x1b[0m"
            "plain");
}

}  // namespace
}  // namespace kx::cli
