// Receivers: host objects defined from C++ and driven from PHP scripts. All
// tests share one engine, so each defines its classes under names of its own.
#include "php/receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "php/engine.h"
#include "php_test_support.h"

namespace kx::php {
namespace {

using testing::RunCode;
using testing::SharedEngine;

// A host struct with a field of every sort a script's values arrive as, one
// that no script value fits (no width conversion) and one that is hidden.
struct Account {
  int64_t a = 0;
  std::string b;
  double ratio = 0.5;
  bool open = true;
  HostList tags;
  HostMap meta;
  HostValue any;
  int32_t narrow = 7;
  uint32_t flags = 1;  // has no PHP value: reads as null
  std::string secret = "hidden";

  int64_t M(int64_t x, const std::string& s) { return a * x + static_cast<int64_t>(s.size()); }
  double Half(double d) const { return d / 2; }
  bool Not(bool v) { return !v; }
  std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
  }
  int64_t Count(const HostList& l) { return static_cast<int64_t>(l.size()); }
  HostList Keys(const HostMap& m) {
    HostList out;
    for (const auto& [k, v] : m) out.emplace_back(k);
    return out;
  }
  HostValue Same(const HostValue& v) { return v; }
  std::tuple<int64_t, std::string> Both() { return {a, b}; }
  void Reset() { a = 0; }
  int32_t Small() { return -3; }
  unsigned Unconvertible() { return 1; }
  int64_t Fail(const std::string& why) { throw std::runtime_error(why); }

  static auto PhpFields() {
    return std::make_tuple(Field("a", &Account::a), Field("b", &Account::b), Field("ratio", &Account::ratio),
                           Field("open", &Account::open), Field("tags", &Account::tags), Field("meta", &Account::meta),
                           Field("any", &Account::any), Field("narrow", &Account::narrow),
                           Field("flags", &Account::flags), HiddenField("secret", &Account::secret));
  }
  static auto PhpMethods() {
    return std::make_tuple(Method("M", &Account::M), Method("Half", &Account::Half), Method("Not", &Account::Not),
                           Method("Upper", &Account::Upper), Method("Count", &Account::Count),
                           Method("Keys", &Account::Keys), Method("Same", &Account::Same),
                           Method("Both", &Account::Both), Method("Reset", &Account::Reset),
                           Method("Small", &Account::Small), Method("Unconvertible", &Account::Unconvertible),
                           Method("Fail", &Account::Fail));
  }
};

// Defines `name` on the shared engine with a factory that shares `instance`.
void DefineShared(const std::string& name, std::shared_ptr<Account> instance) {
  Error err = SharedEngine().Define(name, [instance](const HostList&) -> std::optional<HostObject> {
    return HostObject::Of(instance);
  });
  ASSERT_FALSE(err) << err.Text();
}

std::string Output(const std::string& code) {
  auto r = RunCode(code);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.out;
}

TEST(Receiver, ConstructionPassesTheArgumentsToTheFactory) {
  HostList seen;
  int made = 0;
  Error err = SharedEngine().Define("RcvCtor", [&](const HostList& args) -> std::optional<HostObject> {
    seen = args;
    made++;
    return HostObject::Of(std::make_shared<Account>());
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Output("$o = new RcvCtor(1, 'x', 2.5, true, [1, 2], ['k' => 'v'], null);"
                   "echo get_class($o), ' ', $o instanceof RcvCtor ? 'yes' : 'no';"
                   "$p = new rcvctor; echo ' ', get_class($p);"),
            "RcvCtor yes RcvCtor");
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(seen.empty());  // the second `new`, without arguments
  Output("new RcvCtor(1, 'x', 2.5, true, [1, 2], ['k' => 'v'], null);");
  HostList want = {HostValue(int64_t{1}),
                   HostValue("x"),
                   HostValue(2.5),
                   HostValue(true),
                   HostValue(HostList{HostValue(int64_t{1}), HostValue(int64_t{2})}),
                   HostValue(HostMap{{"k", HostValue("v")}}),
                   HostValue()};
  EXPECT_EQ(seen, want);
}

TEST(Receiver, FactoryWithoutAnswerThrowsInTheScript) {
  ASSERT_FALSE(SharedEngine().Define("RcvNone", [](const HostList&) { return std::optional<HostObject>(); }));
  ASSERT_FALSE(SharedEngine().Define("RcvThrowingFactory", [](const HostList&) -> std::optional<HostObject> {
    throw std::runtime_error("factory broke");
  }));
  const std::string code =
      "foreach (['RcvNone', 'RcvThrowingFactory'] as $c) {"
      "  try { new $c(); echo 'made'; }"
      "  catch (Exception $e) { echo get_class($e), ':', $e->getMessage(), ':', $e->getCode(), ';'; }"
      "}";
  EXPECT_EQ(Output(code),
            "Exception:Failed to instantiate method receiver:0;"
            "Exception:Failed to instantiate method receiver:0;");
}

TEST(Receiver, PropertiesReadTheHostFields) {
  auto acct = std::make_shared<Account>();
  acct->a = 42;
  acct->b = "bee";
  acct->ratio = 1.25;
  acct->open = false;
  acct->tags = {HostValue("t1"), HostValue(int64_t{2})};
  acct->meta = {{"x", HostValue(int64_t{1})}};
  acct->any = HostValue(3.5);
  DefineShared("RcvRead", acct);
  EXPECT_EQ(Output("$o = new RcvRead();"
                   "echo json_encode([$o->a, $o->b, $o->ratio, $o->open, $o->tags, $o->meta, $o->any, $o->narrow]);"
                   "echo '|', var_export($o->secret, true), '|', var_export($o->missing, true);"),
            R"([42,"bee",1.25,false,["t1",2],{"x":1},3.5,7]|NULL|NULL)");
}

TEST(Receiver, WritesThatFitReachTheHostAndOthersAreIgnored) {
  auto acct = std::make_shared<Account>();
  DefineShared("RcvWrite", acct);
  EXPECT_EQ(Output("$o = new RcvWrite();"
                   "$o->a = 5; $o->b = 'text'; $o->ratio = 0.25; $o->open = false;"
                   "$o->tags = [1, 'two']; $o->meta = ['k' => true]; $o->any = 'anything';"
                   "$o->narrow = 9;"    // no conversion between integer widths
                   "$o->ratio = 3;"     // nor from integer to double
                   "$o->b = null;"      // nor of a null
                   "$o->secret = 'x';"  // hidden
                   "$o->missing = 1;"
                   "echo $o->a, ',', $o->b, ',', $o->narrow, ',', var_export($o->missing, true);"
                   "$o->a = 'not a number';"
                   "$o->a++; $o->a += 10;"  // read, then write
                   "echo ',', $o->a;"),
            "5,text,7,NULL,16");
  EXPECT_EQ(acct->a, 16);
  EXPECT_EQ(acct->b, "text");
  EXPECT_EQ(acct->ratio, 0.25);
  EXPECT_FALSE(acct->open);
  EXPECT_EQ(acct->tags, (HostList{HostValue(int64_t{1}), HostValue("two")}));
  EXPECT_EQ(acct->meta, (HostMap{{"k", HostValue(true)}}));
  EXPECT_EQ(acct->any, HostValue("anything"));
  EXPECT_EQ(acct->narrow, 7);
  EXPECT_EQ(acct->secret, "hidden");
}

TEST(Receiver, CopiesAreReadOnly) {
  Account original;
  original.a = 3;
  ASSERT_FALSE(SharedEngine().Define("RcvCopy", [original](const HostList&) -> std::optional<HostObject> {
    return HostObject::Copy(original);
  }));
  EXPECT_EQ(Output("$o = new RcvCopy(); $o->a = 9; $o->b = 'x'; echo $o->a, '[', $o->b, ']', $o->M(2, 'ab');"), "3[]8");
}

struct PropertyTest {
  const char* expr;
  const char* want;
};

TEST(Receiver, PropertyTests) {
  auto acct = std::make_shared<Account>();
  acct->b = "";  // set but empty
  acct->a = 0;
  acct->any = HostValue();  // null: isset is false
  DefineShared("RcvIsset", acct);
  const PropertyTest cases[] = {
      {"isset($o->b)", "true"},
      {"empty($o->b)", "true"},
      {"isset($o->a)", "true"},
      {"empty($o->a)", "true"},
      {"isset($o->open)", "true"},
      {"empty($o->open)", "false"},
      {"isset($o->any)", "false"},
      {"empty($o->any)", "true"},
      {"isset($o->missing)", "false"},
      {"empty($o->missing)", "true"},
      {"isset($o->secret)", "false"},
      {"property_exists($o, 'a')", "true"},
      {"property_exists($o, 'any')", "true"},
      {"property_exists($o, 'A')", "false"},
      {"property_exists($o, 'missing')", "false"},
      // A field whose value does not convert exists, but is never set.
      {"property_exists($o, 'flags')", "true"},
      {"isset($o->flags)", "false"},
      {"empty($o->flags)", "true"},
      {"$o->flags", "NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Output(std::string("$o = new RcvIsset(); echo var_export(") + c.expr + ", true);"), c.want) << c.expr;
  }
}

struct CallCase {
  const char* call;
  const char* want;  // json_encode of the result
};

TEST(Receiver, MethodsTakeAndGiveEveryValueKind) {
  auto acct = std::make_shared<Account>();
  acct->a = 10;
  acct->b = "pair";
  DefineShared("RcvCall", acct);
  const CallCase cases[] = {
      {"M(3, 'abcd')", "34"},
      {"Half(5.0)", "2.5"},
      {"Not(false)", "true"},
      {"Upper('shout')", R"("SHOUT")"},
      {"Count([1, 2, 3])", "3"},
      {"Count([])", "0"},
      {"Keys(['b' => 1, 'a' => 2])", R"(["a","b"])"},
      {"Keys([5 => 'x'])", R"(["5"])"},  // keys arrive as texts
      {"Same(['n' => [1, 2.5, 'x', false]])", R"({"n":[1,2.5,"x",false]})"},
      {"Same(7)", "7"},
      {"Both()", R"([10,"pair"])"},  // two results: a list
      {"Small()", "-3"},
      // No answer: void, an unconvertible result, arguments that do not fit,
      // a name in another case, no such method.
      {"Reset()", "null"},
      {"Unconvertible()", "null"},
      {"M(3)", "null"},
      {"M(3, 'x', 1)", "null"},
      {"M('3', 'x')", "null"},
      {"M(3.0, 'x')", "null"},
      {"Half(5)", "null"},
      {"Same(null)", "null"},
      {"m(3, 'x')", "null"},
      {"Nope()", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Output(std::string("$o = new RcvCall(); echo json_encode($o->") + c.call + ");"), c.want) << c.call;
  }
  EXPECT_EQ(acct->a, 0);  // Reset ran
}

TEST(Receiver, MethodsWorkAsCallbacks) {
  auto acct = std::make_shared<Account>();
  DefineShared("RcvCallback", acct);
  EXPECT_EQ(Output("$o = new RcvCallback();"
                   "echo implode(',', array_map([$o, 'Upper'], ['a', 'b'])), ';';"
                   "echo call_user_func([$o, 'Half'], 3.0), ';';"
                   "echo is_callable([$o, 'Anything']) ? 'callable' : 'not', ';';"
                   "echo method_exists($o, 'Upper') ? 'exists' : 'absent';"),
            "A,B;1.5;callable;absent");
}

TEST(Receiver, HostMethodExceptionBecomesAScriptException) {
  DefineShared("RcvFail", std::make_shared<Account>());
  EXPECT_EQ(Output("$o = new RcvFail();"
                   "try { $o->Fail('host said no'); echo 'not reached'; }"
                   "catch (Exception $e) { echo get_class($e), ':', $e->getMessage(), ';'; }"
                   "echo $o->Upper('still works');"),
            "Exception:host said no;STILL WORKS");
  std::string out = Output("$o = new RcvFail(); echo 'before;'; $o->Fail('unhandled'); echo 'after';");
  EXPECT_EQ(out.rfind("before;", 0), 0u) << out;
  EXPECT_NE(out.find("Uncaught Exception: unhandled"), std::string::npos) << out;
  EXPECT_EQ(out.find("after"), std::string::npos) << out;
}

TEST(Receiver, HandBuiltFieldsAndNumericNames) {
  auto counter = std::make_shared<int64_t>(1);
  ASSERT_FALSE(SharedEngine().Define("RcvByHand", [counter](const HostList&) -> std::optional<HostObject> {
    HostObject obj;
    obj.AddField(
        "5", [counter] { return NewValue(*counter); },
        [counter](const HostValue& v) {
          if (v.Is<int64_t>()) *counter = v.As<int64_t>();
        });
    obj.AddField("fixed", [] { return NewValue("ro"); });
    obj.AddMethod("Twice", [counter](const HostList&) { return NewValue(*counter * 2).value; });
    return obj;
  }));
  EXPECT_EQ(Output("$o = new RcvByHand(); $o->{5} = 21; $o->fixed = 'rw';"
                   "echo $o->{'5'}, ',', $o->fixed, ',', $o->Twice();"),
            "21,ro,42");
  EXPECT_EQ(*counter, 21);
}

TEST(Receiver, RecordsPublishTheirExportedFields) {
  auto record = std::make_shared<HostRecord>();
  record->fields = {HostField{"Name", true, HostValue("n")}, HostField{"inner", false, HostValue("x")}};
  ASSERT_FALSE(SharedEngine().Define("RcvRecord", [record](const HostList&) -> std::optional<HostObject> {
    return HostObject::Of(record);
  }));
  EXPECT_EQ(Output("$o = new RcvRecord(); $o->Name = [1]; $o->inner = 'y';"
                   "echo json_encode([$o->Name, $o->inner, isset($o->inner)]);"),
            "[[1],null,false]");
  EXPECT_EQ(record->fields[0].value, HostValue(HostList{HostValue(int64_t{1})}));
  EXPECT_EQ(record->fields[1].value, HostValue("x"));
}

TEST(Receiver, ObjectsAreNotClonedAndOtherAccessIsHarmless) {
  DefineShared("RcvOther", std::make_shared<Account>());
  std::string out = Output(
      "$o = new RcvOther();"
      "foreach ($o as $k => $v) echo $k;"
      "echo json_encode($o), count((array)$o), ';';"
      "unset($o->a); echo $o->a, ';';"
      "try { serialize($o); } catch (Exception $e) { echo $e->getMessage(), ';'; }"
      "try { clone $o; } catch (Error $e) { echo $e->getMessage(); }");
  EXPECT_EQ(out,
            "{}0;0;Serialization of 'RcvOther' is not allowed;"
            "Trying to clone an uncloneable object of class RcvOther");
}

TEST(Receiver, DefinitionErrors) {
  auto factory = [](const HostList&) -> std::optional<HostObject> { return HostObject(); };
  ASSERT_FALSE(SharedEngine().Define("RcvDup", factory));
  const std::pair<const char*, const char*> refused[] = {
      {"RcvDup", "Failed to define duplicate receiver 'RcvDup'"},
      // Another case passes the duplicate test but must not disturb the class
      // the interpreter knows by that name.
      {"rcvdup", "Failed to define receiver 'rcvdup': the class name is taken"},
      {"EXCEPTION", "Failed to define receiver 'EXCEPTION': the class name is taken"},
      {"", "Failed to define receiver ''"},
  };
  for (const auto& [name, want] : refused) {
    Error err = SharedEngine().Define(name, factory);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Text(), want);
  }
  EXPECT_EQ(Output("echo get_class(new Exception('x')), ',', get_class(new RcvDup());"), "Exception,RcvDup");
}

TEST(Receiver, ObjectOperationsFromTheHost) {
  auto ctx = SharedEngine().NewRequest();  // values need a request
  ASSERT_FALSE(ctx.err);
  auto acct = std::make_shared<Account>();
  acct->a = 4;
  Receiver receiver("RcvDirect", [acct](const HostList& args) -> std::optional<HostObject> {
    if (args.empty()) return std::nullopt;
    return HostObject::Of(acct);
  });
  auto none = receiver.NewObject({});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(), "Failed to instantiate method receiver");

  auto made = receiver.NewObject({HostValue(int64_t{1})});
  ASSERT_FALSE(made.err) << made.err.Text();
  ReceiverObject& obj = *made.value;
  auto a = obj.Get("a");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.Int(), 4);
  for (const char* missing : {"missing", "secret"}) {
    auto got = obj.Get(missing);
    ASSERT_TRUE(got.err) << missing;
    EXPECT_EQ(got.err.Text(), std::string("Value '") + missing + "' does not exist or is not addressable");
  }
  EXPECT_TRUE(obj.Exists("a"));
  EXPECT_FALSE(obj.Exists("secret"));
  obj.Set("a", HostValue(int64_t{8}));
  EXPECT_EQ(acct->a, 8);
  Value both = obj.Call("Both", {});
  EXPECT_EQ(both.Interface(), HostValue(HostList{HostValue(int64_t{8}), HostValue("")}));
  EXPECT_EQ(obj.Call("Reset", {}).Ptr(), nullptr);
  EXPECT_THROW(obj.Call("Fail", {HostValue("why")}), std::runtime_error);
  both.Destroy();
  a.value.Destroy();
  ctx.value->Destroy();
}

TEST(Receiver, ObjectOutlivesItsScript) {
  auto acct = std::make_shared<Account>();
  DefineShared("RcvLate", acct);
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  auto out = std::make_shared<StringWriter>();
  ctx.value->SetOutput(out);
  // The object stays in a global after the script, is used by a shutdown
  // function and released only when the request ends.
  ASSERT_FALSE(ctx.value
                   ->Eval("$GLOBALS['keep'] = new RcvLate(); $keep->a = 3;"
                          "register_shutdown_function(function () { global $keep; $keep->a++;"
                          "  echo 'shutdown:', $keep->M(2, 'xy'); });")
                   .err);
  ASSERT_FALSE(ctx.value->Eval("echo 'later:', $keep->a, ';';").err);
  EXPECT_EQ(out->Text(), "later:3;");
  ctx.value->Destroy();
  EXPECT_EQ(out->Text(), "later:3;shutdown:10");
  EXPECT_EQ(acct->a, 4);  // the host keeps what the script left
}

TEST(Receiver, ReleasedObjectsLetGoOfTheirInstance) {
  auto acct = std::make_shared<Account>();
  DefineShared("RcvRelease", acct);  // the factory holds one reference
  const long unused = acct.use_count();
  auto ctx = SharedEngine().NewRequest();
  ASSERT_FALSE(ctx.err);
  ASSERT_FALSE(ctx.value->Eval("$gone = new RcvRelease(); $gone->a = 1; unset($gone);").err);
  EXPECT_EQ(acct.use_count(), unused);
  ASSERT_FALSE(ctx.value->Eval("$kept = new RcvRelease();").err);
  EXPECT_GT(acct.use_count(), unused);
  ctx.value->Destroy();
  EXPECT_EQ(acct.use_count(), unused);
  EXPECT_EQ(acct->a, 1);
}

TEST(Receiver, UsedFromOneContextAfterAnother) {
  auto acct = std::make_shared<Account>();
  // Defined while a request runs: usable at once and in later requests.
  auto first = SharedEngine().NewRequest();
  ASSERT_FALSE(first.err);
  auto out1 = std::make_shared<StringWriter>();
  first.value->SetOutput(out1);
  DefineShared("RcvTwice", acct);
  ASSERT_FALSE(first.value->Eval("$o = new RcvTwice(); $o->a += 1; echo $o->a;").err);
  first.value->Destroy();
  EXPECT_EQ(out1->Text(), "1");

  for (int round = 2; round <= 3; round++) {
    auto r = RunCode(
        "echo class_exists('RcvTwice') ? 'known:' : 'unknown:'; $o = new RcvTwice(); $o->a += 1; echo $o->a;");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, "known:" + std::to_string(round));
  }
  EXPECT_EQ(acct->a, 3);
}

}  // namespace
}  // namespace kx::php
