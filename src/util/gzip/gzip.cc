#include "util/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace kx {
namespace {

// zlib counts in uInt; feed large buffers in pieces.
constexpr size_t kChunk = 1 << 20;

std::string ZlibText(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  return fmt::format("zlib error {}", rc);
}

// One inflate loop for both framings. `gzip`: members may follow one another;
// otherwise one zlib stream and nothing after it. Output beyond `max_out`
// bytes is an error.
Result<std::string> Inflate(std::string_view data, bool gzip, size_t max_out) {
  const char* name = gzip ? "gzip" : "zlib";
  if (data.empty()) return {{}, Errorf("{}: unexpected end of input", name)};
  z_stream s{};
  if (inflateInit2(&s, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    return {{}, Errorf("{}: cannot start inflate", name)};
  }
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
    if (out.size() > max_out) {
      err = Errorf("{}: output larger than {} bytes", name, max_out);
      break;
    }
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0 && in_pos == data.size()) break;
      if (!gzip) {
        err = Error::New("zlib: data after the end of the stream");
        break;
      }
      // Another member follows (or garbage, which the next header read rejects).
      inflateReset(&s);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_pos == data.size()) {
      err = Errorf("{}: unexpected end of input", name);
    } else {
      err = Errorf("{}: {}", name, ZlibText(s, rc));
    }
    break;
  }
  inflateEnd(&s);
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::string Deflate(std::string_view data, int level, bool gzip) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate: cannot start");
  }
  // A gzip header is written with a zero timestamp and no name.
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

}  // namespace

Result<std::string> Gunzip(std::string_view data, size_t max_out) { return Inflate(data, true, max_out); }

std::string Gzip(std::string_view data, int level) { return Deflate(data, level, true); }

Result<std::string> ZlibInflate(std::string_view data, size_t max_out) { return Inflate(data, false, max_out); }

std::string ZlibCompress(std::string_view data, int level) { return Deflate(data, level, false); }

}  // namespace kx
