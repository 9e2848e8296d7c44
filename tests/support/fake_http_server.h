// A tiny HTTP/1.1 server on 127.0.0.1 for tests of code that talks to remote
// services. It listens on a free port chosen by the system, answers each
// request through a handler on its own thread, records every request, and can
// misbehave on purpose (never answer, stall in the body, hang up).
//
// With `Tls::kOn` it serves HTTPS with a certificate for 127.0.0.1 and
// "localhost" signed by a certificate authority made for that server; the
// authority's PEM file is at ca_file() for clients to trust.
//
// The destructor stops the server and joins every thread, also while a
// connection is held open by a never-answering reply. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kx::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", without it
  HttpHeaders headers;
  std::string body;

  // First header of that name, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  enum class Mode {
    kAnswer,              // send the reply (after `delay`)
    kNeverAnswer,         // read the request, then keep the connection silent
    kStallInBody,         // send the head and half of the body, then go silent
    kCloseWithoutAnswer,  // read the request and hang up
  };
  int status = 200;
  std::string reason;  // empty: "OK" for 200, else a fitting phrase
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::kAnswer;

  static HttpReply Text(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class FakeHttpServer {
 public:
  // Called once per request, on that connection's thread: requests that
  // arrive together run it concurrently.
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  enum class Tls { kOff, kOn };

  explicit FakeHttpServer(Handler handler, Tls tls = Tls::kOff);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // A server whose every reply is `reply`.
  static std::unique_ptr<FakeHttpServer> Always(HttpReply reply, Tls tls = Tls::kOff);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // PEM file of the authority that signed the server's certificate; empty
  // without TLS. Removed when the server ends.
  const std::string& ca_file() const { return ca_file_; }

  // Copies of the requests received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  size_t request_count() const;

 private:
  struct TlsState;
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string ca_file_;
  std::unique_ptr<TlsState> tls_;

  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kx::testing
