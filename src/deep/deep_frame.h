// The frames between the scanning process and a deep-decode child. Every
// message either way is a 36-byte header followed by a body of `Len` bytes.
// The parent sends one request (a script path or a code text), the child
// answers it with exactly one reply (what the script printed, or an error
// text) before the next request is written. Header fields are little-endian
// and packed, and always read and written field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kx {

enum class FrameType : uint32_t {
  DECODE_RESP_DATA = 0,   // child to parent: the script's output
  DECODE_RESP_ERROR = 1,  // child to parent: an error text
  DECODE_REQ_FILE = 2,    // parent to child: the path of a script file
  DECODE_REQ_DATA = 3,    // parent to child: a PHP code text
};

// "DECODE_REQ_FILE" and so on; any other value as "TYPE(<n>)".
std::string TypeName(uint32_t type);
inline std::string TypeName(FrameType type) { return TypeName(static_cast<uint32_t>(type)); }

inline constexpr std::array<uint8_t, 4> kFrameMagic{0x64, 0x65, 0x65, 0x00};  // "dee\0"
inline constexpr size_t kHdrSize = 36;
// Neither side accepts a body longer than this: a script must not make the
// other side allocate without bound.
inline constexpr uint32_t kMaxFrameBody = 8u << 20;
// A child's CPU budget over all the requests it serves: the child's limit,
// and the parent replaces a child that has used most of it between requests
// rather than lose a request to the limit.
inline constexpr unsigned kChildCpuSeconds = 300;
inline constexpr unsigned kChildRetireCpuSeconds = 240;

struct Hdr {
  std::array<uint8_t, 4> Magic{};
  uint32_t Type = 0;
  uint32_t Len = 0;
  uint32_t Crc32 = 0;   // only copied from request to reply
  uint32_t Crc32k = 0;  // only copied from request to reply
  int64_t Ppid = 0;     // the requesting (parent) process
  int64_t Pid = 0;      // the child that is to serve the request
};

// A request header: magic set, the given type, `Ppid` this process, the rest
// zero. The caller sets `Len` and `Pid`.
Hdr NewRequestHdr(FrameType type);

// The 36 wire bytes of `h`, and back.
std::array<uint8_t, kHdrSize> EncodeHdr(const Hdr& h);
Hdr DecodeHdr(const std::array<uint8_t, kHdrSize>& bytes);

// The child's check of a request: magic ("Request: Invalid Hdr: [a b c d]"),
// `Pid` this process ("Invalid pid"), `Ppid` this process's parent ("Invalid
// ppid"); identifiers are read at the time of the check.
Error VerifyRequest(const Hdr& h);
// The parent's check of a reply: magic ("Resp: Invalid Hdr: [a b c d]") and
// `Ppid` this process ("Resp: Invalid pid"). Type and Pid are not checked.
Error VerifyResponse(const Hdr& h);

// The fixed errors of input that ends: "EOF" before the first byte of a
// read, "unexpected EOF" inside it.
Error ErrEOF();
Error ErrUnexpectedEOF();

// Reads exactly `n` bytes from a blocking descriptor. Errors: ErrEOF when the
// input ends before the first byte, ErrUnexpectedEOF when it ends inside,
// otherwise the system's text.
Error ReadFull(int fd, void* buf, size_t n);
// Reads one header (errors as ReadFull) / writes one header.
Result<Hdr> ReadHdr(int fd);
Error WriteHdr(int fd, const Hdr& h);

}  // namespace kx
