// kx_rule_keygen: makes the pair of rule container key settings.
//
//   kx_rule_keygen [--derive-key D] [--blowfish-key K]
//
// D is 16 characters, K 16 to 31 characters; each is drawn at random from
// letters and digits when not given. Prints the two cmake cache settings.
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "rule_producer.h"
#include "rules/key_derivation.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool RandomText(size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return false;
    if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
    out->push_back(kAlphabet[b % 62]);
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: kx_rule_keygen [--derive-key D] [--blowfish-key K]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string derive, blowfish;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--derive-key")
      derive = argv[++i];
    else if (a == "--blowfish-key")
      blowfish = argv[++i];
    else
      return Usage();
  }
  if ((derive.empty() && !RandomText(16, &derive)) || (blowfish.empty() && !RandomText(24, &blowfish))) {
    std::fprintf(stderr, "kx_rule_keygen: no random bytes\n");
    return 1;
  }
  if (derive.size() != 16 || blowfish.size() < 16 || blowfish.size() > 31) return Usage();
  auto text = kx::crypto::EncryptToBase64(blowfish, derive);
  if (text.err) {
    std::fprintf(stderr, "kx_rule_keygen: %s\n", text.err.Text().c_str());
    return 1;
  }
  auto back = kx::crypto::DecryptToBase64(text.value, derive);
  if (back.err || back.value != blowfish) {
    std::fprintf(stderr, "kx_rule_keygen: the key text does not derive the key\n");
    return 1;
  }
  std::printf("-DKX_RULE_KEY_TEXT=%s -DKX_RULE_DERIVE_KEY=%s\n", text.value.c_str(), derive.c_str());
  return 0;
}
