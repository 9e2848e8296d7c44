// libFuzzer target for the bolt page reader and writer (see exercise.h).
// Build and run with tests/util/bolt/fuzz.sh (clang, ASan, UBSan).
#include <cstdio>
#include <cstdlib>

#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = kx::bolt::fuzzing::Exercise(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
