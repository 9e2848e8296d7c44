// The deep-decode server of a child process: reads requests from its input,
// runs each script in a fresh PHP request of the process's one engine, and
// answers with exactly what the interpreter wrote, shutdown output included.
// One request at a time on the calling thread; nothing here is locked.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "deep/deep_frame.h"
#include "php/engine.h"

namespace kx {

// Decoded output kept per request; a script that prints more is ended and
// its reply holds the first this many bytes.
inline constexpr size_t kMaxDecodeOutput = 4u << 20;

// Where a child's frames travel.
struct FrameFds {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
};

// Moves the frames from standard input and output to descriptors of their
// own and points the standard ones at the null device, so that a script
// writing to php://stdout or reading php://stdin cannot forge or swallow a
// frame. Call before the process is confined (it opens the null device).
Result<FrameFds> MoveFramesOffStdio();

class PhpDeepServer {
 public:
  // Serves `fds` until the loop ends, then writes the reason to standard
  // error.
  void Run(FrameFds fds = {});

  // The serving loop over two descriptors. Returns only with the error that
  // ended it: the input ended or a header failed to read or verify (no
  // reply); an unexpected type or a short or oversized body (an error reply
  // first); a failed decode or reply header write (no reply). A failed body
  // write is ignored.
  Error Serve(int in, int out);

  // Runs a script file / a code text (without an open tag) in a fresh
  // context whose output goes to `out`. Code that does not compile, or a
  // context that cannot be made, is an error.
  Error DecodeFile(const std::string& path, php::StringWriter& out);
  Error DecodeString(const std::string& code, php::StringWriter& out);

 private:
  friend Result<std::unique_ptr<PhpDeepServer>> NewPhpDeepServer(const std::optional<std::string>&);
  explicit PhpDeepServer(std::unique_ptr<php::Engine> engine) : engine_(std::move(engine)) {}

  // Writes an error reply for request `req`; returns the write's failure.
  Error ResponseError(const Hdr& req, const Error& err, int out);

  std::unique_ptr<php::Engine> engine_;
};

// Starts the process's PHP engine, with `open_basedir` when given (see
// php::Engine::New); its error passes through.
Result<std::unique_ptr<PhpDeepServer>> NewPhpDeepServer(const std::optional<std::string>& open_basedir = std::nullopt);

}  // namespace kx
