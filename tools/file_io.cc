#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kx::tools {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Errorf("open {}: {}", path, std::strerror(errno))};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {{}, Errorf("read {} failed", path)};
  return {s.str(), {}};
}

Error WriteWholeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("create {}: {}", tmp, std::strerror(errno));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      return Errorf("write {} failed", tmp);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Errorf("rename {} to {}: {}", tmp, path, std::strerror(e));
  }
  return {};
}

}  // namespace kx::tools
