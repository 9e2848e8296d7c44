// Technique-class fixtures against the shipped rules: every file under
// tests/content/data/classes/<lang>/<class>/<expect>/ is scanned the way a
// scan dispatches it (per extension, with the ASP decoder and without a PHP
// decoder) and must get the verdict its <expect> folder names: black,
// suspicious, or white (no verdict: the false alarms a class must not raise).
// A failure names the file, the verdict and the rule that gave it. The
// fixtures are small files of our own that vary one class each (names,
// spacing, case, quotes, comments, alternative spellings).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decoders.h"
#include "engine/filters.h"
#include "engine/script_scans.h"
#include "engine/yara_scanner.h"
#include "model/records.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"
#include "rules/resources.h"
#include "shipped_scanner.h"

namespace kx {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;

const std::string kClassesDir = std::string(KX_SOURCE_DIR) + "/tests/content/data/classes";

const std::set<std::string>& Languages() {
  static const std::set<std::string> langs = {"php", "asp", "aspx", "jsp"};
  return langs;
}

// The verdict folder a result belongs in.
std::string ExpectOf(const ScanResult& r) {
  switch (r.Type) {
    case RTYPE_BLACK: return "black";
    case RTYPE_SUSP: return "suspicious";
    default: return "white";
  }
}

class ClassFixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = ShippedScanner();
    ASSERT_FALSE(made.err) << made.err.Text();
    scanner_ = new std::shared_ptr<YaraScanner>(made.value);
  }
  static void TearDownTestSuite() {
    delete scanner_;
    scanner_ = nullptr;
  }

  static ScanResult Classify(const std::string& path) { return ClassifyAsScanned(**scanner_, path); }

  static std::shared_ptr<YaraScanner>* scanner_;
};
std::shared_ptr<YaraScanner>* ClassFixturesTest::scanner_ = nullptr;

TEST_F(ClassFixturesTest, EveryFixtureGetsTheVerdictOfItsFolder) {
  ASSERT_TRUE(fs::is_directory(kClassesDir)) << kClassesDir;
  struct Tally {
    int files = 0, right = 0;
    std::set<std::string> expects;
  };
  std::map<std::string, Tally> by_class;  // "<lang>/<class>"
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(kClassesDir)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const fs::path rel = fs::path(path).lexically_relative(kClassesDir);
    const std::vector<std::string> parts(rel.begin(), rel.end());
    // Layout: <lang>/<class>/<expect>/<name>.
    if (parts.size() != 4 || !Languages().count(parts[0]) ||
        (parts[2] != "black" && parts[2] != "suspicious" && parts[2] != "white")) {
      ADD_FAILURE() << "fixture outside <lang>/<class>/<black|suspicious|white>/<name>: " << rel.string();
      continue;
    }
    Tally& t = by_class[parts[0] + "/" + parts[1]];
    ++t.files;
    t.expects.insert(parts[2]);
    const ScanResult r = Classify(path);
    const std::string got = ExpectOf(r);
    if (got == parts[2]) {
      ++t.right;
    } else {
      ADD_FAILURE() << rel.string() << ": " << got << (r.Rule.empty() ? "" : " by " + r.Rule) << ", want " << parts[2];
    }
  }
  ASSERT_FALSE(by_class.empty()) << "no fixtures under " << kClassesDir;
  // The per-class figures, for whoever tunes the rules.
  for (const auto& [name, t] : by_class) {
    std::cout << "  " << name << ": " << t.right << " of " << t.files << " as expected\n";
    // A class is shown by what it catches: white fixtures alone show nothing.
    EXPECT_TRUE(t.expects.count("black") || t.expects.count("suspicious")) << name << " has only white fixtures";
  }
}

}  // namespace
}  // namespace kx
