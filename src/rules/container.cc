#include "rules/container.h"

#include <zlib.h>

#include <cstring>

#include "rules/blowfish.h"
#include "rules/key_derivation.h"
#include "util/gzip/gzip.h"

namespace kx {
namespace {

constexpr std::string_view kPlainMagic = "YARA";
constexpr std::string_view kContainerMagic = "KXSR";
constexpr size_t kCrcOffset = 4;

template <typename T>
T GetLE(std::string_view b, size_t off) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return static_cast<T>(v);
}

template <typename T>
void PutLE(std::string& b, size_t off, T value) {
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Crc32Of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

ShellCryptHeader ShellCryptHeader::Parse(std::string_view b) {
  ShellCryptHeader h;
  h.Magic1 = b[0];
  h.Magic2 = b[1];
  h.Magic3 = b[2];
  h.Magic4 = b[3];
  h.Crc32 = GetLE<uint32_t>(b, 4);
  h.HdrLen = GetLE<int32_t>(b, 8);
  h.DatLen = GetLE<int32_t>(b, 12);
  h.RdLen = GetLE<int32_t>(b, 16);
  h.DatOffset = GetLE<int32_t>(b, 20);
  h.Time = GetLE<int64_t>(b, 24);
  h.Options = GetLE<uint32_t>(b, 32);
  h.RuleVer = GetLE<int32_t>(b, 36);
  return h;
}

std::string ShellCryptHeader::Serialize() const {
  std::string b(kShellCryptHeaderSize, '\0');
  b[0] = Magic1;
  b[1] = Magic2;
  b[2] = Magic3;
  b[3] = Magic4;
  PutLE(b, 4, Crc32);
  PutLE(b, 8, HdrLen);
  PutLE(b, 12, DatLen);
  PutLE(b, 16, RdLen);
  PutLE(b, 20, DatOffset);
  PutLE(b, 24, Time);
  PutLE(b, 32, Options);
  PutLE(b, 36, RuleVer);
  return b;
}

const Error& ErrInvalidMagic() {
  static const Error e = Error::New("invalid magic");
  return e;
}
const Error& ErrInvalidReadHeader() {
  static const Error e = Error::New("invalid read input file header");
  return e;
}
const Error& ErrInvalidHeader() {
  static const Error e = Error::New("invalid input file header");
  return e;
}

Result<std::string> RuleDecryptPayload(std::string_view payload, std::string_view key) {
  auto plain = Gunzip(payload);
  if (plain.err) return plain;
  return blowfish::Decrypt(plain.value, key);
}

Result<std::string> RuleDecrypt(std::string buf, std::string_view key_text, std::string_view derive_key) {
  std::string_view view(buf);
  if (view.starts_with(kPlainMagic)) return {std::move(buf), {}};
  if (!view.starts_with(kContainerMagic)) return {{}, ErrInvalidMagic()};

  auto key = crypto::DecryptToBase64(key_text, derive_key);
  if (key.err) return {{}, Errorf("decrypt key error: {}", key.err)};

  if (buf.size() < kShellCryptHeaderSize) return {{}, ErrInvalidReadHeader()};
  const ShellCryptHeader h = ShellCryptHeader::Parse(buf);

  // 64-bit sum: two int32 values cannot overflow it.
  if (h.DatOffset < 0 || h.DatLen < 0 ||
      static_cast<int64_t>(h.DatOffset) + h.DatLen > static_cast<int64_t>(buf.size())) {
    return {{}, ErrInvalidHeader()};
  }

  std::memset(buf.data() + kCrcOffset, 0, sizeof(uint32_t));
  uint32_t crc = Crc32Of(buf);
  if (crc != h.Crc32) return {{}, Errorf("expect crc=0x{:x}, but 0x{:08x}\n", crc, h.Crc32)};

  // The payload is read from the zeroed buffer on purpose: a payload range
  // that covers the CRC field sees zeros there, as the producer did.
  auto plain =
      RuleDecryptPayload(std::string_view(buf).substr(static_cast<size_t>(h.DatOffset), static_cast<size_t>(h.DatLen)),
                         key.value);
  if (plain.err) return {{}, Errorf("decrypt error: {}", plain.err)};

  // A negative length cannot cut anything sensibly; refuse it rather than
  // hand on a rule set of unknown extent.
  if (h.RdLen < 0) return {{}, ErrInvalidHeader()};
  if (static_cast<size_t>(h.RdLen) < plain.value.size()) plain.value.resize(static_cast<size_t>(h.RdLen));
  return plain;
}

Result<std::string> RuleDecrypt(std::istream& in, std::string_view key_text, std::string_view derive_key) {
  std::string buf;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    buf.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return {{}, Error::New("read rule container: stream error")};
  return RuleDecrypt(std::move(buf), key_text, derive_key);
}

}  // namespace kx
