#include "util/bolt/simplebolt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bolt_test_support.h"

namespace kx::simplebolt {
namespace {

using bolttest::BigValue;
using bolttest::FixtureKey;
using bolttest::FixtureValue;
using bolttest::ReadBytes;
using bolttest::TempDir;
using bolttest::WriteBytes;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Database> MustNew(const std::string& path) {
  auto db = New(path);
  EXPECT_FALSE(db.err) << db.err.Text();
  return db.value;
}

KeyValueB MustKv(const std::shared_ptr<Database>& db, const std::string& bucket) {
  auto kv = NewKeyValueB(db, bucket);
  EXPECT_FALSE(kv.err) << kv.err.Text();
  return kv.value;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

TEST(SimpleBoltTest, NewCreatesAnEmptyFileWithMode0600) {
  TempDir dir;
  const std::string path = dir / "new.db";
  // A restrictive umask must not change the mode of the new file.
  mode_t old = ::umask(0277);
  auto db = New(path);
  ::umask(old);
  ASSERT_FALSE(db.err) << db.err.Text();

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 4 * 4096);

  KeyValueB kv = MustKv(db.value, "main");
  ASSERT_FALSE(kv.Begin(false));
  EXPECT_EQ(kv.Get(FixtureKey(0)).err, ErrKeyNotFound());
  EXPECT_FALSE(kv.Commit() == Error());
  EXPECT_FALSE(db.value->Close());

  // Reopened: the bucket is there, still empty.
  auto again = MustNew(path);
  KeyValueB kv2(again, "main");
  ASSERT_FALSE(kv2.Begin(false));
  EXPECT_EQ(kv2.Get(FixtureKey(0)).err, ErrKeyNotFound());
}

TEST(SimpleBoltTest, NewNeverFollowsLinksNorOpensNonFiles) {
  TempDir dir;
  // A dangling link must not make New create the file it points at.
  const std::string target = dir / "elsewhere.db";
  const std::string link = dir / "cache.db";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto viaLink = New(link);
  EXPECT_TRUE(viaLink.err);
  EXPECT_FALSE(bolttest::fs::exists(target));

  // A link to an existing database is refused too.
  WriteBytes(target, ReadBytes(bolttest::DataPath("nomain.db")));
  EXPECT_TRUE(New(link).err);

  auto folder = New(dir.path().string());
  EXPECT_TRUE(folder.err);

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = Clock::now();
  auto viaFifo = New(fifo);
  EXPECT_TRUE(viaFifo.err);
  EXPECT_LT(Seconds(start), 0.5);
}

TEST(SimpleBoltTest, NewRefusesFilesThatAreNoDatabase) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string pristine = ReadBytes(bolttest::DataPath("cache.db"));
  const Case cases[] = {
      {"text", std::string(20000, 'x')},
      {"half a database", pristine.substr(0, pristine.size() / 8)},
      {"a single byte", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad.db";
    WriteBytes(path, c.bytes);
    auto db = New(path);
    EXPECT_TRUE(db.err);
    EXPECT_EQ(ReadBytes(path), c.bytes) << "the file must not be touched";
  }
}

TEST(SimpleBoltTest, LockHeldThroughAnotherDescriptorTimesOutAfterOneSecond) {
  TempDir dir;
  const std::string path = dir / "locked.db";
  (void)MustNew(path)->Close();
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto start = Clock::now();
  auto db = New(path);
  double waited = Seconds(start);
  EXPECT_EQ(db.err, ErrTimeout());
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.5);
  ::close(fd);
  EXPECT_FALSE(New(path).err);
}

// Runs `New(path)` in a child process that keeps the database open until the
// parent closes `release` (or for `hold_ms` when given). Returns the child's
// pid once it holds the lock.
pid_t HoldInChild(const std::string& path, int* release_fd, int hold_ms) {
  int ready[2], release[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto db = New(path);
    char c = db.err ? 'e' : 'k';
    (void)::write(ready[1], &c, 1);
    if (hold_ms > 0) {
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    } else {
      (void)::read(release[0], &c, 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'k');
  ::close(ready[0]);
  *release_fd = release[1];
  return pid;
}

TEST(SimpleBoltTest, LockHeldByAnotherProcessTimesOutAfterOneSecond) {
  TempDir dir;
  const std::string path = dir / "locked.db";
  (void)MustNew(path)->Close();

  int release = -1;
  pid_t child = HoldInChild(path, &release, 0);
  auto start = Clock::now();
  auto db = New(path);
  double waited = Seconds(start);
  EXPECT_EQ(db.err, ErrTimeout());
  EXPECT_EQ(db.err.Text(), "timeout");
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.5);

  ::close(release);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(New(path).err);
}

TEST(SimpleBoltTest, LockReleasedWithinTheSecondIsTaken) {
  TempDir dir;
  const std::string path = dir / "locked.db";
  (void)MustNew(path)->Close();

  int release = -1;
  pid_t child = HoldInChild(path, &release, 300);
  auto start = Clock::now();
  auto db = New(path);
  EXPECT_FALSE(db.err) << db.err.Text();
  EXPECT_LT(Seconds(start), 0.95);
  ::close(release);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(SimpleBoltTest, KeyValueBErrors) {
  TempDir dir;
  auto db = MustNew(dir / "kv.db");
  KeyValueB main = MustKv(db, "main");

  KeyValueB none;
  EXPECT_EQ(none.Get("k").err, ErrDoesNotExist());
  EXPECT_EQ(none.Set("k", "v"), ErrDoesNotExist());
  EXPECT_EQ(none.Commit(), ErrDoesNotExist());

  KeyValueB unnamed(db, "");
  ASSERT_FALSE(unnamed.Begin(false));
  EXPECT_EQ(unnamed.Get("k").err, ErrDoesNotExist());
  EXPECT_EQ(unnamed.Set("k", "v"), ErrDoesNotExist());
  (void)unnamed.Commit();

  KeyValueB no_tx(db, "main");
  EXPECT_EQ(no_tx.Get("k").err, ErrDoesNotExist());
  EXPECT_EQ(no_tx.Set("k", "v"), ErrDoesNotExist());

  KeyValueB absent(db, "absent");
  ASSERT_FALSE(absent.Begin(false));
  EXPECT_EQ(absent.Get("k").err, ErrBucketNotFound());
  EXPECT_EQ(absent.Set("k", "v"), ErrBucketNotFound());
  (void)absent.Commit();

  ASSERT_FALSE(main.Begin(false));
  EXPECT_EQ(main.Get("k").err, ErrKeyNotFound());
  EXPECT_EQ(main.Get("k").err.Text(), "Key not found");
  EXPECT_EQ(main.Set("k", "v"), ErrTxNotWritable());
  // Committing a read transaction reports so and still ends it.
  EXPECT_EQ(main.Commit(), ErrTxNotWritable());
  EXPECT_EQ(main.Get("k").err, ErrDoesNotExist());

  EXPECT_EQ(ErrBucketNotFound().Text(), "Bucket not found");
  EXPECT_EQ(ErrDoesNotExist().Text(), "Does not exist");
}

TEST(SimpleBoltTest, SetThenGetRoundTrip) {
  TempDir dir;
  const std::string path = dir / "rt.db";
  auto db = MustNew(path);
  KeyValueB kv = MustKv(db, "main");

  // A reader that began before the write keeps its snapshot.
  KeyValueB reader(db, "main");
  ASSERT_FALSE(reader.Begin(false));

  ASSERT_FALSE(kv.Begin(true));
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(kv.Set(FixtureKey(i), i % 2 ? "w" : "b"));
  ASSERT_FALSE(kv.Set("big", BigValue(50000)));
  ASSERT_FALSE(kv.Set(FixtureKey(7), "b"));  // overwrite within the transaction
  EXPECT_EQ(kv.Get(FixtureKey(7)).value, "b");
  EXPECT_EQ(kv.Set("", "v"), bolt::ErrKeyRequired());
  EXPECT_EQ(kv.Set(std::string(bolt::kMaxKeySize + 1, 'k'), "v"), bolt::ErrKeyTooLarge());
  ASSERT_FALSE(kv.Commit());

  EXPECT_EQ(reader.Get(FixtureKey(0)).err, ErrKeyNotFound());
  (void)reader.Commit();

  // A second transaction overwrites some values and adds new ones.
  ASSERT_FALSE(kv.Begin(true));
  ASSERT_FALSE(kv.Set(FixtureKey(0), "w"));
  ASSERT_FALSE(kv.Set(FixtureKey(5000), "b"));
  ASSERT_FALSE(kv.Commit());
  EXPECT_FALSE(db->Close());

  auto again = MustNew(path);
  KeyValueB check(again, "main");
  ASSERT_FALSE(check.Begin(false));
  for (int i = 0; i < 3000; ++i) {
    std::string want = i % 2 ? "w" : "b";
    if (i == 0) want = "w";
    if (i == 7) want = "b";
    auto got = check.Get(FixtureKey(i));
    ASSERT_FALSE(got.err) << i << ": " << got.err.Text();
    ASSERT_EQ(got.value, want) << i;
  }
  EXPECT_EQ(check.Get(FixtureKey(5000)).value, "b");
  EXPECT_EQ(check.Get(FixtureKey(3001)).err, ErrKeyNotFound());
  EXPECT_EQ(check.Get("big").value, BigValue(50000));
}

TEST(SimpleBoltTest, LongKeysStillMakeATree) {
  // Keys longer than half a page fit one to a page: the writer must still
  // put two on each page, or the branch levels never shrink to a root.
  TempDir dir;
  const std::string path = dir / "long.db";
  auto db = MustNew(path);
  KeyValueB kv = MustKv(db, "main");
  ASSERT_FALSE(kv.Begin(true));
  auto long_key = [](int i) { return std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(kv.Set(long_key(i), std::to_string(i)));
  ASSERT_FALSE(kv.Set(std::string(bolt::kMaxKeySize, 'z'), "longest"));
  ASSERT_FALSE(kv.Commit());
  (void)db->Close();

  auto again = MustNew(path);
  KeyValueB check(again, "main");
  ASSERT_FALSE(check.Begin(false));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(check.Get(long_key(i)).value, std::to_string(i)) << i;
  EXPECT_EQ(check.Get(std::string(bolt::kMaxKeySize, 'z')).value, "longest");
}

TEST(SimpleBoltTest, SetKeepsEverythingElseOfAFixture) {
  TempDir dir;
  const std::string path = dir.CopyFixture("cache.db");
  auto db = MustNew(path);
  KeyValueB kv = MustKv(db, "main");
  ASSERT_FALSE(kv.Begin(true));
  EXPECT_EQ(kv.Set("nested", "b"), bolt::ErrIncompatibleValue());
  ASSERT_FALSE(kv.Set(FixtureKey(999), "b"));  // was deleted by the generator
  ASSERT_FALSE(kv.Commit());
  (void)db->Close();

  auto again = MustNew(path);
  KeyValueB check(again, "main");
  ASSERT_FALSE(check.Begin(false));
  EXPECT_EQ(check.Get(FixtureKey(999)).value, "b");
  for (int i = 0; i < 10000; ++i) {
    if (i == 999) continue;
    auto got = check.Get(FixtureKey(i));
    auto want = FixtureValue(i);
    ASSERT_EQ(got.err ? std::nullopt : std::optional<std::string>(got.value), want) << i;
  }
  EXPECT_EQ(check.Get(bolttest::Md5Hex("big-value")).value, BigValue(20000));
  KeyValueB tiny(again, "tiny");
  ASSERT_FALSE(tiny.Begin(false));
  EXPECT_EQ(tiny.Get("a").value, "1");
}

TEST(SimpleBoltTest, NewKeyValueBAddsTheBucketOnlyWhenMissing) {
  struct Case {
    const char* file;
    bool has_main;
    const char* other_bucket;  // a bucket that must survive
    const char* other_key;
    const char* other_value;
  };
  const Case cases[] = {
      {"nomain.db", false, "tiny", "a", "1"},
      {"manybuckets.db", false, "bucket-150", "k", "v"},
      {"nofreelist.db", true, nullptr, nullptr, nullptr},
      {"cache.db", true, "other", nullptr, nullptr},
      {"small512.db", true, "tiny", "b", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string path = dir.CopyFixture(c.file);
    const std::string before = ReadBytes(path);
    {
      auto db = MustNew(path);
      KeyValueB kv = MustKv(db, "main");
      ASSERT_FALSE(kv.Begin(false));
      if (c.has_main) {
        EXPECT_EQ(kv.Get(FixtureKey(0)).value, "b");
      } else {
        EXPECT_EQ(kv.Get(FixtureKey(0)).err, ErrKeyNotFound());
      }
      (void)kv.Commit();
    }
    if (c.has_main) {
      EXPECT_EQ(ReadBytes(path), before) << "an existing bucket must not cause a write";
    }

    auto db = MustNew(path);
    auto tx = db->Begin(false);
    ASSERT_FALSE(tx.err);
    EXPECT_TRUE(tx.value->HasBucket("main").value);
    if (c.other_key) {
      auto got = tx.value->Get(c.other_bucket, c.other_key);
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, std::optional<std::string>(c.other_value));
    }
  }
}

TEST(SimpleBoltTest, NewKeyValueBFailureTexts) {
  TempDir dir;
  auto db = MustNew(dir / "f.db");
  auto unnamed = NewKeyValueB(db, "");
  EXPECT_EQ(unnamed.err.Text(), "Could not create bucket: bucket name required");
  (void)db->Close();
  auto closed = NewKeyValueB(db, "main");
  EXPECT_EQ(closed.err, ErrDatabaseNotOpen());
}

TEST(SimpleBoltTest, TransactionsAfterCloseAndConcurrentWriters) {
  TempDir dir;
  auto db = MustNew(dir / "t.db");
  auto w1 = db->Begin(true);
  ASSERT_FALSE(w1.err);
  EXPECT_EQ(db->Begin(true).err, ErrWriterBusy());
  w1.value->Rollback();
  auto w2 = db->Begin(true);
  ASSERT_FALSE(w2.err);
  EXPECT_EQ(w2.value->Put("main", "k", "v"), ErrBucketNotFound());
  ASSERT_FALSE(w2.value->CreateBucketIfNotExists("main"));
  ASSERT_FALSE(w2.value->Put("main", "k", "v"));
  EXPECT_EQ(w2.value->Get("main", "k").value, std::optional<std::string>("v"));

  auto r = db->Begin(false);
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(w2.value->Commit(), ErrDatabaseNotOpen());
  EXPECT_EQ(r.value->Get("main", "k").err, ErrDatabaseNotOpen());
  EXPECT_EQ(db->Begin(false).err, ErrDatabaseNotOpen());
  EXPECT_FALSE(db->Ping());
}

TEST(SimpleBoltTest, CommitOnADamagedFileWritesNothing) {
  TempDir dir;
  const std::string path = dir.CopyFixture("cache.db");
  // Point the first child of the root page of "main" at the root itself.
  std::string bytes = ReadBytes(path);
  auto src = std::make_shared<bolt::MemorySource>(bytes);
  auto meta = bolt::ReadMeta(*src);
  ASSERT_FALSE(meta.err);
  bolt::Snapshot snap(std::make_shared<bolt::Pager>(src, meta.value.page_size), meta.value);
  const uint64_t main_root = snap.OpenBucket("main").value->root;
  size_t at = main_root * 4096 + bolt::kPageHeaderSize + 8;
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(main_root >> (8 * i));
  WriteBytes(path, bytes);

  auto db = MustNew(path);
  KeyValueB kv = MustKv(db, "main");
  ASSERT_FALSE(kv.Begin(true));
  ASSERT_FALSE(kv.Set("zzzz", "b"));
  Error err = kv.Commit();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("corrupt database"), std::string::npos) << err.Text();
  (void)db->Close();
  EXPECT_EQ(ReadBytes(path), bytes);
}

}  // namespace
}  // namespace kx::simplebolt
