#include "php_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kx::php::testing {
namespace fs = std::filesystem;

Engine& SharedEngine() {
  // Never destroyed: the process ends with it, as the deep-decode child does.
  static Engine* engine = [] {
    auto made = Engine::New();
    if (made.err) throw std::runtime_error("engine start: " + made.err.Text());
    return made.value.release();
  }();
  return *engine;
}

namespace {

RunResult Run(bool file, const std::string& what) {
  RunResult r;
  auto ctx = SharedEngine().NewRequest();
  if (ctx.err) {
    r.err = ctx.err;
    return r;
  }
  auto out = std::make_shared<StringWriter>();
  auto log = std::make_shared<StringWriter>();
  ctx.value->SetOutput(out);
  ctx.value->SetLog(log);
  if (file) {
    r.err = ctx.value->Exec(what);
  } else {
    r.err = ctx.value->Eval(what).err;
  }
  ctx.value->Destroy();
  r.out = out->Text();
  r.log = log->Text();
  r.header = ctx.value->Header();
  return r;
}

}  // namespace

RunResult RunFile(const std::string& path) { return Run(true, path); }
RunResult RunCode(const std::string& code) { return Run(false, code); }

std::string Fixture(const std::string& name) { return std::string(KX_SOURCE_DIR) + "/tests/php/data/" + name; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kx-php-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream f(path_ + "/" + name, std::ios::binary);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
    if (S_ISREG(st.st_mode)) {
      what += ReadFile(entry.path());
    } else if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(entry.path()).string();
    }
    out[fs::relative(entry.path(), root).string()] = what;
  }
  return out;
}

std::set<pid_t> RelatedProcesses(const std::string& token) {
  std::set<pid_t> out;
  pid_t self = getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::atoi(name.c_str());
    if (pid == self) continue;
    std::string cmdline = ReadFile((entry.path() / "cmdline").string());
    if (!token.empty() && cmdline.find(token) != std::string::npos) {
      out.insert(pid);
      continue;
    }
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 5) == self) out.insert(pid);
        break;
      }
    }
  }
  return out;
}

int SocketCount() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) count++;
  }
  return count;
}

}  // namespace kx::php::testing
