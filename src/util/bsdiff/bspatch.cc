#include "util/bsdiff/bspatch.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace kx::bsdiff {
namespace {

constexpr size_t kHeaderSize = 32;
constexpr char kMagic[] = "BSDIFF40";

// A sign-magnitude 64-bit little-endian number. The magnitude has 63 bits,
// so it always fits; "-0" reads as 0.
int64_t ReadOfft(const unsigned char* p) {
  uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const bool negative = (magnitude >> 63) != 0;
  magnitude &= ~(uint64_t{1} << 63);
  const auto value = static_cast<int64_t>(magnitude);
  return negative ? -value : value;
}

// One bzip2 stream in memory, decompressed on demand so that a patch cannot
// make us inflate more than the new file needs.
class BzReader {
 public:
  explicit BzReader(std::string_view in) : in_(in) { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~BzReader() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Fills exactly `n` bytes; false when the stream ends first or is damaged.
  bool Read(char* out, size_t n) {
    if (!ok_) return false;
    while (n > 0) {
      if (ended_) return false;
      if (s_.avail_in == 0 && pos_ < in_.size()) {
        const size_t piece = std::min<size_t>(in_.size() - pos_, UINT_MAX);
        s_.next_in = const_cast<char*>(in_.data() + pos_);
        s_.avail_in = static_cast<unsigned>(piece);
        pos_ += piece;
      }
      const unsigned want = static_cast<unsigned>(std::min<size_t>(n, UINT_MAX));
      s_.next_out = out;
      s_.avail_out = want;
      const unsigned in_before = s_.avail_in;
      const int rc = BZ2_bzDecompress(&s_);
      const size_t produced = want - s_.avail_out;
      out += produced;
      n -= produced;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        ok_ = false;
        BZ2_bzDecompressEnd(&s_);
        return false;
      } else if (produced == 0 && s_.avail_in == in_before && pos_ == in_.size()) {
        return false;  // input used up in the middle of the stream
      }
    }
    return true;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bz_stream s_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

const Error& ErrCorruptPatch() {
  static const Error e = Error::New("corrupt patch");
  return e;
}

const Error& ErrNewFileTooLarge() {
  static const Error e = Error::New("patch: new file too large");
  return e;
}

Result<std::string> ApplyPatch(std::string_view old_data, std::string_view patch, size_t max_new_size) {
  if (patch.size() < kHeaderSize || std::memcmp(patch.data(), kMagic, 8) != 0) return {{}, ErrCorruptPatch()};
  const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
  const int64_t ctrl_len = ReadOfft(header + 8);
  const int64_t diff_len = ReadOfft(header + 16);
  const int64_t new_size = ReadOfft(header + 24);
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return {{}, ErrCorruptPatch()};
  const uint64_t body = patch.size() - kHeaderSize;
  if (static_cast<uint64_t>(ctrl_len) > body || static_cast<uint64_t>(diff_len) > body - ctrl_len) {
    return {{}, ErrCorruptPatch()};
  }
  if (static_cast<uint64_t>(new_size) > max_new_size) return {{}, ErrNewFileTooLarge()};

  BzReader ctrl(patch.substr(kHeaderSize, ctrl_len));
  BzReader diff(patch.substr(kHeaderSize + ctrl_len, diff_len));
  BzReader extra(patch.substr(kHeaderSize + ctrl_len + diff_len));

  std::string out(static_cast<size_t>(new_size), '\0');
  const auto old_size = static_cast<int64_t>(old_data.size());
  const auto* old_bytes = reinterpret_cast<const unsigned char*>(old_data.data());
  auto* new_bytes = reinterpret_cast<unsigned char*>(out.data());
  int64_t old_pos = 0;
  int64_t new_pos = 0;
  // A triple that moves nothing forward is legal but rare; bsdiff never
  // writes more triples than the new file has bytes (plus one). More than
  // that is a patch made to spin.
  uint64_t triples_left = static_cast<uint64_t>(new_size) + 1;

  while (new_pos < new_size) {
    if (triples_left-- == 0) return {{}, ErrCorruptPatch()};
    unsigned char triple[24];
    if (!ctrl.Read(reinterpret_cast<char*>(triple), sizeof triple)) return {{}, ErrCorruptPatch()};
    const int64_t add_len = ReadOfft(triple);
    const int64_t copy_len = ReadOfft(triple + 8);
    const int64_t seek = ReadOfft(triple + 16);
    if (add_len < 0 || copy_len < 0 || add_len > new_size - new_pos) return {{}, ErrCorruptPatch()};

    // Difference bytes are added to the old bytes at old_pos.
    if (!diff.Read(reinterpret_cast<char*>(new_bytes + new_pos), static_cast<size_t>(add_len))) {
      return {{}, ErrCorruptPatch()};
    }
    int64_t old_end = 0;
    if (__builtin_add_overflow(old_pos, add_len, &old_end)) return {{}, ErrCorruptPatch()};
    const int64_t from = std::max<int64_t>(old_pos, 0);
    const int64_t to = std::min(old_end, old_size);
    for (int64_t j = from; j < to; ++j) new_bytes[new_pos + (j - old_pos)] += old_bytes[j];
    new_pos += add_len;
    old_pos = old_end;

    // Extra bytes are copied as they are.
    if (copy_len > new_size - new_pos) return {{}, ErrCorruptPatch()};
    if (!extra.Read(reinterpret_cast<char*>(new_bytes + new_pos), static_cast<size_t>(copy_len))) {
      return {{}, ErrCorruptPatch()};
    }
    new_pos += copy_len;
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) return {{}, ErrCorruptPatch()};
  }
  return {std::move(out), {}};
}

}  // namespace kx::bsdiff
