#include "rules/container.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <streambuf>

#include "base/base64.h"
#include "rule_compiler.h"
#include "rule_producer.h"
#include "rules/blowfish.h"
#include "rules/compiled_rules.h"
#include "test_util.h"
#include "util/gzip/gzip.h"

namespace kx {
namespace {

using testing::Crc32;

// The tests' own key material; the build's keys are checked separately.
constexpr std::string_view kDeriveKey = "kx-test-derive-1";
constexpr std::string_view kBlowfishKey = "test blowfish key, 24 ch";

constexpr size_t kCrcAt = 4, kHdrLenAt = 8, kDatLenAt = 12, kRdLenAt = 16, kDatOffsetAt = 20, kTimeAt = 24,
                 kOptionsAt = 32, kRuleVerAt = 36;

void PutI32(std::string& b, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const std::string& b, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return u;
}

std::string CompileTestRules() {
  RuleCompiler c;
  EXPECT_FALSE(c.Define("rule_version", std::string("test-7")));
  EXPECT_FALSE(c.AddString("rule probe { strings: $a = \"kx-probe\" condition: $a }"));
  auto bytes = c.Save();
  EXPECT_FALSE(bytes.err) << bytes.err.Text();
  return bytes.value;
}

class ContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rules_ = new std::string(CompileTestRules());
    key_text_ = new std::string(crypto::EncryptToBase64(kBlowfishKey, kDeriveKey).value);
  }
  static void TearDownTestSuite() {
    delete rules_;
    delete key_text_;
  }

  static std::string Seal() {
    auto c = SealRuleContainer(*rules_, {.rule_ver = 7, .time = 1700000000}, *key_text_, kDeriveKey);
    EXPECT_FALSE(c.err) << c.err.Text();
    return c.value;
  }
  static Result<std::string> Open(std::string container) {
    return RuleDecrypt(std::move(container), *key_text_, kDeriveKey);
  }
  // A container around an arbitrary payload, with a correct CRC.
  static std::string Wrap(const std::string& payload, int32_t rd_len) {
    ShellCryptHeader h;
    h.DatLen = static_cast<int32_t>(payload.size());
    h.RdLen = rd_len;
    std::string c = h.Serialize() + payload;
    SealContainerCrc(c);
    return c;
  }
  // The gzip payload for `plain` (whole blocks) under the test key.
  static std::string Encipher(const std::string& plain) {
    auto ct = blowfish::Encrypt(plain, kBlowfishKey, "8bytesIV");
    EXPECT_FALSE(ct.err) << ct.err.Text();
    return Gzip(ct.value);
  }

  static std::string* rules_;
  static std::string* key_text_;
};
std::string* ContainerTest::rules_ = nullptr;
std::string* ContainerTest::key_text_ = nullptr;

TEST_F(ContainerTest, ProducerContainerRoundTrips) {
  std::string sealed = Seal();
  ShellCryptHeader h = ShellCryptHeader::Parse(sealed);
  EXPECT_EQ(std::string_view(sealed).substr(0, 4), "KXSR");
  EXPECT_EQ(h.HdrLen, 40);
  EXPECT_EQ(h.DatOffset, 40);
  EXPECT_EQ(h.DatLen, static_cast<int32_t>(sealed.size() - 40));
  EXPECT_EQ(h.RdLen, static_cast<int32_t>(rules_->size()));
  EXPECT_EQ(h.Time, 1700000000);
  EXPECT_EQ(h.RuleVer, 7);
  EXPECT_EQ(h.Options, 0u);

  auto plain = Open(sealed);
  ASSERT_FALSE(plain.err) << plain.err.Text();
  EXPECT_EQ(plain.value, *rules_);
  auto loaded = CompiledRules::Load(plain.value);
  ASSERT_FALSE(loaded.err) << loaded.err.Text();
  auto version = loaded.value.ReadStandaloneVariable("rule_version");
  ASSERT_FALSE(version.err);
  EXPECT_EQ(std::get<std::string>(version.value), "test-7");
}

TEST_F(ContainerTest, BuildKeysOpenWhatTheProducerMakesWithThem) {
  auto sealed = SealRuleContainer(*rules_, {});
  ASSERT_FALSE(sealed.err) << sealed.err.Text();
  auto plain = RuleDecrypt(sealed.value);
  ASSERT_FALSE(plain.err) << plain.err.Text();
  EXPECT_EQ(plain.value, *rules_);
}

TEST_F(ContainerTest, StreamOverloadReadsToTheEnd) {
  std::istringstream in(Seal());
  auto plain = RuleDecrypt(in, *key_text_, kDeriveKey);
  ASSERT_FALSE(plain.err) << plain.err.Text();
  EXPECT_EQ(plain.value, *rules_);
}

// A stream whose reads fail after a few bytes.
class FailingBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("disk on fire");
    served_ = true;
    setg(data_, data_, data_ + 4);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = {'K', 'X', 'S', 'R'};
  bool served_ = false;
};

TEST_F(ContainerTest, StreamFailureIsReported) {
  FailingBuf buf;
  std::istream in(&buf);
  auto plain = RuleDecrypt(in, *key_text_, kDeriveKey);
  EXPECT_EQ(plain.err.Text(), "read rule container: stream error");
}

TEST_F(ContainerTest, PlainRuleSetPassesThroughUnchanged) {
  for (const std::string& in : std::vector<std::string>{"YARA", std::string("YARA\0\xff junk", 10), *rules_}) {
    // No key is needed for a plain rule set.
    auto out = RuleDecrypt(in, "", "");
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.value, in);
  }
}

TEST_F(ContainerTest, UnknownMagicIsRefused) {
  for (const std::string& in :
       std::vector<std::string>{"", "Y", "YAR", "KXS", "yara....", "kxsr" + std::string(40, '\0'),
                                "XKSR" + std::string(40, '\0'), " YARA"}) {
    EXPECT_EQ(Open(in).err, ErrInvalidMagic()) << testing::Hex(in);
  }
}

TEST_F(ContainerTest, KeyTextsThatDeriveNoKeyAreReportedFirst) {
  const std::string good = *key_text_;
  const std::string misaligned = Base64Encode(std::string(10, 'x'), false);
  struct Case {
    std::string key_text;
    std::string derive_key;
  } cases[] = {
      {"not base64!", std::string(kDeriveKey)},
      {good + "=", std::string(kDeriveKey)},
      {"", std::string(kDeriveKey)},
      {misaligned, std::string(kDeriveKey)},
      {good, std::string(kDeriveKey.substr(0, 15))},
      {good, std::string(kDeriveKey) + "12345678"},
  };
  // Even a container too short for its header fails on the key first.
  for (const std::string& container : std::vector<std::string>{"KXSR", Seal()}) {
    for (const auto& c : cases) {
      auto r = RuleDecrypt(container, c.key_text, c.derive_key);
      EXPECT_TRUE(r.err.Text().starts_with("decrypt key error: ")) << r.err.Text() << " for " << c.key_text;
    }
  }
}

TEST_F(ContainerTest, ShortHeaderIsRefused) {
  std::string sealed = Seal();
  for (size_t n : {4u, 39u}) EXPECT_EQ(Open(sealed.substr(0, n)).err, ErrInvalidReadHeader()) << n;
}

TEST_F(ContainerTest, PayloadRangeIsChecked) {
  const std::string sealed = Seal();
  const int32_t size = static_cast<int32_t>(sealed.size());
  struct Case {
    int32_t offset, length;
  } bad[] = {{-1, size - 40}, {40, -1}, {40, size - 39}, {size + 1, 0}, {INT32_MAX, INT32_MAX}, {INT32_MIN, 0}};
  for (const auto& c : bad) {
    std::string m = sealed;
    PutI32(m, kDatOffsetAt, c.offset);
    PutI32(m, kDatLenAt, c.length);
    EXPECT_EQ(Open(m).err, ErrInvalidHeader()) << c.offset << "+" << c.length;
  }
  // The payload may end exactly at the end of the container (the producer's
  // own containers do); an empty payload there passes the range check.
  ASSERT_FALSE(Open(sealed).err);
  auto empty = Open(Wrap("", 0));
  EXPECT_TRUE(empty.err.Text().starts_with("decrypt error: ")) << empty.err.Text();
}

TEST_F(ContainerTest, CrcMismatchNamesComputedAndStoredValues) {
  const std::string sealed = Seal();
  const uint32_t stored = GetU32(sealed, kCrcAt);
  for (size_t at : {kHdrLenAt, kTimeAt + 5, kOptionsAt, kRuleVerAt + 3, sealed.size() - 1, size_t{41}}) {
    std::string m = sealed;
    m[at] = static_cast<char>(m[at] ^ 0x5a);
    std::string zeroed = m;
    std::memset(zeroed.data() + kCrcAt, 0, 4);
    char want[64];
    std::snprintf(want, sizeof want, "expect crc=0x%x, but 0x%08x\n", Crc32(zeroed), stored);
    EXPECT_EQ(Open(m).err.Text(), want) << "byte " << at;
  }
  // A stored CRC with leading zero digits keeps them; the computed one not.
  std::string m = sealed;
  PutI32(m, kCrcAt, 0x00000abc);
  std::string zeroed = m;
  std::memset(zeroed.data() + kCrcAt, 0, 4);
  char want[64];
  std::snprintf(want, sizeof want, "expect crc=0x%x, but 0x00000abc\n", Crc32(zeroed));
  EXPECT_EQ(Open(m).err.Text(), want);
}

TEST_F(ContainerTest, UncheckedHeaderFieldsOnlyCountThroughTheCrc) {
  const std::string sealed = Seal();
  for (size_t at : {kHdrLenAt, kTimeAt, kTimeAt + 7, kOptionsAt, kRuleVerAt}) {
    std::string m = sealed;
    m[at] = static_cast<char>(m[at] ^ 0xff);
    SealContainerCrc(m);
    auto plain = Open(m);
    ASSERT_FALSE(plain.err) << "byte " << at << ": " << plain.err.Text();
    EXPECT_EQ(plain.value, *rules_);
  }
}

TEST_F(ContainerTest, PayloadFailuresAreDecryptErrors) {
  const std::string sixteen = "0123456789abcdef";
  const std::string good = Encipher(sixteen);
  // The enciphered bytes split over two gzip members read as one stream.
  auto ct = blowfish::Encrypt(sixteen, kBlowfishKey, "8bytesIV").value;
  const std::string split = Gzip(ct.substr(0, 5)) + Gzip(ct.substr(5));
  ASSERT_FALSE(Open(Wrap(split, 16)).err);
  EXPECT_EQ(Open(Wrap(split, 16)).value, sixteen);

  struct Case {
    const char* what;
    std::string payload;
    std::string cause;  // expected start of the text after "decrypt error: "
  } cases[] = {
      {"not gzip", "plain text, not gzip", "gzip: "},
      {"truncated", good.substr(0, good.size() - 6), "gzip: "},
      {"trailing bytes", good + "garbage!", "gzip: "},
      {"damaged checksum", good.substr(0, good.size() - 8) + std::string(4, '\x55') + good.substr(good.size() - 4),
       "gzip: "},
      {"nothing deciphered", Gzip(""), "invalid ciphertext length"},
      {"12 bytes", Gzip("123456789012"), "invalid ciphertext length"},
      {"7 bytes", Gzip("1234567"), "invalid ciphertext length"},
  };
  for (const auto& c : cases) {
    auto r = Open(Wrap(c.payload, 100));
    EXPECT_TRUE(r.err.Text().starts_with("decrypt error: " + c.cause)) << c.what << ": " << r.err.Text();
  }
}

TEST_F(ContainerTest, KeyThatBlowfishRefusesIsADecryptError) {
  // The key text of an empty key (the padding block alone).
  auto empty_key_text = crypto::EncryptToBase64("", kDeriveKey);
  ASSERT_FALSE(empty_key_text.err);
  auto r = RuleDecrypt(Wrap(Encipher("01234567"), 8), empty_key_text.value, kDeriveKey);
  EXPECT_TRUE(r.err.Text().starts_with("decrypt error: ")) << r.err.Text();
}

TEST_F(ContainerTest, RdLenCutsTheDecipheredBytes) {
  const std::string plain = "compiled rules..filler!!";  // 24 bytes
  const std::string payload = Encipher(plain);
  struct Case {
    int32_t rd_len;
    std::string want;
  } cases[] = {{0, ""}, {15, plain.substr(0, 15)}, {24, plain}, {25, plain}, {INT32_MAX, plain}};
  for (const auto& c : cases) {
    auto r = Open(Wrap(payload, c.rd_len));
    ASSERT_FALSE(r.err) << c.rd_len << ": " << r.err.Text();
    EXPECT_EQ(r.value, c.want) << c.rd_len;
  }
  // Only the initialisation vector: an empty rule set.
  auto iv_only = Open(Wrap(Gzip("8bytesIV"), 100));
  ASSERT_FALSE(iv_only.err) << iv_only.err.Text();
  EXPECT_EQ(iv_only.value, "");
  // A negative length is refused rather than guessed at.
  EXPECT_EQ(Open(Wrap(payload, -1)).err, ErrInvalidHeader());
}

// A container made without any of our producer code: the key text with
// openssl's AES, the payload with openssl's Blowfish and gzip, the header by
// hand.
TEST_F(ContainerTest, ContainerMadeWithOpensslAndGzipOpens) {
  testing::TempDir dir;
  const std::string derive = "0123456789ABCDEF";
  const std::string bf_key = "sixteen-byte-key";  // openssl enc takes Blowfish keys of 16 bytes
  const std::string derive_hex = testing::Hex(derive);
  const std::string iv = "\x01\x23\x45\x67\x89\xab\xcd\xef";

  testing::WriteFile(dir.File("bfkey"), bf_key);
  std::string key_text = testing::Run("openssl enc -aes-128-cbc -K " + derive_hex + " -iv " + derive_hex + " -in " +
                                      dir.File("bfkey") + " | base64 -w0 | tr -d '='");
  ASSERT_EQ(key_text.size(), 43u) << key_text;

  std::string plain = *rules_;
  plain.append((8 - plain.size() % 8) % 8, '\0');
  testing::WriteFile(dir.File("plain"), plain);
  testing::Run("openssl enc -bf-cbc -provider legacy -provider default -nopad -K " + testing::Hex(bf_key) + " -iv " +
               testing::Hex(iv) + " -in " + dir.File("plain") + " -out " + dir.File("ct"));
  testing::WriteFile(dir.File("body"), iv + testing::ReadFile(dir.File("ct")));
  testing::Run("gzip -n -c " + dir.File("body") + " > " + dir.File("body.gz"));
  const std::string payload = testing::ReadFile(dir.File("body.gz"));

  std::string header(40, '\0');
  header.replace(0, 4, "KXSR");
  PutI32(header, kHdrLenAt, 40);
  PutI32(header, kDatLenAt, static_cast<int32_t>(payload.size()));
  PutI32(header, kRdLenAt, static_cast<int32_t>(rules_->size()));
  PutI32(header, kDatOffsetAt, 40);
  PutI32(header, kRuleVerAt, 3);
  std::string container = header + payload;
  PutI32(container, kCrcAt, static_cast<int32_t>(Crc32(container)));

  auto out = RuleDecrypt(container, key_text, derive);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.value, *rules_);
  auto loaded = CompiledRules::Load(out.value);
  ASSERT_FALSE(loaded.err) << loaded.err.Text();
  EXPECT_EQ(std::get<std::string>(loaded.value.ReadStandaloneVariable("rule_version").value), "test-7");
}

}  // namespace
}  // namespace kx
