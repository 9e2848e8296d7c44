#include "cli/elf_header.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace kx::cli {
namespace {

constexpr size_t kIdentSize = 16;
constexpr size_t kHeader32Size = 52;
constexpr size_t kHeader64Size = 64;

uint64_t Field(const unsigned char* p, size_t size, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) {
    size_t idx = big_endian ? i : size - 1 - i;
    v = (v << 8) | p[idx];
  }
  return v;
}

Error ReadExactly(std::FILE* file, unsigned char* buf, size_t len) {
  size_t got = std::fread(buf, 1, len, file);
  if (got == len) return {};
  if (std::ferror(file)) return Error::New(std::strerror(errno != 0 ? errno : EIO));
  return Error::New(got == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace

uint64_t ElfHeader::ProgramHeadersEnd() const {
  const uint64_t table = static_cast<uint64_t>(phentsize) * phnum;
  if (phoff > std::numeric_limits<uint64_t>::max() - table) return std::numeric_limits<uint64_t>::max();
  return phoff + table;
}

Error ReadAtExactly(std::FILE* file, uint64_t offset, unsigned char* buf, size_t len) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Error::New("EOF");
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return Error::New(std::strerror(errno));
  return ReadExactly(file, buf, len);
}

Result<ElfHeader> ReadElfHeader(std::FILE* file) {
  unsigned char ident[kIdentSize];
  if (::fseeko(file, 0, SEEK_SET) != 0) return {{}, Error::New(std::strerror(errno))};
  if (Error err = ReadExactly(file, ident, sizeof ident)) return {{}, err};
  if (std::memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) != 0) {
    return {{}, Errorf("bad magic number [{} {} {} {}] in record at byte 0x0", ident[0], ident[1], ident[2], ident[3])};
  }
  ElfHeader h;
  h.elf_class = ident[4];
  if (h.elf_class != kElfClass32 && h.elf_class != kElfClass64) {
    return {{}, Errorf("unknown ELF class {} in record at byte 0x4", h.elf_class)};
  }
  h.data = ident[5];
  if (h.data != kElfDataLsb && h.data != kElfDataMsb) {
    return {{}, Errorf("unknown ELF data encoding {} in record at byte 0x5", h.data)};
  }
  if (ident[6] != 1) return {{}, Errorf("unknown ELF version {} in record at byte 0x6", ident[6])};

  const bool be = h.data == kElfDataMsb;
  unsigned char raw[kHeader64Size];
  const size_t size = h.elf_class == kElfClass64 ? kHeader64Size : kHeader32Size;
  // The header is read again from offset 0, identification included.
  if (Error err = ReadAtExactly(file, 0, raw, size)) return {{}, err};
  const unsigned char* p = raw + kIdentSize;
  h.type = static_cast<uint16_t>(Field(p, 2, be));
  h.machine = static_cast<uint16_t>(Field(p + 2, 2, be));
  if (h.elf_class == kElfClass64) {
    h.entry = Field(p + 8, 8, be);
    h.phoff = Field(p + 16, 8, be);
    h.shoff = Field(p + 24, 8, be);
    h.phentsize = static_cast<uint16_t>(Field(p + 38, 2, be));
    h.phnum = static_cast<uint16_t>(Field(p + 40, 2, be));
    h.shentsize = static_cast<uint16_t>(Field(p + 42, 2, be));
    h.shnum = static_cast<uint16_t>(Field(p + 44, 2, be));
  } else {
    h.entry = Field(p + 8, 4, be);
    h.phoff = Field(p + 12, 4, be);
    h.shoff = Field(p + 16, 4, be);
    h.phentsize = static_cast<uint16_t>(Field(p + 26, 2, be));
    h.phnum = static_cast<uint16_t>(Field(p + 28, 2, be));
    h.shentsize = static_cast<uint16_t>(Field(p + 30, 2, be));
    h.shnum = static_cast<uint16_t>(Field(p + 32, 2, be));
  }
  return {h, {}};
}

}  // namespace kx::cli
