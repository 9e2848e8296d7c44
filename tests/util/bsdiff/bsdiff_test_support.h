// Hand-made bsdiff 4 patches for tests: any control triples, difference and
// extra bytes, and header fields, so that damaged patches can be built as
// precisely as good ones.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx::testing {

struct Triple {
  int64_t add;   // bytes taken from the difference block
  int64_t copy;  // bytes taken from the extra block
  int64_t seek;  // move in the old file afterwards
};

inline void PutOfft(std::string& out, int64_t v) {
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (v < 0) magnitude |= uint64_t{1} << 63;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((magnitude >> (8 * i)) & 0xff));
}

inline std::string Bzip2(const std::string& data) {
  std::vector<char> out(data.size() + data.size() / 100 + 700);
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 0) != BZ_OK) {
    return {};
  }
  return std::string(out.data(), len);
}

struct PatchParts {
  std::string magic = "BSDIFF40";
  std::vector<Triple> triples;
  std::string diff;
  std::string extra;
  int64_t new_size = 0;
};

// The three blocks bzip2-compressed behind a header that names their true
// lengths.
inline std::string MakePatch(const PatchParts& p) {
  std::string ctrl;
  for (const Triple& t : p.triples) {
    PutOfft(ctrl, t.add);
    PutOfft(ctrl, t.copy);
    PutOfft(ctrl, t.seek);
  }
  const std::string c = Bzip2(ctrl), d = Bzip2(p.diff), e = Bzip2(p.extra);
  std::string out = p.magic;
  PutOfft(out, static_cast<int64_t>(c.size()));
  PutOfft(out, static_cast<int64_t>(d.size()));
  PutOfft(out, p.new_size);
  return out + c + d + e;
}

}  // namespace kx::testing
