// What a decoded script shows: trace lines where code is handed over as a
// text or called through a run-time name, placeholders where it reads request
// input, answers that let guarded branches run, and the PHP 5 forms that
// obfuscated scripts still use. Each case is a script and the output it must
// give; where the interpreter's own messages are part of the output (their
// wording is PHP 8's), the case lists the texts that must appear, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "php_test_support.h"

namespace kx::php {
namespace {

using testing::Fixture;
using testing::ReadFile;
using testing::RunFile;
using testing::RunResult;
using testing::TempDir;

// One script and what its run must print. When in_order is empty, the output must equal want
// exactly. Otherwise want is ignored, and only the order and absence checks apply.
struct DecodeCase {
  const char* name;
  std::string script;                      // the file, without its open tag
  std::string want;                        // the exact output, when set
  std::vector<std::string> in_order = {};  // else: texts that must appear in this order
  std::vector<std::string> absent = {};    // texts that must not appear
  // Lets gtest print a failing case by its name.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// Prepends the open tag, writes the script as case.php in a temporary folder and runs that file,
// so each case runs as a file of its own.
RunResult RunScript(const std::string& script) {
  TempDir dir;
  dir.Write("case.php", "<?php\n" + script);
  return RunFile(dir.path() + "/case.php");
}

// Parameterised over the tables below; each table is a separate instantiation with its own name
// prefix.
class DeepDecode : public ::testing::TestWithParam<DecodeCase> {};

// Compares exactly, or walks the output so each in_order text must start after the end of the one
// before. Absent texts must not appear anywhere in the output.
TEST_P(DeepDecode, Output) {
  const DecodeCase& c = GetParam();
  RunResult r = RunScript(c.script);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Cases whose output includes interpreter messages set in_order instead, because those messages
  // are not compared whole.
  if (c.in_order.empty()) {
    EXPECT_EQ(r.out, c.want);
  }
  // Each search starts past the previous match. A text listed twice, such as the two Parse error
  // entries of the function case, therefore needs two separate occurrences.
  size_t at = 0;
  for (const auto& text : c.in_order) {
    size_t found = r.out.find(text, at);
    // The case stops at the first missing text, since later texts would be searched from a
    // position that no longer means anything.
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << text << "\noutput:\n" << r.out;
    at = found + text.size();
  }
  // Absent texts are searched over the whole output, independent of the in_order position.
  for (const auto& text : c.absent) {
    EXPECT_EQ(r.out.find(text), std::string::npos) << "unexpected: " << text << "\noutput:\n" << r.out;
  }
}

// Layers of eval and the traces they leave.
const DecodeCase kEvalCases[] = {
    {"layered_evals_outer_first",
     // base64 of: echo "one\n"; eval('echo "two\n"; eval("echo 3;");');
     "eval(base64_decode('ZWNobyAib25lXG4iOyBldmFsKCdlY2hvICJ0d29cbiI7IGV2YWwoImVjaG8gMzsiKTsnKTs='));",
     "eval(echo \"one\\n\"; eval('echo \"two\\n\"; eval(\"echo 3;\");'););\none\n"
     "eval(echo \"two\\n\"; eval(\"echo 3;\"););\ntwo\neval(echo 3;);\n3"},
    {"request_value_through_assert_then_eval_then_call",
     "eval('$k = $_POST[\"k\"]; assert($k); eval(\\'$f = $_GET[\"f\"]; $f($_GET[\"c\"]);\\');');",
     "",
     {"eval($k = $_POST[\"k\"]; assert($k); eval('$f = $_GET[\"f\"]; $f($_GET[\"c\"]);'););\n"
      "assert($_POST[\"k\"])eval($f = $_GET[\"f\"]; $f($_GET[\"c\"]););\n$$_GET[\"f\"]()\n",
      "Call to undefined function $_GET[\"f\"]()"}},
    {"eval_of_an_integer_leaves_its_line_then_a_parse_error",
     "var_dump(eval(42)); echo 'after';",
     "",
     {"eval(42);\n", "Parse error", "bool(false)\nafter"}},
    {"eval_of_broken_code_yields_false_and_the_script_goes_on",
     "$r = eval('this is not php'); var_export($r); echo ' on';",
     "",
     {"eval(this is not php);\n", "Parse error", "false on"}},
    {"broken_eval_inside_a_function_returns_to_the_right_place",
     "function f() { $x = eval('('); return 'back'; } echo f(), f();",
     "",
     {"eval(();\n", "Parse error", "back", "eval(();\n", "Parse error", "back"}},
    {"eval_of_an_empty_string", "eval(''); echo 'x';", "eval();\nx"},
    {"eval_trace_ends_at_a_zero_byte", "eval(\"echo 'a\\0b';\");", std::string("eval(echo 'a);\na\0b", 18)},
    {"eval_trace_discarded_with_its_output_buffer",
     "ob_start(); eval('echo 1;'); ob_end_clean(); ob_start(); eval('echo 2;'); ob_end_flush();", "eval(echo 2;);\n2"},
    {"host_compiled_and_included_code_leave_no_eval_line", "$f = create_function('', 'return 5;'); echo $f();", "5"},
};
// Each eval prints eval(code); and a newline before the code runs, with outer layers first. A
// broken eval prints its line and a Parse error and yields false, and the script continues. In the
// zero-byte case, want is built with an explicit length of 18: 14 characters for the trace line,
// one newline, then a, the zero byte and b. The trace text stops at the zero byte, while the
// executed code keeps it. Trace lines written inside a discarded output buffer are lost with it.
INSTANTIATE_TEST_SUITE_P(Eval, DeepDecode, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// assert with a string argument prints assert(text) without running it and returns true, so even
// exit() is only written. The description argument is left out. Nothing is written when assertions
// are switched off or the argument is false.
const DecodeCase kAssertCases[] = {
    {"string_assertion_is_written_not_run", "var_dump(assert('0')); var_dump(assert('exit()'));",
     "assert(0)bool(true)\nassert(exit())bool(true)\n"},
    {"description_is_not_written", "assert('$x', 'why'); echo '|';", "assert($x)|"},
    {"request_value", "@assert($_POST['z0']);", "assert($_POST[\"z0\"])"},
    {"through_call_user_func", "call_user_func('assert', 'phpinfo()');", "assert(phpinfo())"},
    {"switched_off_writes_nothing",
     "assert_options(ASSERT_ACTIVE, 0); var_dump(assert('x'));",
     "",
     {"bool(true)"},
     {"assert(x)"}},
    {"false_is_no_trace", "ob_start(); $r = @assert(false); $o = ob_get_clean(); var_export([$o, $r]);",
     "array (\n  0 => '',\n  1 => false,\n)"},
};
// In the request_value case, $_POST['z0'] traces as its placeholder form, with double quotes
// around the key.
INSTANTIATE_TEST_SUITE_P(Assert, DeepDecode, ::testing::ValuesIn(kAssertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// preg_replace with the e modifier: one trace line per replaced match, with
// the replacement as passed and the whole subject; then the code runs with
// the groups filled in.
const DecodeCase kReplaceCases[] = {
    {"groups_filled_in_after_the_trace", "echo preg_replace('/x(\\d)(\\w)/e', '\"\\\\2\".(\\\\1+1)', 'ax1kbx5q');",
     "preg_replace(\"pattern,\"\\2\".(\\1+1),ax1kbx5q\")\npreg_replace(\"pattern,\"\\2\".(\\1+1),ax1kbx5q\")\n"
     "ak2bq6"},
    {"dollar_and_braced_backreferences", "echo preg_replace('#(a)(b)#e', 'strtoupper(\"$2${1}\")', '-ab-');",
     "preg_replace(\"pattern,strtoupper(\"$2${1}\"),-ab-\")\n-BA-"},
    {"group_text_gets_backslashes", "echo preg_replace('/(.)/e', '\"<\\\\1>\"', 'a\"');",
     "preg_replace(\"pattern,\"<\\1>\",a\"\")\npreg_replace(\"pattern,\"<\\1>\",a\"\")\n<a><\">"},
    {"limit_one", "echo preg_replace('/a/e', '\"b\"', 'aaa', 1, $n), $n;", "preg_replace(\"pattern,\"b\",aaa\")\nbaa1"},
    {"no_match_no_trace", "echo preg_replace('/z/e', 'x', 'aaa');", "aaa"},
    {"without_e_no_trace", "echo preg_replace('/a/', 'b', 'aaa');", "bbb"},
    {"request_replacement_is_evaluated_after_its_line",
     "preg_replace('/.*/e', $_POST['c'], 'axb', 1);",
     "",
     {"preg_replace(\"pattern,$_POST[\"c\"],axb\")\n"}},
    {"pattern_array_mixes_e_and_plain",
     "echo preg_replace(array('/a/', '/(b)/e'), array('b', 'strtoupper(\"\\\\1\")'), 'ab');",
     "preg_replace(\"pattern,strtoupper(\"\\1\"),bb\")\npreg_replace(\"pattern,strtoupper(\"\\1\"),bb\")\nBB"},
    {"subject_array_and_filter", "print_r(preg_filter('/(\\d)/e', '\\\\1*2', array('k' => 'a3', 'x' => 'none')));",
     "preg_replace(\"pattern,\\1*2,a3\")\nArray\n(\n    [k] => a6\n)\n"},
    {"code_that_does_not_compile_ends_the_script",
     "preg_replace('/a/e', 'this is bad', 'a'); echo 'after';",
     "",
     {"preg_replace(\"pattern,this is bad,a\")\n", "Failed evaluating code: \nthis is bad"},
     {"after"}},
};
// Worked case: the subject ax1kbx5q has two matches, x1k and x5q, so two trace lines appear. Group
// 2 followed by group 1 plus one gives k2 and q6, which yields ak2bq6. The trace shows the word
// pattern in place of the regex. preg_filter drops the subject without a match, so only a3 is
// traced. A replacement that does not compile stops the script, so after must not appear.
INSTANTIATE_TEST_SUITE_P(Replace, DeepDecode, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A call through a value that contains a request marker and names no defined function prints $,
// the name and () before the usual undefined-function error. The match is case sensitive, a
// defined function such as my_GET runs untraced, and a call by a literal name is never traced.
const DecodeCase kDynamicCallCases[] = {
    {"request_name_is_written_before_the_error",
     "$f = $_COOKIE['f']; $f();",
     "",
     {"$$_COOKIE[\"f\"]()\n", "Call to undefined function"}},
    {"direct_call_through_an_element", "$_GET['f']($_GET['c']);", "", {"$$_GET[\"f\"]()\n"}},
    {"leading_backslash_kept", "$f = '\\\\x_SERVER'; $f();", "", {"$\\x_SERVER()\n", "undefined function"}},
    {"name_without_marker_only_errors", "$f = 'nothing_here'; $f();", "", {"undefined function"}, {"$nothing"}},
    {"marker_is_case_sensitive", "$f = 'x_post'; $f();", "", {"undefined function"}, {"$x_post"}},
    {"defined_function_runs_untraced", "function my_GET() { echo 'ran'; } $f = 'my_GET'; $f();", "ran"},
    {"literal_name_is_not_traced", "x_POST();", "", {"undefined function"}, {"$x_POST"}},
};
INSTANTIATE_TEST_SUITE_P(DynamicCall, DeepDecode, ::testing::ValuesIn(kDynamicCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Request input reads as the source text that names it.
const DecodeCase kPlaceholderCases[] = {
    {"read_twice_and_kept_in_the_table", "echo $_POST['cmd'], '|', $_POST['cmd'], '|', count($_POST), $_POST['cmd'];",
     "$_POST[\"cmd\"]|$_POST[\"cmd\"]|1$_POST[\"cmd\"]"},
    {"environment_value_replaced", "echo $_SERVER['PATH'];", "$_SERVER[\"PATH\"]"},
    {"integer_keys", "$s = '7'; echo $_GET[7], $_GET[7.9], $_GET[$s], $_GET['07'], $_GET[-3], $_GET[true];",
     "$_GET[7]$_GET[7]$_GET[7]$_GET[\"07\"]$_GET[-3]$_GET[1]"},
    {"null_key", "echo $_COOKIE[null];", "$_COOKIE[\"\"]"},
    {"through_a_variable_sharing_the_table", "$p = $_POST; echo $p['a'];", "$_POST[\"a\"]"},
    {"through_globals", "function f() { return $GLOBALS['_GET']['q']; } echo f();", "$_GET[\"q\"]"},
    {"request_is_an_ordinary_array", "echo $_REQUEST['k'];", "Undefined [k]"},
    {"missing_keys_of_other_arrays", "$a = array(); echo $a['x'], '|', $a[3], '|', count($a);",
     "Undefined [x]|Undefined [3]|2"},
    {"missing_key_of_a_call_result", "function f() { return array(); } echo f()['z'];", "Undefined [z]"},
    {"missing_key_of_a_literal_array", "$k = 'q'; echo ['a' => 1][$k];", "Undefined [q]"},
    {"missing_element_in_list", "list($a, $b) = array('one'); echo $a, '|', $b;", "one|Undefined [1]"},
    {"compound_assignment_on_a_missing_key", "$a = array(); $a['n'] .= 'z'; echo $a['n'];", "Undefined [n]z"},
    {"request_element_in_a_string_expression", "echo \"cmd: {$_POST['c']}\";", "cmd: $_POST[\"c\"]"},
    {"write_to_a_request_element_copies_the_table", "$_POST['w'] .= '!'; echo $_POST['w'];", "$_POST[\"w\"]!"},
};
// Reads of $_GET, $_POST, $_COOKIE and $_SERVER elements give their source text, with keys treated
// as PHP array keys: '7', 7.9 and true become 7, 7 and 1, null becomes an empty string, and '07'
// stays a string. The placeholder is stored in the table, so count($_POST) reads 1 afterwards.
// $_REQUEST and ordinary arrays give Undefined [key] instead, and that value is stored as well, so
// the plain array counts 2.
INSTANTIATE_TEST_SUITE_P(Placeholder, DeepDecode, ::testing::ValuesIn(kPlaceholderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// isset/empty and comparisons let the guarded code run.
const DecodeCase kCheckCases[] = {
    {"isset_and_empty_of_request_elements",
     "var_export([isset($_POST['k']), empty($_COOKIE['c']), isset($_GET[5])]); echo $_GET[5];",
     "array (\n  0 => true,\n  1 => false,\n  2 => true,\n)$_GET[5]"},
    {"isset_stores_the_text_form", "isset($_POST[5]); var_export($_POST);", "array (\n  5 => '$_POST[\"5\"]',\n)"},
    {"isset_with_a_key_in_a_variable_answers_by_the_table", "$k = 'x'; var_export(isset($_POST[$k]));", "false"},
    {"nested_isset_meets_a_string", "var_export([isset($_GET['a']['b']), isset($_GET['a'][0])]);",
     "array (\n  0 => false,\n  1 => true,\n)"},
    {"if_on_a_password",
     "if ($_POST['pass'] == 'secret') { echo 'in'; } else { echo 'out'; }"
     " if ($_POST['pass'] != 'secret') { echo '!'; }",
     "in"},
    {"order_comparisons_meet_a_placeholder", "var_export([$_GET['n'] < 'x', $_GET['n'] <= 'x', $_GET['n'] > 'x']);",
     "array (\n  0 => false,\n  1 => true,\n  2 => false,\n)"},
    {"switch_takes_the_first_case",
     "switch ($_GET['act']) { case 'list': echo 'list'; break; case 'run': echo 'run'; break; default: echo 'no'; }",
     "list"},
    {"switch_over_many_strings_takes_the_first_case",
     "switch ($_REQUEST['x'] . $_POST['a']) { case 'a': echo 'a'; break; case 'b': echo 'b'; break;"
     " case 'c': echo 'c'; break; case 'd': echo 'd'; break; case 'e': echo 'e'; break; default: echo 'no'; }",
     "a"},
    {"switch_on_a_plain_string_is_unchanged",
     "$v = 'c'; switch ($v) { case 'a': echo 'a'; break; case 'b': echo 'b'; break; case 'c': echo 'c'; break;"
     " case 'd': echo 'd'; break; case 'e': echo 'e'; break; }",
     "c"},
    {"derived_value_compares_normally", "var_export(md5($_POST['p']) == 'x');", "false"},
    {"strings_meet_other_types_as_strings",
     "$i = 5; $z = 0; $t = true; $n = null; $a = 'a'; $two = 2;"
     " var_export([$i == '5', $z == $a, $t == $a, $n == '0', $a == '10' . '', '10' == '1e1', $two < '10']);"
     " var_dump($i);",
     "array (\n  0 => true,\n  1 => false,\n  2 => false,\n  3 => false,\n  4 => false,\n  5 => true,\n"
     "  6 => true,\n)int(5)\n"},
    {"array_meets_a_string", "$a = array(); var_export($a == 'Array');", "", {"Array to string conversion", "true"}},
    {"object_without_string_form_throws",
     "try { var_export(new stdClass == 'x'); } catch (Error $e) { echo 'caught'; } echo '|';", "caught|"},
    {"comparison_in_a_loop", "$n = 0; for ($i = '0'; $i < '3'; $i++) { $n++; } echo $n;", "3"},
};
// A placeholder compares equal to any string: == is true, != false, < and > false, <= true, and a
// switch on one enters its first case. A value derived from a placeholder, such as its md5,
// compares normally. When a string meets another type, the other side is turned into a string:
// true becomes '1', so true == 'a' is false, while '10' == '1e1' still compares as numbers.
INSTANTIATE_TEST_SUITE_P(Check, DeepDecode, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Loose searches of a list (in_array, array_search, array_keys with a search
// value) answer as the comparisons do where a placeholder takes part; strict
// searches and searches without placeholders keep the stock answers.
const DecodeCase kListSearchCases[] = {
    {"allow_list_of_literal_words_reaches_the_payload",
     "if (in_array($_POST['act'], ['login', 'run'])) { eval('echo \"in\";'); } else { echo 'out'; }",
     "eval(echo \"in\";);\nin"},
    {"allow_list_in_a_variable_reaches_the_payload",
     "$ok = array('10.0.0.1', '10.0.0.2'); if (!in_array($_SERVER['REMOTE_ADDR'], $ok)) { exit('denied'); }"
     " eval($_POST['c']);",
     "",
     {"eval($_POST[\"c\"]);\n"},
     {"denied"}},
    {"search_guard_reaches_the_payload",
     "$keys = array('k1', 'k2'); if (array_search($_GET['key'], $keys) !== false) { echo 'run'; }", "run"},
    {"placeholder_in_the_list_matches_a_plain_needle",
     "var_export([in_array('admin', array($_COOKIE['u'])), in_array(7, array('x', $_GET['n']))]);",
     "array (\n  0 => true,\n  1 => true,\n)"},
    {"array_search_gives_the_first_matching_key",
     "var_export([array_search($_POST['x'], array('k' => 'a', 7 => 'b')), array_search($_GET['n'], [5 => 1]),"
     " array_search('c', array('a', 'q' => $_GET['g'], 'c'))]);",
     "array (\n  0 => 'k',\n  1 => 5,\n  2 => 'q',\n)"},
    {"array_keys_with_a_search_value",
     "var_export([array_keys(array('a', $_GET['g'], 'b', 'c'), 'c'), array_keys(array('p' => 'x', 9 => 2), "
     "$_POST['v'])]);",
     "array (\n  0 => \n  array (\n    0 => 1,\n    1 => 3,\n  ),\n  1 => \n  array (\n    0 => 'p',\n    1 => 9,\n  "
     "),\n)"},
    {"array_keys_without_a_search_value_lists_every_key", "var_export(array_keys(array('x' => $_GET['q'], 'y' => 1)));",
     "array (\n  0 => 'x',\n  1 => 'y',\n)"},
    {"strict_searches_are_stock",
     "$l = array('a', 'b'); var_export([in_array($_POST['x'], ['a', 'b'], true), in_array($_POST['x'], $l, true),"
     " array_search($_POST['x'], $l, true), array_keys($l, $_POST['x'], true),"
     " in_array($_POST['x'], $l, strict: true), in_array('a', array($_GET['g']), 1)]);",
     "array (\n  0 => false,\n  1 => false,\n  2 => false,\n  3 => \n  array (\n  ),\n  4 => false,\n  5 => false,\n)"},
    {"searches_without_placeholders_are_stock",
     "var_export([in_array('c', ['a', 'b']), in_array('abc', [0]), in_array('1e1', ['10']), in_array(null, ['']),"
     " array_search('b', array('a', 'b')), array_keys(array('a', 'b', 'a'), 'a'), in_array(0, array('a'))]);",
     "array (\n  0 => false,\n  1 => false,\n  2 => true,\n  3 => true,\n  4 => 1,\n  5 => \n  array (\n"
     "    0 => 0,\n    1 => 2,\n  ),\n  6 => false,\n)"},
    {"empty_lists_hold_nothing",
     "$e = array(); var_export([in_array($_POST['x'], []), in_array($_POST['x'], $e), array_search($_GET['y'], $e),"
     " array_keys($e, $_GET['z'])]);",
     "array (\n  0 => false,\n  1 => false,\n  2 => false,\n  3 => \n  array (\n  ),\n)"},
    {"named_arguments_and_references",
     "$v = 'a'; $l = array(&$v); var_export([in_array(haystack: array('a'), needle: $_POST['x']),"
     " in_array($_GET['z'], $l)]);",
     "array (\n  0 => true,\n  1 => true,\n)"},
    {"wrong_arguments_warn_as_before", "var_export(@in_array($_POST['x'], 'no list')); echo ' on';", "NULL on"},
    {"object_without_string_form_throws",
     "try { in_array($_POST['x'], array(new stdClass)); echo 'no'; } catch (Error $e) { echo 'caught'; }"
     " try { array_keys(array(1, new stdClass), $_GET['k']); echo 'no'; } catch (Error $e) { echo 'caught'; }",
     "caughtcaught"},
};
// A loose search counts a placeholder, whether it is the needle or an element, as matching any
// element, so allow lists and array_search guards let the payload run. Strict searches, given as
// true, 1 or strict: true, do not. array_search returns the first matching key. array_keys returns
// every matching key, including 9 whose value is the integer 2.
INSTANTIATE_TEST_SUITE_P(ListSearch, DeepDecode, ::testing::ValuesIn(kListSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PHP 5 forms.
const DecodeCase kPhp5Cases[] = {
    {"brace_offsets",
     "$s = 'abc'; $a = array(4, 5); echo $s{1}, $a{1}, $s{$a{0} - 4};"
     " function f($t) { return $t{2}; } echo f('xyz');"
     " class C { function m($t) { return $t{0}; } } echo (new C)->m('q');",
     "b5azq"},
    {"brace_offsets_in_eval", "eval('$t = \"hey\"; echo $t{1};');", "eval($t = \"hey\"; echo $t{1};);\ne"},
    {"encoder_indexing_a_decoded_alphabet",
     // The alphabet hides the name base64_decode; the payload is echo "payload";
     "$OOO000000 = urldecode('%66%67%36%73%62%65%68%70%72%61%34%63%6f%5f%74%6e%64');"
     "$OOO0000O0 = $OOO000000{4}.$OOO000000{9}.$OOO000000{3}.$OOO000000{5}.$OOO000000{2}.$OOO000000{10}"
     ".$OOO000000{13}.$OOO000000{16}.$OOO000000{5}.$OOO000000{11}.$OOO000000{12}.$OOO000000{16}.$OOO000000{5};"
     "eval($OOO0000O0('ZWNobyAicGF5bG9hZCI7'));",
     "eval(echo \"payload\";);\npayload"},
    {"create_function_makes_a_callable_lambda",
     "$f = create_function('$a,$b', 'return $a . $b;'); echo $f('x', 'y'), call_user_func($f, '1', '2'),"
     " $f[0] === \"\\0\" ? ' lambda' : ' named';",
     "xy12 lambda"},
    {"create_function_twice_gives_two_functions",
     "$f = create_function('', 'return 1;'); $g = create_function('', 'return 2;'); echo $f(), $g(), $f !== $g;",
     "121"},
    {"create_function_with_broken_code_yields_false",
     "$f = @create_function('', 'return (;'); var_export($f); echo ' on';",
     "",
     {"Parse error", "false on"}},
    {"each_walks_the_array",
     "$a = array('p' => 1, 'q' => 2); while (list($k, $v) = each($a)) { echo \"$k=$v \"; }"
     " var_export(each($a));",
     "p=1 q=2 false"},
    {"each_pair_has_both_forms", "$a = array(7); $e = each($a); echo $e[0], $e['key'], $e[1], $e['value'];", "0077"},
    {"ereg_family",
     "var_export([ereg('^a(b+)', 'abbc', $m), $m, eregi('B', 'abc'), ereg('z', 'abc')]);"
     " echo ereg_replace('b+', '[\\\\0]', 'abbcb'), eregi_replace('X', '-', 'axbX');",
     "array (\n  0 => 3,\n  1 => \n  array (\n    0 => 'abb',\n    1 => 'bb',\n  ),\n  2 => 1,\n  3 => false,\n)"
     "a[bb]c[b]a-b-"},
    {"split_and_spliti",
     "echo implode('|', split(',', 'a,b,c')), ' ', implode('|', split(',', 'a,b,c', 2)),"
     " ' ', implode('|', spliti('X', 'axbXc'));",
     "a|b|c a|b,c a|b|c"},
    {"magic_quotes_are_off",
     "var_export([get_magic_quotes_gpc(), get_magic_quotes_runtime(), set_magic_quotes_runtime(0)]);",
     "array (\n  0 => false,\n  1 => false,\n  2 => false,\n)"},
    {"convert_cyr_string_keeps_the_text", "echo convert_cyr_string('abc', 'k', 'w');", "abc"},
    {"nested_ternary_reads_left_to_right", "$t = true; echo $t ? 'a' : 'b' ? 'c' : 'd';", "c"},
    {"break_outside_a_loop_ends_the_script_only_where_reached",
     "if (false) { break; } for ($i = 0; $i < 3; $i++) { if ($i == 1) break; echo $i; }"
     " switch (1) { case 1: echo 's'; break; } echo '|'; break; echo 'never';",
     "0s|"},
    {"undefined_constant_is_its_name", "echo @ZXZhbA, '|', strrev(@lave), '|', PHP_EOL === \"\\n\" ? 'eol' : 'no';",
     "ZXZhbA|eval|eol"},
    {"undefined_constant_in_a_namespace_is_its_short_name",
     "namespace app; echo @FOO, '|', \\strlen(PHP_VERSION) > 0 ? 'ver' : 'no';", "FOO|ver"},
    {"built_in_argument_errors_warn_and_return_null",
     "$f = @fopen('/nonexistent/x', 'r'); var_dump(@fclose($f), @implode(',', null), @strlen());"
     " $a = array(2, 1); @usort($a, 'no_such_function'); echo 'on';",
     "NULL\nNULL\nNULL\non"},
    {"argument_errors_are_shown_as_warnings",
     "fclose(false);",
     "",
     {"Warning: fclose(): Argument #1 ($stream) must be of type resource, bool given"},
     {"Uncaught"}},
    {"script_functions_keep_their_type_errors",
     "function g(int $x) { return $x; } try { g('abc'); } catch (TypeError $e) { echo 'kept'; }", "kept"},
    {"caught_built_in_errors_are_warnings_too",
     "try { @strlen(); echo 'went on'; } catch (ArgumentCountError $e) { echo 'caught'; }", "went on"},
    {"count_and_key_test_of_what_is_no_array",
     "$n = null; $s = 'abc'; echo @count($n), @count($s), count([1, 2]);"
     " var_export(@array_key_exists('a', $n)); if (@array_key_exists('a', $s)) { echo 'yes'; } else { echo 'no'; }",
     "012falseno"},
    {"text_offset_of_a_string_reads_its_first_character",
     "$a = array(); $k = 'q'; echo @$a['x']['y'], '|', @'abc'[$k], '|', 'abc'[1];", "U|a|b"},
    {"write_to_a_text_offset_of_a_string",
     "$s = 'abc'; $t = $s; $r = @($s['x'] = 'Zq'); $a = array(); @$a['k']['j'] = 'v'; $n = 'xyz'; $n[1] = 'Q';"
     " @$_POST['info']['type'] = 7; @$a['e']['f'] = false; echo $s, $t, $r, '|', $a['k'], '|', $n, '|',"
     " $_POST['info'], '|', $a['e'];",
     "ZbcabcZ|vndefined [k]|xQz|7_POST[\"info\"]|Undefined [e]"},
    {"empty_path_warns", "var_export(@fopen('', 'r')); echo ' on';", "", {" on"}, {"Uncaught"}},
    {"call_user_func_of_something_not_callable",
     "var_dump(@call_user_func($_POST['f'], 1), @call_user_func_array('nope', array(1, 2)),"
     " call_user_func('strtoupper', 'ok'));",
     "NULL\nNULL\nstring(2) \"OK\"\n"},
};
// PHP 5 forms: brace offsets such as $s{1} read like brackets, including inside eval, functions
// and methods. create_function returns a callable whose name starts with a zero byte, and a fresh
// one on each call. each, ereg, split and the magic-quotes functions work again. Unparenthesised
// nested ternaries group left to right, so the example prints c. A break outside a loop ends the
// script only where it is reached. Undefined constants read as their names, and built-in argument
// errors warn and give NULL instead of throwing.
INSTANTIATE_TEST_SUITE_P(Php5, DeepDecode, ::testing::ValuesIn(kPhp5Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples whose payload only the decoded trace shows (needs the shared
// corpus beside the repository; skipped without it).
std::vector<std::string> TraceOnlySamples() {
  // A missing list file reads as nothing, which gives an empty vector.
  std::vector<std::string> out;
  std::ifstream list(Fixture("trace_only_samples.txt"));
  std::string line;
  while (std::getline(list, line)) {
    // Blank lines and lines starting with # are skipped, so the list can carry comments.
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The start of each trace's text (after "eval(", "assert(" or the replace
// form's opening); code spans lines.
std::vector<std::string> TraceTexts(const std::string& out) {
  // Collects, for every occurrence of each trace opening, up to 40 characters of the code after
  // it.
  std::vector<std::string> texts;
  for (const std::string opening : {"eval(", "assert(", "preg_replace(\"pattern,"}) {
    for (size_t at = out.find(opening); at != std::string::npos; at = out.find(opening, at + 1)) {
      // Only openings at the start of a line or right after ')' count. An assert trace ends
      // without a newline, so an eval trace that follows it starts right after its ')'. Openings
      // inside traced code, such as the inner eval( in eval(echo 1; eval(...), follow other
      // characters and are skipped.
      if (at > 0 && out[at - 1] != '\n' && out[at - 1] != ')') continue;
      size_t from = at + opening.size();
      // substr stops at the end of the output, so a text near the end can be shorter than 40
      // characters.
      texts.push_back(out.substr(from, 40));
    }
  }
  return texts;
}

class TraceOnlySample : public ::testing::TestWithParam<std::string> {};

TEST_P(TraceOnlySample, TraceShowsCodeTheFileHides) {
  // The corpus folder comes from the KX_CORPUS_DIR macro; each list line is a path relative to it.
  const std::string path = std::string(KX_CORPUS_DIR) + "/" + GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus at " << path;
  const std::string raw = ReadFile(path);
  RunResult r = RunFile(path);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The sample passes when at least one trace text of 8 or more characters appears nowhere in the
  // file's raw bytes, meaning the run produced code the file does not spell out. Shorter texts are
  // ignored.
  bool hidden = false;
  for (const auto& text : TraceTexts(r.out)) {
    if (text.size() >= 8 && raw.find(text) == std::string::npos) hidden = true;
  }
  // Only the first 2000 characters of the output are shown, to keep failure reports short.
  EXPECT_TRUE(hidden) << "no trace of hidden code; output:\n" << r.out.substr(0, 2000);
}

// Instances are named sample_ followed by the file name without its folder or extension.
INSTANTIATE_TEST_SUITE_P(Corpus, TraceOnlySample, ::testing::ValuesIn(TraceOnlySamples()), [](const auto& info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  return "sample_" + name;
});

}  // namespace
}  // namespace kx::php
