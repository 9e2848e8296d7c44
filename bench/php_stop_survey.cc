// Runs PHP files through the deep-decode interpreter (with all of kx's
// changes) and reports what ended each script early where PHP 5 would have
// gone on: PHP 8's TypeErrors and argument errors, functions that PHP 8
// removed, syntax it no longer reads. Run by hand; each file runs in a
// forked child with a time limit, in an empty scratch folder.
//
//   kx_php_stop_survey DIR...          summary over every .php file below
//   kx_php_stop_survey -show FILE      the decode output of one file
//   kx_php_stop_survey -list DIR...    also one line per stopped file
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "php/engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 3;
constexpr size_t kOutputLimit = 4 << 20;

// Runs `path` in a child of this process (which owns the started engine)
// and returns what the script wrote; empty with *timed_out on a hang.
std::string RunOne(kx::php::Engine& engine, const std::string& path, bool* timed_out, bool* crashed) {
  *timed_out = false;
  *crashed = false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char scratch[] = "/tmp/kx-survey-XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) _exit(3);
    rlimit cpu{kSeconds, kSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit no_files{0, 0};
    setrlimit(RLIMIT_FSIZE, &no_files);
    auto ctx = engine.NewContext();
    if (ctx.err) _exit(4);
    auto out = std::make_shared<kx::php::StringWriter>(kOutputLimit);
    ctx.value->SetOutput(out);
    ctx.value->Exec(path);
    ctx.value->Destroy();
    const std::string& text = out->Text();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    rmdir(scratch);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 1);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    if (text.size() < kOutputLimit) text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (*timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!*timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) *crashed = true;
  return text;
}

// Why the script stopped early, or "" when nothing of PHP 8's making did.
std::string StopReason(const std::string& out) {
  static const std::regex undefined_fn(R"(Uncaught Error: Call to undefined function ([A-Za-z0-9_\\]+)\(\))");
  static const std::regex uncaught(R"(Uncaught (TypeError|ArgumentCountError|ValueError|DivisionByZeroError|ArithmeticError)\b)");
  static const std::regex uncaught_error(R"(Uncaught Error: ([^\n]{0,60}))");
  static const std::regex parse(R"((Parse error|Fatal error): ([^\n]{0,70}))");
  std::smatch m;
  if (std::regex_search(out, m, uncaught)) return m[1].str();
  if (std::regex_search(out, m, undefined_fn)) return "undefined function " + m[1].str() + "()";
  if (std::regex_search(out, m, uncaught_error)) return "Error: " + m[1].str();
  if (std::regex_search(out, m, parse)) return m[1].str() + ": " + m[2].str();
  return "";
}

// Messages name files and lines; the kind is what is counted.
std::string Kind(const std::string& reason) {
  auto cut = reason.find(" in /");
  std::string kind = reason.substr(0, cut);
  kind = std::regex_replace(kind, std::regex(R"(, expecting .*)"), "");
  kind = std::regex_replace(kind, std::regex(R"(\"[^\"]*\")"), "\"...\"");
  return kind;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  bool show = false, list = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-show") show = true;
    else if (a == "-list") list = true;
    else roots.push_back(a);
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: kx_php_stop_survey [-show FILE | [-list] DIR...]\n");
    return 2;
  }
  auto engine = kx::php::Engine::New();
  if (engine.err) {
    std::fprintf(stderr, "%s\n", engine.err.Text().c_str());
    return 1;
  }
  bool timed_out, crashed;
  if (show) {
    std::string out = RunOne(*engine.value, fs::absolute(roots[0]).string(), &timed_out, &crashed);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (timed_out) std::printf("\n[survey: timed out]\n");
    if (crashed) std::printf("\n[survey: child failed]\n");
    return 0;
  }
  std::vector<std::string> files;
  for (const auto& root : roots) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() == ".php") files.push_back(fs::absolute(e.path()).string());
    }
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, int> kinds;
  int stopped = 0, timeouts = 0, crashes = 0;
  for (const auto& f : files) {
    std::string out = RunOne(*engine.value, f, &timed_out, &crashed);
    if (timed_out) timeouts++;
    if (crashed) crashes++;
    std::string reason = StopReason(out);
    if (reason.empty()) continue;
    stopped++;
    kinds[Kind(reason)]++;
    if (list) std::printf("%s\t%s\n", f.c_str(), reason.c_str());
  }
  std::printf("files %zu, stopped by an error %d, timed out %d, child failed %d\n", files.size(), stopped, timeouts,
              crashes);
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [k, n] : kinds) sorted.emplace_back(n, k);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [n, k] : sorted) std::printf("%6d  %s\n", n, k.c_str());
  return 0;
}
