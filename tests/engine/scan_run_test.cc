// Whole scan runs over temporary trees: walk order, dispatch, judgers,
// counters and progress.
#include "engine/scan_run.h"
#include "engine/walker.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "engine/nscanner.h"
#include "engine/partial_scan.h"
#include "util/bolt/simplebolt.h"
#include "util/md5.h"
#include "yara_fixture.h"

namespace kx {
namespace {

using enum RTYPE;
using enum JTYPE;

namespace fs = std::filesystem;

const char kRules[] = R"(
rule black_rule {
  meta: handle = 1 description = "疑似一句话木马，建议人工鉴定"
  strings: $a = "BLACKMARK"
  condition: $a
}
rule susp_rule {
  meta: description = "疑似后门，建议人工鉴定，人工鉴定"
  strings: $a = "SUSPMARK"
  condition: $a
}
rule decoded_only {
  meta: handle = 1 decode = 1 description = "decoded"
  strings: $a = "DECODEONLY"
  condition: $a
}
)";

struct RunOutput {
  std::vector<ScanResult> results;
  std::vector<int> percents;
  ScanRpt summary;
  double seconds = 0;
  int64_t unreadable = 0, not_zip = 0, partly_read = 0;
  bool deep_unavailable = false;
  int64_t undecoded = 0;
};

class ScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx_run_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www" / "d");
    auto compiled = testing::CompileRules(kRules, std::string("7"));
    ASSERT_TRUE(compiled.errors.empty()) << compiled.errors;
    std::istringstream rules(compiled.bytes);
    auto s = NewScanner(rules, nullptr);
    ASSERT_FALSE(s.err) << s.err.Text();
    scanner_ = std::move(s.value);
    opt_.CacheName = (dir_ / "cache.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }

  // Drives a run the way the front end does: scan task, percent consumer and
  // result consumer on their own threads.
  RunOutput RunScan(const std::vector<std::string>& roots) {
    RunOutput out;
    auto start = std::chrono::steady_clock::now();
    auto made = scanner_->NewScan(opt_);
    EXPECT_FALSE(made.err);
    auto& run = *made.value;
    if (after_new_) after_new_();
    run.PreScan(roots);
    if (between_) between_();
    std::thread scan([&] {
      run.Run();
      run.Close();
    });
    std::thread percent([&] {
      while (auto p = run.Percent()->Receive()) out.percents.push_back(*p);
    });
    while (auto r = run.Output()->Receive()) out.results.push_back(**r);
    percent.join();
    scan.join();
    out.summary = run.Summary();
    out.unreadable = run.UnreadableCount();
    out.not_zip = run.NotZipCount();
    out.partly_read = run.PartlyReadCount();
    out.deep_unavailable = run.DeepUnavailable();
    out.undecoded = run.UndecodedCount();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }

  // Runs a prescanned run to its end, its results and percents dropped.
  template <class Run>
  static void RunAndDrain(Run& run) {
    std::thread drain([&] {
      while (run.Output()->Receive()) {
      }
    });
    std::thread percent([&] {
      while (run.Percent()->Receive()) {
      }
    });
    run.Run();
    run.Close();
    drain.join();
    percent.join();
  }

  static std::vector<std::string> Names(const RunOutput& o) {
    std::vector<std::string> v;
    for (const auto& r : o.results) v.push_back(fs::path(r.FileName).filename().string());
    return v;
  }

  fs::path dir_;
  std::unique_ptr<NScanner> scanner_;
  ScanOption opt_;
  // Runs between PreScan and the walk.
  std::function<void()> between_;
  // Runs between NewScan and PreScan.
  std::function<void()> after_new_;
};

TEST_F(ScanRunTest, WalksInByteOrderAndForwardsBlackAndSuspicious) {
  Write("www/b_susp.txt", "xx SUSPMARK xx");
  Write("www/a_black.PHP", "<?php BLACKMARK");
  Write("www/c_white.txt", "hello");
  Write("www/d/nested.jsp", "BLACKMARK");
  Write("www/skip.js", "BLACKMARK");   // excluded extension
  Write("www/raw.php", "DECODEONLY");  // rule only for decoded text
  Write("outside.txt", "BLACKMARK");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "www" / "link.txt");
  fs::create_symlink(dir_, dir_ / "www" / "loop");
  ASSERT_EQ(::mkfifo((dir_ / "www" / "fifo.txt").c_str(), 0600), 0);
  opt_.ExcludeExts = {".JS"};

  auto out = RunScan({(dir_ / "www").string()});
  EXPECT_EQ(Names(out), (std::vector<std::string>{"a_black.PHP", "b_susp.txt", "nested.jsp"}));
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].Type, RTYPE_BLACK);
  EXPECT_EQ(out.results[0].Judge, JTYPE_YARA);
  EXPECT_EQ(out.results[0].FileName, (dir_ / "www" / "a_black.PHP").string());
  EXPECT_EQ(out.results[1].Type, RTYPE_SUSP);
  EXPECT_EQ(out.results[1].Rule, "susp_rule");
  EXPECT_EQ(out.results[2].FileName, (dir_ / "www" / "d" / "nested.jsp").string());

  // Six regular files are visited (the FIFO and the links are not); the
  // skipped one is counted but yields no result.
  EXPECT_EQ(out.percents, (std::vector<int>{14, 28, 42, 57, 71, 85, 100}));
  EXPECT_EQ(out.summary.FileTotal, 6);
  EXPECT_EQ(out.summary.BlackCount, 2);
  EXPECT_EQ(out.summary.SuspCount, 1);
  EXPECT_EQ(out.summary.WhiteCount, 2);
  EXPECT_FALSE(out.summary.CloudValid);
  EXPECT_EQ(out.summary.RuleVersion, "7");
  ASSERT_TRUE(out.summary.Matched.has_value());
  EXPECT_EQ(*out.summary.Matched, (std::map<std::string, int64_t>{{"", 2}, {"black_rule", 2}, {"susp_rule", 1}}));
  EXPECT_TRUE(out.summary.ScanStart.set);
  EXPECT_TRUE(out.summary.ScanEnd.set);
  EXPECT_EQ(opt_.ExcludeExts, std::vector<std::string>{".js"});
}

// Results reach the judger in batches: a tree of several batches, more than
// the judger's queue holds, still gives every result once, in walk order,
// and counts every file.
TEST_F(ScanRunTest, ManyFilesAllArriveInWalkOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    const bool black = i % 3 == 0;
    Write(std::string("www/d/") + name, black ? "BLACKMARK" : "plain text");
    if (black) want.push_back(name);
  }
  auto out = RunScan({(dir_ / "www").string()});
  EXPECT_EQ(Names(out), want);
  EXPECT_EQ(out.summary.FileTotal, 700);
  EXPECT_EQ(out.summary.BlackCount, static_cast<int64_t>(want.size()));
  EXPECT_EQ(out.summary.WhiteCount, 700 - static_cast<int64_t>(want.size()));
}

TEST_F(ScanRunTest, CachedVerdictsOverrideTheRules) {
  Write("www/a_black.txt", "BLACKMARK");
  Write("www/b_susp.txt", "SUSPMARK");
  auto md5 = [&](const char* rel) { return MD5FileByNativeEx((dir_ / rel).string()).value.MD5; };
  {
    auto db = simplebolt::New(opt_.CacheName);
    ASSERT_FALSE(db.err) << db.err.Text();
    auto kv = simplebolt::NewKeyValueB(db.value, "main");
    ASSERT_FALSE(kv.err);
    ASSERT_FALSE(kv.value.Begin(true));
    ASSERT_FALSE(kv.value.Set(md5("www/a_black.txt"), "w"));
    ASSERT_FALSE(kv.value.Set(md5("www/b_susp.txt"), "b"));
    ASSERT_FALSE(kv.value.Commit());
    (void)db.value->Close();
  }
  auto out = RunScan({(dir_ / "www").string()});
  ASSERT_EQ(out.results.size(), 1u);
  const auto& r = out.results[0];
  EXPECT_EQ(fs::path(r.FileName).filename(), "b_susp.txt");
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Judge, JTYPE_LOCALMD5);
  EXPECT_EQ(r.Description, "后门，建议清理，人工鉴定");
  EXPECT_EQ(out.summary.JbCount, 1);
  EXPECT_EQ(out.summary.JwCount, 1);
  EXPECT_EQ(out.summary.MatchCount, 2);
  EXPECT_EQ(out.summary.BlackCount, 1);
  EXPECT_EQ(out.summary.WhiteCount, 1);
  EXPECT_EQ(*out.summary.BWMatched, (std::map<std::string, int64_t>{{"black_rule", 1}, {"susp_rule", 1}}));
}

TEST_F(ScanRunTest, LockedCacheFallsBackToPassThroughAfterAboutOneSecond) {
  Write("www/white.txt", "nothing");
  Write("www/z.txt", "SUSPMARK");
  auto holder = simplebolt::New(opt_.CacheName);
  ASSERT_FALSE(holder.err);
  auto out = RunScan({(dir_ / "www").string()});
  EXPECT_GE(out.seconds, 0.9);
  EXPECT_LT(out.seconds, 5.0);
  // The pass-through judger forwards everything, whites included.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"white.txt", "z.txt"}));
  EXPECT_EQ(out.summary.WhiteCount, 1);
  EXPECT_EQ(out.summary.SuspCount, 1);
  (void)holder.value->Close();
}

TEST_F(ScanRunTest, RootFilters) {
  Write("www/a.txt", "BLACKMARK");
  fs::create_directories(dir_ / "prog2");
  Write("prog2/sibling.txt", "BLACKMARK");
  fs::current_path(dir_);
  auto out = RunScan({"www/", "/proc/", "missing", "prog2", "www/a.txt"});
  fs::current_path(fs::temp_directory_path());
  // The relative root keeps its given form; a root that is a file is scanned
  // as that file.
  std::vector<std::string> names;
  for (const auto& r : out.results) names.push_back(r.FileName);
  EXPECT_EQ(names, (std::vector<std::string>{"www/a.txt", "prog2/sibling.txt", "www/a.txt"}));
}

// A folder that holds the program is scanned; only the files the run works
// with are left out, by identity: the same file through a hard link too, a
// file of theirs made anew during the run too, but never a file that only
// shares a name, nor one that is no longer theirs.
TEST_F(ScanRunTest, OwnFilesAreLeftOutByIdentityNotByName) {
  const fs::path prog = dir_ / "www" / "prog";
  fs::create_directories(prog);
  Write("www/prog/kx", "BLACKMARK executable");
  Write("www/prog/data.db", "BLACKMARK stored rows");
  Write("www/prog/result.csv", "BLACKMARK old report");
  Write("www/prog/kx.yml", "BLACKMARK");
  Write("www/prog/shell.txt", "BLACKMARK");
  Write("www/data.db", "BLACKMARK planted");
  Write("www/d/result.csv", "BLACKMARK planted");
  fs::create_hard_link(prog / "kx", dir_ / "www" / "d" / "kx-link");
  opt_.CacheName = (prog / "cache.db").string();
  opt_.OwnFiles = {(prog / "kx").string(),         (prog / "data.db").string(), (prog / "data.db-journal").string(),
                   (prog / "result.csv").string(), (prog / "kx.yml").string(),  (prog / "update" / "cktime").string()};
  between_ = [&] {
    // The result database is made anew and gets its journal, and the old
    // configuration moves out of the way: it is no longer a file of the run.
    fs::remove(prog / "data.db");
    Write("www/prog/data.db", "BLACKMARK new rows");
    Write("www/prog/data.db-journal", "BLACKMARK journal");
    fs::rename(prog / "kx.yml", dir_ / "www" / "d" / "moved.yml");
  };
  std::string log;
  SetLogCapture(&log);
  auto out = RunScan({(dir_ / "www").string()});
  SetLogCapture(nullptr);

  std::vector<std::string> names;
  for (const auto& r : out.results) names.push_back(fs::relative(r.FileName, dir_ / "www").string());
  EXPECT_EQ(names, (std::vector<std::string>{"d/moved.yml", "d/result.csv", "data.db", "prog/shell.txt"}));
  EXPECT_EQ(out.summary.FileTotal, 4) << "own files are neither scanned nor counted";
  for (const char* own : {"prog/kx", "d/kx-link", "prog/data.db", "prog/data.db-journal", "prog/result.csv"}) {
    EXPECT_NE(log.find("[yscan] not scanned, a file this scan uses itself: " + (dir_ / "www" / own).string()),
              std::string::npos)
        << own << "\n"
        << log;
  }
}

// A cancel during the count stops the count at once, not at the end of the
// root; the count so far can be read meanwhile.
TEST_F(ScanRunTest, CancelDuringTheCountStopsIt) {
  constexpr int kFolders = 200, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(dir_ / "www" / "t" / std::to_string(d));
    for (int f = 0; f < kFiles; ++f) Write("www/t/" + std::to_string(d) + "/" + std::to_string(f), "");
  }
  auto made = scanner_->NewScan(opt_);
  ASSERT_FALSE(made.err);
  auto& run = *made.value;
  std::atomic<bool> counted{false};
  std::thread canceller([&] {
    while (!counted.load() && run.FileCount() == 0) std::this_thread::yield();
    run.Cancel();
  });
  run.PreScan({(dir_ / "www").string()});
  counted.store(true);
  canceller.join();
  EXPECT_GT(run.FileCount(), 0);
  EXPECT_LT(run.FileCount(), kFolders * kFiles / 2) << "the count went on after the cancel";
  RunAndDrain(run);
  EXPECT_EQ(run.ProcessCount(), 0) << "a cancelled run scans nothing";
}

TEST_F(ScanRunTest, EmptyRunSendsOnlyOneHundred) {
  auto out = RunScan({});
  EXPECT_EQ(out.percents, std::vector<int>{100});
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.summary.FileTotal, 0);
}

TEST_F(ScanRunTest, ReportWithoutCloudIsCloudInvalid) {
  auto made = scanner_->NewScan(opt_);
  ASSERT_FALSE(made.err);
  EXPECT_EQ(made.value->Report("scan_result", "{}", "1.8.3"), ErrCloudInvalid());
  made.value->PreScan({});
  made.value->Run();
  made.value->Close();
}

TEST_F(ScanRunTest, DeepTreesAreScannedToTheBottomWithFewDescriptors) {
  // 1,200 levels of 12-character names: far deeper than the descriptors
  // allowed below, and a path of about 15,600 bytes, past PATH_MAX.
  constexpr int kDepth = 1200;
  const std::string level = "level_folder";
  int fd = ::open((dir_ / "www").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << i;
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int file = ::openat(fd, "shell.php", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "BLACKMARK", 9), 9);
  ::close(file);
  ::close(fd);
  Write("www/top.php", "SUSPMARK");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto out = RunScan({(dir_ / "www").string()});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The standard library cannot remove a tree this deep; rm can.
  ASSERT_EQ(std::system(("rm -rf '" + (dir_ / "www" / level).string() + "'").c_str()), 0);

  ASSERT_EQ(out.results.size(), 2u);
  const ScanResult& deep = out.results[0];
  EXPECT_EQ(deep.Type, RTYPE_BLACK);
  EXPECT_GT(deep.FileName.size(), static_cast<size_t>(PATH_MAX));
  EXPECT_EQ(deep.FileName.size(), (dir_ / "www").string().size() + kDepth * (level.size() + 1) + 10);
  EXPECT_TRUE(deep.FileName.ends_with("/" + level + "/shell.php"));
  EXPECT_EQ(deep.MD5, Md5Hex("BLACKMARK"));
  EXPECT_EQ(Names(out)[1], "top.php");
  EXPECT_EQ(out.summary.FileTotal, 2);
}

TEST_F(ScanRunTest, UnreadableFilesAndFoldersAreLoggedAndCounted) {
  Write("www/ok.php", "<?php echo 1;");
  Write("www/locked.php", "BLACKMARK");
  Write("www/d/inside.php", "BLACKMARK");
  ASSERT_EQ(::chmod((dir_ / "www" / "locked.php").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir_ / "www" / "d").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

  // Permissions do not stop root: the run happens in a child process that
  // drops to an unprivileged user when the test runs as root.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    std::string log;
    SetLogCapture(&log);
    opt_.CacheName.clear();
    auto made = scanner_->NewScan(opt_);
    auto& run = *made.value;
    run.PreScan({(dir_ / "www").string()});
    RunAndDrain(run);
    SetLogCapture(nullptr);
    std::string report = std::to_string(run.UnreadableCount()) + " " + std::to_string(run.ProcessCount()) + "\n" + log;
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((dir_ / "www" / "d").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The locked file and the closed folder: each logged once, counted once;
  // the locked file is still a visited file.
  EXPECT_EQ(report.substr(0, report.find('\n')), "2 2") << report;
  EXPECT_NE(report.find("[yscan] cannot read " + (dir_ / "www" / "locked.php").string() + ": "), std::string::npos)
      << report;
  EXPECT_NE(report.find("[yscan] cannot read " + (dir_ / "www" / "d").string() + ": Permission denied"),
            std::string::npos)
      << report;
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(WalkTree, AFolderMovedMidWalkDoesNotLeadTheWalkAstray) {
  // Forty levels "d", each with a file "z.php" after the folder. At the
  // bottom the walk moves level 5 to the root. Levels 1 to 8 were closed to
  // bound the descriptors; coming back up, ".." of level 5 is now the root,
  // not level 4: the walk must notice, find level 4 again from the root by
  // name and finish levels 4 to 1 there, without leaking a descriptor.
  const fs::path root = fs::temp_directory_path() / ("kx_walk_moved_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path p = root;
  for (int i = 1; i <= 40; ++i) {
    p /= "d";
    fs::create_directories(p);
    std::ofstream(p / "z.php") << i;
  }
  const size_t fds_before = OpenDescriptors();
  std::vector<std::string> contents;
  std::vector<std::string> problems;
  bool moved = false;
  WalkTree(
      root.string(),
      [&](const WalkEntry& e) {
        int fd = ::openat(e.dirfd, e.name.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[8] = {};
        contents.emplace_back(fd >= 0 && ::read(fd, buf, sizeof buf - 1) > 0 ? buf : "?");
        if (fd >= 0) ::close(fd);
        if (!moved) {
          fs::rename(root / "d" / "d" / "d" / "d" / "d", root / "moved");
          moved = true;
        }
      },
      [&](const std::string& path, int) { problems.push_back(path); });
  EXPECT_EQ(OpenDescriptors(), fds_before);
  std::vector<std::string> want;
  for (int i = 40; i >= 1; --i) want.push_back(std::to_string(i));
  EXPECT_EQ(contents, want);
  EXPECT_TRUE(problems.empty());
  fs::remove_all(root);
}

// The walk looks at its context before every entry: once cancelled it hands
// on nothing more and lists no further folder, wherever it is in the tree.
TEST(WalkTree, StopsAtTheEntryAfterACancel) {
  const fs::path root = fs::temp_directory_path() / ("kx_walk_stop_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"a", "a/b", "c"}) fs::create_directories(root / d);
  for (const char* f : {"1", "a/2", "a/b/3", "a/b/4", "a/5", "c/6", "7"}) std::ofstream(root / f) << f;
  // Byte order within each folder: files and folders as they sort.
  const std::vector<std::string> order = {"1", "7", "2", "5", "3", "4", "6"};
  for (size_t stop_after = 0; stop_after <= order.size(); ++stop_after) {
    SCOPED_TRACE(stop_after);
    Context stop = Context::Background();
    if (stop_after == 0) stop.Cancel();
    std::vector<std::string> seen;
    WalkTree(
        root.string(),
        [&](const WalkEntry& e) {
          seen.push_back(e.name);
          if (seen.size() == stop_after) stop.Cancel();
        },
        {}, stop);
    EXPECT_EQ(seen, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(stop_after)));
  }
  // A root that is a file is not handed on either once cancelled.
  Context cancelled = Context::Background();
  cancelled.Cancel();
  int visited = 0;
  DoWalkDir((root / "1").string(), [&](const std::string&) { ++visited; }, cancelled);
  EXPECT_EQ(visited, 0);
  fs::remove_all(root);
}

// Each file comes with its own identity and its folder's, as the system
// knows them, for a root that is a folder and one that is a file.
TEST(WalkTree, EntriesCarryFileAndFolderIdentity) {
  const fs::path root = fs::temp_directory_path() / ("kx_walk_ids_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "d");
  std::ofstream(root / "d" / "f") << "x";
  auto id = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return FileIdentity{st.st_dev, st.st_ino};
  };
  for (const fs::path& walked : {root, root / "d" / "f"}) {
    SCOPED_TRACE(walked.string());
    int seen = 0;
    WalkTree(walked.string(), [&](const WalkEntry& e) {
      ++seen;
      EXPECT_EQ(e.file, id(root / "d" / "f"));
      EXPECT_EQ(e.folder, id(root / "d"));
    });
    EXPECT_EQ(seen, 1);
  }
  fs::remove_all(root);
}

TEST(DoWalkDir, PseudoFileSystemsAreNotEntered) {
  int visited = 0;
  DoWalkDir("/proc", [&](const std::string&) { ++visited; });
  DoWalkDir("/sys/kernel", [&](const std::string&) { ++visited; });
  EXPECT_EQ(visited, 0);
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A deep PHP decoder that takes as long as the file asks ("ms=<n>") and
// prints text that only the rule for decoded text matches; it counts how
// many decodings run at once and notes how it was started.
class SlowDecoder final : public ChildDecoder {
 public:
  void StartChildren(int workers, const std::vector<std::string>& roots) override {
    asked = workers;
    this->roots = roots;
  }
  void Stop() override { ++stops; }
  bool Unavailable() const override { return unavailable; }
  int64_t Undecoded() const override { return undecoded; }
  Error DecodeFromFile(const Context&, const std::string& path, std::string* out) override {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const int ms = std::stoi(text.substr(text.find("ms=") + 3));
    int now = ++running_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    --running_;
    *out = "DECODEONLY from " + path;
    return Error();
  }
  Error DecodeFromStream(const Context&, std::istream&, std::string*) override { return Error::New("unused"); }
  void Destroy() override {}
  std::string Name() const override { return "slow"; }
  int MaxAtOnce() const { return max_.load(); }

  int asked = 0;
  std::vector<std::string> roots;
  int stops = 0;
  bool unavailable = false;
  int64_t undecoded = 0;

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_{0};
};

TEST_F(ScanRunTest, DeepRunsOverlapPhpDecodingAndKeepWalkOrder) {
  // Earlier files take longer, so finishing order is the reverse of walk
  // order; plain files in between must wait for the PHP files before them.
  const std::vector<std::string> walk = {"a.php", "b.txt", "c.php", "d.php", "e.txt", "f.php", "g.php", "h.php"};
  int ms = 200;
  for (const auto& name : walk) {
    Write("www/" + name, name.ends_with(".php") ? "<?php // ms=" + std::to_string(ms) : "BLACKMARK");
    if (name.ends_with(".php")) ms -= 25;
  }
  opt_.PHPDeep = true;
  for (const char* batch : {"4", "1"}) {
    SCOPED_TRACE(std::string("KX_PHPDEEP_BATCH=") + batch);
    opt_.PHPDeepBatch = std::atoi(batch);
    auto decoder = std::make_shared<SlowDecoder>();
    ScanServices services;
    services.NewPhpDeep = [&] { return decoder; };
    scanner_->SetServices(services);
    auto out = RunScan({(dir_ / "www").string()});
    const int asked = decoder->asked;
    const std::vector<std::string>& roots = decoder->roots;
    EXPECT_EQ(asked, std::atoi(batch));
    EXPECT_EQ(roots, std::vector<std::string>{(dir_ / "www").string()});
    EXPECT_EQ(Names(out), walk);
    EXPECT_EQ(decoder->MaxAtOnce(), std::atoi(batch));
    for (const auto& r : out.results) {
      if (r.FileName.ends_with(".php")) {
        EXPECT_EQ(r.Decoder, "slow");
      }
    }
    EXPECT_EQ(out.summary.BlackCount, 8);
  }
}

TEST_F(ScanRunTest, DeepDecoderIsSetByNewScanStartedByPreScanAndStoppedOnceAfterTheWalk) {
  Write("www/a.php", "<?php // ms=1");
  // Without deep decoding there is nothing to report.
  auto plain = RunScan({(dir_ / "www").string()});
  EXPECT_FALSE(plain.deep_unavailable);
  EXPECT_EQ(plain.undecoded, 0);

  opt_.PHPDeep = true;
  opt_.PHPDeepBatch = 2;
  auto decoder = std::make_shared<SlowDecoder>();
  decoder->unavailable = true;
  decoder->undecoded = 3;
  ScanServices services;
  services.NewPhpDeep = [&] { return decoder; };
  scanner_->SetServices(services);
  struct Seen {
    std::shared_ptr<Decoder> php;
    int asked = -1;
    int stops = -1;
  } after_new, before_walk;
  auto look = [&](Seen& at) { at = {scanner_->Yara()->PhpDecoder(), decoder->asked, decoder->stops}; };
  after_new_ = [&] { look(after_new); };
  between_ = [&] { look(before_walk); };
  auto out = RunScan({(dir_ / "www").string()});

  // In the table from NewScan on, started only once the targets are known.
  EXPECT_EQ(after_new.php, decoder);
  EXPECT_EQ(after_new.asked, 0);
  EXPECT_EQ(before_walk.php, decoder);
  EXPECT_EQ(before_walk.asked, 2);
  EXPECT_EQ(before_walk.stops, 0);
  // Stopped by the run, once; the table is as NewScan made it.
  EXPECT_EQ(decoder->stops, 1);
  EXPECT_EQ(scanner_->Yara()->PhpDecoder(), decoder);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Decoder, "slow");
  // What the decoder reports reaches the front end through the run.
  EXPECT_TRUE(out.deep_unavailable);
  EXPECT_EQ(out.undecoded, 3);
}

TEST_F(ScanRunTest, ArchivesLeftUnreadAndFilesReadInPartAreLoggedAndCounted) {
  // A .jar that is text, a .war that is only the start of a zip, an empty
  // .ear, and two files of holes over the size read whole, one of them
  // named .jar.
  Write("www/a-text.jar", "BLACKMARK is not an archive\n");
  Write("www/b-cut.war", "PK\x03\x04" + std::string(26, '\0') + "x.jspBLACKMARK" + std::string(64, 'z'));
  Write("www/c-empty.ear", "");
  const int64_t big = kReadWholeLimit + (int64_t(1) << 20);
  for (const char* name : {"www/d-big.bin", "www/e-big.jar"}) {
    int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, big), 0);
    ASSERT_EQ(::pwrite(fd, "BLACKMARK", 9, 5), 9);
    ::close(fd);
  }
  std::string log;
  SetLogCapture(&log);
  auto out = RunScan({(dir_ / "www").string()});
  SetLogCapture(nullptr);

  EXPECT_EQ(out.not_zip, 2) << log;
  EXPECT_EQ(out.unreadable, 1) << log;
  EXPECT_EQ(out.partly_read, 1) << log;
  for (const char* name : {"www/a-text.jar", "www/e-big.jar"}) {
    EXPECT_NE(log.find("[yscan] not a zip archive, nothing in it was scanned: " + (dir_ / name).string()),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("[yscan] cannot read " + (dir_ / "www/b-cut.war").string() + ": zip: open"), std::string::npos)
      << log;
  EXPECT_NE(log.find((dir_ / "www/d-big.bin").string() + ": " + std::to_string(big) +
                     " bytes, too large to read whole"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("c-empty.ear"), std::string::npos) << log;
  // The part read is scanned.
  ASSERT_EQ(Names(out), std::vector<std::string>{"d-big.bin"});
  EXPECT_EQ(out.results[0].Type, RTYPE_BLACK);
  EXPECT_EQ(out.results[0].MD5, "");
}

}  // namespace
}  // namespace kx
