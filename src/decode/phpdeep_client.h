// PhpDeepClient: the deep PHP decoder of the scanning process. A fixed set
// of workers each own one child process (this executable started with
// "-stdin") and its two pipes; a request goes to a free worker, whose child
// runs the script and replies with what it printed. A request gets `timeout`
// from the moment a worker takes it (narrowed further by the caller's
// context); a request that times out or whose reply cannot be read costs its
// child: the worker kills and reaps it and starts a fresh one. Every request
// gets exactly one answer.
//
// Thread safety: any number of threads may decode at once; at most the
// worker count of scripts run at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "model/decoder.h"

namespace kx {

class PhpDeepClient final : public Decoder {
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
  // started, "deep decoder stopped" after Stop. An error reply of the child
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
  // Closes the request queue and returns once every worker has finished
  // its current request, killed and reaped its child and ended. No request
  // may be made afterwards. Idempotent; returns at once when never run.
  void Stop();

  // The children alive now (for the tests and the benchmark).
  std::vector<pid_t> ChildPids() const;

 private:
  struct Request;
  struct Child;
  void RunWorkers(int n, const std::vector<std::string>& args);
  void Worker(size_t slot, const std::vector<std::string>& args);
  Error StartChild(Child& c, const std::vector<std::string>& args, size_t slot);
  void EndChild(Child& c, size_t slot);
  Error Exchange(Child& c, Request& req);
  Error Submit(const Context& ctx, bool is_file, std::string data, std::string* out);

  const std::chrono::milliseconds to_;
  const std::string program_;
  BoundedQueue<std::shared_ptr<Request>> inCh_{1};

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool running_ = false;
  bool stopped_ = false;
  std::vector<pid_t> pids_;
  std::thread runner_;
};

}  // namespace kx
