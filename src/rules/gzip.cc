#include "rules/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace kx {
namespace {

// zlib counts in uInt; feed large buffers in pieces.
constexpr size_t kChunk = 1 << 20;

std::string ZlibText(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  return fmt::format("zlib error {}", rc);
}

}  // namespace

Result<std::string> Gunzip(std::string_view data, size_t max_bytes) {
  if (data.empty()) return {{}, Error::New("gzip: unexpected end of input")};
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return {{}, Error::New("gzip: cannot start inflate")};
  std::string out;
  std::string chunk(64 * 1024, '\0');
  size_t in_pos = 0;
  Error err;
  for (;;) {
    if (s.avail_in == 0 && in_pos < data.size()) {
      size_t n = std::min(kChunk, data.size() - in_pos);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      s.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    s.next_out = reinterpret_cast<Bytef*>(chunk.data());
    s.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - s.avail_out);
    if (out.size() > max_bytes) {
      err = Error::New("gzip: output too large");
      break;
    }
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0 && in_pos == data.size()) break;
      // Another member follows (or garbage, which the next header read rejects).
      inflateReset(&s);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_pos == data.size()) {
      err = Error::New("gzip: unexpected end of input");
    } else {
      err = Errorf("gzip: {}", ZlibText(s, rc));
    }
    break;
  }
  inflateEnd(&s);
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::string Gzip(std::string_view data, int level) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start deflate");
  }
  // deflateInit2 writes a header with a zero timestamp and no name.
  std::string out;
  std::string chunk(64 * 1024, '\0');
  size_t in_pos = 0;
  int rc = Z_OK;
  do {
    if (s.avail_in == 0 && in_pos < data.size()) {
      size_t n = std::min(kChunk, data.size() - in_pos);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      s.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    int flush = (in_pos == data.size()) ? Z_FINISH : Z_NO_FLUSH;
    s.next_out = reinterpret_cast<Bytef*>(chunk.data());
    s.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&s, flush);
    out.append(chunk.data(), chunk.size() - s.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&s);
  return out;
}

}  // namespace kx
