// PhpDeepClient: the deep PHP decoder of the scanning process. A fixed set
// of workers each own one child process (this executable started with
// "-stdin") and its two pipes; a request goes to a free worker, whose child
// runs the script and replies with what it printed. A request gets `timeout`
// from the moment a worker takes it (narrowed further by the caller's
// context); a request that times out or whose reply cannot be read costs its
// child: the worker kills and reaps it and starts a fresh one. Every request
// gets exactly one answer.
//
// Children that end (or cannot be started) before taking their first
// request are counted; after kStartFailureLimit of them in a row, with no
// answer in between, deep decoding counts as unavailable for the rest of the
// run: the reason is logged once and every request is refused at once.
// Script time-outs and children that end while running a script are not
// counted: they are a script's doing, not the decoder's.
//
// Thread safety: any number of threads may decode at once; at most the
// worker count of scripts run at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "model/decoder.h"

namespace kx {

// Children in a row that end before taking a request, after which deep
// decoding is given up for the run.
inline constexpr int kStartFailureLimit = 3;

class PhpDeepClient final : public ChildDecoder {
 public:
  // `program` is the executable each child runs; by default this process's
  // own (through /proc, so a replaced or renamed file cannot slip in).
  explicit PhpDeepClient(std::chrono::milliseconds timeout = std::chrono::seconds(3),
                         std::string program = "/proc/self/exe");
  // Stops the workers (see Stop).
  ~PhpDeepClient() override;
  PhpDeepClient(const PhpDeepClient&) = delete;
  PhpDeepClient& operator=(const PhpDeepClient&) = delete;

  // Runs the script file at `path` and appends its output to `out`. Errors:
  // the time-out ("context deadline exceeded") or cancellation ("context
  // canceled"), a reply that fails to read or verify, a child that cannot be
  // started, "deep decoder unavailable" once deep decoding was given up,
  // "deep decoder stopped" after Stop. An error reply of the child
  // is no error: its text is the output. On an error `out` may hold part of
  // a reply.
  Error DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) override;
  // Reads `in` to its end and runs it as PHP code text (without an open tag).
  Error DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override { Stop(); }
  std::string Name() const override { return "phpdeep-client"; }

  // Starts `n` workers (at least one), each with one child started with
  // `args` (for this executable: "-stdin" and the folders its scripts may
  // read), and returns when all have ended (after Stop). A child gets no
  // open file but its standard streams, and of this process's environment
  // only the variables its start-up and the sanitizers read.
  void Run(int n, const std::vector<std::string>& args);
  // Run on a thread of the client's own; Stop joins it.
  void Start(int n, const std::vector<std::string>& args);
  // Start with the child role of this executable: "-stdin" and the roots,
  // the folders its scripts may read.
  void StartChildren(int workers, const std::vector<std::string>& roots) override;
  // Closes the request queue and returns once every worker has finished
  // its current request, killed and reaped its child and ended. No request
  // may be made afterwards. Idempotent; returns at once when never run.
  void Stop() override;

  // The children alive now (for the tests and the benchmark).
  std::vector<pid_t> ChildPids() const;
  // Whether deep decoding was given up (see above).
  bool Unavailable() const override;
  // Requests answered without their script being run because no child could
  // take them: a child that could not start or ended first, or deep decoding
  // given up.
  int64_t Undecoded() const override;

 private:
  struct Request;
  struct Child;
  void RunWorkers(int n, const std::vector<std::string>& args);
  void Worker(size_t slot, const std::vector<std::string>& args);
  Error StartChild(Child& c, const std::vector<std::string>& args, size_t slot);
  // Kills and reaps the child; returns its wait status (-1 when none).
  int EndChild(Child& c, size_t slot);
  // Sends the request and reads the reply. On a failure `untaken` tells
  // whether the child ended without reading any of the request.
  Error Exchange(Child& c, Request& req, bool* untaken);
  // Counts a child that ended (`why`) before taking its first request, and
  // gives deep decoding up at the limit.
  void NoteStartFailure(const std::string& why);
  Error Submit(const Context& ctx, bool is_file, std::string data, std::string* out);

  const std::chrono::milliseconds to_;
  const std::string program_;
  BoundedQueue<std::shared_ptr<Request>> inCh_{1};

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool running_ = false;
  bool stopped_ = false;
  std::vector<pid_t> pids_;
  int startFailures_ = 0;  // in a row, reset by any answer
  bool unavailable_ = false;
  int64_t undecoded_ = 0;
  std::thread runner_;
};

}  // namespace kx
