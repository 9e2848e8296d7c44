// RSA public keys for update signatures: PEM parsing and PKCS #1 v1.5
// verification over SHA-256, over OpenSSL. Users of this header do not see
// OpenSSL.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace kx::update {

// A parsed RSA public key; empty by default. Cheap to copy (the key is shared
// and never changed).
class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  bool empty() const { return key_ == nullptr; }

  // The first PEM block of `pem`, read as an X.509 SubjectPublicKeyInfo.
  // Errors: "Couldn't parse PEM data" when there is no PEM block, the
  // parser's error for a block that is not a public key, and "Public key
  // isn't an RSA public key" for any other kind of key.
  static Result<RsaPublicKey> FromPEM(std::string_view pem);

  // Verifies `signature` as RSASSA-PKCS1-v1_5 with SHA-256 over `digest`
  // (the 32-byte SHA-256 of the signed data). Error "rsa: verification error"
  // when it does not match.
  Error VerifySHA256(std::string_view digest, std::string_view signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace kx::update
