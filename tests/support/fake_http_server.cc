#include "fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kx::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("fake http server: " + what); }

// ---- test certificates ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail(std::string("certificate extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr MakeCert(EVP_PKEY* key, long serial, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) Fail("signing a certificate");
  return cert;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

struct FakeHttpServer::TlsState {
  SSL_CTX* ctx = nullptr;
  ~TlsState() { SSL_CTX_free(ctx); }
};

namespace {

// One connection, plain or TLS, on a non-blocking socket. Every wait also
// watches the server's stop pipe and gives up once it is readable.
class Conn {
 public:
  Conn(int fd, int stop_fd, SSL_CTX* ctx) : fd_(fd), stop_fd_(stop_fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~Conn() {
    if (ssl_ != nullptr) {
      if (handshaken_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  // Waits for the socket; false when the server stops (or `ms` passed).
  bool Wait(short events, int ms = -1) {
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  // Sleeps `ms` unless the server stops first; false when it stopped.
  bool Sleep(int ms) {
    pollfd p = {stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void WaitForStop() {
    pollfd p = {stop_fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

  bool Handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) {
        handshaken_ = true;
        return true;
      }
      if (!RetrySsl(r)) return false;
    }
  }

  // After an SSL call that did not complete (`r`): waits until the
  // connection can do what the call wants; false when it cannot be retried.
  bool RetrySsl(int r) {
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return Wait(POLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT);
    return false;
  }

  // Reads some bytes; 0 on end of stream, error or stop.
  size_t Read(char* buf, size_t len) {
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, static_cast<int>(len));
        if (r > 0) return static_cast<size_t>(r);
        if (!RetrySsl(r)) return 0;
      } else {
        ssize_t r = ::recv(fd_, buf, len, 0);
        if (r > 0) return static_cast<size_t>(r);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!Wait(POLLIN)) return 0;
          continue;
        }
        return 0;
      }
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        if (!RetrySsl(r)) return false;
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!Wait(POLLOUT)) return false;
          continue;
        }
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  int stop_fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

// Reads one request; false when the peer went away before sending it whole.
bool ReadRequest(Conn& conn, HttpRequest& req) {
  std::string data;
  char buf[8192];
  size_t head_end;
  for (;;) {
    head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (data.size() > (1u << 20)) return false;
    size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return false;
    data.append(buf, n);
  }
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  }
  if (EqualFold(req.Header("Expect"), "100-continue")) {
    if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  size_t want = 0;
  std::string length = req.Header("Content-Length");
  if (!length.empty()) want = std::strtoull(length.c_str(), nullptr, 10);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return false;
    req.body.append(buf, n);
  }
  if (req.body.size() > want) req.body.resize(want);
  return true;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler, Tls tls) : handler_(std::move(handler)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) Fail("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  if (::listen(listen_fd_, 64) != 0) Fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  if (tls == Tls::kOn) {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr leaf_key(EVP_EC_gen("P-256"));
    if (!ca_key || !leaf_key) Fail("key generation");
    CertPtr ca = MakeCert(ca_key.get(), 1, "kx test authority", nullptr, ca_key.get(), true);
    CertPtr leaf = MakeCert(leaf_key.get(), 2, "127.0.0.1", ca.get(), ca_key.get(), false);

    tls_ = std::make_unique<TlsState>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get()) != 1) {
      Fail("TLS context");
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kx-test-ca-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) Fail("CA file");
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, ca.get());
    std::fclose(f);
    ca_file_ = pattern;
  }

  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::Always(HttpReply reply, Tls tls) {
  return std::make_unique<FakeHttpServer>([reply](const HttpRequest&) { return reply; }, tls);
}

std::string FakeHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHttpServer::Serve(int fd) {
  Conn conn(fd, stop_pipe_[0], tls_ ? tls_->ctx : nullptr);
  if (!conn.Handshake()) return;
  HttpRequest req;
  if (!ReadRequest(conn, req)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  HttpReply reply = handler_(req);
  if (reply.delay.count() > 0 && !conn.Sleep(static_cast<int>(reply.delay.count()))) return;

  switch (reply.mode) {
    case HttpReply::Mode::kNeverAnswer: conn.WaitForStop(); return;
    case HttpReply::Mode::kCloseWithoutAnswer: return;
    case HttpReply::Mode::kAnswer:
    case HttpReply::Mode::kStallInBody: break;
  }

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? Reason(reply.status) : reply.reason) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    if (EqualFold(k, "Content-Length")) has_length = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";

  if (reply.mode == HttpReply::Mode::kStallInBody) {
    if (!conn.WriteAll(head + reply.body.substr(0, reply.body.size() / 2))) return;
    conn.WaitForStop();
    return;
  }
  if (!conn.WriteAll(head)) return;
  if (req.method != "HEAD") conn.WriteAll(reply.body);
}

}  // namespace kx::testing
