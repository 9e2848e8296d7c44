#include "util/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kx {

bool PathExists(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      // ".." at the root stays at the root.
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

bool IsPathWithin(const std::string& path, const std::string& folder) {
  const std::string p = CleanPath(path);
  const std::string f = CleanPath(folder);
  if (p == f) return true;
  if (f == "/") return p.size() > 1 && p[0] == '/';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

Result<std::string> TempFileName(const std::string& folder, const std::string& prefix) {
  if (prefix.find('/') != std::string::npos) {
    return {{}, Errorf("temp file: prefix {} contains a path separator", prefix)};
  }
  std::string tmpl = (folder.empty() ? TempDir() : folder);
  if (tmpl.back() != '/') tmpl += '/';
  tmpl += prefix;
  tmpl += "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {{}, Errorf("open {}: {}", tmpl, std::strerror(e))};
  }
  ::close(fd);
  std::string name(buf.data());
  ::unlink(name.c_str());
  return {name, {}};
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(std::string(path.substr(0, slash + 1)));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kx
