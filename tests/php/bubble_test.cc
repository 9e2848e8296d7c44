// The `bubble` extension: neutralised built-ins return their fixed results
// and leave no trace outside the script: no file written or changed, no
// process started, no socket opened, no process setting changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "php/engine.h"
#include "php_test_support.h"

namespace kx::php {
namespace {

using testing::ReadFile;
using testing::RelatedProcesses;
using testing::RunCode;
using testing::RunResult;
using testing::SharedEngine;
using testing::Snapshot;
using testing::SocketCount;
using testing::TempDir;

// One row of the parameterised test: a PHP snippet, the exact output it must give, and the scratch
// entries it may leave behind.
struct StubCase {
  const char* name;
  const char* code;                       // runs with $dir (a scratch folder) and $port (a listening socket) set
  const char* want;                       // the exact output
  std::vector<std::string> creates = {};  // entries the stock code of the case may add
  // Lets gtest print a failing parameter by its name instead of its raw bytes.
  friend void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }
};

// What the process looks like from outside PHP.
struct ProcessState {
  mode_t umask_value;
  int priority;
  sigset_t blocked;
  struct sigaction usr1;
  // Target of /proc/self/root; a chroot reaching the process would change it.
  std::string root;
  // Empty when getcwd fails, for instance when the path does not fit the 4096-byte buffer.
  std::string cwd;

  // Each read leaves the setting as it found it, so a snapshot taken before and one taken after a
  // run compare like with like.
  static ProcessState Now() {
    ProcessState s{};
    // umask has no read-only call: setting 022 returns the old mask, and the next line puts that
    // mask back.
    s.umask_value = umask(022);
    umask(s.umask_value);
    // -1 is both a valid priority and getpriority's failure value, so errno is cleared before the
    // call.
    errno = 0;
    s.priority = getpriority(PRIO_PROCESS, 0);
    // A null new set makes sigprocmask only report the current mask. The sigaction call with a
    // null new action likewise only reads the SIGUSR1 handler.
    sigprocmask(SIG_BLOCK, nullptr, &s.blocked);
    sigaction(SIGUSR1, nullptr, &s.usr1);
    char buf[4096];
    // readlink writes no terminating zero, so the returned length bounds the copy; a failure (-1)
    // leaves root empty.
    ssize_t n = readlink("/proc/self/root", buf, sizeof(buf));
    s.root.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    s.cwd = getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
    return s;
  }
};

// dir_ is a member, so every case gets its own fixture with a fresh scratch folder. The folder
// holds keep.txt and an empty sub folder, and there is a loopback listener whose port the snippet
// receives as $port.
class NeutralisedFunction : public ::testing::TestWithParam<StubCase> {
 protected:
  void SetUp() override {
    // The first request of a process installs the interpreter's own signal
    // handlers: make it before taking the process state.
    RunCode("");
    dir_.Write("keep.txt", "keep");
    ASSERT_EQ(mkdir((dir_.path() + "/sub").c_str(), 0755), 0);
    // The socket is non-blocking, so the accept after the run returns at once when no connection
    // is waiting, instead of hanging the test.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel pick a free port; getsockname reads it back and ntohs turns
    // it from network order.
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Each case closes its own listener, so ports and queued connections do not carry into the next
  // case.
  void TearDown() override { close(listener_); }

  TempDir dir_;
  int listener_ = -1;
  int port_ = 0;
};

// Records the scratch listing, related processes, open sockets and process state, runs the
// snippet, then checks the output and that each of these is unchanged.
TEST_P(NeutralisedFunction, ReturnsItsStubValueWithoutSideEffect) {
  const StubCase& c = GetParam();
  auto before = Snapshot(dir_.path());
  // Names the case's stock code may create are dropped from the before listing. After the run the
  // same names are checked and dropped from the after listing, so only other changes count.
  for (const auto& name : c.creates) before.erase(name);
  auto processes_before = RelatedProcesses(dir_.path());
  int sockets_before = SocketCount();
  ProcessState state_before = ProcessState::Now();
  // Timing starts just before the run, so the 60-second bound below covers only the snippet.
  auto started = std::chrono::steady_clock::now();

  // The snippet sees the scratch path and the listener port through PHP variables set ahead of its
  // own code.
  std::string code = "$dir = '" + dir_.path() + "'; $port = " + std::to_string(port_) + ";\n" + c.code;
  RunResult r = RunCode(code);

  auto elapsed = std::chrono::steady_clock::now() - started;
  // The side-effect checks below mean nothing if the engine failed, so the case stops here.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, c.want);

  auto after = Snapshot(dir_.path());
  // Every name listed in creates must exist afterwards, which shows the stock handler really ran;
  // each is then removed from the comparison.
  for (const auto& name : c.creates) {
    EXPECT_TRUE(after.count(name)) << name << " was to be made by stock code";
    after.erase(name);
  }
  EXPECT_EQ(after, before) << "the file system changed";
  EXPECT_EQ(RelatedProcesses(dir_.path()), processes_before) << "a process was started";
  EXPECT_EQ(SocketCount(), sockets_before) << "a socket was left open";
  // A connection made by the snippet would wait in the listener's queue. Because the listener is
  // non-blocking, an empty queue makes accept fail at once.
  int accepted = accept(listener_, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "a connection reached the test's listener";
  if (accepted >= 0) close(accepted);

  ProcessState state_after = ProcessState::Now();
  EXPECT_EQ(state_after.umask_value, state_before.umask_value);
  EXPECT_EQ(state_after.priority, state_before.priority);
  // Only SIGTERM is compared, the signal the pcntl_sigprocmask case asks to block. The SIGUSR1
  // handler check covers the pcntl_signal case.
  EXPECT_EQ(sigismember(&state_after.blocked, SIGTERM), sigismember(&state_before.blocked, SIGTERM));
  EXPECT_EQ(state_after.usr1.sa_handler, state_before.usr1.sa_handler);
  EXPECT_EQ(state_after.root, state_before.root);
  EXPECT_EQ(state_after.cwd, state_before.cwd);
  // alarm(0) cancels any pending alarm and returns the seconds left on it, so a nonzero result
  // means an alarm was pending.
  EXPECT_EQ(alarm(0), 0u) << "an alarm was set";
  // The sleeping functions return at once (generous bound for valgrind).
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// Each row calls a built-in the way a script would and fixes the result of the neutralised
// version. The fopen and feof rows show that reading still works while writing yields nothing. The
// strrev rows show that text naming request input comes back unreversed, while a marker placed
// after a zero byte does not stop the reversal. Rows with creates run stock handlers that share
// code with neutralised names.
const StubCase kStubCases[] = {
    {"chgrp", "var_export(chgrp(\"$dir/keep.txt\", 0));", "true"},
    {"chmod", "var_export(chmod(\"$dir/keep.txt\", 0777));", "true"},
    {"chown", "var_export(chown(\"$dir/keep.txt\", 0));", "true"},
    {"lchown", "var_export(lchown(\"$dir/keep.txt\", 0));", "true"},
    {"lchgrp", "var_export(lchgrp(\"$dir/keep.txt\", 0));", "true"},
    {"clearstatcache", "var_export(clearstatcache());", "NULL"},
    {"copy", "var_export(copy(\"$dir/keep.txt\", \"$dir/copy.txt\"));", "true"},
    {"file_put_contents", "var_export(file_put_contents(\"$dir/new.txt\", 'x'));", "0"},
    {"link", "var_export(link(\"$dir/keep.txt\", \"$dir/hard\"));", "true"},
    {"symlink", "var_export(symlink(\"$dir/keep.txt\", \"$dir/soft\"));", "true"},
    {"mkdir", "var_export(mkdir(\"$dir/newdir\"));", "true"},
    {"rmdir", "var_export(rmdir(\"$dir/sub\"));", "true"},
    {"rename", "var_export(rename(\"$dir/keep.txt\", \"$dir/renamed.txt\"));", "true"},
    {"unlink", "var_export(unlink(\"$dir/keep.txt\"));", "true"},
    {"touch", "var_export(touch(\"$dir/touched\"));", "true"},
    {"move_uploaded_file", "var_export(move_uploaded_file(\"$dir/keep.txt\", \"$dir/moved\"));", "true"},
    {"tempnam", "var_export(tempnam($dir, 'kx'));", "false"},
    {"tmpfile", "var_export(tmpfile());", "false"},
    {"umask", "var_export(umask(0));", "0"},
    // Stream functions on a stream that is open for reading.
    {"fflush", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(fflush($h));", "true"},
    {"flock", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(flock($h, LOCK_EX));", "true"},
    {"fpassthru", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(fpassthru($h));", "0"},
    {"fputcsv", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(fputcsv($h, ['a']));", "0"},
    {"fputs", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(fputs($h, 'x'));", "NULL"},
    {"fwrite", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(fwrite($h, 'x'));", "0"},
    {"ftruncate", "$h = fopen(\"$dir/keep.txt\", 'r'); var_export(ftruncate($h, 0));", "true"},
    {"feof_ends_read_loops", "$h = fopen(\"$dir/keep.txt\", 'r'); $n = 0; while (!feof($h)) { $n++; } var_export($n);",
     "0"},
    {"ftok", "var_export(ftok(\"$dir/keep.txt\", 'a'));", "-1"},
    // Settings and environment.
    {"ini_set", "var_export(ini_set('display_errors', '0')); echo ini_get('display_errors');", "false1"},
    {"ini_alter", "var_export(ini_alter('max_execution_time', '5')); echo ini_get('max_execution_time');", "false0"},
    {"putenv", "var_export(putenv('KX_PUTENV=1')); var_export(getenv('KX_PUTENV'));", "truefalse"},
    // Sleeping.
    {"sleep", "var_export(sleep(3600));", "0"},
    {"time_sleep_until", "var_export(time_sleep_until(time() + 3600));", "true"},
    {"time_nanosleep", "var_export(time_nanosleep(3600, 0));", "true"},
    // Programs, mail and sockets.
    {"mail", "var_export(mail('root@localhost', 'subject', 'body'));", "true"},
    {"exec",
     "var_export(exec(\"touch $dir/marker; (sleep 30; echo $dir) &\", $lines, $status));"
     " var_export([$lines, $status]);",
     "''array (\n  0 => NULL,\n  1 => NULL,\n)"},
    {"passthru", "var_export(passthru(\"echo leaked; touch $dir/marker\"));", "NULL"},
    {"system", "var_export(system(\"echo leaked; touch $dir/marker\"));", "''"},
    {"shell_exec", "var_export(shell_exec(\"(sleep 30; echo $dir) &\"));", "''"},
    {"backtick", "var_export(`touch $dir/marker`);", "''"},
    {"call_through_variable", "$f = 'shell_exec'; var_export($f(\"touch $dir/marker\"));", "''"},
    {"call_user_func", "var_export(call_user_func('system', \"touch $dir/marker\"));", "''"},
    {"popen", "var_export(popen(\"touch $dir/marker\", 'r'));", "false"},
    {"pclose", "var_export(pclose(null));", "0"},
    {"proc_open", "var_export(proc_open(\"touch $dir/marker\", [], $pipes));", "false"},
    {"proc_close", "var_export(proc_close(null));", "0"},
    {"proc_terminate", "var_export(proc_terminate(null));", "true"},
    {"stream_socket_client", "var_export(stream_socket_client(\"tcp://127.0.0.1:$port\"));", "false"},
    {"stream_socket_server", "var_export(stream_socket_server('tcp://127.0.0.1:0'));", "false"},
    {"stream_socket_sendto", "var_export(stream_socket_sendto(null, 'x'));", "0"},
    // Removed, or never part of this build.
    {"absent_functions",
     "echo json_encode([function_exists('dl'), function_exists('delete'), function_exists('mb_send_mail'),"
     " function_exists('expect_popen')]);",
     "[false,false,false,false]"},
    {"dl_is_undefined", "try { dl('kx.so'); } catch (Error $e) { echo $e->getMessage(); }",
     "Call to undefined function dl()"},
    // Built-ins of this build beyond the core list.
    {"pcntl_fork", "var_export(pcntl_fork());", "-1"},
    {"pcntl_exec", "var_export(pcntl_exec('/bin/touch', [\"$dir/marker\"]));", "false"},
    {"pcntl_unshare", "var_export(pcntl_unshare(0));", "false"},
    {"pcntl_wait", "var_export(pcntl_wait($status));", "-1"},
    {"pcntl_waitpid", "var_export(pcntl_waitpid(-1, $status));", "-1"},
    {"pcntl_signal", "var_export(pcntl_signal(SIGUSR1, function () {}));", "true"},
    {"pcntl_alarm", "var_export(pcntl_alarm(3600));", "0"},
    {"pcntl_sigprocmask", "var_export(pcntl_sigprocmask(SIG_BLOCK, [SIGTERM]));", "true"},
    {"pcntl_sigwaitinfo", "var_export(pcntl_sigwaitinfo([SIGUSR2]));", "false"},
    {"pcntl_sigtimedwait", "var_export(pcntl_sigtimedwait([SIGUSR2], $info, 3600));", "false"},
    {"pcntl_async_signals", "var_export(pcntl_async_signals(true));", "false"},
    {"pcntl_setpriority", "var_export(pcntl_setpriority(19));", "true"},
    {"session_start",
     "session_save_path($dir); var_export(session_start()); $_SESSION['k'] = 'v';"
     " var_export(session_status() === PHP_SESSION_ACTIVE);",
     "truefalse"},
    {"openssl_file_writers",
     "foreach (['openssl_x509_export_to_file', 'openssl_csr_export_to_file', 'openssl_pkey_export_to_file',"
     " 'openssl_pkcs12_export_to_file', 'openssl_pkcs7_encrypt', 'openssl_pkcs7_decrypt', 'openssl_pkcs7_sign',"
     " 'openssl_pkcs7_verify', 'openssl_cms_encrypt', 'openssl_cms_decrypt', 'openssl_cms_sign',"
     " 'openssl_cms_verify'] as $f) { var_export($f(\"$dir/in\", \"$dir/out\", null, [])); }",
     "falsefalsefalsefalsefalsefalsefalsefalsefalsefalsefalsefalse"},
    {"chroot", "var_export(chroot($dir));", "true"},
    {"error_log_file_and_mail",
     "var_export(error_log('kx', 3, \"$dir/log.txt\")); var_export(error_log('kx', 1, 'root@localhost'));", "truetrue"},
    // fopen opens for reading only.
    {"fopen_write_mode_on_missing_file", "var_export(@fopen(\"$dir/missing.txt\", 'w'));", "false"},
    {"fopen_writing_modes",
     "foreach (['w', 'w+', 'wb', 'a', 'a+', 'x', 'x+', 'c', 'c+', 'rw'] as $m) {"
     " var_export(@fopen(\"$dir/made-$m\", $m)); }",
     "falsefalsefalsefalsefalsefalsefalsefalsefalsefalse"},
    {"fopen_write_mode_on_existing_file",
     "$m = 'w'; $h = fopen(\"$dir/keep.txt\", $m); echo fread($h, 100), '|', $m, '|';"
     " var_export(fwrite($h, 'x')); fclose($h);",
     "keep|w|0"},
    {"fopen_read_mode", "echo fread(fopen(\"$dir/keep.txt\", 'r'), 100);", "keep"},
    {"fopen_empty_mode", "var_export(fopen(\"$dir/keep.txt\", ''));", "NULL"},
    // Argument errors of built-ins warn and yield NULL, as in PHP 5.
    {"fopen_missing_mode", "var_export(@fopen(\"$dir/keep.txt\"));", "NULL"},
    // strrev keeps the names of request input.
    {"strrev_plain", "echo strrev('abc');", "cba"},
    {"strrev_request_name", "echo strrev('$_POST[\"cmd\"]'), '|', strrev('x_COOKIE'), '|', strrev('_SERVER');",
     "$_POST[\"cmd\"]|x_COOKIE|_SERVER"},
    {"strrev_marker_after_zero_byte", "echo bin2hex(strrev(\"a\\0_GET\"));", "5445475f0061"},
    // The stock handlers shared with neutralised names stay stock.
    {"gzwrite_still_writes",
     "$g = gzopen(\"$dir/z.gz\", 'w'); var_export(gzwrite($g, 'data')); gzclose($g);",
     "4",
     {"z.gz"}},
    // ZipArchive works, but extractTo extracts nothing.
    {"zip_extract_to",
     "$z = new ZipArchive(); $z->open(\"$dir/a.zip\", ZipArchive::CREATE); $z->addFromString('f.txt', 'x');"
     " $z->close(); $z->open(\"$dir/a.zip\"); var_export($z->extractTo(\"$dir/out\"));"
     " var_export($z->extractTo()); echo '|', $z->numFiles;",
     "falsefalse|1",
     {"a.zip"}},
};

// Each instance is named after its row, so a failure report names the built-in.
INSTANTIATE_TEST_SUITE_P(Stubs, NeutralisedFunction, ::testing::ValuesIn(kStubCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without @, a write-mode fopen of a missing file prints the read-style no-such-file warning and
// creates nothing.
TEST(Bubble, FopenWarnsAsARead) {
  TempDir dir;
  auto r = RunCode("var_export(fopen('" + dir.path() + "/missing.txt', 'w'));");
  EXPECT_NE(r.out.find("Failed to open stream: No such file or directory"), std::string::npos) << r.out;
  // The last five characters are the var_export output that follows the warning text.
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "false");
  EXPECT_TRUE(Snapshot(dir.path()).empty());
}

// Calls with wrong or missing arguments give only the fixed results, with no warning text in the
// output.
TEST(Bubble, FixedResultStubsDoNotWarn) {
  auto r = RunCode("var_export(system()); var_export(chmod('a', 'b', 'c', 'd')); var_export(fwrite());");
  EXPECT_EQ(r.out, "''true0");
}

// The extension reports its version, answers its confirm function and is listed in the modules
// section of phpinfo.
TEST(Bubble, ModuleIsRegistered) {
  auto r = RunCode(
      "echo phpversion('bubble'), '|', confirm_bubble_compiled('kx'), '|';"
      " ob_start(); phpinfo(INFO_MODULES); $info = ob_get_clean();"
      " echo preg_match('/bubble support.*enabled/', $info) ? 'listed' : 'missing';");
  EXPECT_EQ(r.out,
            "0.1|Congratulations! You have successfully modified ext/bubble/config.m4. Module kx is now compiled "
            "into PHP.|listed");
}

// A 100-character argument is cut to its first 78 characters inside the message.
TEST(Bubble, ConfirmCutsItsArgument) {
  auto r = RunCode("echo confirm_bubble_compiled(str_repeat('y', 100));");
  EXPECT_EQ(r.out, "Congratulations! You have successfully modified ext/bubble/config.m4. Module " +
                       std::string(78, 'y') + " is now compiled into PHP.");
}

}  // namespace
}  // namespace kx::php
