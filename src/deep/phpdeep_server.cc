/*
 * Serves a child's deep-decode requests: each frame's header and body are read from the
 * descriptors that MoveFramesOffStdio set aside, the script runs in a fresh engine request whose
 * output lands in a capped string writer, and that text goes back as a data reply carrying the
 * request's header. An unexpected type or a short or oversized body gets an error reply and ends
 * the loop. A failed header read or decode ends it with no reply. Run prints whatever ended the
 * loop to standard error.
 */
#include "deep/phpdeep_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.h"

namespace kx {

Result<std::unique_ptr<PhpDeepServer>> NewPhpDeepServer(const std::optional<std::string>& open_basedir) {
  auto engine = php::Engine::New(open_basedir);
  if (engine.err) return {nullptr, engine.err};
  return {std::unique_ptr<PhpDeepServer>(new PhpDeepServer(std::move(engine.value))), Error()};
}

Result<FrameFds> MoveFramesOffStdio() {
  // Copies go to descriptor 3 or above, so they never reuse 0 or 1, which are about to be
  // replaced, and they close on exec.
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The standard streams are pointed at the null device only after both copies exist, so no frame
  // descriptor is lost.
  if (in < 0 || out < 0 || null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
    return {FrameFds{}, Errorf("frame descriptors: {}", std::strerror(errno))};
  }
  ::close(null_fd);
  return {FrameFds{in, out}, Error()};
}

void PhpDeepServer::Run(FrameFds fds) {
  Error err = Serve(fds.in, fds.out);
  std::fputs(err.Text().c_str(), stderr);
  std::fflush(stderr);
}

Error PhpDeepServer::Serve(int in, int out) {
  for (;;) {
    auto req = ReadHdr(in);
    if (req.err) return req.err;
    const Hdr& h = req.value;
    if (Error err = VerifyRequest(h)) return err;

    const auto type = static_cast<FrameType>(h.Type);
    if (type != FrameType::DECODE_REQ_FILE && type != FrameType::DECODE_REQ_DATA) {
      Error err = Errorf("unexpect type {}", TypeName(h.Type));
      (void)ResponseError(h, err, out);
      return err;
    }
    if (h.Len > kMaxFrameBody) {
      Error err = Errorf("request body of {} bytes is over the limit", h.Len);
      (void)ResponseError(h, err, out);
      return err;
    }
    // The body size comes from the header and was checked against kMaxFrameBody just above, so
    // this allocation is bounded.
    std::string body(h.Len, '\0');
    if (Error err = ReadFull(in, body.data(), body.size())) {
      // Inside the body an early end is plain "EOF", as at a frame boundary.
      if (err == ErrUnexpectedEOF()) err = ErrEOF();
      (void)ResponseError(h, err, out);
      return err;
    }

    // Output past kMaxDecodeOutput is cut off by the writer, so the reply holds at most 4 MiB.
    php::StringWriter output(kMaxDecodeOutput);
    Error err = type == FrameType::DECODE_REQ_FILE ? DecodeFile(body, output) : DecodeString(body, output);
    if (err) return err;

    // Copying the request header returns every field except type and length unchanged.
    Hdr reply = h;
    reply.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_DATA);
    // The text is at most 4194304 bytes, so the narrowing to uint32_t cannot wrap.
    reply.Len = static_cast<uint32_t>(output.Text().size());
    if (Error werr = WriteHdr(out, reply)) return werr;
    (void)WriteAll(out, output.Text());
  }
}

Error PhpDeepServer::ResponseError(const Hdr& req, const Error& err, int out) {
  Hdr reply = req;
  reply.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_ERROR);
  reply.Len = static_cast<uint32_t>(err.Text().size());
  if (Error werr = WriteHdr(out, reply)) return werr;
  // WriteAll reports only success or failure, so its failure gets a fixed text.
  if (!WriteAll(out, err.Text())) return Error::New("write error reply failed");
  return Error();
}

namespace {

// The writer the context needs shares the caller's buffer without owning it.
class BorrowedWriter final : public php::Writer {
 public:
  explicit BorrowedWriter(php::StringWriter& to) : to_(to) {}
  Result<size_t> Write(std::string_view bytes) override { return to_.Write(bytes); }

 private:
  php::StringWriter& to_;
};

template <class RunFn>
Error InFreshRequest(php::Engine& engine, php::StringWriter& out, RunFn run) {
  auto ctx = engine.NewRequest();
  if (ctx.err) return ctx.err;
  ctx.value->SetOutput(std::make_shared<BorrowedWriter>(out));
  // Destroy runs even when the script failed, and only the script's own error is returned.
  Error err = run(*ctx.value);
  // Ending the request flushes buffers and runs shutdown functions and
  // destructors into the same output.
  ctx.value->Destroy();
  return err;
}

}  // namespace

Error PhpDeepServer::DecodeFile(const std::string& path, php::StringWriter& out) {
  return InFreshRequest(*engine_, out, [&](php::Request& c) { return c.Exec(path); });
}

Error PhpDeepServer::DecodeString(const std::string& code, php::StringWriter& out) {
  return InFreshRequest(*engine_, out, [&](php::Request& c) { return c.Eval(code).err; });
}

}  // namespace kx
