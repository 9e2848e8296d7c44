/*
 * Tests the Cloud client against FakeCloud and single-answer HTTPS fakes: where each call goes,
 * the query keys and their order, the MD5 signature over key, mid, time, uid and body, gzip
 * bodies, how HTTP statuses and JSON answers become errors, and refusal of non-HTTPS bases.
 * ClientOf builds a client with a fixed mid, so queries and signatures can be compared. FakeCloud
 * records each call with flags saying whether its gzip and signature were valid. DeepCheckTest
 * adds the size limits and file-type checks of DeepCheck and DecodePHP.
 */
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/base64.h"
#include "cloud/cloud_json.h"
#include "fake_cloud.h"
#include "kx/build_settings.h"
#include "util/gzip/gzip.h"
#include "util/md5.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using testing::CloudCall;
using testing::FakeCloud;
using testing::FakeHttpServer;
using testing::HttpReply;

// Fixed 32-character mid; calls must carry it as their "mid" query value.
const std::string kMid(32, 'a');

// Ten seconds by default; time-out tests pass 300 ms so a silent server fails quickly.
Cloud ClientOf(const std::string& base, const std::string& ca,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  CloudOptions o;
  o.base_url = base;
  o.ca_file = ca;
  o.timeout = timeout;
  return Cloud(o, kMid);
}

// Key names joined with trailing commas, so a query mid, uid, t, hash reads "mid,uid,t,hash,", and
// order matters.
std::string Keys(const std::vector<std::pair<std::string, std::string>>& q) {
  std::string out;
  for (const auto& kv : q) out += kv.first + ",";
  return out;
}

// The signature is Md5Hex of key, mid, time, uid and body concatenated, with kCloudUID giving
// "1000000"; changing the time by one second changes it.
TEST(CloudClientTest, SignatureIsTheDigestOfItsPartsInOrder) {
  EXPECT_EQ(GenSignature("key", kMid, "1700000000", kCloudUID, "{}"),
            Md5Hex("key" + kMid + "1700000000" + "1000000" + "{}"));
  EXPECT_NE(GenSignature("key", kMid, "1700000000", kCloudUID, "{}"),
            GenSignature("key", kMid, "1700000001", kCloudUID, "{}"));
}

// Resolution follows URL references: the base path's last segment is replaced, so "/p" is dropped
// but "/p/" kept, and "/a/b?q=1" becomes "/a/" with its query gone.
TEST(CloudClientTest, RelativeTargetsResolveLikeReferences) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://h", "https://h/v2/version?mid=x"},           {"https://h:8443/", "https://h:8443/v2/version?mid=x"},
      {"https://h/p", "https://h/v2/version?mid=x"},         {"https://h/p/", "https://h/p/v2/version?mid=x"},
      {"https://h/a/b?q=1", "https://h/a/v2/version?mid=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(c.base, "v2/version?mid=x"), c.want) << c.base;
}

TEST(CloudClientTest, CallsGoWhereTheServiceExpectsThemSignedAndCompressed) {
  FakeCloud cloud;
  Cloud api = ClientOf(cloud.base_url(), cloud.ca_file());
  ASSERT_FALSE(api.QueryServerStatus().err);
  auto items = api.Scan({ScanReqItem{7, "/www/a.php", std::string(32, 'f'), 12, "", "g", "php_eval"}});
  ASSERT_FALSE(items.err) << items.err.Text();
  ASSERT_EQ(items.value.size(), 1u);
  EXPECT_EQ(items.value[0].Index, 7);
  EXPECT_EQ(items.value[0].Result, "g");
  EXPECT_EQ(items.value[0].Category, "webshell");
  ASSERT_FALSE(api.ReportEvent("scan_result", "{\"BlackCount\":1}", "1.8.3"));
  auto lists = api.QueryBWListFromCloud({std::string(32, 'e')});
  ASSERT_FALSE(lists.err) << lists.err.Text();
  EXPECT_EQ(lists.value.N, std::vector<std::string>{std::string(32, 'e')});

  auto version = cloud.Calls("/v2/version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].method, "GET");
  // The version call is a bare GET with only mid: unsigned and uncompressed.
  EXPECT_EQ(Keys(version[0].query), "mid,");
  EXPECT_EQ(version[0].Query("mid"), kMid);

  auto scan = cloud.Calls("/v2/scan");
  ASSERT_EQ(scan.size(), 1u);
  // Scan sends mid, uid, t, hash in that order; bwlist below orders them mid, t, uid, hash.
  EXPECT_EQ(Keys(scan[0].query), "mid,uid,t,hash,");
  EXPECT_EQ(scan[0].Query("uid"), "1000000");
  EXPECT_TRUE(scan[0].gzip_ok);
  EXPECT_TRUE(scan[0].signature_ok);
  // Compare DecodePHP, whose uncompressed JSON body does carry application/json.
  EXPECT_EQ(scan[0].Header("Content-Type"), "") << "a compressed body is sent without a type";
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // t is the current Unix time in seconds, allowed 5 s of drift.
  EXPECT_LE(std::abs(std::stoll(scan[0].Query("t")) - now), 5);
  // Keys in order; empty name and fuzzy hash left out.
  EXPECT_EQ(
      scan[0].body,
      R"([{"index":7,"name":"/www/a.php","md5":"ffffffffffffffffffffffffffffffff","size":12,"result":"g","rule":"php_eval"}])");

  auto beat = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(beat.size(), 1u);
  EXPECT_TRUE(beat[0].gzip_ok && beat[0].signature_ok);
  // Keys version, data, event; data is the event JSON carried as an escaped string.
  EXPECT_EQ(beat[0].body, R"({"version":"1.8.3","data":"{\"BlackCount\":1}","event":"scan_result"})");

  auto list = cloud.Calls("/v2/bwlist");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Keys(list[0].query), "mid,t,uid,hash,");
  EXPECT_TRUE(list[0].signature_ok);
  EXPECT_EQ(list[0].body, R"({"md5s":["eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"]})");

  // The local list queries ask nobody.
  EXPECT_TRUE(api.QueryBWList({"x"}).value.B.empty());
  EXPECT_TRUE(api.QueryBWListFromLocal({"x"}).value.N.empty());
  // The count stays at one: QueryBWList and QueryBWListFromLocal never reach the network.
  EXPECT_EQ(cloud.Calls("/v2/bwlist").size(), 1u);
}

// With base ".../p", version resolves as a relative reference and loses "p", while scan keeps the
// "/p" prefix.
TEST(CloudClientTest, BaseURLWithAPathKeepsItOnlyForAbsoluteTargets) {
  FakeHttpServer server(
      [](const testing::HttpRequest& r) {
        return HttpReply::Text(200, r.path.ends_with("/scan") ? "[]" : R"({"app":"1"})");
      },
      FakeHttpServer::Tls::kOn);
  Cloud api = ClientOf(server.base_url() + "/p", server.ca_file());
  ASSERT_FALSE(api.QueryServerStatus().err);
  ASSERT_FALSE(api.Scan({}).err);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v2/version");
  EXPECT_EQ(reqs[1].path, "/p/v2/scan");
}

// want "" means no error and "*" any error. A 404 on version counts as answered, JSON with
// trailing text reads its first value, and a refused event reports the body's status, not the HTTP
// one.
TEST(CloudClientTest, AnswersAndTheirErrors) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::function<Error(Cloud&)> call;
    std::string want;  // "" no error; "*" any error
  };
  auto version = [](Cloud& c) { return c.QueryServerStatus().err; };
  auto scan = [](Cloud& c) { return c.Scan({ScanReqItem{}}).err; };
  auto event = [](Cloud& c) { return c.ReportEvent("e", "d", "v"); };
  const std::vector<Case> cases = {
      {"version 404 counts as answered", 404, "<html>not here</html>", version, ""},
      {"version 200 that is not JSON", 200, "<html>portal</html>", version, "*"},
      {"version 200 with trailing text reads the first value", 200, R"({"app":"2"} junk)", version, ""},
      {"scan refused with a message", 500, R"({"status":3,"message":"busy"})", scan, "busy"},
      {"scan refused with a page", 500, "<html>oops</html>", scan, "*"},
      {"scan 202 is not success", 202, "[]", scan, ""},
      {"event refused: the body's status, not HTTP's", 403, R"({"status":7,"message":"no"})", event,
       "http return(7),message(no)"},
      {"event 200", 200, R"({"status":0,"message":"ok"})", event, ""},
  };
  for (const auto& c : cases) {
    auto server = FakeHttpServer::Always(HttpReply::Text(c.status, c.body), FakeHttpServer::Tls::kOn);
    Cloud api = ClientOf(server->base_url(), server->ca_file());
    Error e = c.call(api);
    // The 202 row has want "" but must yield an error with empty text, so it is tested by status
    // ahead of the other branches.
    if (c.want.empty() && c.status != 202) {
      EXPECT_FALSE(e) << c.what << ": " << e.Text();
    } else if (c.status == 202) {
      EXPECT_TRUE(e) << c.what;
      EXPECT_EQ(e.Text(), "") << c.what;
    } else if (c.want == "*") {
      EXPECT_TRUE(e) << c.what;
    } else {
      EXPECT_EQ(e.Text(), c.want) << c.what;
    }
  }
}

TEST(CloudClientTest, VersionRecordDecoding) {
  auto server = FakeHttpServer::Always(HttpReply::Text(200, R"({"app":"2.1","extra":[1]})"), FakeHttpServer::Tls::kOn);
  Cloud api = ClientOf(server->base_url(), server->ca_file());
  auto v = api.GetServerStatus();
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.App, "2.1");
  // Kinds are checked: a text where a number is expected fails, while a JSON null reads as an
  // empty list.
  auto bad = ParseScanResponse(R"([{"index":"seven"}])");
  EXPECT_TRUE(bad.err) << "a value of the wrong kind is an error";
  auto null_list = ParseScanResponse("null");
  EXPECT_FALSE(null_list.err);
  EXPECT_TRUE(null_list.value.empty());
}

TEST(CloudClientTest, TextsThatAreNotUtf8AreSentWithReplacements) {
  // Each invalid byte in the name becomes a replacement sequence, so the JSON stays valid UTF-8; a
  // non-empty fuzzy hash is sent as "ssdeep".
  std::string json = ScanRequestJson({ScanReqItem{0, "/www/\xff\xfe.php", "m", 1, "3:ab:c", "b", "r"}});
  EXPECT_NE(json.find("\"name\":\"/www/\xEF\xBF\xBD\xEF\xBF\xBD.php\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ssdeep\":\"3:ab:c\""), std::string::npos);
}

TEST(CloudClientTest, TransportFailuresAreErrorsWithinTheTimeOut) {
  // Refused at once.
  Cloud refused = ClientOf("https://127.0.0.1:1", "");
  // Nothing listens on loopback port 1 here, so the connection is refused at once.
  EXPECT_TRUE(refused.QueryServerStatus().err);
  // A server that never answers: bounded by the time-out.
  auto silent = FakeHttpServer::Always(
      [] {
        HttpReply r;
        r.mode = HttpReply::Mode::kNeverAnswer;
        return r;
      }(),
      FakeHttpServer::Tls::kOn);
  Cloud slow = ClientOf(silent->base_url(), silent->ca_file(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.QueryServerStatus().err);
  // The 300 ms limit must end the wait well within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // A server whose authority is not trusted.
  FakeCloud cloud;
  // An empty CA means the fake cloud's authority is not trusted; the handshake fails, so no call
  // is recorded.
  Cloud untrusted = ClientOf(cloud.base_url(), "");
  EXPECT_TRUE(untrusted.QueryServerStatus().err);
  EXPECT_TRUE(cloud.Calls("/v2/version").empty());
}

// The device identifier and file contents never cross the network in clear:
// a base address that is not HTTPS makes every call fail before anything is
// sent.
TEST(CloudClientTest, PlainAddressIsNeverCalled) {
  auto plain = FakeHttpServer::Always(HttpReply::Text(200, R"({"app":"2.1"})"));
  const fs::path file = fs::temp_directory_path() / ("kx-plain-" + std::to_string(::getpid()) + ".php");
  std::ofstream(file) << "<?php eval($_POST['x']);";
  const std::string md5 = Md5Hex("<?php eval($_POST['x']);");
  // Lower- and upper-case "http" schemes are both refused, for every call, including the two that
  // read a local file.
  for (const std::string& base : {plain->base_url(), "HTTP://127.0.0.1:" + std::to_string(plain->port())}) {
    SCOPED_TRACE(base);
    Cloud c = ClientOf(base, "");
    ScanReqItem item;
    item.Md5 = md5;
    const Error errs[] = {
        c.QueryServerStatus().err,
        c.Scan({item}).err,
        c.ReportEvent("scan_result", "{}", "1.8.3"),
        c.QueryBWListFromCloud({md5}).err,
        c.DeepCheck(file.string(), md5),
        c.DecodePHP(file.string()).err,
        c.Dump("b", false).err,
    };
    for (const Error& e : errs) EXPECT_NE(e.Text().find("not an HTTPS address"), std::string::npos) << e.Text();
  }
  fs::remove(file);
  // Zero requests in all: each call fails before connecting.
  EXPECT_EQ(plain->request_count(), 0u);
}

class DeepCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-deep-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes content in binary mode under dir_ and returns the full path.
  std::string Put(const std::string& name, const std::string& content) {
    std::ofstream((dir_ / name).string(), std::ios::binary) << content;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(DeepCheckTest, UploadsTheFileItWasToldAbout) {
  FakeCloud cloud;
  Cloud api = ClientOf(cloud.base_url(), cloud.ca_file());
  // A file of exactly kDeepCheckMaxSize bytes is sent; one byte more is refused, and the reported
  // 2097153 is that size, so the limit is 2097152.
  const std::string limit(kDeepCheckMaxSize, 'x');
  const std::string at_limit = Put("at_limit.php", limit);
  ASSERT_FALSE(api.DeepCheck(at_limit, Md5Hex(limit)));
  auto sent = cloud.Calls("/v2/deep");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Keys(sent[0].query), "mid,uid,t,hash,");
  EXPECT_TRUE(sent[0].gzip_ok);
  EXPECT_TRUE(sent[0].signature_ok) << "hash is the MD5 of the bytes sent";
  EXPECT_EQ(sent[0].body.size(), limit.size());

  const std::string over = Put("over.php", limit + "x");
  EXPECT_EQ(api.DeepCheck(over, Md5Hex(limit + "x")).Text(), "deepcheck size overlimit=2097153");

  // Bytes that no longer have the digest the verdict named are not sent.
  const std::string changed = Put("changed.php", "<?php echo 1;");
  // The bytes no longer match the digest given, so nothing is sent and an error is returned.
  EXPECT_TRUE(api.DeepCheck(changed, Md5Hex("<?php eval($_POST[1]);")));
  // Neither a link (not followed) nor a FIFO (no wait) is read.
  fs::create_symlink(at_limit, dir_ / "link.php");
  // The link, the FIFO and the missing file all fail, and the upload count stays at one.
  EXPECT_TRUE(api.DeepCheck((dir_ / "link.php").string(), Md5Hex(limit)));
  ASSERT_EQ(::mkfifo((dir_ / "fifo.php").c_str(), 0600), 0);
  EXPECT_TRUE(api.DeepCheck((dir_ / "fifo.php").string(), Md5Hex("")));
  EXPECT_TRUE(api.DeepCheck((dir_ / "missing.php").string(), Md5Hex("")));
  EXPECT_EQ(cloud.Calls("/v2/deep").size(), 1u);
}

TEST_F(DeepCheckTest, RefusedUploadCarriesTheServiceMessage) {
  auto server = FakeHttpServer::Always(HttpReply::Text(413, R"({"status":9,"message":"full"})"),
                                       FakeHttpServer::Tls::kOn);
  Cloud api = ClientOf(server->base_url(), server->ca_file());
  const std::string file = Put("a.php", "abc");
  // A refusal is reported as "http return(<body status>),message(<body message>)"; the 413 itself
  // does not appear.
  EXPECT_EQ(api.DeepCheck(file, Md5Hex("abc")).Text(), "http return(9),message(full)");
}

TEST_F(DeepCheckTest, RemoteDecodeSendsTheScriptPackedAndUnpacksTheAnswer) {
  const std::string script = "<?php eval(gzinflate(base64_decode('...')));";
  std::string seen_body;
  FakeHttpServer server(
      [&](const testing::HttpRequest& r) {
        seen_body = r.body;
        if (r.path != "/v2/decode/php") return HttpReply::Text(404, "{}");
        std::string packed = Base64Encode(ZlibCompress("decoded: system($_GET[1]);"), false);
        // A line break inserted at offset 10 must be ignored when the answer is decoded.
        packed.insert(10, "\n");  // line breaks in the answer are ignored
        return HttpReply::Text(200, nlohmann::json{{"data", packed}}.dump());
      },
      FakeHttpServer::Tls::kOn);
  Cloud api = ClientOf(server.base_url(), server.ca_file());
  auto decoded = api.DecodePHP(Put("enc.php", script));
  ASSERT_FALSE(decoded.err) << decoded.err.Text();
  EXPECT_EQ(decoded.value, "decoded: system($_GET[1]);");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The query starts with filehash, the script's MD5, then t.
  EXPECT_TRUE(reqs[0].query.starts_with("filehash=" + Md5Hex(script) + "&t=")) << reqs[0].query;
  ASSERT_TRUE(seen_body.ends_with("}\n"));
  auto req = nlohmann::ordered_json::parse(seen_body);
  // The body keeps key order with "data" first, and "message" repeats the MD5; data is the
  // zlib-compressed script in unpadded base64.
  EXPECT_EQ(req.begin().key(), "data");
  EXPECT_EQ(req["type"], "php");
  EXPECT_EQ(req["message"], Md5Hex(script));
  const std::string data = req["data"];
  EXPECT_NE(data.back(), '=') << "no padding";
  auto packed = Base64Decode(data);
  ASSERT_TRUE(packed);
  // Inflation is capped at 1 MiB (1 << 20).
  EXPECT_EQ(ZlibInflate(*packed, 1 << 20).value, script);

  const std::string big(kDecodePHPMaxSize + 1, 'x');
  // The reported 1048577 is kDecodePHPMaxSize + 1, so the limit is 1048576 bytes; the refusal
  // happens before sending, and the request count stays at one.
  EXPECT_EQ(api.DecodePHP(Put("big.php", big)).err.Text(), "DecodePHP size overlimit=1048577");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CloudClientTest, DumpHandsBackTheRawAnswer) {
  FakeHttpServer server(
      [](const testing::HttpRequest&) {
        HttpReply r = HttpReply::Text(200, "\x1f\x8b raw");
        r.headers = {{"Content-Encoding", "gzip"}};
        return r;
      },
      FakeHttpServer::Tls::kOn);
  Cloud api = ClientOf(server.base_url(), server.ca_file());
  // compressed=true only asks for gzip; the body comes back undecoded even though the reply says
  // Content-Encoding gzip.
  auto got = api.Dump("bwlist", /*compressed=*/true);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.body, "\x1f\x8b raw") << "handed over undecoded";
  auto req = server.requests().at(0);
  EXPECT_EQ(req.path, "/v2/dump");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.body, "");
  // mid, uid, t, hash (signed over an empty body with the dump key), type.
  std::smatch m;
  // The captured mid and t let the hash be recomputed with kCloudDumpKey over an empty body.
  ASSERT_TRUE(std::regex_match(req.query, m, std::regex("mid=(\\w+)&uid=1000000&t=(\\d+)&hash=(\\w+)&type=bwlist")))
      << req.query;
  EXPECT_EQ(m[3].str(), GenSignature(settings::kCloudDumpKey, m[1].str(), m[2].str(), "1000000", ""));
  ASSERT_FALSE(api.Dump("bwlist", false).err);
  // Without compression, no Accept-Encoding is sent.
  EXPECT_EQ(server.requests().at(1).Header("Accept-Encoding"), "");
}

}  // namespace
}  // namespace kx
