// Floors of the shipped detection content: the embedded rule container and
// fuzzy-hash signature list, run through the scanner the way a scan
// dispatches files, over a fixed subset of the webshell corpus and over a
// small committed set of benign files. A rule change that loses detection or
// starts to fire on ordinary code fails here. Also: the ASP scan's one-pass
// shortcut gives the shipped content's two-pass results on every corpus ASP
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "engine/decoders.h"
#include "engine/filters.h"
#include "engine/scan_target.h"
#include "engine/script_scans.h"
#include "engine/yara_scanner.h"
#include "model/records.h"
#include "model/records_json.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"
#include "rules/resources.h"
#include "shipped_scanner.h"
#include "util/md5.h"

// After the project headers: libyara's macros clash with nlohmann/json.
#include <yara.h>

namespace kx {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;

const std::string kDataDir = std::string(KX_SOURCE_DIR) + "/tests/content/data";

// Floors per corpus set and language ("webshells/php", "benign/asp"...):
// for webshell sets the least share of the subset's samples, in percent,
// that must be flagged (black or suspicious) and that must be black; for
// benign sets the most that may be flagged, and none may be black. They sit
// a little short of what the content reaches on the subset, so that losing
// a sample or two of a small language is the most a change can do
// unnoticed. Every set and language in the subset must have its floor.
struct Floor {
  double flagged;
  double black;
};
const std::map<std::string, Floor>& Floors() {
  static const std::map<std::string, Floor> floors = {
      // webshells: at least this much flagged / black
      {"webshells/php", {97.0, 93.0}},
      {"webshells/jsp", {96.0, 80.0}},
      {"webshells/asp", {97.0, 78.0}},
      {"webshells/aspx", {94.0, 84.0}},
      {"webshells/perl", {90.0, 80.0}},
      {"webshells/cfm", {100.0, 60.0}},
      {"webshells/java-archive", {50.0, 50.0}},
      {"webshells-more/php", {96.0, 95.5}},
      {"webshells-more/aspx", {92.0, 88.0}},
      {"webshells-more/asp", {60.0, 60.0}},
      {"webshells-more/cfm", {100.0, 50.0}},
      {"webshells-more/java-archive", {100.0, 100.0}},
      {"webshells-more/jsp", {100.0, 0.0}},
      {"webshells-more/perl", {75.0, 75.0}},
      // benign: at most this much flagged (and never black)
      {"benign/asp", {1.0, 0.0}},
      {"benign/aspx", {0.0, 0.0}},
      {"benign/java-archive", {0.0, 0.0}},
      {"benign/jsp", {0.0, 0.0}},
      {"benign/php", {1.0, 0.0}},
  };
  return floors;
}

class ContentFloorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = ShippedScanner();
    ASSERT_FALSE(made.err) << made.err.Text();
    scanner_ = new std::shared_ptr<YaraScanner>(made.value);
    ASSERT_FALSE((*scanner_)->SsdeepHashs().empty());
  }
  static void TearDownTestSuite() {
    delete scanner_;
    scanner_ = nullptr;
  }

  static ScanResult Classify(const std::string& path) { return ClassifyAsScanned(**scanner_, path); }

  static std::shared_ptr<YaraScanner>* scanner_;
};
std::shared_ptr<YaraScanner>* ContentFloorTest::scanner_ = nullptr;

std::vector<std::string> ReadList(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST_F(ContentFloorTest, CorpusSubsetStaysWithinTheFloors) {
  const std::string corpus = KX_CORPUS_DIR;
  if (!fs::is_directory(corpus + "/webshells")) GTEST_SKIP() << "no corpus at " << corpus;
  const auto subset = ReadList(kDataDir + "/corpus_subset.txt");
  ASSERT_GT(subset.size(), 500u);

  struct Tally {
    int files = 0, black = 0, suspicious = 0;
    std::vector<std::string> missed, flagged;
  };
  std::map<std::string, Tally> by_set;
  for (const auto& rel : subset) {
    const std::string path = corpus + "/" + rel;
    ASSERT_TRUE(fs::is_regular_file(path)) << "listed file is missing: " << rel;
    // "<set>/<language>/...": the key is the first two folders.
    const size_t second = rel.find('/', rel.find('/') + 1);
    ASSERT_NE(second, std::string::npos) << rel;
    Tally& t = by_set[rel.substr(0, second)];
    ++t.files;
    const ScanResult r = Classify(path);
    switch (r.Type) {
      case RTYPE_BLACK:
        ++t.black;
        t.flagged.push_back(rel + " (black, " + r.Rule + ")");
        break;
      case RTYPE_SUSP:
        ++t.suspicious;
        t.flagged.push_back(rel + " (suspicious, " + r.Rule + ")");
        break;
      default: t.missed.push_back(rel);
    }
  }

  for (const auto& [key, t] : by_set) {
    SCOPED_TRACE(key);
    auto it = Floors().find(key);
    if (it == Floors().end()) {
      ADD_FAILURE() << "no floor for this set and language";
      continue;
    }
    const Floor& floor = it->second;
    const double flagged = 100.0 * (t.black + t.suspicious) / t.files;
    const double black = 100.0 * t.black / t.files;
    if (key.starts_with("benign/")) {
      std::string list;
      for (const auto& f : t.flagged) list += "\n  " + f;
      EXPECT_EQ(t.black, 0) << list;
      EXPECT_LE(flagged, floor.flagged) << t.files << " files, flagged:" << list;
    } else {
      std::string missed;
      for (const auto& m : t.missed) missed += "\n  " + m;
      EXPECT_GE(flagged, floor.flagged) << t.files << " samples, missed:" << missed;
      EXPECT_GE(black, floor.black) << t.black << " of " << t.files << " black";
    }
  }
  for (const auto& [key, floor] : Floors()) EXPECT_TRUE(by_set.count(key)) << "floor without files: " << key;
}

TEST_F(ContentFloorTest, BenignFilesAreNeitherBlackNorSuspicious) {
  const std::string root = kDataDir + "/benign";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    ++files;
    const ScanResult r = Classify(entry.path().string());
    EXPECT_NE(r.Type, RTYPE_BLACK) << entry.path() << " black by " << r.Rule;
    EXPECT_NE(r.Type, RTYPE_SUSP) << entry.path() << " suspicious by " << r.Rule;
  }
  EXPECT_GT(files, 100);
}

// What an ASP scan gave before it learnt to scan a file once when decoding
// changes nothing: the rules over the decoded text, and then, without a
// black verdict there, the file's own scan with its digest and fuzzy hash;
// the more severe verdict stands, the decoded one when they are equal.
ScanResult TwoPassAsp(const YaraScanner& s, const std::string& path, bool* decoded_is_file) {
  ScanTarget file = ScanTarget::Open(path);
  const std::string bytes = file.Read(file.Size());
  ScanResult decoded;
  *decoded_is_file = false;
  if (file.Size() >= 11 && file.Size() < s.MaxDecodeSize()) {
    std::istringstream in(bytes);
    std::string text;
    auto ctx = Context::Background();
    if (!s.AspDecoder()->DecodeFromStream(ctx, in, &text) && text.size() >= kMinDecodedSize) {
      decoded = s.ScanMemory(text, false);
      *decoded_is_file = text == bytes;
    }
  }
  if (decoded.Type == RTYPE_BLACK || decoded.Type == RTYPE_SUSP) {
    decoded.Decoder = s.AspDecoder()->Name();
    decoded.FileName = path;
    decoded.MD5 = Md5Hex(bytes);
    decoded.Size = static_cast<int64_t>(bytes.size());
    if (decoded.Type == RTYPE_BLACK) return decoded;
  }
  ScanResult r = s.ScanFile(file).value;
  r.Size = file.Size();
  if (decoded.Type == RTYPE_SUSP && r.Type != RTYPE_BLACK) return decoded;
  return r;
}

std::string Dump(const ScanResult& r) {
  return ToJson(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST_F(ContentFloorTest, AspScanGivesTheTwoPassResultsOnEveryCorpusAspFile) {
  const std::string corpus = KX_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  const YaraScanner& s = **scanner_;
  int one_pass = 0, two_pass = 0, found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".asp") continue;
    const std::string path = entry.path().string();
    bool decoded_is_file = false;
    const ScanResult want = TwoPassAsp(s, path, &decoded_is_file);
    ++(decoded_is_file ? one_pass : two_pass);
    if (want.Type == RTYPE_BLACK || want.Type == RTYPE_SUSP) ++found;
    EXPECT_EQ(Dump(ScanASP(s, path).value), Dump(want)) << path;
  }
  // Both ways and both outcomes were seen. The decoder drops line ends, so
  // only one-line files decode to themselves.
  EXPECT_GT(one_pass, 0);
  EXPECT_GT(two_pass, 500);
  EXPECT_GT(found, 50);
}

// The conventions the scanner and the reports rely on: texts for every key,
// the verdict wording, and the order that lets the first matching rule be
// the most specific one (black rules first, then suspicious ones, then
// informational ones, and the rules for decoded text last).
TEST_F(ContentFloorTest, RulesFollowTheMetadataConventionsAndOrder) {
  auto container = resources::Open("shell.rule");
  ASSERT_FALSE(container.err);
  auto plain = RuleDecrypt(container.value);
  ASSERT_FALSE(plain.err);
  auto rules = CompiledRules::Load(plain.value);
  ASSERT_FALSE(rules.err);

  // 0 black, 1 suspicious, 2 informational, 3 decoded text.
  int last_tier = 0;
  int count = 0;
  YR_RULE* rule;
  yr_rules_foreach(rules.value.get(), rule) {
    // Language markers and other building blocks are private: libyara never
    // reports them as a match, so they carry no verdict and no metadata.
    if (rule->flags & RULE_FLAGS_PRIVATE) continue;
    ++count;
    SCOPED_TRACE(rule->identifier);
    std::map<std::string, std::string> text;
    std::map<std::string, int64_t> number;
    YR_META* meta;
    yr_rule_metas_foreach(rule, meta) {
      if (meta->type == META_TYPE_INTEGER) {
        number[meta->identifier] = meta->integer;
      } else if (meta->type == META_TYPE_STRING) {
        text[meta->identifier] = meta->string;
      }
    }
    for (const char* key : {"description", "author", "date", "parttern", "lang", "tag"}) {
      EXPECT_FALSE(text[key].empty()) << "text key " << key;
    }
    ASSERT_TRUE(number.count("decode")) << "integer key decode";
    const int64_t handle = number.count("handle") ? number["handle"] : 0;
    const int64_t decode = number["decode"];
    EXPECT_TRUE(decode == 0 || decode == 1);
    const std::string& d = text["description"];
    if (handle > 0) {
      EXPECT_FALSE(d.starts_with("疑似")) << d;
      EXPECT_TRUE(d.ends_with("建议清理")) << d;
    } else if (handle == 0) {
      EXPECT_TRUE(d.starts_with("疑似")) << d;
      EXPECT_TRUE(d.ends_with("建议人工鉴定")) << d;
    }
    const int tier = decode == 1 ? 3 : handle < 0 ? 2 : handle == 0 ? 1 : 0;
    EXPECT_GE(tier, last_tier) << "rule out of order";
    last_tier = std::max(last_tier, tier);
  }
  EXPECT_GT(count, 50);
}

}  // namespace
}  // namespace kx
