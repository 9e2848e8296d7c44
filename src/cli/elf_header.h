// Just enough of an ELF reader to find where a file's program header table
// ends: identification, class, byte order and the file header fields that
// locate the program headers. Nothing here follows offsets into the file
// beyond the header itself.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/error.h"

namespace kx::cli {

inline constexpr int kElfClass32 = 1;
inline constexpr int kElfClass64 = 2;
inline constexpr int kElfDataLsb = 1;
inline constexpr int kElfDataMsb = 2;

struct ElfHeader {
  int elf_class = 0;  // kElfClass32 or kElfClass64
  int data = 0;       // kElfDataLsb or kElfDataMsb
  uint16_t type = 0;
  uint16_t machine = 0;
  uint64_t entry = 0;
  uint64_t phoff = 0;  // offset of the program header table
  uint64_t shoff = 0;
  uint16_t phentsize = 0;
  uint16_t phnum = 0;
  uint16_t shentsize = 0;
  uint16_t shnum = 0;

  // First byte after the program header table (saturating).
  uint64_t ProgramHeadersEnd() const;
};

// Reads the 16 identification bytes and the file header from the start of
// `file` (whose position is left after the header). Fails with "EOF" or
// "unexpected EOF" for a short file, "bad magic number ..." for a file that
// is not ELF, and "unknown ELF class/data encoding/version N" for values that
// are not defined; other read failures carry the system's text.
Result<ElfHeader> ReadElfHeader(std::FILE* file);

// Reads exactly `len` bytes at `offset`: "EOF" when none could be read,
// "unexpected EOF" when some but not all.
Error ReadAtExactly(std::FILE* file, uint64_t offset, unsigned char* buf, size_t len);

}  // namespace kx::cli
