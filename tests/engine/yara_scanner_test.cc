#include "engine/yara_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/nscanner.h"
#include "util/md5.h"
#include "util/ssdeep.h"
#include "yara_fixture.h"

namespace kx {
namespace {

using enum RTYPE;
using enum JTYPE;

namespace fs = std::filesystem;
using testing::CompileRules;
using testing::NoVersion;
using testing::RuleVersionValue;

// Rule order matters: libyara reports matching rules in this order.
constexpr const char* kRules = R"yara(
rule black_rule {
  meta:
    description = "疑似 PHP 一句话木马"
    handle = 1
    author = "kx team"
    decode = 1
    date = "2024-01-01"
    parttern = "eval($_POST"
    lang = "php"
    tag = "webshell"
  strings:
    $eval = "eval($_POST"
    $sys = "system("
  condition:
    any of them
}
rule susp_rule {
  meta:
    description = "base64 loader"
    lang = "php"
  strings:
    $b = "base64_decode("
  condition:
    $b
}
rule info_rule {
  meta:
    handle = -1
    description = "info only"
  strings:
    $i = "phpinfo()"
  condition:
    $i
}
rule first_of_two {
  meta:
    handle = 0
    description = "first"
  strings:
    $x = "DOUBLEHIT"
  condition:
    $x
}
rule second_of_two {
  meta:
    handle = 1
    description = "second"
  strings:
    $y = "DOUBLEHIT"
  condition:
    $y
}
rule handle_as_text {
  meta:
    handle = "1"
    description = 5
    author = "someone"
  strings:
    $t = "HANDLETEXT"
  condition:
    $t
}
rule no_strings {
  meta:
    handle = 1
    description = "magic header"
  condition:
    uint32be(0) == 0x4B584B58
}
rule cn_susp {
  meta:
    description = "疑似后门，疑似加密"
    lang = "jsp"
  strings:
    $c = "CNSUSPECT("
  condition:
    $c
}
)yara";

std::string CompiledFixture(const RuleVersionValue& version = std::string("test-1")) {
  auto compiled = CompileRules(kRules, version);
  EXPECT_EQ(compiled.errors, "");
  return compiled.bytes;
}

std::shared_ptr<YaraScanner> FixtureScanner() {
  std::istringstream in(CompiledFixture());
  auto s = NewYaraScanner(in);
  EXPECT_FALSE(s.err) << s.err.Text();
  return s.value;
}

// Deterministic printable text that fuzzy-hashes well.
std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz ;$()=\n";
  for (auto& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kx_yscan_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = (fs::path(path_) / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

class LogCapture {
 public:
  LogCapture() { SetLogCapture(&text_); }
  ~LogCapture() { SetLogCapture(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// ---- Rule set loading and version ----

TEST(YaraScannerVersion, FormsOfRuleVersion) {
  struct Case {
    const char* name;
    RuleVersionValue value;
    std::string want;
  };
  const Case cases[] = {
      {"text", std::string("2024.06.01-r3"), "2024.06.01-r3"},
      {"empty text", std::string(""), ""},
      {"integer", int64_t{20240101}, "20240101"},
      {"negative integer", int64_t{-7}, "-7"},
      {"large integer", int64_t{9007199254740993}, "9007199254740993"},
      {"one and a half", 1.5, "1.5"},
      {"three", 3.0, "3"},
      {"one tenth", 0.1, "0.1"},
      {"big float", 1e21, "1000000000000000000000"},
      {"small float", 0.0001, "0.0001"},
      {"boolean", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = CompileRules("rule r { condition: false }", c.value);
    ASSERT_EQ(compiled.errors, "");
    std::istringstream in(compiled.bytes);
    auto scanner = NewScanner(in, nullptr);
    ASSERT_FALSE(scanner.err) << scanner.err.Text();
    auto v = scanner.value->RuleVersion();
    EXPECT_FALSE(v.err);
    EXPECT_EQ(v.value, c.want);
  }
}

TEST(YaraScannerVersion, RuleSetWithoutVersionIsRefused) {
  auto compiled = CompileRules("rule r { condition: false }", NoVersion{});
  ASSERT_EQ(compiled.errors, "");
  std::istringstream in(compiled.bytes);
  LogCapture log;
  auto scanner = NewScanner(in, nullptr);
  ASSERT_TRUE(scanner.err);
  EXPECT_EQ(scanner.err.Text(), "NOT FOUND");
  EXPECT_EQ(scanner.value, nullptr);
  EXPECT_NE(log.text().find("NOT FOUND"), std::string::npos);
}

TEST(YaraScannerVersion, UnloadableRuleSetsAreRefusedWithAStdoutLine) {
  const std::string good = CompiledFixture();
  const std::string inputs[] = {"", "not a rule set at all", good.substr(0, good.size() / 2)};
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    std::istringstream in(bytes);
    ::testing::internal::CaptureStdout();
    auto scanner = NewScanner(in, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(scanner.err);
    EXPECT_EQ(scanner.value, nullptr);
    EXPECT_EQ(out.rfind("[*]yara.ReadRules error= ", 0), 0u) << out;
    EXPECT_NE(out.find(scanner.err.Text()), std::string::npos) << out;
  }
}

TEST(YaraScannerVersion, DestroyIsIdempotentAndLaterScansStayWhite) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  scanner->Destroy();
  scanner->Destroy();
  LogCapture log;
  EXPECT_TRUE(scanner->RuleVersion().err);
  ScanResult r = scanner->ScanMemory("system('id');", false);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Rule, "");
  EXPECT_FALSE(log.text().empty());
}

// ---- Buffers ----

TEST(YaraScannerMemory, ClassifiesByFirstMatchingRule) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  struct Case {
    std::string data;
    RTYPE type;
    std::string rule;
    int64_t handle;
    std::string description;
    size_t matches;
  };
  const Case cases[] = {
      {"<?php eval($_POST['x']);", RTYPE_BLACK, "black_rule", 1, "疑似 PHP 一句话木马", 1},
      {"$f = base64_decode($x);", RTYPE_SUSP, "susp_rule", 0, "base64 loader", 1},
      {"<?php phpinfo(); ?>", RTYPE_WHITE, "info_rule", -1, "info only", 1},
      {"..DOUBLEHIT..", RTYPE_SUSP, "first_of_two", 0, "first", 1},
      // A handle that is not an integer counts as absent; a text key with a
      // value of another kind stays empty.
      {"HANDLETEXT", RTYPE_SUSP, "handle_as_text", 0, "", 1},
      {"KXKX and then anything", RTYPE_BLACK, "no_strings", 1, "magic header", 0},
      {"hello world", RTYPE_WHITE, "", 0, "", 0},
      {"", RTYPE_WHITE, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ScanResult r = scanner->ScanMemory(c.data, false);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Rule, c.rule);
    EXPECT_EQ(r.Handle, c.handle);
    EXPECT_EQ(r.Description, c.description);
    EXPECT_EQ(r.Matched.size(), c.matches);
    EXPECT_EQ(r.Judge, JTYPE_YARA);
    EXPECT_EQ(r.CloudType, RTYPE_UNKNOWN);
    EXPECT_EQ(r.FileName, "");
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(r.Ssdeep, "");
    EXPECT_EQ(r.MD5, "");
  }
}

TEST(YaraScannerMemory, FillsMetadataAndSortsMatchesByOffset) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  // $eval is declared before $sys but $sys matches first in the data.
  const std::string data = "system('id'); eval($_POST['a']); x; eval($_POST['b']);";
  ScanResult r = scanner->ScanMemory(data, true);
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Rule, "black_rule");
  EXPECT_EQ(r.Author, "kx team");
  EXPECT_EQ(r.Date, "2024-01-01");
  EXPECT_EQ(r.Pattern, "eval($_POST");
  EXPECT_EQ(r.Lang, "php");
  EXPECT_EQ(r.Tag, "webshell");
  EXPECT_EQ(r.Decode, 1);
  EXPECT_EQ(r.MD5, Md5Hex(data));
  ASSERT_GE(r.Matched.size(), 2u);
  EXPECT_EQ(r.Matched[0].Name, "$sys");
  EXPECT_EQ(r.Matched[0].Offset, 0u);
  EXPECT_EQ(r.Matched[1].Name, "$eval");
  EXPECT_EQ(r.Matched[1].Offset, data.find("eval("));
  for (size_t i = 0; i < r.Matched.size(); ++i) {
    const YrMatch& m = r.Matched[i];
    EXPECT_EQ(data.substr(m.Offset, m.Data.size()), m.Data);
    EXPECT_EQ(m.LineNo, 0);
    if (i > 0) {
      EXPECT_LE(r.Matched[i - 1].Offset, m.Offset);
    }
  }
}

TEST(YaraScannerMemory, Md5OnlyWhenAsked) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(scanner->ScanMemory(fox, true).MD5, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(scanner->ScanMemory(fox, false).MD5, "");
  EXPECT_EQ(YaraScanner::GetMemMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(YaraScannerMemory, NoFuzzyHashOnBuffers) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  const std::string text = RandomText(8000, 11);
  std::istringstream list("1," + YaraScanner::GetMemSsdeep(text) + ",php,php webshell\n");
  ASSERT_FALSE(scanner->LoadSsdeepRules(list));
  ScanResult r = scanner->ScanMemory(text, false);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Ssdeep, "");
  EXPECT_EQ(r.Rule, "");
}

// ---- Files ----

TEST(YaraScannerFile, ClassifiesFilesWithDigestAndSize) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  struct Case {
    std::string content;
    RTYPE type;
    std::string rule;
  };
  const Case cases[] = {
      {"<?php system($_GET['c']); ?>", RTYPE_BLACK, "black_rule"},
      {"<?php $x = base64_decode('aGk='); ?>", RTYPE_SUSP, "susp_rule"},
      {"<?php phpinfo(); ?>", RTYPE_WHITE, "info_rule"},
      {"<?php echo 'hello'; ?>", RTYPE_WHITE, ""},
      {"", RTYPE_WHITE, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.Write("f" + std::to_string(n++) + ".php", c.content);
    auto r = scanner->ScanFile(path);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    EXPECT_EQ(r.value.MD5, Md5Hex(c.content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(r.value.Ssdeep, "");  // all under 4096 bytes
  }
  auto fox = scanner->ScanFile(dir.Write("fox.txt", "The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(fox.value.MD5, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(fox.value.Size, 43);
}

TEST(YaraScannerFile, LargeFileThroughTheMappedPath) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  std::string content = RandomText(static_cast<size_t>(kWholeReadLimit) + 4096, 5);
  const size_t hit = 5u * 1024 * 1024 + 3;
  content.replace(hit, 7, "system(");
  std::string path = dir.Write("big.php", content);
  auto r = scanner->ScanFile(path);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(r.value.MD5, Md5Hex(content));
  bool found = false;
  for (const auto& m : r.value.Matched) found |= (m.Name == "$sys" && m.Offset == hit);
  EXPECT_TRUE(found);
  std::string head_hash = YaraScanner::GetMemSsdeep(std::string_view(content).substr(0, kSsdeepMaxBytes));
  EXPECT_NE(head_hash, "");
  EXPECT_EQ(r.value.Ssdeep, head_hash);
}

// A file of `size` bytes holding `writes` (offset, bytes) and holes
// elsewhere.
std::string SparseFile(const TempDir& dir, const std::string& name, int64_t size,
                       const std::vector<std::pair<int64_t, std::string>>& writes) {
  std::string path = dir.Path(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::ftruncate(fd, size) == 0;
  for (const auto& [at, bytes] : writes) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(ok) << path;
  return path;
}

TEST(YaraScannerFile, FilesTooLargeToReadWholeAreScannedAtHeadTailAndSparseData) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  constexpr int64_t MiB = int64_t(1) << 20;
  constexpr int64_t GiB = int64_t(1) << 30;
  {
    std::string probe = SparseFile(dir, "probe", 64 * MiB, {{32 * MiB, "x"}});
    ScanTarget t = ScanTarget::Open(probe);
    if (::lseek(t.Fd(), 0, SEEK_HOLE) >= 64 * MiB) GTEST_SKIP() << "the temporary folder reports no holes";
  }
  const std::string shell = "system(";
  // A long run of data between head and tail is read in blocks; these
  // offsets sit at the first block boundary inside it.
  const int64_t run = 100 * MiB;
  const int64_t boundary = run + 16 * MiB;
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::pair<int64_t, std::string>> writes;
    int64_t hit;  // offset of the shell the rules must report; -1: white
  };
  const Case cases[] = {
      {"10 GiB of holes, a shell in data in the middle", 10 * GiB, {{5 * GiB + 7, shell}}, 5 * GiB + 7},
      {"10 GiB of holes, a shell in the head", 10 * GiB, {{123, shell}}, 123},
      {"10 GiB of holes, a shell in the tail", 10 * GiB, {{10 * GiB - 100, shell}}, 10 * GiB - 100},
      {"a shell ending past a block boundary",
       256 * MiB,
       {{run, std::string(40 * MiB, 'x')}, {boundary - 3, shell}},
       boundary - 3},
      {"a shell just after a block boundary",
       256 * MiB,
       {{run, std::string(40 * MiB, 'x')}, {boundary + 10, shell}},
       boundary + 10},
      {"dense file, a shell in the last 16 MiB",
       80 * MiB,
       {{0, std::string(80 * MiB, 'x')}, {80 * MiB - 16 * MiB + 5, shell}},
       80 * MiB - 16 * MiB + 5},
      // Not read whole, by design: the middle of a dense file is not read.
      {"dense file, a shell in the middle", 80 * MiB, {{0, std::string(80 * MiB, 'x')}, {40 * MiB, shell}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = SparseFile(dir, "big.bin", c.size, c.writes);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto r = scanner->ScanFile(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.err);
    EXPECT_LT(took, std::chrono::seconds(5)) << "read more than its head, tail and data";
    EXPECT_EQ(r.value.Type, c.hit >= 0 ? RTYPE_BLACK : RTYPE_WHITE);
    int hits = 0;
    for (const auto& m : r.value.Matched) hits += m.Name == "$sys" && m.Offset == static_cast<uint64_t>(c.hit);
    EXPECT_EQ(hits, c.hit >= 0 ? 1 : 0);
    EXPECT_EQ(r.value.Size, c.size);
    EXPECT_EQ(r.value.MD5, "");
    EXPECT_NE(log.text().find(path + ": " + std::to_string(c.size) + " bytes, too large to read whole"),
              std::string::npos)
        << log.text();
  }

  // At the limit a file is still read whole and has its MD5.
  std::string at_limit(static_cast<size_t>(kReadWholeLimit), '\0');
  at_limit.replace(at_limit.size() / 2, shell.size(), shell);
  auto whole = scanner->ScanFile(dir.Write("limit.bin", at_limit));
  EXPECT_EQ(whole.value.Type, RTYPE_BLACK);
  EXPECT_EQ(whole.value.MD5, Md5Hex(at_limit));
  at_limit += 'x';
  auto over = scanner->ScanFile(dir.Write("over.bin", at_limit));
  EXPECT_EQ(over.value.MD5, "");
  EXPECT_EQ(over.value.Size, kReadWholeLimit + 1);
}

// Files from kDigestOverlapBytes on have their digests taken on the digest
// helper while the rules run (or inline when another thread holds it): the results must not differ from the plain path,
// also with several threads scanning at once.
TEST(YaraScannerFile, DigestsAreTheSameOnBothSidesOfTheOverlapSize) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  const size_t sizes[] = {static_cast<size_t>(kDigestOverlapBytes) - 1, static_cast<size_t>(kDigestOverlapBytes),
                          100000, static_cast<size_t>(kSsdeepMaxBytes) + 12345};
  std::vector<std::string> contents, paths;
  for (size_t size : sizes) {
    std::string content = "<?php system($_GET['c']); " + RandomText(size, static_cast<unsigned>(size));
    content.resize(size);
    contents.push_back(content);
    paths.push_back(dir.Write("f" + std::to_string(size) + ".php", content));
  }
  auto check = [&](size_t i) {
    auto r = scanner->ScanFile(paths[i]);
    const std::string head = contents[i].substr(0, static_cast<size_t>(kSsdeepMaxBytes));
    return !r.err && r.value.Type == RTYPE_BLACK && r.value.MD5 == Md5Hex(contents[i]) &&
           r.value.Size == static_cast<int64_t>(contents[i].size()) &&
           r.value.Ssdeep.empty() == (r.value.Size < kSsdeepMinBytes) &&
           r.value.Ssdeep == YaraScanner::GetMemSsdeep(head);
  };
  for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_TRUE(check(i)) << sizes[i];

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (!check(static_cast<size_t>(t + k) % std::size(sizes))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(YaraScannerFile, FilesThatCannotBeOpenedComeBackWhite) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  std::string black = dir.Write("black.php", "<?php system($_GET['c']);");
  struct Case {
    std::string name;
    std::string path;
  };
  std::vector<Case> cases = {{"missing", dir.Path("missing.php")}};
  cases.push_back({"directory", dir.Path("")});
  std::string fifo = dir.Path("pipe.php");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  cases.push_back({"fifo", fifo});
  std::string link = dir.Path("link.php");
  ASSERT_EQ(::symlink(black.c_str(), link.c_str()), 0);
  cases.push_back({"symlink to a black file", link});
  std::string dangling = dir.Path("dangling.php");
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dangling.c_str()), 0);
  cases.push_back({"dangling symlink", dangling});
  if (::geteuid() != 0) {  // root reads mode-000 files
    std::string locked = dir.Write("locked.php", "<?php system($_GET['c']);");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({"unreadable", locked});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto pending = std::async(std::launch::async, [&] { return scanner->ScanFile(c.path); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "ScanFile blocked";
      int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // releases a FIFO reader
      pending.wait();
      if (writer >= 0) ::close(writer);
    }
    auto r = pending.get();
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value.FileName, c.path);
    EXPECT_EQ(r.value.Type, RTYPE_WHITE);
    EXPECT_EQ(r.value.Rule, "");
    EXPECT_EQ(r.value.MD5, "");
    EXPECT_EQ(r.value.Size, 0);
    EXPECT_NE(log.text().find("[yscan] open file " + c.path + " "), std::string::npos) << log.text();
  }
}

TEST(YaraScannerFile, ConcurrentScansAgree) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  TempDir dir;
  std::string black = dir.Write("b.php", "<?php system('x'); eval($_POST[1]);" + RandomText(6000, 3));
  std::string susp = dir.Write("s.php", "<?php base64_decode('x');" + RandomText(5000, 4));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto b = scanner->ScanFile(black);
        auto s = scanner->ScanFile(susp);
        if (b.value.Type != RTYPE_BLACK || b.value.Matched.size() < 2 || s.value.Type != RTYPE_SUSP ||
            b.value.Ssdeep.empty())
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Fuzzy-hash signatures ----

class FuzzyHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner_ = FixtureScanner();
    ASSERT_TRUE(scanner_);
    content_ = RandomText(6000, 42);
    hash_ = YaraScanner::GetMemSsdeep(content_);
    ASSERT_NE(hash_, "");
  }
  void LoadList(const std::string& csv) {
    std::istringstream in(csv);
    ASSERT_FALSE(scanner_->LoadSsdeepRules(in));
  }
  ScanResult Scan(const std::string& content) {
    auto r = scanner_->ScanFile(dir_.Write("f" + std::to_string(n_++) + ".php", content));
    EXPECT_FALSE(r.err);
    return r.value;
  }

  std::shared_ptr<YaraScanner> scanner_;
  TempDir dir_;
  int n_ = 0;
  std::string content_;
  std::string hash_;
};

TEST_F(FuzzyHashTest, SignatureHitMakesTheFileBlack) {
  LoadList("7," + hash_ + ",php,php webshell\n");
  ScanResult r = Scan(content_);
  EXPECT_EQ(r.Ssdeep, hash_);
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.CloudType, RTYPE_BLACK);
  EXPECT_EQ(r.Judge, JTYPE_LOCALSSDEEP);
  EXPECT_EQ(r.Rule, "rule_ssdeep_7");
  EXPECT_EQ(r.Lang, "php");
  EXPECT_EQ(r.Description, "php webshell");
  EXPECT_EQ(r.Handle, 0);
  ASSERT_EQ(r.Matched.size(), 1u);
  EXPECT_EQ(r.Matched[0].Name, "rule_ssdeep_7");
  EXPECT_EQ(r.Matched[0].Offset, 0u);
  EXPECT_EQ(r.Matched[0].Data, hash_);
}

TEST_F(FuzzyHashTest, HitOnASuspiciousFileKeepsItsDescriptionLessTheFirstMarker) {
  std::string content = "CNSUSPECT(" + content_.substr(10);
  std::string hash = YaraScanner::GetMemSsdeep(content);
  LoadList("12," + hash + ",php,php webshell\n");
  ScanResult r = Scan(content);
  EXPECT_EQ(r.Type, RTYPE_BLACK);
  EXPECT_EQ(r.Judge, JTYPE_LOCALSSDEEP);
  EXPECT_EQ(r.CloudType, RTYPE_BLACK);
  EXPECT_EQ(r.Description, "后门，疑似加密");
  EXPECT_EQ(r.Lang, "php");  // the rule said jsp; the signature wins
  EXPECT_EQ(r.Rule, "rule_ssdeep_12");
  EXPECT_EQ(r.Handle, 0);
}

TEST_F(FuzzyHashTest, EveryHitAppliesInListOrder) {
  const std::string other = YaraScanner::GetMemSsdeep(RandomText(6000, 77));
  ASSERT_NE(other, "");
  LoadList("3," + hash_ + ",php,php webshell\n" + "5," + other + ",pl,pl webshell\n" + "9," + hash_ +
           ",asp,asp webshell\n");
  ScanResult r = Scan(content_);
  EXPECT_EQ(r.Rule, "rule_ssdeep_9");
  EXPECT_EQ(r.Lang, "asp");
  EXPECT_EQ(r.Description, "php webshell");  // set by the first hit, kept
  ASSERT_EQ(r.Matched.size(), 1u);
  EXPECT_EQ(r.Matched[0].Name, "rule_ssdeep_9");
}

TEST_F(FuzzyHashTest, ThresholdIsInclusive) {
  std::string changed = content_;
  for (size_t i = 2000; i < 2300; ++i) changed[i] = 'q';
  std::string changed_hash = YaraScanner::GetMemSsdeep(changed);
  auto score = ssdeep::Distance(changed_hash, hash_);
  ASSERT_FALSE(score.err);
  ASSERT_GT(score.value, 0);
  ASSERT_LT(score.value, 100);
  LoadList("4," + changed_hash + ",php,php webshell\n");

  EXPECT_EQ(scanner_->SsdeepMinThreshold(), 90);
  scanner_->SetSsdeepMinThreshold(score.value);
  EXPECT_EQ(Scan(content_).Rule, "rule_ssdeep_4");
  scanner_->SetSsdeepMinThreshold(score.value + 1);
  ScanResult r = Scan(content_);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Rule, "");
  EXPECT_EQ(r.Ssdeep, hash_);
}

TEST_F(FuzzyHashTest, UnrelatedSignatureAndMalformedHashesDoNotHit) {
  LoadList("1," + YaraScanner::GetMemSsdeep(RandomText(6000, 99)) + ",php,php webshell\n" +
           "2,not-a-hash,php,php webshell\n" + "3,,php,php webshell\n");
  ScanResult r = Scan(content_);
  EXPECT_EQ(r.Type, RTYPE_WHITE);
  EXPECT_EQ(r.Judge, JTYPE_YARA);
  EXPECT_EQ(r.Ssdeep, hash_);
}

TEST_F(FuzzyHashTest, NoHashBelow4096Bytes) {
  LoadList("1," + YaraScanner::GetMemSsdeep(content_.substr(0, 4096)) + ",php,php webshell\n");
  ScanResult small = Scan(content_.substr(0, 4095));
  EXPECT_EQ(small.Ssdeep, "");
  EXPECT_EQ(small.Type, RTYPE_WHITE);
  ScanResult exact = Scan(content_.substr(0, 4096));
  EXPECT_NE(exact.Ssdeep, "");
  EXPECT_EQ(exact.Rule, "rule_ssdeep_1");
}

TEST_F(FuzzyHashTest, UnparsableListLeavesTheOldOne) {
  LoadList("1," + hash_ + ",php,php webshell\n");
  std::istringstream bad("1," + hash_ + ",php,php webshell\n2,x,php,php webshell,extra\n");
  EXPECT_TRUE(scanner_->LoadSsdeepRules(bad));
  ASSERT_EQ(scanner_->SsdeepHashs().size(), 1u);
  EXPECT_EQ(scanner_->SsdeepHashs()[0].SsdeepId, 1);
}

TEST(YaraScannerNew, BadSignatureListIsIgnored) {
  std::istringstream rules(CompiledFixture());
  std::istringstream list("1,96:abc:def,php,php webshell\n\"unterminated\n");
  auto scanner = NewScanner(rules, &list);
  ASSERT_FALSE(scanner.err);
  EXPECT_TRUE(scanner.value->Yara()->SsdeepHashs().empty());

  std::istringstream rules2(CompiledFixture());
  std::istringstream good("1,96:abc:def,php,php webshell\n2,96:ghi:jkl,asp,asp webshell\n");
  auto scanner2 = NewScanner(rules2, &good);
  ASSERT_FALSE(scanner2.err);
  ASSERT_EQ(scanner2.value->Yara()->SsdeepHashs().size(), 2u);
  EXPECT_EQ(scanner2.value->Yara()->SsdeepHashs()[1].Language, "asp");
  EXPECT_EQ(scanner2.value->RuleVersion().value, "test-1");
}

// ---- Digest and hash getters ----

TEST(YaraScannerGetters, FileMd5AndFuzzyHashes) {
  TempDir dir;
  const std::string content = RandomText(6000, 8);
  std::string path = dir.Write("a.txt", content);

  FileMD5 md5 = YaraScanner::GetFileMD5(path);
  EXPECT_TRUE(md5.OK);
  EXPECT_EQ(md5.MD5, Md5Hex(content));
  EXPECT_EQ(md5.Size, 6000);
  FileMD5 missing = YaraScanner::GetFileMD5(dir.Path("missing"));
  EXPECT_FALSE(missing.OK);
  EXPECT_EQ(missing.MD5, "");
  EXPECT_EQ(missing.Size, 0);

  const std::string hash = YaraScanner::GetMemSsdeep(content);
  ASSERT_NE(hash, "");
  EXPECT_EQ(YaraScanner::GetFileSsdeep(path), hash);
  EXPECT_EQ(YaraScanner::GetMemSsdeep(content.substr(0, 4095)), "");

  std::istringstream whole(content);
  EXPECT_EQ(YaraScanner::GetStreamSsdeep(whole, 6000), hash);
  std::istringstream short_source(content);
  EXPECT_EQ(YaraScanner::GetStreamSsdeep(short_source, 7000), "");  // no zero padding

  const std::string big = RandomText(3 * 1024 * 1024, 9);
  std::istringstream big_source(big);
  EXPECT_EQ(YaraScanner::GetStreamSsdeep(big_source, static_cast<int64_t>(big.size())),
            YaraScanner::GetMemSsdeep(std::string_view(big).substr(0, kSsdeepMaxBytes)));

  std::string fifo = dir.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(YaraScanner::GetFileSsdeep(fifo), "");
}

TEST(YaraScannerGetters, MaxSizesAndDefaults) {
  auto scanner = FixtureScanner();
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->MaxFileSize(), 2097152);
  EXPECT_EQ(scanner->MaxDecodeSize(), 262144);
  EXPECT_EQ(scanner->TmpDir(), "");
  EXPECT_EQ(scanner->PhpDecoder(), nullptr);
  EXPECT_EQ(scanner->AspDecoder(), nullptr);
  scanner->SetMaxFileSize(1234);
  EXPECT_EQ(scanner->MaxFileSize(), 1234);
}

}  // namespace
}  // namespace kx
