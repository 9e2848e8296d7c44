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
  // The scratch folder is made and removed here, not in the child: a child
  // killed at its deadline cannot clean up after itself.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kx-survey-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) return {};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    rmdir(scratch.c_str());
    return {};
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    rmdir(scratch.c_str());
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    if (chdir(scratch.c_str()) != 0) _exit(3);
    rlimit cpu{kSeconds, kSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit no_files{0, 0};
    setrlimit(RLIMIT_FSIZE, &no_files);
    auto ctx = engine.NewRequest();
    if (ctx.err) _exit(4);
    auto out = std::make_shared<kx::php::StringWriter>(kOutputLimit);
    ctx.value->SetOutput(out);
    (void)ctx.value->Exec(path);  // what the script printed tells why it stopped
    ctx.value->Destroy();
    const std::string& text = out->Text();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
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
  std::error_code ignored;  // a folder left behind is only litter in TMPDIR
  fs::remove_all(scratch, ignored);
  if (!*timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    *crashed = true;
    std::fprintf(stderr, "%s: child status %d (signal %d)\n", path.c_str(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return text;
}

// What ended the script: the first fatal report, or a parse error of the
// file itself (a parse error in eval'd code only makes that eval FALSE);
// "" when the script ran to its end.
std::string StopReason(const std::string& out) {
  static const std::regex fatal(R"(Fatal error: ([^\n]{0,160}))");
  static const std::regex parse(R"(Parse error: ([^\n]*) in ([^\n]*) on line)");
  std::smatch m;
  std::string first;
  size_t first_at = std::string::npos;
  if (std::regex_search(out, m, fatal)) {
    first = m[1].str();
    first_at = static_cast<size_t>(m.position(0));
  }
  for (auto it = std::sregex_iterator(out.begin(), out.end(), parse); it != std::sregex_iterator(); ++it) {
    const std::string where = (*it)[2].str();
    if (where.find("eval()") != std::string::npos || where.find("runtime-created function") != std::string::npos ||
        where.find("regexp code") != std::string::npos) {
      continue;
    }
    if (static_cast<size_t>(it->position(0)) < first_at) first = "Parse error: " + (*it)[1].str();
    break;
  }
  return first;
}

// PHP 5 functions that PHP 7 and 8 removed (those kx restores are not met).
bool RemovedFunction(const std::string& name) {
  static const std::regex removed(
      R"((mysql|mssql|mcrypt|ereg|eregi|sybase|ifx|msql)_\w*|call_user_method(_array)?|set_socket_blocking|)"
      R"(define_syslog_variables|session_(un)?register|session_is_registered|sql_regcase|hebrevc|money_format|)"
      R"(ezmlm_hash|restore_include_path|fgetss|(image|png|jpeg)2wbmp|magic_quotes_runtime|mysql)");
  return std::regex_match(name, removed);
}

// Functions of extensions this interpreter build does not load.
bool ExtensionFunction(const std::string& name) {
  static const std::regex ext(
      R"((posix|curl|mb|socket|mysqli|exif|bz|gz|iconv|imap|ftp|gd|image|pg|sqlite|ldap|)"
      R"(snmp|xml|dom|simplexml|com|dba|pcntl|shmop|sem|msg|apache|virtual|getallheaders|finfo|)"
      R"(openssl|hash|mhash|ssh2|oci|odbc|ibase)\w*)");
  return std::regex_match(name, ext);
}

// The class of a stop: what PHP 8 made of a PHP 5 script, or a stop PHP 5
// would have made as well.
std::string Kind(const std::string& reason) {
  static const std::regex php8_error(R"(Uncaught (TypeError|ArgumentCountError|ValueError|DivisionByZeroError))");
  static const std::regex undefined_fn(R"(Call to undefined function ([A-Za-z0-9_\\]+)\(\))");
  static const std::regex php8_compile(R"(Cannot re-assign \$this|GLOBALS can only be modified|must be compatible|)"
                                       R"(Cannot use|Cannot redeclare|not supported)");
  std::smatch m;
  if (std::regex_search(reason, m, php8_error)) {
    std::string what = reason.substr(static_cast<size_t>(m.position(0) + m.length(0)));
    what = what.substr(0, std::min(what.find(", "), what.find(" in /")));
    return "PHP 8 " + m[1].str() + what.substr(0, 70);
  }
  if (reason.find("undefined function $_") != std::string::npos) return "as PHP 5: call through request input";
  if (reason.find("Value of type bool is not callable") != std::string::npos ||
      reason.find("Value of type null is not callable") != std::string::npos) {
    return "as PHP 5: call of a failed result (create_function of request input...)";
  }
  if (reason.find("Class \"COM\"") != std::string::npos || reason.find("Class \"perl\"") != std::string::npos) {
    return "extension not loaded: COM/perl class";
  }
  if (std::regex_search(reason, m, undefined_fn)) {
    std::string name = m[1].str();
    if (RemovedFunction(name)) return "removed function " + name + "()";
    if (ExtensionFunction(name)) return "extension not loaded: " + name + "()";
    return "as PHP 5: undefined function (the script's own)";
  }
  if (reason.rfind("Parse error", 0) == 0) return "syntax PHP 8 rejects (file): " + reason.substr(13, 40);
  if (std::regex_search(reason, php8_compile)) return "PHP 8 compile error: " + reason.substr(0, 60);
  std::string kind = std::regex_replace(reason, std::regex(R"(( in /|\. in |Stack trace).*)"), "");
  kind = std::regex_replace(kind, std::regex(R"(\"[^\"]*\")"), "\"...\"");
  return "other: " + kind.substr(0, 70);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  bool show = false, list = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-show")
      show = true;
    else if (a == "-list")
      list = true;
    else
      roots.push_back(a);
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
    if (list && (timed_out || crashed)) std::printf("%s\t%s\n", f.c_str(), timed_out ? "timed out" : "child failed");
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
