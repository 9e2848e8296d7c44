#include "util/bolt/verdict_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bolt_test_support.h"

namespace kx {
namespace {

using bolttest::BigValue;
using bolttest::FixtureKey;
using bolttest::Md5Hex;
using bolttest::ReadBytes;
using bolttest::TempDir;
using bolttest::WriteBytes;
using simplebolt::ErrDoesNotExist;
using simplebolt::ErrKeyNotFound;
using Clock = std::chrono::steady_clock;

// Runs the test body inside a folder, as the scanner runs in its working
// directory.
class InFolder {
 public:
  explicit InFolder(const bolttest::fs::path& p) : old_(bolttest::fs::current_path()) { bolttest::fs::current_path(p); }
  ~InFolder() { bolttest::fs::current_path(old_); }

 private:
  bolttest::fs::path old_;
};

TEST(VerdictCacheTest, PingCreatesCacheDbInTheWorkingDirectory) {
  TempDir dir;
  InFolder in(dir.path());
  SimpleBoltCacheR cache("cache.db");
  ASSERT_FALSE(cache.Ping());

  struct stat st;
  ASSERT_EQ(::stat("cache.db", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cache.Get(FixtureKey(i)).err, ErrKeyNotFound());
  cache.Close();

  // The created file holds an empty bucket "main".
  auto db = simplebolt::New("cache.db");
  ASSERT_FALSE(db.err) << db.err.Text();
  auto tx = db.value->Begin(false);
  EXPECT_TRUE(tx.value->HasBucket("main").value);
}

TEST(VerdictCacheTest, GetWithoutAnOpenCacheDoesNotExist) {
  TempDir dir;
  SimpleBoltCacheR cache((dir / "cache.db").string());
  EXPECT_EQ(cache.Get(FixtureKey(0)).err, ErrDoesNotExist());
  EXPECT_EQ(cache.Set(FixtureKey(0), "b"), ErrDoesNotExist());
  ASSERT_FALSE(cache.Ping());
  cache.Close();
  EXPECT_EQ(cache.Get(FixtureKey(0)).err, ErrDoesNotExist());
  cache.Close();  // twice is harmless
}

TEST(VerdictCacheTest, FixtureVerdictsAreAnswered) {
  TempDir dir;
  SimpleBoltCacheR cache(dir.CopyFixture("cache.db").string());
  ASSERT_FALSE(cache.Ping());

  EXPECT_EQ(cache.Get(FixtureKey(0)).value, "b");
  EXPECT_EQ(cache.Get(FixtureKey(1)).value, "w");
  EXPECT_EQ(cache.Get(FixtureKey(9998)).value, "b");
  EXPECT_EQ(cache.Get(FixtureKey(999)).err, ErrKeyNotFound());  // deleted
  EXPECT_EQ(cache.Get(FixtureKey(10000)).err, ErrKeyNotFound());

  // The same digest in upper case is not found.
  std::string upper = FixtureKey(0);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cache.Get(upper).err, ErrKeyNotFound());

  // Values other than a verdict come back as stored; the judger ignores them.
  auto empty = cache.Get(Md5Hex("empty-value"));
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(cache.Get(Md5Hex("big-value")).value, BigValue(20000));
  // A nested bucket is no value.
  EXPECT_EQ(cache.Get("nested").err, ErrKeyNotFound());
}

TEST(VerdictCacheTest, SetIsRefusedAndChangesNothing) {
  TempDir dir;
  const auto path = dir.CopyFixture("cache.db");
  const std::string before = ReadBytes(path);
  SimpleBoltCacheR cache(path.string());
  ASSERT_FALSE(cache.Ping());
  EXPECT_EQ(cache.Set(FixtureKey(999), "b"), simplebolt::ErrTxNotWritable());
  EXPECT_EQ(cache.Set(FixtureKey(0), "w"), simplebolt::ErrTxNotWritable());
  EXPECT_EQ(cache.Get(FixtureKey(999)).err, ErrKeyNotFound());
  EXPECT_EQ(cache.Get(FixtureKey(0)).value, "b");
  cache.Close();
  EXPECT_EQ(ReadBytes(path), before);
}

TEST(VerdictCacheTest, SecondCacheOnTheSameFileFailsAfterAboutOneSecond) {
  TempDir dir;
  const std::string path = (dir / "cache.db").string();
  SimpleBoltCacheR first(path);
  ASSERT_FALSE(first.Ping());

  SimpleBoltCacheR second(path);
  auto start = Clock::now();
  Error err = second.Ping();
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(err, simplebolt::ErrTimeout());
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.5);
  EXPECT_EQ(second.Get(FixtureKey(0)).err, ErrDoesNotExist());

  first.Close();
  EXPECT_FALSE(second.Ping());
}

TEST(VerdictCacheTest, PingAddsMainAndKeepsOtherBuckets) {
  for (const char* file : {"nomain.db", "manybuckets.db"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const auto path = dir.CopyFixture(file);
    {
      SimpleBoltCacheR cache(path.string());
      ASSERT_FALSE(cache.Ping());
      EXPECT_EQ(cache.Get(FixtureKey(0)).err, ErrKeyNotFound());
    }
    auto db = simplebolt::New(path.string());
    ASSERT_FALSE(db.err);
    auto tx = db.value->Begin(false);
    EXPECT_TRUE(tx.value->HasBucket("main").value);
    if (std::string(file) == "nomain.db") {
      EXPECT_EQ(tx.value->Get("tiny", "a").value, std::optional<std::string>("1"));
      EXPECT_EQ(tx.value->Get("other", FixtureKey(19)).value, std::optional<std::string>("x"));
    } else {
      EXPECT_EQ(tx.value->Get("bucket-000", "k").value, std::optional<std::string>("v"));
      EXPECT_EQ(tx.value->Get("bucket-299", "k").value, std::optional<std::string>("v"));
    }
  }
}

TEST(VerdictCacheTest, PingFailsOnAFileThatIsNoDatabase) {
  TempDir dir;
  const auto path = dir / "cache.db";
  const std::string junk(9000, 'j');
  WriteBytes(path, junk);
  SimpleBoltCacheR cache(path.string());
  Error err = cache.Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid database");
  EXPECT_EQ(cache.Get(FixtureKey(0)).err, ErrDoesNotExist());
  EXPECT_EQ(ReadBytes(path), junk);
}

TEST(VerdictCacheTest, PingTwiceReopensWithoutWaitingForItself) {
  TempDir dir;
  SimpleBoltCacheR cache(dir.CopyFixture("small512.db").string());
  ASSERT_FALSE(cache.Ping());
  auto start = Clock::now();
  ASSERT_FALSE(cache.Ping());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  EXPECT_EQ(cache.Get(FixtureKey(3)).value, "w");
}

}  // namespace
}  // namespace kx

// A cached "w" hides a file, so only a cache no one else could have written
// is read, and none is made where someone else may write.
namespace kx {
namespace {

constexpr uid_t kOurs = static_cast<uid_t>(-1);
constexpr uid_t kNobody = 65534;

TEST(VerdictCacheTrust, OnlyACacheNoOneElseCouldWriteIsHonoured) {
  struct Case {
    const char* name;
    bool exists;
    mode_t file_mode;
    uid_t file_owner;
    mode_t folder_mode;
    uid_t folder_owner;
    bool honoured;
  } cases[] = {
      {"ours, private", true, 0600, kOurs, 0700, kOurs, true},
      {"ours, readable by all", true, 0644, kOurs, 0755, kOurs, true},
      {"group may write it", true, 0620, kOurs, 0755, kOurs, false},
      {"others may write it", true, 0606, kOurs, 0755, kOurs, false},
      {"someone else's", true, 0600, kNobody, 0755, kOurs, false},
      {"made in our folder", false, 0, kOurs, 0755, kOurs, true},
      {"not made where others write", false, 0, kOurs, 0777, kOurs, false},
      {"not made in a sticky shared folder", false, 0, kOurs, 01777, kOurs, false},
      {"not made in someone else's folder", false, 0, kOurs, 0755, kNobody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.file_owner == kNobody || c.folder_owner == kNobody) && ::geteuid() != 0) continue;  // needs chown
    TempDir top;
    const auto folder = top / "www";
    bolttest::fs::create_directories(folder);
    const auto path = folder / "cache.db";
    if (c.exists) {
      WriteBytes(path, ReadBytes(bolttest::DataPath("cache.db")));
      ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
      if (c.file_owner != kOurs) {
        ASSERT_EQ(::chown(path.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
      }
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.folder_owner != kOurs) {
      ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
    }

    SimpleBoltCacheR cache(path.string());
    Error err = cache.Ping();
    EXPECT_EQ(err.ok(), c.honoured) << err.Text();
    if (c.honoured && c.exists) {
      EXPECT_EQ(cache.Get(FixtureKey(1)).value, "w");
    }
    if (!c.honoured) {
      EXPECT_NE(err.Text().find(path.string()), std::string::npos) << "the log line names the file: " << err.Text();
      EXPECT_EQ(cache.Get(FixtureKey(1)).err, ErrDoesNotExist());
    }
    EXPECT_EQ(bolttest::fs::exists(path), c.exists || c.honoured) << "made only where no one else writes";
    cache.Close();
  }
}

}  // namespace
}  // namespace kx
