// libFuzzer target for the bsdiff 4 applier: the input's first byte chooses
// how much of a fixed old file the patch is applied to, the rest is the patch.
// Any outcome is fine except a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bsdiff/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string old_file = [] {
    std::string s(4096, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 3));
    return s;
  }();
  const std::string_view old_view(old_file.data(), (old_file.size() * data[0]) / 255);
  const std::string_view patch(reinterpret_cast<const char*>(data + 1), size - 1);
  // A small limit keeps each run cheap; the checks do not depend on it.
  auto got = kx::bsdiff::ApplyPatch(old_view, patch, 1 << 20);
  if (got.err.ok() && got.value.size() > (1 << 20)) __builtin_trap();
  return 0;
}
