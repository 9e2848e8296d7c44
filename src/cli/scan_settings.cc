#include "cli/scan_settings.h"

#include <algorithm>
#include <cstdlib>

namespace kx::cli {
namespace {

// More decoding children than this are not started, whatever is asked.
constexpr long kMaxPhpDeepBatch = 256;

}  // namespace

int PhpDeepBatchFromEnv() {
  const char* text = std::getenv("KX_PHPDEEP_BATCH");
  if (text == nullptr) return 0;
  long n = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp(n, -kMaxPhpDeepBatch, kMaxPhpDeepBatch));
}

}  // namespace kx::cli
