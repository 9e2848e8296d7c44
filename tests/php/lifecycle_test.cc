// The engine's life in a process of its own: start, refuse a second, shut
// down with a context still open, start again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "php/engine.h"

namespace kx::php {
namespace {

std::string Echo(Engine& engine, const std::string& code) {
  auto ctx = engine.NewContext();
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
  auto open = first.value->NewContext();
  ASSERT_FALSE(open.err);
  auto out = std::make_shared<StringWriter>();
  open.value->SetOutput(out);
  ASSERT_FALSE(open.value->Eval("register_shutdown_function(function () { echo 'ended'; });").err);
  first.value->Destroy();
  EXPECT_EQ(out->Text(), "ended");
  EXPECT_TRUE(open.value->Eval("return 1;").err);
  EXPECT_TRUE(first.value->NewContext().err);
  first.value->Destroy();  // repeated: nothing happens
  open.value.reset();      // a context that outlives its engine is harmless

  auto second = Engine::New();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(Echo(*second.value, "echo function_exists('dl') ? 'dl' : 'two', phpversion('bubble');"), "two0.1");
  second.value.reset();
}

}  // namespace
}  // namespace kx::php
