#include "util/update/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace kx::update {
namespace {

std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<RsaPublicKey> RsaPublicKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {{}, Error::New("Couldn't parse PEM data")};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return {{}, Error::New("Couldn't parse PEM data")};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, der_len);
  OPENSSL_free(der);
  if (key == nullptr) return {{}, Errorf("x509: {}", OpenSslError("cannot parse public key"))};
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return {{}, Error::New("Public key isn't an RSA public key")};
  }
  RsaPublicKey out;
  out.key_.reset(key, EVP_PKEY_free);
  return {out, {}};
}

Error RsaPublicKey::VerifySHA256(std::string_view digest, std::string_view signature) const {
  static const Error verification = Error::New("rsa: verification error");
  if (!key_) return Error::New("No public key specified to verify signature");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return Errorf("rsa: {}", OpenSslError("cannot set up verification"));
  }
  const int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  ERR_clear_error();
  return rc == 1 ? Error() : verification;
}

}  // namespace kx::update
