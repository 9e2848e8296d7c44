// libFuzzer target for the ASP script decoder. The first input byte picks the
// options (URL and entity decoding, smart mode, code page); the rest is the
// page. Properties: no crash or sanitizer report, the decoder ends, and its
// output is never longer than its input (it only removes or replaces).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode/asp_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kCodePages[] = {0, 936, 932, 949, 950, 1361, 1252, 65001};
  const uint8_t pick = data[0];
  kx::aspOptions opt;
  opt.urlState = pick & 1;
  opt.htmlState = (pick >> 1) & 1;
  opt.smart = ((pick >> 2) & 1) != 0;
  opt.codePage = kCodePages[(pick >> 3) & 7];
  std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  (void)kx::AspDecode(opt, page, &out);
  if (out.size() > page.size()) {
    std::fprintf(stderr, "property broken: %zu bytes out of %zu\n", out.size(), page.size());
    std::abort();
  }
  return 0;
}
