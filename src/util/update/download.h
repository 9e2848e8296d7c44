// Downloading an update into a target, with gzip decoding, a resume offset
// and progress ticks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "util/http/http_client.h"

namespace kx::update {

// Where downloaded bytes go.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  // Bytes already held: a download resumes after them.
  virtual Result<int64_t> Size() = 0;
  // Appends bytes.
  virtual Error Write(std::string_view data) = 0;
};

// A growable in-memory buffer; its Size is the number of bytes it holds.
class MemoryTarget : public DownloadTarget {
 public:
  Result<int64_t> Size() override { return {static_cast<int64_t>(bytes_.size()), {}}; }
  Error Write(std::string_view data) override {
    bytes_.append(data);
    return {};
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One download. Get sends `Method` to `Url` with "Accept-Encoding: gzip" and,
// when the target already holds bytes, "Range: bytes=<held>-". A 200 or 206
// answer is written into the target (decompressed when it says
// "Content-Encoding: gzip"); while copying a body of announced length, the
// progress queue is offered ticks 2, 3, ... about once per percent without
// waiting (ticks nobody takes are dropped). The progress queue is closed when
// Get returns. Errors: the target's, the request's, "gzip: ..." for a bad
// compressed body, "Non 2XX response when downloading update: <status line>".
struct Download {
  http::ClientOptions HttpClient;  // time-outs, extra certificate authority
  DownloadTarget* Target = nullptr;
  BoundedQueue<int>* Progress = nullptr;
  std::string Method = "GET";
  std::string Url;

  Error Get();
};

// Copies `body` into `target` in pieces of total/100 + 1 bytes, offering a
// tick to `progress` each time another piece's worth has been copied.
// Exposed for tests.
Error MeteredCopy(std::string_view body, int64_t total, BoundedQueue<int>& progress, DownloadTarget& target);

}  // namespace kx::update
