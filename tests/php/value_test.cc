// Conversion between host values and interpreter values.
#include "php/value.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "php/engine.h"
#include "php_test_support.h"

namespace kx::php {
namespace {

using testing::SharedEngine;

struct Point {
  int64_t X = 3;
  std::string secret = "hidden";
  static auto PhpFields() { return std::make_tuple(Field("X", &Point::X), HiddenField("secret", &Point::secret)); }
};

struct WithUnsigned {
  uint16_t count = 1;
  static auto PhpFields() { return std::make_tuple(Field("count", &WithUnsigned::count)); }
};

// Values need a running request.
class ValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = SharedEngine().NewRequest();
    ASSERT_FALSE(ctx.err) << ctx.err.Text();
    ctx_ = std::move(ctx.value);
    out_ = std::make_shared<StringWriter>();
    ctx_->SetOutput(out_);
  }
  void TearDown() override {
    if (ctx_) ctx_->Destroy();
  }

  // Evaluates code that must succeed.
  Value* Eval(const std::string& code) {
    auto r = ctx_->Eval(code);
    EXPECT_FALSE(r.err) << code << ": " << r.err.Text();
    return r.value;
  }

  // What PHP makes of a bound host value.
  template <class T>
  std::string Exported(const T& host) {
    EXPECT_FALSE(ctx_->Bind("bound", host));
    size_t before = out_->Text().size();
    Eval("var_export($bound);");
    return out_->Text().substr(before);
  }

  std::unique_ptr<Request> ctx_;
  std::shared_ptr<StringWriter> out_;
};

TEST_F(ValueTest, ScalarsKeepTheirKindAndValue) {
  {
    auto v = NewValue(int8_t{-5});
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Kind(), ValueKind::kLong);
    EXPECT_EQ(v.value.Int(), -5);
  }
  for (int64_t n : {int64_t{1} << 40, -(int64_t{1} << 40), INT64_MAX, INT64_MIN}) {
    auto v = NewValue(n);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Int(), n);
  }
  {
    auto v = NewValue(0.5f);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Kind(), ValueKind::kDouble);
    EXPECT_EQ(v.value.Float(), 0.5);
  }
  {
    auto v = NewValue(true);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Kind(), ValueKind::kBool);
    EXPECT_TRUE(v.value.Bool());
  }
  {
    auto v = NewValue(nullptr);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Kind(), ValueKind::kNull);
    EXPECT_TRUE(v.value.Interface().IsNull());
  }
  {
    auto v = NewValue(std::string("ab\0cd", 5));
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value.Kind(), ValueKind::kString);
    EXPECT_EQ(v.value.String(), "ab");
  }
}

TEST_F(ValueTest, ContainersGetTheirKinds) {
  struct Case {
    const char* name;
    Result<Value> value;
    ValueKind want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty list", NewValue(std::vector<int>{}), ValueKind::kList});
  cases.push_back({"empty map", NewValue(std::map<std::string, int>{}), ValueKind::kList});
  cases.push_back({"list", NewValue(std::vector<std::string>{"a", "b"}), ValueKind::kList});
  cases.push_back(
      {"text keys that read as integers", NewValue(std::map<std::string, int>{{"0", 1}, {"1", 2}}), ValueKind::kMap});
  cases.push_back({"integer keys", NewValue(std::map<int32_t, int>{{0, 1}}), ValueKind::kMap});
  cases.push_back({"record", NewValue(Point{}), ValueKind::kObject});
  for (auto& c : cases) {
    ASSERT_FALSE(c.value.err) << c.name;
    EXPECT_EQ(c.value.value.Kind(), c.want) << c.name;
  }
}

TEST_F(ValueTest, PhpSeesTheConvertedValues) {
  EXPECT_EQ(Exported(std::map<std::string, int>{{"0", 1}, {"k", 2}}), "array (\n  0 => 1,\n  'k' => 2,\n)");
  EXPECT_EQ(Exported(std::vector<double>{1.5, -2}), "array (\n  0 => 1.5,\n  1 => -2.0,\n)");
  EXPECT_EQ(Exported(Point{}), "(object) array(\n   'X' => 3,\n)");
  HostRecord record{{{"Name", true, HostValue("kx")}, {"hidden", false, HostValue(1)}}};
  EXPECT_EQ(Exported(record), "(object) array(\n   'Name' => 'kx',\n)");
  EXPECT_EQ(Exported(HostValue(HostIntMap{{-3, HostValue(nullptr)}})), "array (\n  -3 => NULL,\n)");
}

TEST_F(ValueTest, UnsupportedSortsFail) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"unsigned", NewValue(uint32_t{1}).err, "Unable to create value of unknown type 'unsigned int'"},
      {"list of unsigned", NewValue(std::vector<uint64_t>{1}).err,
       "Unable to create value of unknown type 'unsigned long'"},
      {"record field", NewValue(WithUnsigned{}).err, "Unable to create value of unknown type 'unsigned short'"},
      {"pointer", NewValue(static_cast<int*>(nullptr)).err, "Unable to create value of unknown type 'int*'"},
      {"fixed-size array", NewValue(std::array<int, 2>{1, 2}).err,
       "Unable to create value of unknown type 'std::array<int, 2ul>'"},
      {"map with unsigned keys", NewValue(std::map<unsigned, int>{{1, 1}}).err,
       "Unable to create value of unknown type 'std::map<unsigned int, int, std::less<unsigned int>, "
       "std::allocator<std::pair<unsigned int const, int> > >'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.Text(), c.want) << c.name;
  }
}

TEST_F(ValueTest, RoundTripThroughTheInterpreter) {
  HostValue nested(HostList{
      HostValue(1),
      HostValue(2.5),
      HostValue(true),
      HostValue("text"),
      HostValue(nullptr),
      HostValue(HostMap{{"inner", HostValue(HostList{HostValue("x"), HostValue(int64_t{1} << 40)})},
                        {"7", HostValue(false)}}),
  });
  ASSERT_FALSE(ctx_->Bind("nested", nested));
  Value* back = Eval("return $nested;");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Kind(), ValueKind::kList);
  EXPECT_EQ(back->Interface(), nested);
}

TEST_F(ValueTest, ArraysFromTheInterpreterAreListsOnlyWithoutGaps) {
  struct Case {
    const char* code;
    ValueKind want;
  } cases[] = {
      {"return [10, 20];", ValueKind::kList},
      {"return [];", ValueKind::kList},
      {"return [1 => 'a', 0 => 'b'];", ValueKind::kMap},
      {"$a = [1, 2, 3]; unset($a[2]); return $a;", ValueKind::kMap},
      {"$a = [1, 2, 3]; unset($a[0]); return $a;", ValueKind::kMap},
      {"return ['a' => 1];", ValueKind::kMap},
      {"return new stdClass;", ValueKind::kObject},
      {"return 'x';", ValueKind::kString},
  };
  for (const auto& c : cases) {
    Value* v = Eval(c.code);
    ASSERT_NE(v, nullptr) << c.code;
    EXPECT_EQ(v->Kind(), c.want) << c.code;
  }
}

TEST_F(ValueTest, ResourcesAndNullPointersAreRefused) {
  auto resource = ctx_->Eval("return opendir('/');");
  ASSERT_TRUE(resource.err);
  EXPECT_EQ(resource.err.Text(), "Unable to set PHP value from pointer");
  auto nil = NewValueFromPtr(nullptr);
  ASSERT_TRUE(nil.err);
  EXPECT_EQ(nil.err.Text(), "Cannot create value from 'nil' pointer");
}

TEST_F(ValueTest, ReadBacksOfOtherKinds) {
  EXPECT_EQ(Eval("return 7;")->Slice(), (HostList{HostValue(7)}));
  EXPECT_EQ(Eval("return null;")->Slice(), HostList{});
  EXPECT_EQ(Eval("return 'x';")->Map(), (HostMap{{"0", HostValue("x")}}));
  EXPECT_EQ(Eval("return [5 => 'a', 'k' => [1]];")->Map(),
            (HostMap{{"5", HostValue("a")}, {"k", HostValue(HostList{HostValue(1)})}}));
  EXPECT_EQ(Eval("return '12abc';")->Int(), 12);
  EXPECT_EQ(Eval("return '1.5';")->Float(), 1.5);
  EXPECT_FALSE(Eval("return '0';")->Bool());
  EXPECT_TRUE(Eval("return [0];")->Bool());
  EXPECT_EQ(Eval("return false;")->String(), "");
  EXPECT_EQ(Eval("return 0.1;")->String(), "0.1");
  EXPECT_EQ(Eval("return 12;")->String(), "12");
  EXPECT_EQ(Eval("return \"ab\\0cd\";")->String(), "ab");  // cut at the zero byte
}

TEST_F(ValueTest, ObjectsReadBack) {
  Value* plain = Eval("class KxPlain { public $a = 1; private $b = 2; protected $c = 3; } return new KxPlain;");
  ASSERT_NE(plain, nullptr);
  // Non-public property names start with a zero byte: they read back under
  // the empty key, with nothing found there.
  EXPECT_EQ(plain->Map(), (HostMap{{"a", HostValue(1)}, {"", HostValue()}}));
  EXPECT_EQ(plain->String(), "");
  Value* text = Eval("class KxText { function __toString(): string { return 'as text'; } } return new KxText;");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->String(), "as text");
  Value* dynamic = Eval("$o = new stdClass; $o->x = [1]; $o->{'5'} = 'five'; return $o;");
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->Interface(),
            HostValue(HostMap{{"x", HostValue(HostList{HostValue(1)})}, {"5", HostValue("five")}}));
}

TEST_F(ValueTest, ArrayToTextGoesThroughTheInterpreter) {
  Value* v = Eval("return [1];");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->String(), "Array");
  EXPECT_NE(out_->Text().find("Array to string conversion"), std::string::npos) << out_->Text();
}

TEST_F(ValueTest, BindKeepsReferences) {
  Eval("$target = 1; $alias = &$target;");
  ASSERT_FALSE(ctx_->Bind("alias", 5));
  EXPECT_EQ(Eval("return $target;")->Int(), 5);
  ASSERT_FALSE(ctx_->Bind("target", "plain"));
  EXPECT_EQ(Eval("return $alias;")->String(), "plain");
}

TEST_F(ValueTest, BindErrorsPassThrough) {
  Error err = ctx_->Bind("bad", std::vector<uint8_t>{1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unable to create value of unknown type 'unsigned char'");
  EXPECT_EQ(Eval("return isset($bad) ? 'set' : 'unset';")->String(), "unset");
}

TEST_F(ValueTest, DestroyIsRepeatable) {
  auto v = NewValue(std::vector<std::string>{"a"});
  ASSERT_FALSE(v.err);
  v.value.Destroy();
  v.value.Destroy();
  EXPECT_EQ(v.value.Kind(), ValueKind::kNull);
  EXPECT_EQ(v.value.Ptr(), nullptr);
  // A value handed out by Eval may be destroyed before its context.
  Value* early = Eval("return 'early';");
  early->Destroy();
  EXPECT_EQ(early->String(), "");
}

TEST_F(ValueTest, CopiesAreIndependentOfTheScript) {
  Eval("$shared = ['a', 'b'];");
  Value* copy = Eval("return $shared;");
  Eval("$shared[] = 'c'; $shared[0] = 'changed';");
  EXPECT_EQ(copy->Interface(), HostValue(HostList{HostValue("a"), HostValue("b")}));
  // Reading our copy does not move the script's array position.
  Eval("next($shared);");
  copy->Slice();
  EXPECT_EQ(Eval("return current($shared);")->String(), "b");
}

}  // namespace
}  // namespace kx::php
