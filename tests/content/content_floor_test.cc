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
#include "engine/script_scans.h"
#include "engine/records.h"
#include "engine/scan_target.h"
#include "engine/yara_scanner.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"
#include "rules/resources.h"
#include "util/md5.h"

// After the project headers: libyara's macros clash with nlohmann/json.
#include <yara.h>

namespace kx {
namespace {

namespace fs = std::filesystem;

const std::string kDataDir = std::string(KX_SOURCE_DIR) + "/tests/content/data";

// The least share of samples, per corpus language, that must be flagged
// (black or suspicious) and that must be black, in percent: a little below
// what the content reaches on the subset, so that losing a sample or two
// of a small language is the most a change can do unnoticed.
struct Floor {
  double flagged;
  double black;
};
const std::map<std::string, Floor>& Floors() {
  static const std::map<std::string, Floor> floors = {
      {"php", {97.0, 92.0}},  {"jsp", {98.0, 82.0}},   {"asp", {97.0, 69.0}},          {"aspx", {94.0, 84.0}},
      {"perl", {90.0, 80.0}}, {"cfm", {100.0, 60.0}}, {"java-archive", {50.0, 50.0}},
  };
  return floors;
}

class ContentFloorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto container = resources::Open("shell.rule");
    ASSERT_FALSE(container.err) << container.err.Text();
    auto plain = RuleDecrypt(container.value);
    ASSERT_FALSE(plain.err) << plain.err.Text();
    auto loaded = CompiledRules::Load(plain.value);
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    auto made = NewYaraScanner(std::move(loaded.value));
    ASSERT_FALSE(made.err) << made.err.Text();
    scanner_ = new std::shared_ptr<YaraScanner>(made.value);
    auto list = resources::Open("ssdeep.rule");
    ASSERT_FALSE(list.err) << list.err.Text();
    std::istringstream in(list.value);
    ASSERT_FALSE((*scanner_)->LoadSsdeepRules(in));
    ASSERT_FALSE((*scanner_)->SsdeepHashs().empty());
    (*scanner_)->SetAspDecoder(std::make_shared<ASPDecode>());
  }
  static void TearDownTestSuite() {
    delete scanner_;
    scanner_ = nullptr;
  }

  // The verdict a scan gives the file: the same scan per extension as the
  // walker chooses, with the ASP decoder and without a PHP decoder.
  static ScanResult Classify(const std::string& path) {
    const YaraScanner& s = **scanner_;
    const std::string ext = FileExtension(path);
    if (ext == ".jar" || ext == ".war" || ext == ".ear") return ScanWAR(s, path).value;
    if (ext == ".php") return ScanPHP(s, path).value;
    if (ext == ".asp") return ScanASP(s, path).value;
    return s.ScanFile(path).value;
  }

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

TEST_F(ContentFloorTest, CorpusSubsetStaysAboveTheFloors) {
  const std::string corpus = std::string(KX_CORPUS_DIR) + "/webshells";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  const auto subset = ReadList(kDataDir + "/corpus_subset.txt");
  ASSERT_GT(subset.size(), 200u);

  struct Tally {
    int samples = 0, black = 0, suspicious = 0;
    std::vector<std::string> missed;
  };
  std::map<std::string, Tally> by_lang;
  for (const auto& rel : subset) {
    const std::string path = corpus + "/" + rel;
    ASSERT_TRUE(fs::is_regular_file(path)) << "listed sample is missing: " << rel;
    Tally& t = by_lang[rel.substr(0, rel.find('/'))];
    ++t.samples;
    switch (Classify(path).Type) {
      case RTYPE_BLACK: ++t.black; break;
      case RTYPE_SUSP: ++t.suspicious; break;
      default: t.missed.push_back(rel);
    }
  }

  for (const auto& [lang, floor] : Floors()) {
    SCOPED_TRACE(lang);
    auto it = by_lang.find(lang);
    ASSERT_NE(it, by_lang.end()) << "no sample of this language in the subset";
    const Tally& t = it->second;
    const double flagged = 100.0 * (t.black + t.suspicious) / t.samples;
    const double black = 100.0 * t.black / t.samples;
    std::string missed;
    for (const auto& m : t.missed) missed += "\n  " + m;
    EXPECT_GE(flagged, floor.flagged) << t.samples << " samples, missed:" << missed;
    EXPECT_GE(black, floor.black) << t.black << " of " << t.samples << " black";
  }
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
// verdict there, the file's own scan with its digest and fuzzy hash.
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
    return decoded;
  }
  ScanResult r = s.ScanFile(file).value;
  r.Size = file.Size();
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
