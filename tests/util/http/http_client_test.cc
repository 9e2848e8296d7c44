/*
 * Runs the HTTP client against a local fake server that records each request and answers with a
 * chosen reply, failure mode or TLS certificate. Paths resolve against the base URL, and the
 * recorded requests show what was actually sent. Error statuses come back as answers. Timeouts,
 * hang-ups, refused connections, oversized bodies, cancelled contexts, other schemes and
 * unverified certificates come back as errors. With https_only set, nothing reaches a plain
 * listener, whether by URL or by redirect.
 */
#include "util/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_http_server.h"

namespace kx::http {
namespace {

using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using kx::testing::HttpRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Builds options for a base URL with a default bound of 10 seconds, far above the short waits the
// tests expect.
ClientOptions Options(std::string base, milliseconds timeout = milliseconds(10000)) {
  ClientOptions o;
  o.base_url = std::move(base);
  o.timeout = timeout;
  return o;
}

TEST(HttpClientURL, ResolveAgainstBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h/v2", "scan", "https://h/v2/scan"},
      {"https://h/v2", "/scan", "https://h/v2/scan"},
      {"https://h/v2/", "/scan", "https://h/v2/scan"},
      {"https://h/v2/", "scan?a=1", "https://h/v2/scan?a=1"},
      {"https://h/v2", "", "https://h/v2"},
      {"https://h/v2", "http://other:8080/x", "http://other:8080/x"},
      {"", "/iso", "/iso"},
  };
  // Joining keeps exactly one slash between base and path, and an empty path leaves the base as
  // is. An absolute URL replaces the base, and an empty base leaves the path unchanged.
  for (const auto& c : cases) {
    Client client(Options(c.base));
    EXPECT_EQ(client.ResolveURL(c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(HttpClientURL, QueryEscapeAndAddQuery) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  // Spaces become '+' and reserved characters become uppercase percent escapes; letters, digits
  // and -_.~ stay as they are.
  EXPECT_EQ(QueryEscape("a b/c?d=e&f"), "a+b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(QueryEscape("\xff\x01"), "%FF%01");
  EXPECT_EQ(AddQuery("https://h/scan", {{"mid", "a b"}, {"t", "1"}}), "https://h/scan?mid=a+b&t=1");
  // A URL that already has a query gets '&' instead of '?', and an empty list leaves the URL
  // untouched.
  EXPECT_EQ(AddQuery("https://h/scan?x=1", {{"t", "2"}}), "https://h/scan?x=1&t=2");
  EXPECT_EQ(AddQuery("https://h/scan", {}), "https://h/scan");
}

TEST(HttpClient, GetSendsHeadersAndReturnsTheResponse) {
  FakeHttpServer server([](const HttpRequest& req) {
    HttpReply r = HttpReply::Text(200, "hello " + req.path);
    r.headers = {{"X-Answer", "42"}};
    return r;
  });
  Client client(Options(server.base_url() + "/v2"));
  auto got = client.Get("version?mid=m1", {{"X-Device", "abc"}});
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_EQ(got.value.status_text, "200 OK");
  // The server saw the base path joined to "version", with the query kept apart from the path.
  EXPECT_EQ(got.value.body, "hello /v2/version");
  // Response headers are looked up regardless of case.
  EXPECT_EQ(got.value.Header("x-answer"), "42");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v2/version");
  EXPECT_EQ(reqs[0].query, "mid=m1");
  EXPECT_EQ(reqs[0].Header("X-Device"), "abc");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kx");
}

TEST(HttpClient, PostSendsTheWholeBody) {
  FakeHttpServer server([](const HttpRequest& req) { return HttpReply::Text(201, std::to_string(req.body.size())); });
  Client client(Options(server.base_url()));
  // Large enough that a client waiting for "100 Continue" would stall.
  std::string body(300000, 'x');
  // A NUL at the start shows the body is sent by its size, not as a C string.
  body[0] = '\0';
  auto got = client.Post("/scan", body, {{"Content-Type", "application/octet-stream"}});
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value.status, 201);
  // The server echoes the body size it received, so a cut body would show here.
  EXPECT_EQ(got.value.body, "300000");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
  auto server = FakeHttpServer::Always(HttpReply::Text(404, "nope"));
  Client client(Options(server->base_url()));
  auto got = client.Get("/missing");
  // A 404 is not an error: the status and body are returned for the caller to judge.
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value.status, 404);
  EXPECT_EQ(got.value.status_text, "404 Not Found");
  EXPECT_EQ(got.value.body, "nope");
}

TEST(HttpClient, FollowsRedirects) {
  FakeHttpServer server([](const HttpRequest& req) {
    if (req.path == "/old") {
      HttpReply r = HttpReply::Text(302, "");
      r.headers = {{"Location", "/new"}};
      return r;
    }
    return HttpReply::Text(200, "at " + req.path);
  });
  Client client(Options(server.base_url()));
  auto got = client.Get("/old");
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_EQ(got.value.body, "at /new");
  // effective_url is the address after the redirect, not the one asked for.
  EXPECT_EQ(got.value.effective_url, server.base_url() + "/new");
}

// Every way a service can fail to answer ends in an error within the bound.
TEST(HttpClient, SilentOrBrokenServicesFailWithinTheTimeOut) {
  struct Case {
    const char* name;
    HttpReply::Mode mode;
  } cases[] = {
      {"never answers", HttpReply::Mode::kNeverAnswer},
      {"stalls in the body", HttpReply::Mode::kStallInBody},
      {"hangs up", HttpReply::Mode::kCloseWithoutAnswer},
  };
  for (const auto& c : cases) {
    HttpReply reply = HttpReply::Text(200, std::string(1000, 'b'));
    reply.mode = c.mode;
    auto server = FakeHttpServer::Always(reply);
    // A 400 ms bound; the check below allows up to 2 s of slack.
    Client client(Options(server->base_url(), milliseconds(400)));
    auto start = Clock::now();
    auto got = client.Get("/iso");
    auto took = Clock::now() - start;
    EXPECT_FALSE(got.err.ok()) << c.name;
    // The error text must name the full URL that failed.
    EXPECT_NE(got.err.Text().find(server->base_url() + "/iso"), std::string::npos) << got.err.Text();
    EXPECT_LT(took, milliseconds(2000)) << c.name;
  }
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  uint16_t port;
  {
    auto server = FakeHttpServer::Always(HttpReply::Text(200, ""));
    // The server is gone once the block ends, so its port is expected to have no listener.
    port = server->port();
  }
  Client client(Options("http://127.0.0.1:" + std::to_string(port)));
  auto got = client.Get("/");
  EXPECT_FALSE(got.err.ok());
}

TEST(HttpClient, OversizedBodyIsRefused) {
  auto server = FakeHttpServer::Always(HttpReply::Text(200, std::string(5000, 'z')));
  ClientOptions tight = Options(server->base_url());
  tight.max_body_bytes = 4096;
  Client client(tight);
  auto got = client.Get("/big");
  ASSERT_FALSE(got.err.ok());
  // A 5000-byte body over a 4096-byte limit is refused, with the limit in the message.
  EXPECT_NE(got.err.Text().find("larger than 4096 bytes"), std::string::npos) << got.err.Text();

  // A limit equal to the body size is accepted, so the limit is inclusive.
  tight.max_body_bytes = 5000;
  Client roomy(tight);
  auto ok = roomy.Get("/big");
  ASSERT_TRUE(ok.err.ok()) << ok.err.Text();
  EXPECT_EQ(ok.value.body.size(), 5000u);
}

TEST(HttpClient, CancelledContextStopsTheRequest) {
  HttpReply silent;
  silent.mode = HttpReply::Mode::kNeverAnswer;
  auto server = FakeHttpServer::Always(silent);
  Client client(Options(server->base_url()));
  Context ctx = Context::Background();
  // The thread cancels its own copy of ctx, so the request stopping relies on copies of a Context
  // sharing cancellation.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  Request req;
  req.url = "/x";
  // The request holds only a pointer, so ctx must outlive Do.
  req.context = &ctx;
  auto start = Clock::now();
  auto got = client.Do(req);
  canceller.join();
  EXPECT_FALSE(got.err.ok());
  EXPECT_LT(Clock::now() - start, milliseconds(3000));

  // A context deadline shorter than the client's bound wins.
  Context short_ctx = Context::WithTimeout(milliseconds(200));
  req.context = &short_ctx;
  start = Clock::now();
  got = client.Do(req);
  EXPECT_FALSE(got.err.ok());
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  Client client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto got = client.Get(url);
    EXPECT_FALSE(got.err.ok()) << url;
  }
  // With no base to resolve against, a relative path cannot be fetched.
  EXPECT_FALSE(client.Get("/relative-without-base").err.ok());
}

TEST(HttpClientTls, CertificateIsAlwaysVerified) {
  auto server = FakeHttpServer::Always(HttpReply::Text(200, "secret"), FakeHttpServer::Tls::kOn);
  ASSERT_FALSE(server->ca_file().empty());

  // The test authority is unknown to the system: refused.
  Client untrusting(Options(server->base_url()));
  auto refused = untrusting.Get("/kx/linux-amd64.json");
  EXPECT_FALSE(refused.err.ok());
  // The refusal happens before the server records any request.
  EXPECT_EQ(server->request_count(), 0u);

  // Trusting the authority: served, by address and by name.
  for (std::string base : {server->base_url(), "https://localhost:" + std::to_string(server->port())}) {
    ClientOptions opts = Options(base);
    opts.ca_file = server->ca_file();
    Client trusting(opts);
    auto got = trusting.Get("/kx/linux-amd64.json");
    ASSERT_TRUE(got.err.ok()) << base << ": " << got.err.Text();
    EXPECT_EQ(got.value.body, "secret");
  }
}

TEST(HttpClientURL, IsHttpsURL) {
  struct Case {
    const char* url;
    bool https;
  } cases[] = {
      {"https://h/v2", true}, {"HTTPS://h", true}, {"https://", true}, {"http://h/v2", false}, {"https:/h", false},
      {"httpsx://h", false},  {"h/v2", false},     {"", false},        {" https://h", false},
  };
  // The scheme is matched without regard to case and only at the very start, with "://" required
  // and nothing needed after it.
  for (const auto& c : cases) EXPECT_EQ(IsHttpsURL(c.url), c.https) << c.url;
}

// A client for HTTPS only never reaches a plain listener: not by the URL it
// is given, and not by a redirect from an HTTPS server.
TEST(HttpClientTls, HttpsOnlyNeverSendsInClearText) {
  auto plain = FakeHttpServer::Always(HttpReply::Text(200, "in clear"));
  // The lambda runs at once to build a redirect to the plain server.
  auto secure = FakeHttpServer::Always(
      [&] {
        HttpReply r = HttpReply::Text(302, "");
        r.headers = {{"Location", plain->base_url() + "/leak"}};
        return r;
      }(),
      FakeHttpServer::Tls::kOn);

  struct Case {
    const char* name;
    std::string url;
    bool https_only;
    bool reaches_plain;
  } cases[] = {
      {"plain address", plain->base_url() + "/v2/version", true, false},
      {"plain address, scheme in capitals", "HTTP://127.0.0.1:" + std::to_string(plain->port()) + "/x", true, false},
      {"redirect to a plain address", secure->base_url() + "/v2/version", true, false},
      // The same redirect without the option shows the case can fail.
      {"redirect followed by an ordinary client", secure->base_url() + "/v2/version", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case, since the plain server keeps its count across cases.
    const size_t before = plain->request_count();
    ClientOptions opts;
    opts.ca_file = secure->ca_file();
    opts.https_only = c.https_only;
    auto got = Client(opts).Post(c.url, "mid=secret");
    EXPECT_EQ(plain->request_count() > before, c.reaches_plain);
    // A request succeeds only when it reaches the plain server, so every refused case is also an
    // error.
    EXPECT_EQ(got.err.ok(), c.reaches_plain) << got.err.Text();
  }
  ClientOptions opts;
  opts.https_only = true;
  auto refused = Client(opts).Get(plain->base_url() + "/x");
  // A direct plain URL is refused with this message.
  EXPECT_NE(refused.err.Text().find("not an HTTPS address"), std::string::npos) << refused.err.Text();
}

}  // namespace
}  // namespace kx::http
