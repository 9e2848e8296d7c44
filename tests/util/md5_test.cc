/*
 * Checks the MD5 routines against the RFC 1321 suite and against OpenSSL's EVP digest. It covers
 * the one-shot, context and Md5 class interfaces, split updates around 64-byte block edges and the
 * 64-bit bit counter. It also checks that MD5Final clears the context and that file digests by
 * path, stream and descriptor agree. A fixture makes a fresh temporary folder per test for the
 * file cases, which also cover missing, FIFO and endless inputs and a folder whose reads fail.
 */
#include "util/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace kx {
namespace {

// Reference digest from OpenSSL, turned into hex by MD5Hex so both sides share one formatting;
// EXPECT rather than ASSERT because ASSERT cannot be used in a function returning a value.
std::string OpenSslMd5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(len, 16u);
  return MD5Hex(d);
}

// Same seed, same bytes, so each size's data is repeatable.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The test suite of RFC 1321, appendix A.5.
struct RfcCase {
  const char* input;
  const char* digest;
};
const RfcCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Routines, RfcSuiteThroughEveryEntryPoint) {
  for (const auto& c : kRfcSuite) {
    SCOPED_TRACE(c.input);
    unsigned char d[16];
    // Four entry points must agree: MDString, the context with MD5UpdaterString, byte-wise
    // MD5Update, and Md5Hex.
    MDString(c.input, d);
    EXPECT_EQ(MD5Hex(d), c.digest);

    MD5Context ctx;
    MD5Init(&ctx);
    MD5UpdaterString(&ctx, c.input);
    MD5Final(d, &ctx);
    EXPECT_EQ(MD5Hex(d), c.digest);

    // Byte by byte, so every buffer boundary is crossed.
    MD5Init(&ctx);
    for (const char* p = c.input; *p; ++p) MD5Update(&ctx, reinterpret_cast<const unsigned char*>(p), 1);
    MD5Final(d, &ctx);
    EXPECT_EQ(MD5Hex(d), c.digest);

    EXPECT_EQ(Md5Hex(c.input), c.digest);
  }
}

TEST(Md5Routines, SplitUpdatesMatchOpenSslAroundBlockEdges) {
  const std::string data = RandomBytes(300, 7);
  // 55 bytes plus the 0x80 pad byte and the 8-byte length fill one 64-byte block exactly; from 56
  // the padding spills into a second block. 119 and 120 are the same edge one block later, and 63
  // to 65 straddle the block size itself.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    // Cuts of 0 and len make one of the two updates empty.
    for (size_t cut : {size_t(0), size_t(1), len / 2, len}) {
      SCOPED_TRACE(testing::Message() << "len=" << len << " cut=" << cut);
      Md5 m;
      m.Update(data.substr(0, cut));
      m.Update(data.substr(cut, len - cut));
      EXPECT_EQ(m.Size(), static_cast<int64_t>(len));
      EXPECT_EQ(m.HexDigest(), OpenSslMd5(data.substr(0, len)));
      // HexDigest starts a fresh digest.
      EXPECT_EQ(m.Size(), 0);
      // The RFC value for the empty string, so no earlier bytes remain.
      EXPECT_EQ(m.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
    }
  }
}

TEST(Md5Routines, BitCountCarriesIntoHighWord) {
  MD5Context ctx;
  MD5Init(&ctx);
  ctx.count[0] = 0xFFFFFFC0u;  // 8 bytes short of wrapping the low word
  const unsigned char block[16] = {};
  MD5Update(&ctx, block, 16);
  // count is in bits: 16 bytes add 128 (0x80), and 0xFFFFFFC0 + 0x80 = 0x100000040, leaving 0x40
  // in the low word and carrying 1 into the high word.
  EXPECT_EQ(ctx.count[0], 0x40u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5Routines, FinalClearsTheWholeContext) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5UpdaterString(&ctx, "secret input");
  unsigned char d[16];
  MD5Final(d, &ctx);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
  // Every byte, padding included, must be zero after MD5Final, not just the digest state.
  for (size_t i = 0; i < sizeof(ctx); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

class Md5FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kx_md5_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // Written in binary mode so the random bytes reach the file unchanged.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::string dir_;
};

TEST_F(Md5FileTest, NativeStreamAndFdAgreeWithOpenSsl) {
  // Sizes around the native 1024-byte read and the larger stream buffer.
  for (size_t size :
       {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(2048), size_t(32768), size_t(100001)}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = Write("f" + std::to_string(size), data);
    const std::string want = OpenSslMd5(data);

    auto native = MD5FileByNativeEx(path);
    ASSERT_FALSE(native.err) << native.err.Text();
    EXPECT_EQ(native.value.MD5, want);
    EXPECT_EQ(native.value.Size, static_cast<int64_t>(size));

    auto stream = MD5FileByStreamEx(path);
    ASSERT_FALSE(stream.err) << stream.err.Text();
    EXPECT_EQ(stream.value.MD5, want);
    EXPECT_EQ(stream.value.Size, static_cast<int64_t>(size));

    unsigned char d[16];
    // MD5FileExt returns the byte count and MD5File returns 0 on success.
    EXPECT_EQ(MD5FileExt(path.c_str(), d), static_cast<int64_t>(size));
    EXPECT_EQ(MD5Hex(d), want);
    EXPECT_EQ(MD5File(path.c_str(), d), 0);
    EXPECT_EQ(MD5Hex(d), want);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The offset is moved to 5 first: MD5FromFd must still digest the file from its start and
    // report its full size.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    auto from_fd = MD5FromFd(fd);
    ASSERT_FALSE(from_fd.err) << from_fd.err.Text();
    EXPECT_EQ(from_fd.value.MD5, want);
    EXPECT_EQ(from_fd.value.Size, static_cast<int64_t>(size));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5) << "the descriptor's offset must stay where it was";
    close(fd);
  }
}

TEST_F(Md5FileTest, UpdateFileAddsWholeFilesToOneContext) {
  const std::string a = RandomBytes(1500, 1), b = RandomBytes(700, 2);
  const std::string pa = Write("a", a), pb = Write("b", b);
  MD5Context ctx;
  MD5Init(&ctx);
  ASSERT_EQ(MD5FileUpdateFile(&ctx, pa.c_str()), 0);
  ASSERT_EQ(MD5FileUpdateFile(&ctx, pb.c_str()), 0);
  unsigned char d[16];
  MD5Final(d, &ctx);
  // Two files added to one context digest like their concatenation.
  EXPECT_EQ(MD5Hex(d), OpenSslMd5(a + b));
}

TEST_F(Md5FileTest, MissingAndNonRegularFilesCannotBeOpened) {
  // A FIFO without a writer used to block every path-based digest for good,
  // and a device such as /dev/zero never ends.
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"missing", [&] { return dir_ + "/missing"; }},
      {"fifo",
       [&] {
         std::string p = dir_ + "/fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       }},
      {"endless device", [&] { return std::string("/dev/zero"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    auto native = MD5FileByNativeEx(path);
    // The native way gives the shared ErrOpenFile with a fixed text, while the stream way gives
    // another error that names the path.
    EXPECT_TRUE(native.err == ErrOpenFile());
    EXPECT_EQ(native.err.Text(), "Open File Error");
    EXPECT_EQ(native.value.MD5, "");

    auto stream = MD5FileByStreamEx(path);
    ASSERT_TRUE(stream.err);
    EXPECT_FALSE(stream.err == ErrOpenFile());
    EXPECT_NE(stream.err.Text().find(path), std::string::npos) << stream.err.Text();
    EXPECT_EQ(stream.value.MD5, "");
    EXPECT_EQ(stream.value.Size, 0);

    unsigned char d[16];
    // The C-style functions report failure as -1.
    EXPECT_EQ(MD5FileExt(path.c_str(), d), -1);
    EXPECT_EQ(MD5File(path.c_str(), d), -1);
    MD5Context ctx;
    MD5Init(&ctx);
    EXPECT_EQ(MD5FileUpdateFile(&ctx, path.c_str()), -1);
  }
  EXPECT_TRUE(MD5FromFd(-1).err);
}

TEST_F(Md5FileTest, PathWithZeroByteIsNotTruncated) {
  Write("x", "content");
  // The NUL must not end the path at "x", which exists; the whole name is looked up and not found.
  auto r = MD5FileByNativeEx(dir_ + "/x" + std::string(1, '\0') + "tail");
  EXPECT_TRUE(r.err == ErrOpenFile());
}

TEST_F(Md5FileTest, ReadErrorEndsTheDigestWithoutError) {
  // A folder opens for reading but every read fails (EISDIR): both ways give
  // the digest of the bytes read so far, which is none.
  auto native = MD5FileByNativeEx(dir_);
  ASSERT_FALSE(native.err) << native.err.Text();
  EXPECT_EQ(native.value.MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(native.value.Size, 0);

  auto stream = MD5FileByStreamEx(dir_);
  ASSERT_FALSE(stream.err) << stream.err.Text();
  EXPECT_EQ(stream.value.MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(stream.value.Size, 0);
}

}  // namespace
}  // namespace kx
