// Files written by kx must be read, checked and written on by the reference
// Go implementation of the format. The checker (check/main.go) is built with
// the Go toolchain and the Debian Go sources of that implementation; machines
// without them skip these tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bolt_test_support.h"
#include "util/bolt/simplebolt.h"
#include "util/bolt/verdict_cache.h"

namespace kx {
namespace {

using bolttest::BigValue;
using bolttest::FixtureKey;
using bolttest::TempDir;
using bolttest::ToHex;
namespace fs = bolttest::fs;

constexpr char kGoPath[] = "/usr/share/gocode";

std::string FindGo() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / "go";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string go = FindGo();
    if (go.empty()) {
      skip_ = "no go toolchain";
      return;
    }
    if (!fs::exists(fs::path(kGoPath) / "src/go.etcd.io/bbolt")) {
      skip_ = "no bbolt Go sources";
      return;
    }
    dir_ = new TempDir();
    checker_ = (dir_->path() / "check").string();
    std::string out;
    int rc = bolttest::RunProgram({go, "build", "-o", checker_,
                                   std::string(KX_SOURCE_DIR) + "/tests/util/bolt/check/main.go"},
                                  {"GO111MODULE=off", std::string("GOPATH=") + kGoPath,
                                   "GOFLAGS=", "GOCACHE=" + std::string(KX_BOLT_TEST_BINARY_DIR) + "/go-cache"},
                                  &out);
    if (rc != 0) build_error_ = "go build failed: " + out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(build_error_.empty()) << build_error_;
  }

  // Runs the checker; returns its output and expects "ok".
  static std::string Check(const fs::path& db, const std::vector<std::string>& expect, bool write) {
    std::vector<std::string> argv = {checker_};
    TempDir tmp;
    if (!expect.empty()) {
      fs::path list = tmp / "expect.txt";
      std::ofstream out(list);
      for (const auto& line : expect) out << line << "\n";
      argv.push_back("-expect");
      argv.push_back(list.string());
    }
    if (write) argv.push_back("-write");
    argv.push_back(db.string());
    std::string output;
    int rc = bolttest::RunProgram(argv, {}, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("\nok\n"), std::string::npos) << output;
    return output;
  }

  static std::string Line(const std::string& bucket, const std::string& key, const std::string& value) {
    return bucket + " " + ToHex(key) + " " + ToHex(value);
  }

  static std::string LongKey(int i) { return std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

  static void ExpectCheckerKey(const fs::path& db) {
    auto opened = simplebolt::New(db.string());
    ASSERT_FALSE(opened.err) << opened.err.Text();
    simplebolt::KeyValueB kv(opened.value, "main");
    ASSERT_FALSE(kv.Begin(false));
    EXPECT_EQ(kv.Get("checker-key").value, "checker-value");
  }

  static inline std::string skip_;
  static inline std::string build_error_;
  static inline std::string checker_;
  static inline TempDir* dir_ = nullptr;
};

TEST_F(InteropTest, CreatedCacheFileChecksClean) {
  TempDir dir;
  const fs::path path = dir / "cache.db";
  {
    SimpleBoltCacheR cache(path.string());
    ASSERT_FALSE(cache.Ping());
  }
  std::string out = Check(path, {}, false);
  EXPECT_NE(out.find("bucket \"main\" keys=0"), std::string::npos) << out;
  EXPECT_NE(out.find("buckets 1\n"), std::string::npos) << out;
}

TEST_F(InteropTest, WrittenKeysAreReadAndWrittenOnByTheReference) {
  TempDir dir;
  const fs::path path = dir / "written.db";
  std::vector<std::string> expect;
  {
    auto db = simplebolt::New(path.string());
    ASSERT_FALSE(db.err);
    auto kv = simplebolt::NewKeyValueB(db.value, "main");
    ASSERT_FALSE(kv.err);
    ASSERT_FALSE(kv.value.Begin(true));
    for (int i = 0; i < 10000; ++i) ASSERT_FALSE(kv.value.Set(FixtureKey(i), i % 2 ? "w" : "b"));
    ASSERT_FALSE(kv.value.Set("big", BigValue(20000)));
    ASSERT_FALSE(kv.value.Commit());

    // More commits: values overwritten, pages replaced and freed.
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE(kv.value.Begin(true));
      for (int i = round; i < 10000; i += 97) ASSERT_FALSE(kv.value.Set(FixtureKey(i), "x"));
      ASSERT_FALSE(kv.value.Commit());
    }
    auto small = simplebolt::NewKeyValueB(db.value, "small");
    ASSERT_FALSE(small.err);
    ASSERT_FALSE(small.value.Begin(true));
    ASSERT_FALSE(small.value.Set("a", "1"));
    ASSERT_FALSE(small.value.Commit());

    // Keys longer than half a page: branch pages with overflow.
    auto longer = simplebolt::NewKeyValueB(db.value, "long");
    ASSERT_FALSE(longer.err);
    ASSERT_FALSE(longer.value.Begin(true));
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(longer.value.Set(LongKey(i), std::to_string(i)));
    ASSERT_FALSE(longer.value.Commit());
  }
  for (int i = 0; i < 30; ++i) expect.push_back(Line("long", LongKey(i), std::to_string(i)));
  for (int i = 0; i < 10000; ++i) {
    bool rewritten = i % 97 < 3;
    expect.push_back(Line("main", FixtureKey(i), rewritten ? "x" : (i % 2 ? "w" : "b")));
  }
  expect.push_back(Line("main", "big", BigValue(20000)));
  expect.push_back("main " + ToHex(FixtureKey(10000)) + " -");
  expect.push_back(Line("small", "a", "1"));

  std::string out = Check(path, expect, true);
  EXPECT_NE(out.find("expectations 10033"), std::string::npos) << out;
  ExpectCheckerKey(path);
}

TEST_F(InteropTest, MainAddedToExistingFilesChecksClean) {
  for (const char* file : {"nomain.db", "manybuckets.db", "nofreelist.db", "small512.db"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const fs::path path = dir.CopyFixture(file);
    {
      auto db = simplebolt::New(path.string());
      ASSERT_FALSE(db.err) << db.err.Text();
      auto kv = simplebolt::NewKeyValueB(db.value, "main");
      ASSERT_FALSE(kv.err) << kv.err.Text();
      ASSERT_FALSE(kv.value.Begin(true));
      ASSERT_FALSE(kv.value.Set("added-by-kx", "b"));
      ASSERT_FALSE(kv.value.Commit());
    }
    std::vector<std::string> expect = {Line("main", "added-by-kx", "b")};
    const std::string name = file;
    if (name == "nomain.db" || name == "small512.db") {
      expect.push_back(Line("tiny", "a", "1"));
      expect.push_back(Line("other", FixtureKey(4), "x"));
    }
    if (name == "manybuckets.db") expect.push_back(Line("bucket-123", "k", "v"));
    if (name == "nofreelist.db" || name == "small512.db") {
      expect.push_back(Line("main", FixtureKey(0), "b"));
      expect.push_back(Line("main", bolttest::Md5Hex("big-value"), BigValue(name == "small512.db" ? 1500 : 5000)));
    }
    Check(path, expect, true);
    ExpectCheckerKey(path);
  }
}

}  // namespace
}  // namespace kx
