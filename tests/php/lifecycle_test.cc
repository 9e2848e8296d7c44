// The engine's life in a process of its own: start, refuse a second, shut
// down with a context still open, start again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "php/engine.h"

namespace kx::php {
namespace {

std::string Echo(Engine& engine, const std::string& code) {
  auto ctx = engine.NewRequest();
  EXPECT_FALSE(ctx.err);
  if (ctx.err) return {};
  auto out = std::make_shared<StringWriter>();
  ctx.value->SetOutput(out);
  EXPECT_FALSE(ctx.value->Eval(code).err);
  ctx.value->Destroy();
  return out->Text();
}

TEST(EngineLifecycle, StartStopStartAgain) {
  auto first = Engine::New();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(Echo(*first.value, "echo 'one';"), "one");

  auto refused = Engine::New();
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Text(), "Cannot activate multiple engine instances");

  // Destroying the engine ends the context that is still open; its request
  // end still writes to the context's output.
  auto open = first.value->NewRequest();
  ASSERT_FALSE(open.err);
  auto out = std::make_shared<StringWriter>();
  open.value->SetOutput(out);
  ASSERT_FALSE(open.value->Eval("register_shutdown_function(function () { echo 'ended'; });").err);
  first.value->Destroy();
  EXPECT_EQ(out->Text(), "ended");
  EXPECT_TRUE(open.value->Eval("return 1;").err);
  EXPECT_TRUE(first.value->NewRequest().err);
  first.value->Destroy();  // repeated: nothing happens
  open.value.reset();      // a context that outlives its engine is harmless

  auto second = Engine::New();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(Echo(*second.value, "echo function_exists('dl') ? 'dl' : 'two', phpversion('bubble');"), "two0.1");
  second.value.reset();
}

// An engine limited to some folders: its scripts reach files only beneath
// them, and the limit is taken as a value, so that a folder name cannot add
// a setting of its own. Engines made after it have no limit.
TEST(EngineLifecycle, OpenBasedirIsAValueForTheEngineLife) {
  const std::string dir = ::testing::TempDir() + "kx_basedir_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  { std::ofstream(dir + "/inside.txt") << "inside"; }
  const std::string limit = dir + "/\nallow_url_fopen = 1\nopen_basedir = /";
  const std::string read_both = "echo @file_get_contents('" + dir +
                                "/inside.txt') ?: '-', '|',"
                                " @file_get_contents('/etc/passwd') === false ? 'refused' : 'read', '|',"
                                " ini_get('allow_url_fopen') ?: '0';";
  {
    auto limited = Engine::New(dir + "/");
    ASSERT_FALSE(limited.err) << limited.err.Text();
    EXPECT_EQ(Echo(*limited.value, read_both), "inside|refused|0");
    EXPECT_EQ(Echo(*limited.value, read_both), "inside|refused|0");  // every request
  }
  {
    auto odd = Engine::New(limit);
    ASSERT_FALSE(odd.err) << odd.err.Text();
    EXPECT_EQ(Echo(*odd.value, "echo ini_get('open_basedir') === " + std::string("'") + dir +
                                   "/\nallow_url_fopen = 1\nopen_basedir = /' ? 'verbatim' : 'parsed';"
                                   " echo ini_get('allow_url_fopen') ?: '0';"),
              "verbatim0");
  }
  auto free = Engine::New();
  ASSERT_FALSE(free.err) << free.err.Text();
  EXPECT_EQ(Echo(*free.value, "echo ini_get('open_basedir') === '' ? 'none' : 'limited';"), "none");
  free.value.reset();
  std::remove((dir + "/inside.txt").c_str());
  ::rmdir(dir.c_str());
}

// Receivers go with their engine, before its contexts: an object that an open
// context still holds answers nothing while that request ends. A new engine
// starts without them and may define the same names again.
TEST(EngineLifecycle, ReceiversEndWithTheirEngine) {
  for (int round = 0; round < 2; round++) {
    auto engine = Engine::New();
    ASSERT_FALSE(engine.err) << engine.err.Text();
    auto counter = std::make_shared<int64_t>(0);
    Error err = engine.value->Define("Tally", [counter](const HostList&) -> std::optional<HostObject> {
      HostObject obj;
      obj.AddMethod("Bump", [counter](const HostList&) { return NewValue(++*counter).value; });
      return obj;
    });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Echo(*engine.value, "$t = new Tally(); echo $t->Bump(), $t->Bump();"), "12");

    auto open = engine.value->NewRequest();
    ASSERT_FALSE(open.err);
    auto out = std::make_shared<StringWriter>();
    open.value->SetOutput(out);
    ASSERT_FALSE(open.value
                     ->Eval("$GLOBALS['t'] = new Tally(); echo $t->Bump(), ';';"
                            "register_shutdown_function(function () { global $t; var_dump($t->Bump()); });")
                     .err);
    engine.value->Destroy();
    EXPECT_EQ(out->Text(), "3;NULL\n");
    EXPECT_EQ(*counter, 3);
  }
}

}  // namespace
}  // namespace kx::php
