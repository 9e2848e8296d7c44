// Shared helpers of the bolt tests: the recipe of the fixture files written
// by gen/main.go, temporary folders, file bytes, and running a program.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kx::bolttest {

namespace fs = std::filesystem;

inline std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline std::string ToHex(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The fixture recipe (see gen/main.go).
inline std::string FixtureKey(int i) { return Md5Hex("key-" + std::to_string(i)); }
inline std::optional<std::string> FixtureValue(int i) {
  if (i % 1000 == 999) return std::nullopt;  // deleted by the generator
  return std::string(i % 2 == 0 ? "b" : "w");
}
inline std::string BigValue(size_t n) {
  std::string v(n, '\0');
  for (size_t j = 0; j < n; ++j) v[j] = static_cast<char>((j * 7 + 3) % 251);
  return v;
}

inline fs::path DataPath(const std::string& name) { return fs::path(KX_SOURCE_DIR) / "tests/util/bolt/data" / name; }

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kx-bolt-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // Copies a fixture into the folder (writable) and returns its new path.
  fs::path CopyFixture(const std::string& name) const {
    fs::path dst = path_ / name;
    WriteBytes(dst, ReadBytes(DataPath(name)));
    fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
    return dst;
  }

 private:
  fs::path path_;
};

// Runs `argv` (no shell) with `extra_env` added to the environment; returns
// the exit status (-1 when it did not exit normally) and its output.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      std::string* output) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kx::bolttest
