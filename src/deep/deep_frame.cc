/*
 * Converts frame headers to and from their 36 wire bytes field by field, least significant byte
 * first, checks a decoded header against this process's identifiers, and moves whole headers over
 * blocking descriptors. ReadHdr reads through ReadFull and then DecodeHdr, so a short input gives
 * the fixed EOF errors and no header.
 */
#include "deep/deep_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"

namespace kx {
namespace {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The cast to unsigned keeps the shifts defined for negative values; GetI64 casts back, so -1
// travels as eight 0xFF bytes.
void PutI64(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
// Starts from the highest byte so the first byte ends up lowest, undoing PutU32.
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
int64_t GetI64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

std::string MagicText(const std::array<uint8_t, 4>& m) { return fmt::format("[{} {} {} {}]", m[0], m[1], m[2], m[3]); }

}  // namespace

std::string TypeName(uint32_t type) {
  switch (type) {
    case 0: return "DECODE_RESP_DATA";
    case 1: return "DECODE_RESP_ERROR";
    case 2: return "DECODE_REQ_FILE";
    case 3: return "DECODE_REQ_DATA";
    default: return fmt::format("TYPE({})", type);
  }
}

Hdr NewRequestHdr(FrameType type) {
  Hdr h;
  h.Magic = kFrameMagic;
  h.Type = static_cast<uint32_t>(type);
  h.Ppid = ::getpid();
  return h;
}

// Layout: magic at 0-3, the four 32-bit fields at 4, 8, 12 and 16, the two 64-bit fields at 20 and
// 28, ending at 36.
std::array<uint8_t, kHdrSize> EncodeHdr(const Hdr& h) {
  std::array<uint8_t, kHdrSize> b{};
  std::memcpy(b.data(), h.Magic.data(), 4);
  PutU32(&b[4], h.Type);
  PutU32(&b[8], h.Len);
  PutU32(&b[12], h.Crc32);
  PutU32(&b[16], h.Crc32k);
  PutI64(&b[20], h.Ppid);
  PutI64(&b[28], h.Pid);
  return b;
}

Hdr DecodeHdr(const std::array<uint8_t, kHdrSize>& b) {
  Hdr h;
  std::memcpy(h.Magic.data(), b.data(), 4);
  h.Type = GetU32(&b[4]);
  h.Len = GetU32(&b[8]);
  h.Crc32 = GetU32(&b[12]);
  h.Crc32k = GetU32(&b[16]);
  h.Ppid = GetI64(&b[20]);
  h.Pid = GetI64(&b[28]);
  return h;
}

// A child whose parent died and was replaced by another parent fails the Ppid check.
Error VerifyRequest(const Hdr& h) {
  if (h.Magic != kFrameMagic) return Errorf("Request: Invalid Hdr: {}", MagicText(h.Magic));
  if (h.Pid != ::getpid()) return Error::New("Invalid pid");
  if (h.Ppid != ::getppid()) return Error::New("Invalid ppid");
  return Error();
}

Error VerifyResponse(const Hdr& h) {
  if (h.Magic != kFrameMagic) return Errorf("Resp: Invalid Hdr: {}", MagicText(h.Magic));
  if (h.Ppid != ::getpid()) return Error::New("Resp: Invalid pid");
  return Error();
}

// The same static error on every call, so callers can recognise it by comparing.
Error ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

Error ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// With 36 bytes asked for, an input that ends after 10 gives ErrUnexpectedEOF, one that ends after
// none gives ErrEOF.
Error ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::New(std::strerror(errno));
    if (got == 0) return done == 0 ? ErrEOF() : ErrUnexpectedEOF();
    done += static_cast<size_t>(got);
  }
  return Error();
}

Result<Hdr> ReadHdr(int fd) {
  std::array<uint8_t, kHdrSize> b{};
  if (Error err = ReadFull(fd, b.data(), b.size())) return {Hdr{}, err};
  return {DecodeHdr(b), Error()};
}

Error WriteHdr(int fd, const Hdr& h) {
  const auto b = EncodeHdr(h);
  if (!WriteAll(fd, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))) {
    return Error::New(std::strerror(errno));
  }
  return Error();
}

}  // namespace kx
