#include "rules/key_derivation.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "kx/build_settings.h"
#include "rule_producer.h"
#include "rules/blowfish.h"

namespace kx::crypto {
namespace {

TEST(KeyDerivationTest, KnownAnswerFromOpensslCommandLine) {
  // Made with: printf %s KEY | openssl enc -aes-128-cbc -K hex(D) -iv hex(D) | base64, '=' removed.
  auto key = DecryptToBase64("ivyWlHIXrG0aBC8UGf7CNR7ucJ374bLU5cQH6ISglto", "EQ0L0rR5OVpkIX9v");
  ASSERT_FALSE(key.err) << key.err.Text();
  EXPECT_EQ(key.value, "bytMLpNrGStchAKkGzkVFoWM");
}

TEST(KeyDerivationTest, BuildSettingsDeriveAKeyBlowfishTakes) {
  EXPECT_EQ(std::string_view(settings::kRuleKeyText).size(), 43u);
  EXPECT_EQ(std::string_view(settings::kRuleDeriveKey).size(), 16u);
  auto key = DecryptToBase64(settings::kRuleKeyText, settings::kRuleDeriveKey);
  ASSERT_FALSE(key.err) << key.err.Text();
  EXPECT_GE(key.value.size(), blowfish::kMinKeySize);
  EXPECT_LE(key.value.size(), blowfish::kMaxKeySize);
}

TEST(KeyDerivationTest, ProducerKeyTextsRoundTrip) {
  for (const std::string& key :
       std::vector<std::string>{"k", "sixteen-byte-key", "twenty-four byte key ...", std::string(31, 'z')}) {
    auto text = EncryptToBase64(key, "derivation-key16");
    ASSERT_FALSE(text.err);
    if (key.size() >= 16) {
      EXPECT_EQ(text.value.size(), 43u) << key;
    }
    auto back = DecryptToBase64(text.value, "derivation-key16");
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value, key);
  }
}

TEST(KeyDerivationTest, PaddingCountIsTrustedButBounded) {
  const std::string derive = "derivation-key16";
  // "abc" then 12 bytes of junk and a count of 13: the junk is not checked.
  std::string block = "abc" + std::string(12, '\x7f') + "\x0d";
  auto ct = AesEncrypt(block, derive, false);
  ASSERT_FALSE(ct.err);
  auto r = AesDecrypt(ct.value, derive);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, "abc");
  // A count of exactly the data length leaves nothing; a larger one fails.
  std::string all = std::string(15, 'x') + "\x10";
  EXPECT_EQ(AesDecrypt(AesEncrypt(all, derive, false).value, derive).value, "");
  std::string over = std::string(15, 'x') + "\x11";
  EXPECT_TRUE(AesDecrypt(AesEncrypt(over, derive, false).value, derive).err);
  std::string huge = std::string(15, 'x') + "\xff";
  EXPECT_TRUE(AesDecrypt(AesEncrypt(huge, derive, false).value, derive).err);
}

TEST(KeyDerivationTest, MalformedInputsAreErrors) {
  const std::string derive = "derivation-key16";
  const std::string good = EncryptToBase64("sixteen-byte-key", derive).value;
  struct Case {
    const char* what;
    std::string text;
    std::string key;
  } cases[] = {
      {"padding character", good + "=", derive},
      {"foreign character", good.substr(0, 42) + "*", derive},
      {"impossible length", good.substr(0, 41), derive},
      {"empty", "", derive},
      {"partial block", Base64Encode(std::string(10, 'a'), false), derive},
      {"short derivation key", good, derive.substr(0, 15)},
      {"AES-192 sized derivation key", good, derive + "12345678"},
      {"AES-256 sized derivation key", good, derive + derive},
  };
  for (const auto& c : cases) EXPECT_TRUE(DecryptToBase64(c.text, c.key).err) << c.what;
}

}  // namespace
}  // namespace kx::crypto
