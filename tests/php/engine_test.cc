// The engine and its contexts: what a request writes reaches the host, in
// order, including what is written while the request ends.
#include "php/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "php_test_support.h"

namespace kx::php {
namespace {

using testing::Fixture;
using testing::RunCode;
using testing::RunFile;
using testing::SharedEngine;

struct FileCase {
  const char* fixture;
  std::string want_prefix;              // the output starts with this
  std::vector<std::string> want_parts;  // and holds each of these
  std::string not_wanted;               // and never this
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.fixture; }
};

class ExecFixture : public ::testing::TestWithParam<FileCase> {};

TEST_P(ExecFixture, CapturesTheRequestOutput) {
  const FileCase& c = GetParam();
  auto r = RunFile(Fixture(c.fixture));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out.substr(0, c.want_prefix.size()), c.want_prefix) << r.out;
  for (const auto& part : c.want_parts) EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  if (!c.not_wanted.empty()) {
    EXPECT_EQ(r.out.find(c.not_wanted), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ExecFixture,
    ::testing::Values(
        FileCase{"echo_print.php", "ab3tail\n", {}, ""},
        // Shutdown functions, destructors and the open buffer all end up in
        // the output although they run while the request ends.
        FileCase{"shutdown.php", "[buffered][shutdown][destruct]", {}, ""},
        // A fatal error ends the script, not the call; its plain-text message
        // names the script file.
        FileCase{"fatal.php", "abc", {"Fatal error", "kx_no_such_function()", "tests/php/data/fatal.php"}, "never"},
        FileCase{"uncaught.php", "start;", {"Fatal error", "Uncaught RuntimeException: kx-uncaught"}, ""},
        // exit keeps what was written before it, prints its message, and
        // shutdown functions still run.
        FileCase{"exit.php", "before;bye[shutdown]", {}, "after"}),
    [](const auto& info) {
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.'));
    });

TEST(Engine, ShutdownOutputArrivesDuringContextDestroy) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  auto out = std::make_shared<StringWriter>();
  ctx.value->SetOutput(out);
  ASSERT_FALSE(ctx.value->Exec(Fixture("shutdown.php")));
  EXPECT_EQ(out->Text(), "");  // all still buffered or pending
  ctx.value->Destroy();
  EXPECT_EQ(out->Text(), "[buffered][shutdown][destruct]");
  ctx.value->Destroy();  // a second Destroy does nothing
}

TEST(Engine, MissingScriptIsReportedInTheOutput) {
  auto r = RunFile("/nonexistent/kx-missing.php");
  EXPECT_FALSE(r.err);
  EXPECT_NE(r.out.find("Failed opening required '/nonexistent/kx-missing.php'"), std::string::npos) << r.out;
}

TEST(Engine, OutputWithoutWriterIsDropped) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  EXPECT_FALSE(ctx.value->Exec(Fixture("echo_print.php")));
  ctx.value->Destroy();
}

TEST(Engine, PathIsCutAtZeroByte) {
  std::string path = Fixture("echo_print.php");
  path.push_back('\0');
  path += "junk";
  auto r = RunFile(path);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "ab3tail\n");
}

// A writer that takes only part of the output ends an endless script as a
// closed connection would.
TEST(Engine, ShortWriteEndsTheScript) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  auto out = std::make_shared<StringWriter>(25);
  ctx.value->SetOutput(out);
  EXPECT_FALSE(ctx.value->Exec(Fixture("endless_output.php")));
  ctx.value->Destroy();
  EXPECT_EQ(out->Text(), "0123456789012345678901234");
  EXPECT_TRUE(out->Truncated());
}

TEST(Engine, HeadersReachTheContext) {
  auto r = RunFile(Fixture("headers.php"));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out, "done");
  HeaderMap want = {
      {"X-Test", {"a b"}},
      {"X-Multi", {"1", "2"}},
      {"X-Replaced", {"new"}},
  };
  EXPECT_EQ(r.header, want);
}

TEST(Engine, HeaderRemovalWithoutColon) {
  auto r = RunCode("header('X-Keep: 1'); header('X-Drop: 2'); header_remove('x-drop');");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.header, (HeaderMap{{"X-Keep", {"1"}}}));
}

TEST(Engine, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-test", "X-Test"},     {"CONTENT-TYPE", "Content-Type"}, {"x--y", "X--Y"}, {"with space", "with space"},
      {"bad(char", "bad(char"}, {"1abc-def", "1abc-Def"},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Engine, ScriptLogReachesTheLogWriterAndErrorsStayInOutput) {
  auto r = RunCode("error_log('kx-logged'); echo $kx_undefined_variable; trigger_error('kx-warned', E_USER_WARNING);");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.log, "kx-logged");
  EXPECT_NE(r.out.find("Warning: kx-warned in hostphp-engine on line 1"), std::string::npos) << r.out;
}

TEST(Engine, EvalReturnsWhatTheCodeReturns) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  auto five = ctx.value->Eval("return 5;");
  ASSERT_FALSE(five.err);
  EXPECT_EQ(five.value->Kind(), ValueKind::kLong);
  EXPECT_EQ(five.value->Int(), 5);
  auto none = ctx.value->Eval("5;");
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.value->Kind(), ValueKind::kNull);
  // Variables live for the whole request.
  ASSERT_FALSE(ctx.value->Eval("$kept = 'x';").err);
  auto kept = ctx.value->Eval("return $kept . 'y';");
  ASSERT_FALSE(kept.err);
  EXPECT_EQ(kept.value->String(), "xy");
  ctx.value->Destroy();
}

// Code that does not compile: a parse error, or a fatal error raised while
// compiling. Either way the message goes to the output and the context stays
// usable.
TEST(Engine, EvalOfBrokenCodeFails) {
  struct Case {
    std::string code;
    std::string message;
  } cases[] = {
      {"echo 'a' 'b';", "Parse error: syntax error"},
      {"function strlen() {}", "Fatal error: Cannot redeclare strlen()"},
  };
  for (const auto& c : cases) {
    auto ctx = SharedEngine().NewRequest();
    ASSERT_FALSE(ctx.err);
    auto out = std::make_shared<StringWriter>();
    ctx.value->SetOutput(out);
    auto r = ctx.value->Eval(c.code);
    ASSERT_TRUE(r.err) << c.code;
    EXPECT_EQ(r.err.Text(), "Error executing script '" + c.code + "' in context");
    EXPECT_NE(out->Text().find(c.message), std::string::npos) << out->Text();
    EXPECT_NE(out->Text().find("in hostphp-engine on line 1"), std::string::npos) << out->Text();
    auto after = ctx.value->Eval("return 'usable';");
    ASSERT_FALSE(after.err) << c.code;
    EXPECT_EQ(after.value->String(), "usable");
    ctx.value->Destroy();
  }
}

TEST(Engine, EvalCodeIsCutAtZeroByte) {
  std::string code = "echo 1;";
  code.push_back('\0');
  code += "echo 2;";
  auto r = RunCode(code);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out, "1");
}

// Fatal errors and exit inside evaluated code end that code, not the process;
// the context keeps working.
TEST(Engine, EvalSurvivesFatalErrorAndExit) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  auto out = std::make_shared<StringWriter>();
  ctx.value->SetOutput(out);

  auto fatal = ctx.value->Eval("echo 'abc'; kx_missing_function(); echo 'never';");
  ASSERT_FALSE(fatal.err);
  EXPECT_EQ(fatal.value->Kind(), ValueKind::kNull);
  EXPECT_EQ(out->Text().substr(0, 3), "abc");
  EXPECT_NE(out->Text().find("Call to undefined function kx_missing_function()"), std::string::npos);
  EXPECT_EQ(out->Text().find("never"), std::string::npos);

  auto exited = ctx.value->Eval("echo '|before'; exit('|bye'); echo 'after';");
  ASSERT_FALSE(exited.err);
  EXPECT_NE(out->Text().find("|before|bye"), std::string::npos) << out->Text();
  EXPECT_EQ(out->Text().find("after"), std::string::npos);

  auto again = ctx.value->Eval("return 40 + 2;");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value->Int(), 42);
  ctx.value->Destroy();
}

TEST(Engine, SecondEngineIsRefused) {
  SharedEngine();
  auto second = Engine::New();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Text(), "Cannot activate multiple engine instances");
  EXPECT_EQ(second.value, nullptr);
  auto r = RunCode("echo 'still running';");
  EXPECT_EQ(r.out, "still running");
}

TEST(Engine, RunsWithTheDecoderSettings) {
  auto r = RunCode(
      "echo php_sapi_name(), '|', ini_get('display_errors'), ini_get('html_errors') ?: '0', '|',"
      " ini_get('allow_url_fopen') ?: '0', ini_get('allow_url_include') ?: '0', '|',"
      " ini_get('zend.assertions'), ini_get('assert.exception') ?: '0', '|',"
      " ini_get('max_execution_time'), '|', error_reporting(), '|',"
      " extension_loaded('zip') ? 'zip' : '-', extension_loaded('bubble') ? 'bubble' : '-',"
      " extension_loaded('Zend OPcache') ? 'opcache' : '-', extension_loaded('ffi') ? 'ffi' : '-';");
  ASSERT_FALSE(r.err);
  // E_ALL & ~E_NOTICE & ~E_STRICT & ~E_DEPRECATED
  EXPECT_EQ(r.out, "hostphp-engine|10|00|10|0|22519|zipbubble--");
}

TEST(Engine, ServerArrayHoldsTheEnvironment) {
  ASSERT_EQ(setenv("KX_PHP_TEST_ENV", "from-env", 1), 0);
  auto r = RunCode("foreach ($_SERVER as $k => $v) { if ($k === 'KX_PHP_TEST_ENV') echo $v; }");
  unsetenv("KX_PHP_TEST_ENV");
  EXPECT_EQ(r.out, "from-env");
}

TEST(Engine, RequestsDoNotShareState) {
  ASSERT_EQ(RunCode("$GLOBALS['kx_leak'] = 1; function kx_declared() {}").out, "");
  EXPECT_EQ(RunCode("echo isset($kx_leak) ? 'leak' : 'clean', function_exists('kx_declared') ? 'leak' : 'clean';").out,
            "cleanclean");
}

TEST(Engine, OneRequestAtATime) {
  auto first = SharedEngine().NewRequest();
  ASSERT_FALSE(first.err);
  auto second = SharedEngine().NewRequest();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Text(), "Failed to initialize context for PHP engine");
  first.value->Destroy();
  auto third = SharedEngine().NewRequest();
  EXPECT_FALSE(third.err);
}

TEST(Engine, WarningsNameTheFunction) {
  auto r = RunCode("assert(false); echo '|after';");
  EXPECT_EQ(r.out, "\nWarning: assert(): assert(false) failed in hostphp-engine on line 1\n|after");
}

TEST(Engine, DestroyedContextRefusesWork) {
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  ctx.value->Destroy();
  EXPECT_EQ(ctx.value->Exec(Fixture("echo_print.php")).Text(),
            "Error executing script '" + Fixture("echo_print.php") + "' in context");
  EXPECT_TRUE(ctx.value->Eval("return 1;").err);
}

}  // namespace
}  // namespace kx::php
