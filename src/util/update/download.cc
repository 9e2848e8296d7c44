/*
 * Streams an HTTP answer into a DownloadTarget. Get asks only for the bytes past what the target
 * already holds and unzips a gzip body in memory. It then either writes the body once or hands it
 * to MeteredCopy, which writes it in slices and offers a tick per slice. The progress queue is
 * closed on every path out of Get.
 */
#include "util/update/download.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "util/gzip/gzip.h"

namespace kx::update {
namespace {

// Update images are whole executables; nothing larger is one.
constexpr size_t kMaxDownloadBytes = size_t{1} << 30;

// Yields 0 for a missing, empty or partly numeric header, and 0 turns metering off in Get.
int64_t ContentLength(const http::Response& r) {
  const std::string text = r.Header("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace

Error MeteredCopy(std::string_view body, int64_t total, BoundedQueue<int>& progress, DownloadTarget& target) {
  // With total 1000, piece is 11. Each 11-byte write passes the check below, so ticks 2, 3, ... go
  // out once per slice, about 91 in all.
  const size_t piece = static_cast<size_t>(total / 100) + 1;
  uint64_t read = 0;
  int ticks = 0;
  for (size_t pos = 0; pos < body.size(); pos += piece) {
    const std::string_view part = body.substr(pos, piece);
    if (Error err = target.Write(part)) return err;
    read += part.size();
    if (read > piece * static_cast<uint64_t>(ticks)) {
      ++ticks;
      progress.TrySend(ticks + 1);
      std::this_thread::yield();
    }
  }
  return {};
}

Error Download::Get() {
  // Closes the queue on every return from Get, early errors included.
  struct CloseProgress {
    BoundedQueue<int>* q;
    ~CloseProgress() {
      if (q != nullptr) q->Close();
    }
  } closer{Progress};
  if (Target == nullptr) return Error::New("download: no target");

  auto held = Target->Size();
  if (held.err) return held.err;

  http::Request request;
  request.method = Method;
  request.url = Url;
  request.headers.push_back({"Accept-Encoding", "gzip"});
  if (held.value > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(held.value) + "-"});

  http::ClientOptions options = HttpClient;
  options.max_body_bytes = std::min(options.max_body_bytes, kMaxDownloadBytes);
  auto answer = http::Client(options).Do(request);
  if (answer.err) return answer.err;
  const http::Response& r = answer.value;
  if (r.status != 200 && r.status != 206) {
    return Errorf("Non 2XX response when downloading update: {}", r.status_text);
  }

  // Owns the inflated bytes so that `body` stays valid after it is switched to them.
  std::string inflated;
  std::string_view body = r.body;
  if (r.Header("Content-Encoding") == "gzip") {
    auto plain = Gunzip(r.body, kMaxDownloadBytes);
    if (plain.err) return plain.err;
    inflated = std::move(plain.value);
    body = inflated;
  }
  const int64_t total = ContentLength(r);
  if (total > 0 && Progress != nullptr) return MeteredCopy(body, total, *Progress, *Target);
  return Target->Write(body);
}

}  // namespace kx::update
