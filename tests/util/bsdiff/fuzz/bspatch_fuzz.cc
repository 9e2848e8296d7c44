// libFuzzer target for the bsdiff 4 applier. Two kinds of input, chosen by
// the low bit of the first byte:
//  - raw: the rest is the patch itself (header and bzip2 blocks as they come);
//  - structured: the rest holds a new size and the uncompressed control,
//    difference and extra blocks, which are bzip2-compressed into a patch with
//    a correct header, so that the fuzzer reaches the control-triple checks
//    instead of stopping at the bzip2 layer.
// The first byte's upper bits choose how much of a fixed old file is used.
// Any outcome is fine except a crash, a sanitizer report or a hang.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bsdiff/bspatch.h"

namespace {

constexpr size_t kLimit = 1 << 20;

std::string Bzip2(std::string_view data) {
  std::vector<char> out(data.size() + data.size() / 100 + 700);
  unsigned len = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 1, 0,
                           0);
  return std::string(out.data(), len);
}

void PutOfft(std::string& out, int64_t v) {
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (v < 0) magnitude |= uint64_t{1} << 63;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((magnitude >> (8 * i)) & 0xff));
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string old_file = [] {
    std::string s(4096, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 3));
    return s;
  }();
  const std::string_view old_view(old_file.data(), (old_file.size() * (data[0] >> 1)) / 127);
  std::string patch;
  if ((data[0] & 1) == 0) {
    patch.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    if (size < 7) return 0;
    const int64_t new_size = Read16(data + 1);
    const std::string_view rest(reinterpret_cast<const char*>(data + 7), size - 7);
    const size_t ctrl_len = std::min<size_t>(Read16(data + 3), rest.size());
    const size_t diff_len = std::min<size_t>(Read16(data + 5), rest.size() - ctrl_len);
    const std::string c = Bzip2(rest.substr(0, ctrl_len));
    const std::string d = Bzip2(rest.substr(ctrl_len, diff_len));
    const std::string e = Bzip2(rest.substr(ctrl_len + diff_len));
    patch = "BSDIFF40";
    PutOfft(patch, static_cast<int64_t>(c.size()));
    PutOfft(patch, static_cast<int64_t>(d.size()));
    PutOfft(patch, new_size);
    patch += c + d + e;
  }
  auto got = kx::bsdiff::ApplyPatch(old_view, patch, kLimit);
  if (got.err.ok() && got.value.size() > kLimit) __builtin_trap();
  return 0;
}
