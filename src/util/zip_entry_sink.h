// Where both zip readers of ScanZip put an archive's entries: one unlinked
// temporary file, emptied and reused for every entry, and the bounds that
// hold for every entry of the archive (per entry, per compressed byte, in
// total). Keeping them in one place means an archive read by the second
// reader is held to exactly the limits of the first, and a skipped entry is
// logged in the same words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "util/zip_extract.h"

namespace kx::zip_internal {

// Reads the next piece of an entry's data into `buf` (at most `len` bytes):
// the number of bytes read, 0 at the end of the data, or -1 with `why` set.
using PieceReader = std::function<int64_t(char* buf, size_t len, std::string* why)>;

class EntrySink {
 public:
  // Makes the temporary file in `base_dir` (empty: the system's temporary
  // folder); the per-entry bound is cut to a quarter of that folder's free
  // space. `label` names the archive in log lines.
  static Result<std::unique_ptr<EntrySink>> Open(const std::string& base_dir, const ZipLimits& limits,
                                                 std::string label);
  ~EntrySink();
  EntrySink(const EntrySink&) = delete;
  EntrySink& operator=(const EntrySink&) = delete;

  // The temporary file: after a successful Extract it holds exactly the
  // entry's data.
  int Fd() const { return fd_; }
  const ZipLimits& Limits() const { return limits_; }
  // True when the total bound is used up: no further entry is extracted.
  bool TotalUsedUp() const { return left_ == 0; }
  // The most the next entry may expand to: the per-entry bound and what is
  // left of the total, and with a known compressed size also the ratio
  // bound (at least the ratio floor).
  uint64_t Bound(std::optional<uint64_t> compressed) const;

  // Empties the file and copies one entry into it through `read`, in bounded
  // pieces, never writing past `bound()` (asked before each piece, so it may
  // grow as compressed bytes are read). The data must match `declared` when
  // that is known. Returns why the entry is skipped, or an empty text when
  // it was extracted; what was written counts against the total either way.
  // An error of the temporary file itself ends the archive: it is returned
  // in `err`.
  std::string Extract(const PieceReader& read, std::optional<uint64_t> declared, const std::function<uint64_t()>& bound,
                      Error* err);

  // "[zip] <label>: skipped entry <entry>: <why>"
  void LogSkipped(const std::string& entry, const std::string& why) const;
  // The line for the entries left out once the total is used up; returns
  // ErrZipOverLimit().
  Error TotalReached(int64_t entries_left) const;

 private:
  EntrySink(int fd, const ZipLimits& limits, std::string label, uint64_t entry_bound);

  int fd_;
  ZipLimits limits_;
  std::string label_;
  uint64_t entry_bound_;
  uint64_t left_;
};

}  // namespace kx::zip_internal
