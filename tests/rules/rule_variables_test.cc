#include "rules/rule_variables.h"

#include <gtest/gtest.h>
#include <yara.h>

#include <climits>

#include "rule_compiler.h"
#include "rules/compiled_rules.h"

namespace kx {
namespace {

constexpr const char kRule[] = "rule probe { condition: true }";

// Compiles, saves and loads again, as the build and the program do.
CompiledRules LoadWith(const std::vector<std::pair<std::string, VariableValue>>& defines) {
  RuleCompiler c;
  for (const auto& [name, value] : defines) EXPECT_FALSE(c.Define(name, value)) << name;
  EXPECT_FALSE(c.AddString(kRule));
  auto bytes = c.Save();
  EXPECT_FALSE(bytes.err) << bytes.err.Text();
  auto rules = CompiledRules::Load(bytes.value);
  EXPECT_FALSE(rules.err) << rules.err.Text();
  return std::move(rules.value);
}

TEST(RuleVariablesTest, ValuesReadBackByKind) {
  const std::string long_text(100000, 'v');
  struct Case {
    VariableValue defined;
    RuleVariable want;
  } cases[] = {
      {std::string("2024.01-rc1"), std::string("2024.01-rc1")},
      {std::string(""), std::string("")},
      {long_text, long_text},
      {int64_t{20240101}, int64_t{20240101}},
      {int64_t{-5}, int64_t{-5}},
      {int64_t{INT64_MIN}, int64_t{INT64_MIN}},
      {int64_t{INT64_MAX}, int64_t{INT64_MAX}},
      {1.5, 1.5},
      {3.0, 3.0},
      {true, int64_t{1}},
      {false, int64_t{0}},
  };
  for (const auto& c : cases) {
    CompiledRules rules = LoadWith({{"other", int64_t{1}}, {"rule_version", c.defined}});
    auto v = rules.ReadStandaloneVariable("rule_version");
    ASSERT_FALSE(v.err) << v.err.Text();
    EXPECT_EQ(v.value.index(), c.want.index());
    EXPECT_EQ(v.value, c.want);
  }
}

TEST(RuleVariablesTest, MissingVariableIsNotFound) {
  CompiledRules none = LoadWith({});
  EXPECT_EQ(none.ReadStandaloneVariable("rule_version").err, ErrVariableNotFound());
  CompiledRules others = LoadWith({{"rule_versions", int64_t{1}}, {"Rule_Version", int64_t{2}}});
  EXPECT_EQ(others.ReadStandaloneVariable("rule_version").err, ErrVariableNotFound());
  EXPECT_EQ(CompiledRules().ReadStandaloneVariable("rule_version").err, ErrVariableNotFound());
}

TEST(RuleVariablesTest, NameIsReadUpToItsFirstNul) {
  CompiledRules rules = LoadWith({{"rule_version", int64_t{3}}});
  auto v = rules.ReadStandaloneVariable(std::string_view("rule_version\0junk", 17));
  ASSERT_FALSE(v.err) << v.err.Text();
  EXPECT_EQ(std::get<int64_t>(v.value), 3);
}

TEST(RuleVariablesTest, TextOutlivesTheRuleSet) {
  CompiledRules rules = LoadWith({{"rule_version", std::string("kept after destroy")}});
  auto v = rules.ReadStandaloneVariable("rule_version");
  rules.Reset();
  EXPECT_FALSE(rules);
  EXPECT_EQ(std::get<std::string>(v.value), "kept after destroy");
}

TEST(RuleVariablesTest, HandleMovesOwnership) {
  CompiledRules a = LoadWith({{"rule_version", int64_t{9}}});
  CompiledRules b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from handle is empty by contract
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<int64_t>(b.ReadStandaloneVariable("rule_version").value), 9);
  b = LoadWith({{"rule_version", int64_t{10}}});
  EXPECT_EQ(std::get<int64_t>(b.ReadStandaloneVariable("rule_version").value), 10);
}

TEST(RuleVariablesTest, BytesThatAreNoRuleSetDoNotLoad) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "YARA", "YARA" + std::string(200, '\x01'), "not a rule set at all"}) {
    auto r = CompiledRules::Load(bytes);
    EXPECT_TRUE(r.err) << bytes.size();
    EXPECT_FALSE(r.value);
  }
}

// The lookup over a table laid out by hand, for what a compiler never makes
// (duplicate names, unknown type codes).
class VariableTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add(EXTERNAL_VARIABLE_TYPE_INTEGER, "dup").value.i = 7;
    Add(EXTERNAL_VARIABLE_TYPE_FLOAT, "ratio").value.f = 0.25;
    Add(EXTERNAL_VARIABLE_TYPE_STRING, "text").value.s = text_;
    Add(EXTERNAL_VARIABLE_TYPE_MALLOC_STRING, "heap").value.s = text_;
    Add(EXTERNAL_VARIABLE_TYPE_BOOLEAN, "flag").value.i = 1;
    Add(EXTERNAL_VARIABLE_TYPE_INTEGER, "dup").value.i = 8;
    Add(6, "odd");
    Add(EXTERNAL_VARIABLE_TYPE_NULL, "after_end").value.i = 99;
    rules_.ext_vars_table = table_;
  }
  YR_EXTERNAL_VARIABLE& Add(int32_t type, const char* name) {
    YR_EXTERNAL_VARIABLE& v = table_[n_++];
    v.type = type;
    v.identifier = name;
    return v;
  }

  char text_[8] = "hello";
  YR_EXTERNAL_VARIABLE table_[10] = {};
  size_t n_ = 0;
  YR_RULES rules_ = {};
};

TEST_F(VariableTableTest, OnlyTheMatchingOutParameterIsWritten) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"dup", kVariableInteger},        {"ratio", kVariableFloat},  {"text", kVariableText},
               {"heap", kVariableText},          {"flag", kVariableInteger}, {"odd", kVariableUnsupported},
               {"after_end", kVariableNotFound}, {"DUP", kVariableNotFound}, {"", kVariableNotFound}};
  for (const auto& c : cases) {
    int64_t i = -42;
    double f = -42.0;
    const char* s = "untouched";
    EXPECT_EQ(rules_get_standalone_variable(&rules_, c.name, &i, &f, &s), c.code) << c.name;
    EXPECT_EQ(i != -42, c.code == kVariableInteger) << c.name;
    EXPECT_EQ(f != -42.0, c.code == kVariableFloat) << c.name;
    EXPECT_EQ(std::string_view(s) != "untouched", c.code == kVariableText) << c.name;
  }
}

TEST_F(VariableTableTest, FirstRecordWinsAndErrorsAreMapped) {
  EXPECT_EQ(std::get<int64_t>(ReadStandaloneVariable(&rules_, "dup").value), 7);
  EXPECT_EQ(std::get<std::string>(ReadStandaloneVariable(&rules_, "heap").value), "hello");
  EXPECT_EQ(ReadStandaloneVariable(&rules_, "odd").err, ErrUnsupportedDataType());
  EXPECT_EQ(ReadStandaloneVariable(&rules_, "odd").err.Text(), "FOUND UNSUPPORT DATA TYPE");
  EXPECT_EQ(ReadStandaloneVariable(&rules_, "missing").err.Text(), "NOT FOUND");

  rules_.ext_vars_table = nullptr;
  EXPECT_EQ(ReadStandaloneVariable(&rules_, "dup").err, ErrVariableNotFound());
}

}  // namespace
}  // namespace kx
