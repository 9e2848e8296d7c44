#include "rules/key_derivation.h"

#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"

namespace kx::crypto {
namespace {
constexpr size_t kAesBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key) {
  if (key.size() != kAesBlock) {
    return {{}, Errorf("aes: invalid key size {} (want 16)", key.size())};
  }
  if (ciphertext.empty() || ciphertext.size() % kAesBlock != 0) {
    return {{}, Errorf("aes: ciphertext of {} bytes is not a whole number of blocks", ciphertext.size())};
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return {{}, Error::New("aes: cannot set up the cipher")};
  }
  std::string plain(ciphertext.size() + kAesBlock, '\0');
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    return {{}, Error::New("aes: decryption failed")};
  }
  plain.resize(static_cast<size_t>(n + tail));
  size_t pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) {
    return {{}, Errorf("aes: padding of {} bytes exceeds the {} bytes of data", pad, plain.size())};
  }
  plain.resize(plain.size() - pad);
  return {std::move(plain), {}};
}

Result<std::string> DecryptToBase64(std::string_view text, std::string_view key) {
  // The key text is written without padding; a '=' is as foreign as any other
  // character outside the alphabet.
  auto raw = text.find('=') == std::string_view::npos ? Base64Decode(text) : std::nullopt;
  if (!raw) return {{}, Error::New("illegal base64 data in key text")};
  return AesDecrypt(*raw, key);
}

}  // namespace kx::crypto
