// kx_rule_pack: wraps a compiled rule set into the rule container.
//
//   kx_rule_pack -i COMPILED -o CONTAINER [--rule-version V]
//                [--key-text T --derive-key D]
//
// The key texts default to the build's (KX_RULE_KEY_TEXT, KX_RULE_DERIVE_KEY).
// The header's RuleVer is V when V is a whole number that fits, else 0; its
// Time is SOURCE_DATE_EPOCH when set, else the current time.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "file_io.h"
#include "kx/build_settings.h"
#include "rule_producer.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kx_rule_pack -i COMPILED -o CONTAINER [--rule-version V] "
               "[--key-text T --derive-key D]\n");
  return 2;
}

int32_t RuleVerOf(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int32_t>(n);
}

int64_t BuildTime() {
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e != nullptr && *e != '\0') {
    return std::strtoll(e, nullptr, 10);
  }
  return static_cast<int64_t>(std::time(nullptr));
}

int Fail(const kx::Error& err) {
  std::fprintf(stderr, "kx_rule_pack: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, version;
  std::string key_text = kx::settings::kRuleKeyText;
  std::string derive_key = kx::settings::kRuleDeriveKey;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "-i")
      input = argv[++i];
    else if (a == "-o")
      output = argv[++i];
    else if (a == "--rule-version")
      version = argv[++i];
    else if (a == "--key-text")
      key_text = argv[++i];
    else if (a == "--derive-key")
      derive_key = argv[++i];
    else
      return Usage();
  }
  if (input.empty() || output.empty()) return Usage();

  auto rules = kx::tools::ReadWholeFile(input);
  if (rules.err) return Fail(rules.err);
  // Refuse to ship what the program could not load.
  if (auto loaded = kx::CompiledRules::Load(rules.value); loaded.err) {
    return Fail(kx::Errorf("{} is not a compiled rule set: {}", input, loaded.err));
  }
  auto container = kx::SealRuleContainer(rules.value, {RuleVerOf(version), BuildTime()}, key_text, derive_key);
  if (container.err) return Fail(container.err);
  // And check that the program's reader gets the rule set back.
  auto back = kx::RuleDecrypt(container.value, key_text, derive_key);
  if (back.err) return Fail(kx::Errorf("the container does not open: {}", back.err));
  if (back.value != rules.value) return Fail(kx::Error::New("the container does not give the rule set back"));
  if (auto err = kx::tools::WriteWholeFile(output, container.value)) return Fail(err);
  return 0;
}
