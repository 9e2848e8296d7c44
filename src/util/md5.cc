#include "util/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kx {

namespace {

// Per-round shift amounts of RFC 1321.
constexpr int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + I(b, c, d) + x + ac, s) + b;
}

// Little-endian bytes to words and back, independent of the host's order.
void Decode(uint32_t* out, const unsigned char* in, size_t len) {
  for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
    out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) | (uint32_t(in[j + 3]) << 24);
  }
}
void Encode(unsigned char* out, const uint32_t* in, size_t len) {
  for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
    out[j] = static_cast<unsigned char>(in[i] & 0xff);
    out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
    out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
    out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
  }
}

void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t x[16];
  Decode(x, block, 64);

  // Round 1
  FF(a, b, c, d, x[0], S11, 0xd76aa478);
  FF(d, a, b, c, x[1], S12, 0xe8c7b756);
  FF(c, d, a, b, x[2], S13, 0x242070db);
  FF(b, c, d, a, x[3], S14, 0xc1bdceee);
  FF(a, b, c, d, x[4], S11, 0xf57c0faf);
  FF(d, a, b, c, x[5], S12, 0x4787c62a);
  FF(c, d, a, b, x[6], S13, 0xa8304613);
  FF(b, c, d, a, x[7], S14, 0xfd469501);
  FF(a, b, c, d, x[8], S11, 0x698098d8);
  FF(d, a, b, c, x[9], S12, 0x8b44f7af);
  FF(c, d, a, b, x[10], S13, 0xffff5bb1);
  FF(b, c, d, a, x[11], S14, 0x895cd7be);
  FF(a, b, c, d, x[12], S11, 0x6b901122);
  FF(d, a, b, c, x[13], S12, 0xfd987193);
  FF(c, d, a, b, x[14], S13, 0xa679438e);
  FF(b, c, d, a, x[15], S14, 0x49b40821);

  // Round 2
  GG(a, b, c, d, x[1], S21, 0xf61e2562);
  GG(d, a, b, c, x[6], S22, 0xc040b340);
  GG(c, d, a, b, x[11], S23, 0x265e5a51);
  GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], S21, 0xd62f105d);
  GG(d, a, b, c, x[10], S22, 0x02441453);
  GG(c, d, a, b, x[15], S23, 0xd8a1e681);
  GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], S21, 0x21e1cde6);
  GG(d, a, b, c, x[14], S22, 0xc33707d6);
  GG(c, d, a, b, x[3], S23, 0xf4d50d87);
  GG(b, c, d, a, x[8], S24, 0x455a14ed);
  GG(a, b, c, d, x[13], S21, 0xa9e3e905);
  GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
  GG(c, d, a, b, x[7], S23, 0x676f02d9);
  GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

  // Round 3
  HH(a, b, c, d, x[5], S31, 0xfffa3942);
  HH(d, a, b, c, x[8], S32, 0x8771f681);
  HH(c, d, a, b, x[11], S33, 0x6d9d6122);
  HH(b, c, d, a, x[14], S34, 0xfde5380c);
  HH(a, b, c, d, x[1], S31, 0xa4beea44);
  HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
  HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
  HH(b, c, d, a, x[10], S34, 0xbebfbc70);
  HH(a, b, c, d, x[13], S31, 0x289b7ec6);
  HH(d, a, b, c, x[0], S32, 0xeaa127fa);
  HH(c, d, a, b, x[3], S33, 0xd4ef3085);
  HH(b, c, d, a, x[6], S34, 0x04881d05);
  HH(a, b, c, d, x[9], S31, 0xd9d4d039);
  HH(d, a, b, c, x[12], S32, 0xe6db99e5);
  HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
  HH(b, c, d, a, x[2], S34, 0xc4ac5665);

  // Round 4
  II(a, b, c, d, x[0], S41, 0xf4292244);
  II(d, a, b, c, x[7], S42, 0x432aff97);
  II(c, d, a, b, x[14], S43, 0xab9423a7);
  II(b, c, d, a, x[5], S44, 0xfc93a039);
  II(a, b, c, d, x[12], S41, 0x655b59c3);
  II(d, a, b, c, x[3], S42, 0x8f0ccc92);
  II(c, d, a, b, x[10], S43, 0xffeff47d);
  II(b, c, d, a, x[1], S44, 0x85845dd1);
  II(a, b, c, d, x[8], S41, 0x6fa87e4f);
  II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
  II(c, d, a, b, x[6], S43, 0xa3014314);
  II(b, c, d, a, x[13], S44, 0x4e0811a1);
  II(a, b, c, d, x[4], S41, 0xf7537e82);
  II(d, a, b, c, x[11], S42, 0xbd3af235);
  II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
  II(b, c, d, a, x[9], S44, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  // The block may hold secret input; do not leave it on the stack.
  std::memset(x, 0, sizeof(x));
}

constexpr size_t kNativeChunk = 1024;
constexpr size_t kStreamChunk = 32 * 1024;

// Reads until the buffer is full, the end of the file or an error (EINTR is
// retried). Returns the bytes read; an error counts as the end.
size_t ReadSome(int fd, unsigned char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Opens a file to digest without blocking, and refuses FIFOs, sockets and
// devices, which could hang the caller or never end. (A folder opens and
// reads as an error, which ends the digest.) -1 otherwise, with the reason
// in `why` when asked for.
int OpenRegular(const char* path, std::string* why = nullptr) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    if (why) *why = "not a regular file";
    return -1;
  }
  return fd;
}

std::FILE* OpenRegularFile(const char* path) {
  int fd = OpenRegular(path);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

void MD5Init(MD5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void MD5Update(MD5Context* ctx, const unsigned char* input, size_t len) {
  if (len == 0) return;
  size_t index = (ctx->count[0] >> 3) & 0x3f;

  // Advance the 64-bit bit count, carrying into the high word.
  uint64_t bits = (uint64_t(ctx->count[1]) << 32) | ctx->count[0];
  bits += uint64_t(len) << 3;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  size_t part = 64 - index;
  size_t i = 0;
  if (len >= part) {
    std::memcpy(&ctx->buffer[index], input, part);
    Transform(ctx->state, ctx->buffer);
    for (i = part; i + 63 < len; i += 64) Transform(ctx->state, &input[i]);
    index = 0;
  }
  std::memcpy(&ctx->buffer[index], &input[i], len - i);
}

void MD5Final(unsigned char digest[16], MD5Context* ctx) {
  static const unsigned char kPadding[64] = {0x80};
  unsigned char bits[8];
  Encode(bits, ctx->count, 8);

  // Pad to 56 bytes modulo 64, then append the bit count.
  size_t index = (ctx->count[0] >> 3) & 0x3f;
  size_t pad_len = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(ctx, kPadding, pad_len);
  MD5Update(ctx, bits, 8);

  Encode(digest, ctx->state, 16);
  std::memset(ctx, 0, sizeof(*ctx));
}

int64_t MD5FileExt(const char* path, unsigned char digest[16]) {
  std::unique_ptr<std::FILE, FileCloser> f(OpenRegularFile(path));
  if (!f) return -1;
  MD5Context ctx;
  MD5Init(&ctx);
  unsigned char buf[kNativeChunk];
  int64_t total = 0;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) {
    MD5Update(&ctx, buf, n);
    total += static_cast<int64_t>(n);
    if (n < sizeof(buf) && std::ferror(f.get())) break;
  }
  MD5Final(digest, &ctx);
  return total;
}

int MD5File(const char* path, unsigned char digest[16]) { return MD5FileExt(path, digest) < 0 ? -1 : 0; }

int MD5FileUpdateFile(MD5Context* ctx, const char* path) {
  std::unique_ptr<std::FILE, FileCloser> f(OpenRegularFile(path));
  if (!f) return -1;
  unsigned char buf[kNativeChunk];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) {
    MD5Update(ctx, buf, n);
    if (n < sizeof(buf) && std::ferror(f.get())) break;
  }
  return 0;
}

void MD5UpdaterString(MD5Context* ctx, const char* text) {
  MD5Update(ctx, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

void MDString(const char* text, unsigned char digest[16]) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5UpdaterString(&ctx, text);
  MD5Final(digest, &ctx);
}

std::string MD5Hex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

const Error& ErrOpenFile() {
  static const Error e = Error::New("Open File Error");
  return e;
}

Result<FileDigest> MD5FileByNativeEx(const std::string& path) {
  // A path with an embedded zero byte names a different file to the C
  // routines; such a path cannot be opened as given.
  if (path.find('\0') != std::string::npos) return {{}, ErrOpenFile()};
  unsigned char digest[16];
  int64_t n = MD5FileExt(path.c_str(), digest);
  if (n < 0) return {{}, ErrOpenFile()};
  return {{MD5Hex(digest), n}, {}};
}

namespace {

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Digest of what `next` yields until it returns 0 (end or error).
template <typename NextChunk>
Result<FileDigest> StreamDigest(NextChunk next) {
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return {{}, Error::New("md5: cannot start the digest")};
  }
  std::vector<unsigned char> buf(kStreamChunk);
  int64_t total = 0;
  for (;;) {
    size_t n = next(buf.data(), buf.size(), total);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return {{}, Error::New("md5: digest update failed")};
    }
    total += static_cast<int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
    return {{}, Error::New("md5: digest final failed")};
  }
  return {{MD5Hex(digest), total}, {}};
}

}  // namespace

Result<FileDigest> MD5FileByStreamEx(const std::string& path) {
  std::string why;
  int fd = OpenRegular(path.c_str(), &why);
  if (fd < 0) return {{}, Errorf("open {}: {}", path, why)};
  auto r = StreamDigest([fd](unsigned char* buf, size_t len, int64_t) { return ReadSome(fd, buf, len); });
  ::close(fd);
  return r;
}

Result<FileDigest> MD5FromFd(int fd) {
  if (fd < 0) return {{}, Errorf("md5: bad file descriptor {}", fd)};
  bool failed_at_start = false;
  int start_errno = 0;
  auto r = StreamDigest([&](unsigned char* buf, size_t len, int64_t offset) -> size_t {
    for (;;) {
      ssize_t n = ::pread(fd, buf, len, offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (offset == 0) {
        failed_at_start = true;
        start_errno = errno;
      }
      return 0;
    }
  });
  if (failed_at_start) return {{}, Errorf("md5: read: {}", std::strerror(start_errno))};
  return r;
}

void Md5::Update(const void* data, size_t len) {
  MD5Update(&ctx_, static_cast<const unsigned char*>(data), len);
  size_ += static_cast<int64_t>(len);
}

void Md5::Update(std::string_view data) { Update(data.data(), data.size()); }

std::string Md5::HexDigest() {
  unsigned char digest[16];
  MD5Final(digest, &ctx_);
  MD5Init(&ctx_);
  size_ = 0;
  return MD5Hex(digest);
}

std::string Md5Hex(std::string_view data) {
  Md5 m;
  m.Update(data);
  return m.HexDigest();
}

}  // namespace kx
