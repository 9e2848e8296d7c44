#include "cli/exe_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cli/elf_header.h"

namespace kx::cli {
namespace {

struct Stored {
  bool initialised = false;
  std::string path = ".";
  Error err;
};

Stored& TheStored() {
  static Stored stored;
  return stored;
}

Result<std::string> ReadLink(const std::string& link) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return {{}, Errorf("readlink {}: {}", link, std::strerror(errno))};
    if (static_cast<size_t>(n) < buf.size()) return {std::string(buf.data(), static_cast<size_t>(n)), {}};
    if (buf.size() >= (1u << 20)) return {{}, Errorf("readlink {}: path too long", link)};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<bool> IsElfUpxed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return {false, Errorf("open {}: {}", path, std::strerror(errno))};
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  unsigned char ident[16];
  if (Error err = ReadAtExactly(f, 0, ident, sizeof ident)) return {false, err};
  if (std::memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) != 0) {
    return {false, Errorf("Bad magic number at [{} {} {} {}]\n", ident[0], ident[1], ident[2], ident[3])};
  }
  auto header = ReadElfHeader(f);
  if (header.err) return {false, header.err};
  switch (header.value.elf_class) {
    case kElfClass32:
    case kElfClass64: break;
    default: return {false, Error::New("unsupport class")};
  }
  unsigned char tail[8];
  if (Error err = ReadAtExactly(f, header.value.ProgramHeadersEnd(), tail, sizeof tail)) {
    return {false, err};
  }
  return {std::memcmp(tail + 4, "UPX!", 4) == 0, {}};
}

Result<std::string> FindExecutable(const std::string& proc_link, const std::string& argv0,
                                   const std::function<const char*(const char*)>& getenv) {
  auto link = ReadLink(proc_link);
  if (link.err.ok()) {
    std::string path = link.value;
    // The link of an executable that was replaced on disk carries this mark.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return {CleanPath(path), {}};
  }

  auto packed = IsElfUpxed(argv0);
  if (packed.err) return {".", packed.err};
  if (packed.value) {
    const char* value = getenv(kUpxPathVariable);
    return {CleanPath(value != nullptr ? value : ""), {}};
  }
  // Neither the system nor a packer's loader names the executable: the
  // current folder must not silently stand in for it.
  return {".",
          Errorf("cannot find the executable: {} is unreadable and {} is not a packed executable", proc_link, argv0)};
}

void InitExecutable(const char* argv0) {
  Stored& s = TheStored();
  if (s.initialised) return;
  auto found = FindExecutable("/proc/self/exe", argv0 != nullptr ? argv0 : "",
                              [](const char* name) { return std::getenv(name); });
  s.path = found.err ? "." : found.value;
  s.err = found.err;
  s.initialised = true;
}

Result<std::string> Executable() {
  const Stored& s = TheStored();
  if (!s.initialised) {
    static const Error not_initialised = Error::New("executable path not initialised");
    return {".", not_initialised};
  }
  return {s.path, s.err};
}

Result<std::string> ExecutableFolder() {
  auto exe = Executable();
  if (exe.err) return {"", exe.err};
  return {DirName(exe.value), {}};
}

}  // namespace kx::cli
