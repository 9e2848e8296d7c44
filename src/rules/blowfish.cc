#include "rules/blowfish.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace kx::blowfish {
namespace {

// A library context holding the legacy provider (which has Blowfish) and the
// default one, and the fetched cipher. Made once, on first use.
class LegacyCipher {
 public:
  LegacyCipher() {
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_ == nullptr) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    if (legacy_ != nullptr) cipher_ = EVP_CIPHER_fetch(ctx_, "BF-CBC", nullptr);
  }
  ~LegacyCipher() {
    EVP_CIPHER_free(cipher_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(ctx_);
  }
  LegacyCipher(const LegacyCipher&) = delete;
  LegacyCipher& operator=(const LegacyCipher&) = delete;

  const EVP_CIPHER* cipher() const { return cipher_; }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

const EVP_CIPHER* BlowfishCBC() {
  static const LegacyCipher cipher;
  return cipher.cipher();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs Blowfish-CBC over `in` (a whole number of blocks) in the given direction.
Result<std::string> Run(bool encrypt, std::string_view in, std::string_view key, std::string_view iv) {
  if (key.size() < kMinKeySize || key.size() > kMaxKeySize) {
    return {{}, Errorf("blowfish: invalid key size {}", key.size())};
  }
  const EVP_CIPHER* cipher = BlowfishCBC();
  if (cipher == nullptr) return {{}, Error::New("blowfish: cipher unavailable (OpenSSL legacy provider)")};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int enc = encrypt ? 1 : 0;
  // The key length must be set before the key itself.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data()), enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return {{}, Error::New("blowfish: cannot set up the cipher")};
  }
  std::string out(in.size() + kBlockSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return {{}, Error::New("blowfish: cipher failed")};
  }
  out.resize(static_cast<size_t>(n + tail));
  return {std::move(out), {}};
}

}  // namespace

const Error& ErrInvalidCiphertextLength() {
  static const Error e = Error::New("invalid ciphertext length");
  return e;
}

Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) {
  if (ciphertext.size() < kBlockSize || ciphertext.size() % kBlockSize != 0) {
    return {{}, ErrInvalidCiphertextLength()};
  }
  return Run(false, ciphertext.substr(kBlockSize), key, ciphertext.substr(0, kBlockSize));
}

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key, std::string_view iv) {
  if (plaintext.size() % kBlockSize != 0) return {{}, Error::New("blowfish: plaintext is not whole blocks")};
  if (iv.size() != kBlockSize) return {{}, Error::New("blowfish: initialisation vector must be 8 bytes")};
  auto r = Run(true, plaintext, key, iv);
  if (r.err) return r;
  return {std::string(iv) + r.value, {}};
}

}  // namespace kx::blowfish
