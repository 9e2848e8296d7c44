#include "cloud/crash_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "fake_cloud.h"
#include "run_program.h"

namespace kx {
namespace {

using testing::CloudCall;
using testing::FakeCloud;

// Starts crash_child with the mode and base URL as its two arguments, the given authority file as
// SSL_CERT_FILE and / as its working directory; the Outcome carries the exit status, captured
// streams and elapsed time.
testing::Outcome Child(const std::string& mode, const std::string& url, const std::string& ca) {
  return testing::RunProgram(KX_CRASH_CHILD, {mode, url}, {{"SSL_CERT_FILE", ca}}, "/");
}

// Checks the envelope every crash event shares, including the version set by crash_child's
// SetCrashConfig, and returns the inner report; that report travels as a JSON string inside
// "data", so it is parsed a second time.
nlohmann::json PostOf(const CloudCall& c) {
  auto event = nlohmann::json::parse(c.body);
  EXPECT_EQ(event["event"], "crash");
  EXPECT_EQ(event["version"], "1.8.3 test");
  return nlohmann::json::parse(event["data"].get<std::string>());
}

TEST(CrashReportTest, FaultOnATaskIsPostedOnceAndTheProcessStillEnds) {
  FakeCloud cloud;
  auto r = Child("scan", cloud.base_url(), cloud.ca_file());
  // In scan mode main itself returns 0, so an exit status of 2 is what the faulting task ends the
  // process with.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("forced fault"), std::string::npos) << r.err;
  auto posts = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].signature_ok) << "signed with the event key over the body";
  // Crash events go out as plain JSON, so gzip_ok stays false, while signature_ok still checks the
  // event key over the body.
  EXPECT_FALSE(posts[0].gzip_ok);
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  auto post = PostOf(posts[0]);
  EXPECT_EQ(post["details"]["userCustomData"], "scan");
  EXPECT_EQ(post["details"]["error"]["message"], "forced fault");
  EXPECT_EQ(post["details"]["error"]["className"], "std::runtime_error");
  EXPECT_TRUE(post["details"]["error"]["stackTrace"].is_array());
  EXPECT_EQ(post["details"]["client"]["identifier"], "kx");
  EXPECT_EQ(post["details"]["environment"]["osVersion"], "linux");
  EXPECT_GE(post["details"]["environment"]["processorCount"].get<int>(), 1);
  // occurredOn is UTC to the second with a trailing Z, with no fraction and no offset.
  EXPECT_TRUE(
      std::regex_match(post["occurredOn"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// The inner reporter sees the fault first and posts, then rethrows to the outer one, which posts
// too; main then catches it and returns 2, so the order is ScanCmd::Excute before main.
TEST(CrashReportTest, EachReporterOnTheFaultingTaskPostsInTurn) {
  FakeCloud cloud;
  auto r = Child("nested", cloud.base_url(), cloud.ca_file());
  EXPECT_EQ(r.status, 2) << r.err;
  auto posts = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(PostOf(posts[0])["details"]["userCustomData"], "ScanCmd::Excute");
  EXPECT_EQ(PostOf(posts[1])["details"]["userCustomData"], "main");
}

TEST(CrashReportTest, FaultThatIsNotAnErrorAndNoFault) {
  FakeCloud cloud;
  auto r = Child("text", cloud.base_url(), cloud.ca_file());
  EXPECT_EQ(r.status, 2);
  auto posts = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(posts.size(), 1u);
  auto post = PostOf(posts[0]);
  // A thrown std::string is not a std::exception, so the error part is an empty object, but the
  // report is still posted with the task's name.
  EXPECT_EQ(post["details"]["error"], nlohmann::json::object());
  EXPECT_EQ(post["details"]["userCustomData"], "scan render");

  // Reuses the same fake, so a count that stays at 1 shows the normal run added nothing.
  auto normal = Child("normal", cloud.base_url(), cloud.ca_file());
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(cloud.Calls("/v2/heartbeat").size(), 1u) << "a task that ends normally sends nothing";
}

TEST(CrashReportTest, UnreachableServiceDoesNotHoldTheFault) {
  // Nothing listens on port 1, so the connection is refused at once and the fault ends the process
  // in under 3 s.
  auto r = Child("scan", "https://127.0.0.1:1", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.took, std::chrono::seconds(3));
  // A service that takes the post and never answers holds the end for the
  // post's bound only.
  auto silent = testing::FakeHttpServer::Always(
      [] {
        testing::HttpReply reply;
        reply.mode = testing::HttpReply::Mode::kNeverAnswer;
        return reply;
      }(),
      testing::FakeHttpServer::Tls::kOn);
  // The silent server takes the post but never replies, so the exit waits only for the post's
  // bound.
  auto held = Child("scan", silent->base_url(), silent->ca_file());
  EXPECT_EQ(held.status, 2);
  // Exactly one request: the post is not retried after the timeout.
  EXPECT_EQ(silent->request_count(), 1u);
  EXPECT_LT(held.took, kCrashPostTimeout + std::chrono::seconds(2));
}

// A crash report names the host and the program: it is never posted to a
// plain http:// address.
TEST(CrashReportTest, PlainAddressIsNeverPosted) {
  // A server without TLS: zero requests means the client refuses the address before connecting,
  // yet the fault is still printed.
  auto plain = testing::FakeHttpServer::Always(testing::HttpReply::Text(200, "{}"));
  auto r = Child("scan", plain->base_url(), "");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("forced fault"), std::string::npos) << r.err;
  EXPECT_EQ(plain->request_count(), 0u);
}

TEST(CrashReportTest, DocumentShape) {
  std::exception_ptr fault;
  try {
    throw std::runtime_error("x");
  } catch (...) {
    fault = std::current_exception();
  }
  // The identifier field is left empty, so CrashDocument fills client.identifier from the
  // 32-character device identifier it is given.
  CrashConfig config{"https://cloud", "", "1.8.3", ""};
  auto doc = nlohmann::ordered_json::parse(CrashDocument(config, std::string(32, 'c'), "updater", fault));
  std::string keys;
  // ordered_json keeps keys in the order the document wrote them, so the joined string pins that
  // order.
  for (const auto& [k, v] : doc["details"].items()) keys += k + ",";
  EXPECT_EQ(keys, "machineName,client,error,environment,userCustomData,request,response,user,context,");
  EXPECT_EQ(doc["details"]["client"]["identifier"], std::string(32, 'c')) << "no name: the device identifier";
  EXPECT_EQ(doc["details"]["request"], nlohmann::json::object());
}

}  // namespace
}  // namespace kx
