#include "rules/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yara.h>

#include <optional>
#include <sstream>

#include "rules/compiled_rules.h"
#include "rules/container.h"
#include "test_util.h"

namespace kx::resources {
namespace {

struct Source {
  const char* name;
  std::string path;
  bool gzipped;
};

std::vector<Source> Sources() {
  return {{"shell.rule", KX_RULE_CONTAINER_FILE, false},
          {"ssdeep.rule", std::string(KX_SOURCE_DIR) + "/resources/ssdeep.rule", true},
          {"zh-CN.yaml", std::string(KX_SOURCE_DIR) + "/resources/zh-CN.yaml", true}};
}

TEST(ResourcesTest, EachFileOpensAsItsSource) {
  for (const auto& src : Sources()) {
    SCOPED_TRACE(src.name);
    const std::string want = testing::ReadFile(src.path);
    auto got = Open(src.name);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(testing::Sha256Hex(got.value), testing::Sha256Hex(want));
    EXPECT_EQ(got.value.size(), want.size());

    const StaticFile* f = Find(src.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->hash, testing::Sha256Hex(want));
    EXPECT_EQ(f->mime, "");
    struct stat st {};
    ASSERT_EQ(::stat(src.path.c_str(), &st), 0);
    EXPECT_EQ(f->mtime.time_since_epoch().count(), st.st_mtime);
    if (src.gzipped) {
      EXPECT_EQ(f->size, static_cast<int64_t>(want.size()));
      EXPECT_TRUE(f->data.starts_with("\x1f\x8b"));
    } else {
      EXPECT_EQ(f->size, 0);
      EXPECT_EQ(f->data, want);
    }
  }
}

TEST(ResourcesTest, UnknownNamesAreNotFound) {
  for (const std::string& name : std::vector<std::string>{"x", "", "/shell.rule", "Shell.rule", "shell.rule ",
                                                          "resources/zh-CN.yaml", "ssdeep.rule.gz"}) {
    auto r = Open(name);
    EXPECT_EQ(r.err.Text(), "Asset " + name + " not found");
    EXPECT_EQ(Find(name), nullptr);
  }
}

// The embedded container opens under the build's keys into the rule set the
// build compiled, and its rules carry the metadata the scanner reads.
class EmbeddedRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto container = Open("shell.rule");
    ASSERT_FALSE(container.err) << container.err.Text();
    ASSERT_TRUE(container.value.starts_with("KXSR"));
    auto plain = RuleDecrypt(container.value);
    ASSERT_FALSE(plain.err) << plain.err.Text();
    auto loaded = CompiledRules::Load(plain.value);
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    rules_ = new CompiledRules(std::move(loaded.value));
  }
  static void TearDownTestSuite() {
    delete rules_;
    rules_ = nullptr;
  }

  struct Match {
    std::string rule;
    std::optional<int64_t> handle;
  };

  // The first rule libyara reports for `text`, if any.
  static std::optional<Match> FirstMatch(const std::string& text) {
    std::vector<Match> matches;
    auto callback = [](YR_SCAN_CONTEXT*, int message, void* data, void* user) -> int {
      if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
      auto* rule = static_cast<YR_RULE*>(data);
      Match m{rule->identifier, std::nullopt};
      YR_META* meta;
      yr_rule_metas_foreach(rule, meta) {
        if (std::string_view(meta->identifier) == "handle" && meta->type == META_TYPE_INTEGER) {
          m.handle = meta->integer;
        }
      }
      static_cast<std::vector<Match>*>(user)->push_back(m);
      return CALLBACK_CONTINUE;
    };
    int rc = yr_rules_scan_mem(rules_->get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               SCAN_FLAGS_FAST_MODE, callback, &matches, 0);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (matches.empty()) return std::nullopt;
    return matches.front();
  }

  static CompiledRules* rules_;
};
CompiledRules* EmbeddedRulesTest::rules_ = nullptr;

TEST_F(EmbeddedRulesTest, RuleVersionIsTheBuildsSetting) {
  auto v = rules_->ReadStandaloneVariable("rule_version");
  ASSERT_FALSE(v.err) << v.err.Text();
  std::string text = std::visit(
      [](const auto& x) {
        std::ostringstream s;
        s << x;
        return s.str();
      },
      v.value);
  EXPECT_EQ(text, KX_RULE_VERSION_VALUE);
}

TEST_F(EmbeddedRulesTest, RulesClassifySamples) {
  struct Case {
    const char* sample;
    const char* rule;  // nullptr: no rule matches
    std::optional<int64_t> handle;
  } cases[] = {
      {"<?php @eval($_POST['cmd']); ?>", "php_eval_of_request_input", 1},
      {"<?php eval(base64_decode($_REQUEST[\"z\"]));", "php_eval_of_request_input", 1},
      {"<?php assert( $_GET[1] ); ?>", "php_eval_of_request_input", 1},
      {"<?php system($_GET['c']); ?>", "php_command_of_request_input", 1},
      {"<?php passthru( $_COOKIE['c'] );", "php_command_of_request_input", 1},
      {"<?php phpinfo(); ?>", "php_phpinfo_page", -1},
      {"<% Process p = Runtime.getRuntime().exec(request.getParameter(\"cmd\")); %>", "jsp_command_of_request_input",
       1},
      {"<%execute request(\"a\")%>", "asp_eval_of_request_input", 1},
      {"<%Eval(Request.Item(\"pass\"))%>", "asp_eval_of_request_input", 1},
      {"<?php echo 'hello'; $x = $_POST['name']; ?>", nullptr, std::nullopt},
      {"<?php evaluate($_POST['x']); ?>", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = FirstMatch(c.sample);
    if (c.rule == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.sample << " matched " << m->rule;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.sample;
    EXPECT_EQ(m->rule, c.rule) << c.sample;
    EXPECT_EQ(m->handle, c.handle) << c.sample;
  }
}

TEST(SignatureListTest, RecordsHaveIdHashLanguageAndCategory) {
  auto list = Open("ssdeep.rule");
  ASSERT_FALSE(list.err);
  std::istringstream lines(list.value);
  std::string line;
  int expected_id = 1;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], std::to_string(expected_id++));
    EXPECT_EQ(std::count(fields[1].begin(), fields[1].end(), ':'), 2);
    EXPECT_EQ(fields[3], fields[2] + " webshell");
  }
  EXPECT_GT(expected_id, 1);
}

}  // namespace
}  // namespace kx::resources
