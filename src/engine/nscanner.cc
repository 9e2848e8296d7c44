#include "engine/nscanner.h"

namespace kx {

Result<std::unique_ptr<NScanner>> NewScanner(std::istream& rules, std::istream* ssdeep) {
  Result<std::unique_ptr<NScanner>> out;
  auto yars = NewYaraScanner(rules);
  if (yars.err) {
    out.err = yars.err;
    return out;
  }
  if (ssdeep != nullptr) {
    // Without a usable list the scan goes on without fuzzy-hash verdicts.
    (void)yars.value->LoadSsdeepRules(*ssdeep);
  }
  out.value = std::make_unique<NScanner>(std::move(yars.value));
  return out;
}

}  // namespace kx
