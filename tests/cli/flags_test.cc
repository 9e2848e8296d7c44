#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::cli {
namespace {

struct Globals {
  std::string level;
  bool stdin_role = false;
};

void Define(FlagSet& f, Globals& g) {
  f.String("level", &g.level, "warn", "set debug level");
  f.Bool("stdin", &g.stdin_role, false, "");
}

TEST(FlagSet, ParsesUntilTheFirstPlainArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string level;
    bool stdin_role;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "warn", false, {}},
      {{"-level", "debug", "version"}, "debug", false, {"version"}},
      {{"-level=Error", "scan", "/var/www"}, "Error", false, {"scan", "/var/www"}},
      {{"--level", "info"}, "info", false, {}},
      {{"-level", "-stdin"}, "-stdin", false, {}},  // a text option takes the next argument
      {{"-stdin", "whatever", "-level", "x"}, "warn", true, {"whatever", "-level", "x"}},
      {{"-stdin=false", "help"}, "warn", false, {"help"}},
      {{"-stdin=T"}, "warn", true, {}},
      {{"scan", "-level", "debug"}, "warn", false, {"scan", "-level", "debug"}},
      {{"--", "-level", "debug"}, "warn", false, {"-level", "debug"}},
      {{"-", "-level", "debug"}, "warn", false, {"-", "-level", "debug"}},
      {{"-level="}, "", false, {}},
  };
  for (const auto& c : cases) {
    Globals g;
    FlagSet f("kx");
    Define(f, g);
    Error err = f.Parse(c.args);
    ASSERT_TRUE(err.ok()) << ::testing::PrintToString(c.args) << ": " << err.Text();
    EXPECT_EQ(g.level, c.level) << ::testing::PrintToString(c.args);
    EXPECT_EQ(g.stdin_role, c.stdin_role) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, BadOptionsAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-level"}, "flag needs an argument: -level"},
      {{"-stdin=maybe"}, "invalid boolean value \"maybe\" for -stdin: parse error"},
      {{"---level"}, "bad flag syntax: ---level"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Globals g;
    FlagSet f("kx");
    Define(f, g);
    Error err = f.Parse(c.args);
    ASSERT_FALSE(err.ok()) << c.error;
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(FlagSet, HelpRequestUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Globals g;
    FlagSet f("kx");
    Define(f, g);
    EXPECT_TRUE(f.Parse({arg}) == FlagSet::ErrHelp()) << arg;
  }
  FlagSet f("x");
  bool help = false;
  f.Bool("help", &help, false, "own help");
  ASSERT_TRUE(f.Parse({"-help"}).ok());
  EXPECT_TRUE(help);
}

TEST(FlagSet, DefaultsAndWasSet) {
  Globals g;
  FlagSet f("kx");
  Define(f, g);
  EXPECT_EQ(f.Defaults(),
            "  -level string\n    \tset debug level (default \"warn\")\n"
            "  -stdin\n");
  ASSERT_TRUE(f.Parse({"-level", "warn"}).ok());
  EXPECT_TRUE(f.WasSet("level"));
  EXPECT_FALSE(f.WasSet("stdin"));
}

}  // namespace
}  // namespace kx::cli
