/*
 * Drives the NCloud judger in process. Results go in through Input(), are sent in batches to a
 * CloudAPI, and come out of Output() with verdicts, counters and descriptions changed by the
 * answers. FakeAPI stands in for the service and records each batch, its time and each deep-check
 * upload. Tallies stands in for the run's shared report. Most tests use RunJudger, which drains
 * output on a second thread while feeding and then closes. The last two go through NewCloudJudger,
 * once against the HTTPS fake cloud and once with nothing listening.
 */
#include "cloud/ncloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/cloud_client.h"
#include "fake_cloud.h"
#include "util/md5.h"

namespace kx {
namespace {

using enum RTYPE;
using enum JTYPE;

using namespace std::chrono_literals;

// The judger may update counters from its own threads, so each change runs under the mutex; Get
// returns a copy for the test to inspect.
class Tallies : public RunTallies {
 public:
  void UpdateReport(const std::function<void(ScanRpt&)>& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    f(rpt_);
  }
  ScanRpt Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return rpt_;
  }

 private:
  std::mutex mu_;
  ScanRpt rpt_;
};

// An in-process service: answers each item through `verdict`, records calls.
class FakeAPI : public CloudAPI {
 public:
  std::function<std::optional<std::string>(const ScanReqItem&)> verdict;
  bool fail = false;

  // Records "path|md5" in call order. Returning an error lets the tests show that a refused upload
  // changes neither output nor counters.
  Error DeepCheck(const std::string& path, const std::string& md5) override {
    std::lock_guard<std::mutex> lock(mu);
    deep.push_back(path + "|" + md5);
    return Error::New("upload refused");  // ignored by the judger
  }
  void Destroy() override {}
  // Calls the judger does not make during a run; each returns an empty value.
  Result<Version> GetServerStatus() override { return {}; }
  Result<Md5ListResp> QueryBWList(const std::vector<std::string>&) override { return {}; }
  Result<Md5ListResp> QueryBWListFromCloud(const std::vector<std::string>&) override { return {}; }
  Result<Md5ListResp> QueryBWListFromLocal(const std::vector<std::string>&) override { return {}; }
  Error ReportEvent(const std::string&, const std::string&, const std::string&) override { return {}; }
  // Records every batch and its arrival time under mu. fail rejects the whole batch, and a nullopt
  // verdict or an unset verdict function leaves an item unanswered.
  Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) override {
    std::lock_guard<std::mutex> lock(mu);
    batches.push_back(items);
    batch_times.push_back(std::chrono::steady_clock::now());
    if (fail) return {{}, Error::New("service down")};
    std::vector<ScanRespItem> out;
    for (const auto& it : items) {
      auto v = verdict ? verdict(it) : std::optional<std::string>();
      if (v) out.push_back(ScanRespItem{it.Index, it.Md5, *v, "cloud-category", "php", it.Rule});
    }
    return {out, Error()};
  }

  std::mutex mu;
  std::vector<std::vector<ScanReqItem>> batches;
  std::vector<std::chrono::steady_clock::time_point> batch_times;
  std::vector<std::string> deep;
};

// MD5 is the digest of the name, not of any contents, so deep-check records are predictable;
// rule_a is the key the counter tests look up in BWMatched.
ScanResultPtr Result(const std::string& name, RTYPE type, std::string ssdeep = "", std::string rule = "rule_a") {
  auto r = std::make_unique<ScanResult>();
  r->FileName = name;
  r->MD5 = Md5Hex(name);
  r->Size = 10;
  r->Type = type;
  r->Ssdeep = std::move(ssdeep);
  r->Rule = std::move(rule);
  return r;
}

// Feeds the results, closes, and returns what came out.
std::vector<ScanResultPtr> RunJudger(NCloud& judger, std::vector<ScanResultPtr> in) {
  // The consumer drains output concurrently while input is fed. Close sends any partial batch and
  // ends the output channel, which ends the consumer's loop.
  std::vector<ScanResultPtr> out;
  std::thread consumer([&] {
    while (auto r = judger.Output()->Receive()) out.push_back(std::move(*r));
  });
  for (auto& r : in) judger.Input()->Send(std::move(r));
  judger.Close();
  consumer.join();
  return out;
}

TEST(NCloudTest, FullBatchGoesAtOnceAndTheRestAtTheEnd) {
  auto api = std::make_shared<FakeAPI>();
  api->verdict = [](const ScanReqItem&) { return std::string(""); };
  Tallies tallies;
  // The limits are the batch size 512, a 60 s period and a deep-check limit of 128. The long
  // period means only a full batch or Close triggers a call.
  NCloud judger(api, tallies, NCloudLimits{512, std::chrono::milliseconds(60000), 128});
  std::vector<ScanResultPtr> in;
  for (int i = 0; i < 513; ++i) in.push_back(Result("/www/s" + std::to_string(i) + ".php", RTYPE_BLACK));
  auto out = RunJudger(judger, std::move(in));
  ASSERT_EQ(api->batches.size(), 2u);
  ASSERT_EQ(api->batches[0].size(), 512u);
  // Indexes run on across batches: 0 to 511 in the first batch and 512 in the second.
  EXPECT_EQ(api->batches[0].front().Index, 0);
  EXPECT_EQ(api->batches[0].back().Index, 511);
  ASSERT_EQ(api->batches[1].size(), 1u);
  EXPECT_EQ(api->batches[1][0].Index, 512);
  // A black local verdict is sent as "b"; an empty answer leaves it black, so all 513 count as
  // black.
  EXPECT_EQ(api->batches[1][0].Result, "b");
  EXPECT_EQ(out.size(), 513u);
  EXPECT_EQ(tallies.Get().BlackCount, 513);
}

TEST(NCloudTest, AnswersChangeVerdictsCountersAndDescriptions) {
  struct Case {
    const char* what;
    std::string name;
    RTYPE type;
    std::string decoder;
    std::string description;
    std::optional<std::string> answer;
    bool forwarded;
    RTYPE want_type;
    RTYPE want_cloud;
    JTYPE want_judge;
    std::string want_description;
    int64_t black, white, susp, jb, jw, match, bw_matched, deep;
  };
  const std::string desc = "疑似PHP一句话木马，建议人工鉴定";
  // Columns after want_description are the expected counters. For example, "bn" on a suspicious
  // result makes it black with a rewritten description that keeps the decoder name; it adds one
  // black, one jb, two matches, one rule_a match and one deep upload.
  const std::vector<Case> cases = {
      {"bn on a suspicious result decoded by the deep client", "/www/a.php", RTYPE_SUSP, "phpdeep-client",
       "疑似phpdeep-client木马，建议人工鉴定", "bn", true, RTYPE_BLACK, RTYPE_BLACK, JTYPE_CLOUDMD5,
       "变形phpdeep-client木马，建议清理", 1, 0, 0, 1, 0, 2, 1, 1},
      {"b on a result already black", "/www/a.php", RTYPE_BLACK, "", desc, "b", true, RTYPE_BLACK, RTYPE_BLACK,
       JTYPE_YARA, desc, 1, 0, 0, 0, 0, 1, 0, 0},
      {"b with an empty description takes the category", "/www/a.php", RTYPE_SUSP, "", "", "b", true, RTYPE_BLACK,
       RTYPE_BLACK, JTYPE_CLOUDMD5, "cloud-category", 1, 0, 0, 1, 0, 1, 1, 0},
      {"w on a black result", "/www/a.php", RTYPE_BLACK, "", desc, "w", false, RTYPE_WHITE, RTYPE_WHITE, JTYPE_CLOUDMD5,
       desc, 0, 1, 0, 0, 1, 1, 1, 0},
      {"n on a suspicious result", "/www/a.php", RTYPE_SUSP, "", desc, "n", true, RTYPE_SUSP, RTYPE_UNKNOWN, JTYPE_YARA,
       desc, 0, 0, 1, 0, 0, 1, 0, 1},
      {"suspicious php rule on a jsp, unconfirmed", "/www/A.JSP", RTYPE_SUSP, "", desc, "", false, RTYPE_SUSP,
       RTYPE_UNKNOWN, JTYPE_YARA, desc, 0, 0, 0, 0, 0, 0, 0, 0},
      {"suspicious php rule on a php file", "/www/a.php", RTYPE_SUSP, "", desc, "", true, RTYPE_SUSP, RTYPE_UNKNOWN,
       JTYPE_YARA, desc, 0, 0, 1, 0, 0, 0, 0, 0},
      {"no answer item: gone from output and counters", "/www/a.php", RTYPE_BLACK, "", desc, std::nullopt, false,
       RTYPE_BLACK, RTYPE_UNKNOWN, JTYPE_YARA, desc, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto api = std::make_shared<FakeAPI>();
    // The lambda captures c by reference; it is used only within this iteration, while c is alive.
    api->verdict = [&](const ScanReqItem&) { return c.answer; };
    Tallies tallies;
    NCloud judger(api, tallies);
    auto r = Result(c.name, c.type);
    r->Decoder = c.decoder;
    r->Description = c.description;
    r->Lang = "php";
    std::vector<ScanResultPtr> in;
    in.push_back(std::move(r));
    auto out = RunJudger(judger, std::move(in));
    ASSERT_EQ(out.size(), c.forwarded ? 1u : 0u) << c.what;
    const ScanRpt rpt = tallies.Get();
    EXPECT_EQ(rpt.BlackCount, c.black) << c.what;
    EXPECT_EQ(rpt.WhiteCount, c.white) << c.what;
    EXPECT_EQ(rpt.SuspCount, c.susp) << c.what;
    EXPECT_EQ(rpt.JbCount, c.jb) << c.what;
    EXPECT_EQ(rpt.JwCount, c.jw) << c.what;
    EXPECT_EQ(rpt.MatchCount, c.match) << c.what;
    // BWMatched is optional and keyed by rule; a missing map or a missing key counts as 0.
    EXPECT_EQ(rpt.BWMatched ? rpt.BWMatched->count("rule_a") ? rpt.BWMatched->at("rule_a") : 0 : 0, c.bw_matched)
        << c.what;
    EXPECT_EQ(static_cast<int64_t>(api->deep.size()), c.deep) << c.what;
    if (c.deep) {
      // Equals the name followed by the digest of the name, because Result sets MD5 from the name.
      EXPECT_EQ(api->deep[0], c.name + "|" + Md5Hex(c.name)) << c.what;
    }
    if (!out.empty()) {
      EXPECT_EQ(out[0]->Type, c.want_type) << c.what;
      EXPECT_EQ(out[0]->CloudType, c.want_cloud) << c.what;
      EXPECT_EQ(out[0]->Judge, c.want_judge) << c.what;
      EXPECT_EQ(out[0]->Description, c.want_description) << c.what;
    }
  }
}

// A white result with no fuzzy hash is counted but never sent. The one with an ssdeep value goes
// out as "w" with its hash. Neither is forwarded.
TEST(NCloudTest, WhiteWithoutFuzzyHashIsCountedAndNeverSent) {
  auto api = std::make_shared<FakeAPI>();
  api->verdict = [](const ScanReqItem&) { return std::string(""); };
  Tallies tallies;
  NCloud judger(api, tallies);
  std::vector<ScanResultPtr> in;
  in.push_back(Result("/www/plain.php", RTYPE_WHITE));
  in.push_back(Result("/www/fuzzy.php", RTYPE_WHITE, "3:abc:def"));
  auto out = RunJudger(judger, std::move(in));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(api->batches.size(), 1u);
  ASSERT_EQ(api->batches[0].size(), 1u);
  EXPECT_EQ(api->batches[0][0].Name, "/www/fuzzy.php");
  EXPECT_EQ(api->batches[0][0].Result, "w");
  EXPECT_EQ(api->batches[0][0].Ssdeep, "3:abc:def");
  EXPECT_EQ(tallies.Get().WhiteCount, 2);
}

// A failed batch forwards every result in input order with its local type and counts it by that
// type. The unknown one is forwarded but counted nowhere, and nothing counts as a match.
TEST(NCloudTest, FailedBatchForwardsEverythingAsScanned) {
  auto api = std::make_shared<FakeAPI>();
  api->fail = true;
  Tallies tallies;
  NCloud judger(api, tallies);
  std::vector<ScanResultPtr> in;
  in.push_back(Result("/www/b.php", RTYPE_BLACK));
  in.push_back(Result("/www/s.php", RTYPE_SUSP));
  in.push_back(Result("/www/w.php", RTYPE_WHITE, "3:a:b"));
  in.push_back(Result("/www/u.php", RTYPE_UNKNOWN));
  auto out = RunJudger(judger, std::move(in));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->FileName, "/www/b.php");
  EXPECT_EQ(out[3]->Type, RTYPE_UNKNOWN);
  const ScanRpt rpt = tallies.Get();
  EXPECT_EQ(rpt.BlackCount, 1);
  EXPECT_EQ(rpt.SuspCount, 1);
  EXPECT_EQ(rpt.WhiteCount, 1);
  EXPECT_EQ(rpt.MatchCount, 0);
}

// Five "n" answers, but only the first three trigger uploads.
TEST(NCloudTest, DeepChecksStopAtTheRunLimit) {
  auto api = std::make_shared<FakeAPI>();
  api->verdict = [](const ScanReqItem&) { return std::string("n"); };
  Tallies tallies;
  NCloud judger(api, tallies, NCloudLimits{512, std::chrono::milliseconds(60000), 3});
  std::vector<ScanResultPtr> in;
  for (int i = 0; i < 5; ++i) in.push_back(Result("/www/u" + std::to_string(i) + ".php", RTYPE_SUSP));
  auto out = RunJudger(judger, std::move(in));
  EXPECT_EQ(api->deep.size(), 3u);
  EXPECT_EQ(tallies.Get().MatchCount, 5) << "the answers past the limit still count";
  EXPECT_EQ(out.size(), 5u);
}

TEST(NCloudTest, SlowArrivalsAreSentEachPeriod) {
  auto api = std::make_shared<FakeAPI>();
  api->verdict = [](const ScanReqItem&) { return std::string(""); };
  Tallies tallies;
  // A 100 ms period, so each period with results sends one call without waiting for a full batch.
  NCloud judger(api, tallies, NCloudLimits{512, std::chrono::milliseconds(100), 128});
  std::thread consumer([&] {
    while (judger.Output()->Receive()) {
    }
  });
  judger.Input()->Send(Result("/www/1.php", RTYPE_BLACK));
  std::this_thread::sleep_for(500ms);  // about five periods: one with a result, the others empty
  judger.Input()->Send(Result("/www/2.php", RTYPE_BLACK));
  std::this_thread::sleep_for(300ms);
  {
    // Locked because the judger's thread may still be writing batches.
    std::lock_guard<std::mutex> lock(api->mu);
    EXPECT_EQ(api->batches.size(), 2u) << "one call per period that had results, none for empty ones";
  }
  judger.Close();
  consumer.join();
  EXPECT_EQ(api->batches.size(), 2u);
}

// Over HTTPS against the fake service: two batch calls for 513 files,
// each signed and compressed, and an upload for the unknown ones.
TEST(NCloudTest, ThroughTheServiceFromTheFactory) {
  namespace fs = std::filesystem;
  // A temp directory named by process id, so parallel test processes do not share it.
  const fs::path dir = fs::temp_directory_path() / ("kx-ncloud-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string unknown = (dir / "unknown.php").string();
  std::ofstream(unknown) << "<?php eval($_POST[1]);";

  // Every file gets "b" except the one real file, which gets "gn" and is expected to stay
  // suspicious and be uploaded.
  testing::FakeCloud cloud([&](const nlohmann::json& item) -> std::optional<std::string> {
    return item.value("name", "") == unknown ? "gn" : "b";
  });
  NCloudOption opt;
  opt.API = cloud.base_url();
  CloudOptions client;
  client.ca_file = cloud.ca_file();
  Tallies tallies;
  // made.value holds both the API client and the judger. dynamic_cast to a reference throws if the
  // judger is not an NCloud.
  auto made = NewCloudJudger(opt, tallies, client);
  ASSERT_FALSE(made.err) << made.err.Text();
  ASSERT_TRUE(made.value.api);
  auto& judger = dynamic_cast<NCloud&>(*made.value.judger);
  std::vector<ScanResultPtr> in;
  for (int i = 0; i < 512; ++i) in.push_back(Result("/www/s" + std::to_string(i) + ".php", RTYPE_SUSP));
  auto last = Result(unknown, RTYPE_SUSP);
  // The fake checks that the upload's hash equals the MD5 of the bytes sent, so this result
  // carries the file's real digest instead of Result's name digest.
  last->MD5 = Md5Hex("<?php eval($_POST[1]);");
  in.push_back(std::move(last));
  auto out = RunJudger(judger, std::move(in));
  // Removed before the assertions, so a failing check does not leave the directory behind.
  fs::remove_all(dir);

  auto scans = cloud.Calls("/v2/scan");
  ASSERT_EQ(scans.size(), 2u);
  for (const auto& s : scans) EXPECT_TRUE(s.gzip_ok && s.signature_ok);
  EXPECT_EQ(nlohmann::json::parse(scans[0].body).size(), 512u);
  EXPECT_EQ(nlohmann::json::parse(scans[1].body).size(), 1u);
  auto deep = cloud.Calls("/v2/deep");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_TRUE(deep[0].signature_ok);
  EXPECT_EQ(deep[0].body, "<?php eval($_POST[1]);");
  EXPECT_EQ(out.size(), 513u);
  EXPECT_EQ(tallies.Get().JbCount, 512);
  EXPECT_EQ(tallies.Get().SuspCount, 1);
}

TEST(NCloudTest, FactoryFailsWhenTheServiceCannotBeReached) {
  NCloudOption opt;
  // Nothing listens on port 1; with default client options the factory returns an error and no
  // judger.
  opt.API = "https://127.0.0.1:1";
  Tallies tallies;
  auto made = NewCloudJudger(opt, tallies);
  EXPECT_TRUE(made.err);
  EXPECT_FALSE(made.value.judger);
}

}  // namespace
}  // namespace kx
