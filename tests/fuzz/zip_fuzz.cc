// libFuzzer target for the archive reader. The input is taken as a .jar and
// walked with small bounds. Properties: no crash or sanitizer report; every
// entry handed on is an unlinked file within the per-entry bound, and all of
// them together stay within the total bound.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "util/zip_extract.h"

namespace {

void Broken(const char* what, uint64_t a, uint64_t b) {
  std::fprintf(stderr, "property broken: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string log;
  kx::SetLogCapture(&log);  // skipped entries are logged; keep the output readable
  log.clear();
  int fd = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  kx::ZipLimits limits;
  limits.total = 4 << 20;
  limits.entry = 1 << 20;
  limits.ratio_floor = 64 << 10;
  uint64_t total = 0;
  (void)kx::ScanZip(fd, "fuzz.jar", "", limits, [&](int efd, const std::string&) -> kx::Error {
    struct stat st {};
    if (::fstat(efd, &st) != 0) Broken("entry cannot be inspected", 0, 0);
    if (st.st_nlink != 0) Broken("entry has a name on disk", st.st_nlink, 0);
    const auto n = static_cast<uint64_t>(st.st_size);
    if (n > limits.entry) Broken("entry over its bound", n, limits.entry);
    total += n;
    if (total > limits.total) Broken("archive over its total bound", total, limits.total);
    char buf[4096];
    for (off_t off = 0; ::pread(efd, buf, sizeof buf, off) > 0; off += sizeof buf) {
    }
    return {};
  });
  ::close(fd);
  return 0;
}
