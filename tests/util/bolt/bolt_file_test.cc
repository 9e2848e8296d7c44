/*
 * Tests the bolt file reader against fixture databases. It checks that every fixture key reads
 * back exactly and that damaged bytes produce errors rather than crashes or hangs. It also checks
 * that cycles, overlapping elements, bad metas, inline bucket values and freelists are caught, and
 * that stored fuzzer inputs replay. Each test loads a fixture into memory and may patch bytes at
 * offsets taken from the file's own layout. It then opens the bytes with OpenBytes, which chains
 * MemorySource, ReadMeta, Pager and Snapshot. CacheLayout finds the page ids in pristine cache.db
 * that the damage cases aim at.
 */
#include "util/bolt/bolt_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bolt_test_support.h"
#include "fuzz/exercise.h"

namespace kx::bolt {
namespace {

using bolttest::BigValue;
using bolttest::DataPath;
using bolttest::FixtureKey;
using bolttest::FixtureValue;
using bolttest::Md5Hex;
using bolttest::ReadBytes;

// `snap` is empty exactly when `err` is set, as OpenBytes builds it.
struct Opened {
  std::optional<Snapshot> snap;
  Error err;
};

// The bytes move into one source that the pager and the snapshot share through shared pointers, so
// the snapshot keeps them alive.
Opened OpenBytes(std::string bytes) {
  auto src = std::make_shared<MemorySource>(std::move(bytes));
  auto meta = ReadMeta(*src);
  if (meta.err) return {std::nullopt, meta.err};
  auto pager = std::make_shared<Pager>(src, meta.value.page_size);
  return {Snapshot(pager, meta.value), {}};
}

// Failures are recorded without stopping. A default Bucket comes back so the test goes on and
// fails again on its lookups.
Bucket MustOpenBucket(const Snapshot& snap, const std::string& name) {
  auto b = snap.OpenBucket(name);
  EXPECT_FALSE(b.err) << b.err.Text();
  EXPECT_TRUE(b.value.has_value()) << name;
  return b.value.value_or(Bucket{});
}

// Keys come in walk order, which the first test requires to be sorted.
std::vector<std::string> Keys(const Snapshot& snap, const Bucket& b) {
  std::vector<std::string> keys;
  Error err = snap.Walk(
      b, [&](const Entry& e) { keys.emplace_back(e.key); }, nullptr);
  EXPECT_FALSE(err) << err.Text();
  return keys;
}

// What each fixture holds; see gen/main.go.
struct Fixture {
  const char* file;
  uint32_t page_size;
  int keys;         // FixtureKey(0..keys-1) in "main"
  size_t big;       // size of the value of md5("big-value")
  int nested_keys;  // keys of the nested buckets (0: none)
  int other_keys;   // FixtureKey(0..n-1) = "x" in "other"
};

const Fixture kFixtures[] = {
    {"cache.db", 4096, 10000, 20000, 303, 100},
    {"nofreelist.db", 4096, 50, 5000, 0, 0},
    {"small512.db", 512, 40, 1500, 3, 5},
};

TEST(BoltFileTest, FixturesAnswerEveryKeyExactly) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    Opened o = OpenBytes(ReadBytes(DataPath(f.file)));
    ASSERT_FALSE(o.err) << o.err.Text();
    const Snapshot& snap = *o.snap;
    EXPECT_EQ(snap.GetMeta().page_size, f.page_size);
    Bucket main = MustOpenBucket(snap, "main");

    int present = 0;
    // This loop runs 100 past the last key so that unwritten keys are checked to be absent. Every
    // i with i % 1000 == 999 expects nullopt, so cache.db has 10000 - 10 = 9990 present keys.
    for (int i = 0; i < f.keys + 100; ++i) {
      auto got = snap.Get(main, FixtureKey(i));
      ASSERT_FALSE(got.err) << i << ": " << got.err.Text();
      auto want = i < f.keys ? FixtureValue(i) : std::nullopt;
      ASSERT_EQ(got.value, want) << "key " << i;
      if (want) ++present;
    }
    EXPECT_EQ(snap.Get(main, Md5Hex("big-value")).value, BigValue(f.big));
    EXPECT_EQ(snap.Get(main, Md5Hex("empty-value")).value, std::optional<std::string>(""));

    // Keys are lower-case hex: the same digest in upper case is another key.
    std::string upper = FixtureKey(0);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(snap.Get(main, upper).value, std::nullopt);
    // The empty key is never stored, and asking for it gives absence rather than an error.
    EXPECT_EQ(snap.Get(main, "").value, std::nullopt);

    // Nested buckets are not values.
    std::vector<std::string> keys = Keys(snap, main);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Any fixture with more than three nested keys holds two nested buckets, and one with fewer
    // holds one. So cache.db (303) has 2, small512.db (3) has 1 and nofreelist.db has 0.
    int nested_buckets = f.nested_keys == 0 ? 0 : (f.nested_keys > 3 ? 2 : 1);
    // The count is present values plus the big-value and empty-value keys plus the nested buckets;
    // for cache.db that is 9990 + 2 + 2 = 9994.
    EXPECT_EQ(static_cast<int>(keys.size()), present + 2 + nested_buckets);
    if (f.nested_keys > 0) {
      EXPECT_EQ(snap.Get(main, "nested").value, std::nullopt);
      // Find reports the entry that Get hides, and the entry is marked as a bucket.
      auto item = snap.Find(main, "nested");
      ASSERT_TRUE(item.value.has_value());
      EXPECT_TRUE(item.value->IsBucket());
    }

    if (f.other_keys > 0) {
      Bucket other = MustOpenBucket(snap, "other");
      EXPECT_EQ(snap.Get(other, FixtureKey(0)).value, std::optional<std::string>("x"));
      // FixtureKey(other_keys) is one past the last key written to "other".
      EXPECT_EQ(snap.Get(other, FixtureKey(f.other_keys)).value, std::nullopt);
      Bucket tiny = MustOpenBucket(snap, "tiny");
      EXPECT_TRUE(tiny.IsInline());
      EXPECT_EQ(snap.Get(tiny, "a").value, std::optional<std::string>("1"));
      EXPECT_EQ(snap.Get(tiny, "b").value, std::optional<std::string>("2"));
      EXPECT_EQ(snap.Get(tiny, "c").value, std::nullopt);
    }
    // A bucket that does not exist is no error, only an empty optional.
    auto missing = snap.OpenBucket("missing");
    EXPECT_FALSE(missing.err);
    EXPECT_FALSE(missing.value.has_value());
  }
}

TEST(BoltFileTest, FileWithoutMainHasNoMainBucket) {
  Opened o = OpenBytes(ReadBytes(DataPath("nomain.db")));
  ASSERT_FALSE(o.err) << o.err.Text();
  auto main = o.snap->OpenBucket("main");
  EXPECT_FALSE(main.err);
  EXPECT_FALSE(main.value.has_value());

  Opened many = OpenBytes(ReadBytes(DataPath("manybuckets.db")));
  ASSERT_FALSE(many.err) << many.err.Text();
  std::vector<std::string> names = Keys(*many.snap, many.snap->Root());
  // manybuckets.db holds 300 buckets directly under the root, walked like keys.
  EXPECT_EQ(names.size(), 300u);
  Bucket b = MustOpenBucket(*many.snap, "bucket-299");
  EXPECT_EQ(many.snap->Get(b, "k").value, std::optional<std::string>("v"));
}

// ---- damaged files ----

void Put16(std::string& s, size_t off, uint16_t v) {
  // Writes are little-endian, low byte first. For example, Put16(s, off, 0x0102) stores 02 then
  // 01.
  for (int i = 0; i < 2; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& s, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// Facts about the pristine cache.db the damage cases aim at.
struct Layout {
  uint32_t ps = 0;
  uint64_t pgid = 0;
  uint64_t freelist = 0;
  uint64_t main_root = 0;    // a branch page
  uint64_t first_child = 0;  // its first child
  std::string first_key;     // the smallest key of "main"
  uint64_t newer_meta = 0;   // 0 or 1
};

Layout CacheLayout(const std::string& bytes) {
  Layout l;
  Opened o = OpenBytes(bytes);
  EXPECT_FALSE(o.err);
  l.ps = o.snap->GetMeta().page_size;
  l.pgid = o.snap->GetMeta().pgid;
  l.freelist = o.snap->GetMeta().freelist;
  // The test treats page txid % 2 as the newest meta, so txid 7 means page 1; the fallback test
  // damages that page.
  l.newer_meta = o.snap->GetMeta().txid % 2;
  Bucket main = MustOpenBucket(*o.snap, "main");
  l.main_root = main.root;
  auto root = o.snap->GetPager()->Read(main.root, l.pgid);
  EXPECT_FALSE(root.err);
  // The root must be a branch page so that element 0 has a child for the damage cases to redirect.
  EXPECT_EQ(root.value->Flags(), kBranchPage);
  l.first_child = root.value->Branch(0).value.child;
  l.first_key = Keys(*o.snap, main).front();
  return l;
}

TEST(BoltFileTest, DamagedFilesGiveErrorsNotCrashes) {
  const std::string pristine = ReadBytes(DataPath("cache.db"));
  const Layout l = CacheLayout(pristine);
  // A page's offset is its id times the page size; with 4096, page 3 starts at 12288. The cases
  // patch the page header with the id at byte 0 (8 bytes), flags at 8 and the element count at 10
  // (2 bytes each), and the overflow count at 12 (4 bytes).
  auto page = [&](uint64_t id) { return static_cast<size_t>(id * l.ps); };
  // Offset of branch element `i` of the main root: pos, ksize, child.
  auto branch_elem = [&](size_t i) { return page(l.main_root) + kPageHeaderSize + kElementSize * i; };

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* open_error;  // expected from opening, or nullptr
    const char* read_error;  // expected from reading "main", or nullptr
  };
  // Open errors come from the metas and the file length. The file must hold pgid whole pages, so
  // even page(l.pgid) - 1 bytes is short, and 70 bytes is shorter than one meta. Read errors come
  // from the tree under "main". Child ids 0 and 1 (metas), pgid itself and 1 << 40 all count as
  // out of range, so a child must lie in 2..pgid-1.
  const Case cases[] = {
      {"empty file", [](std::string& s) { s.clear(); }, "invalid database", nullptr},
      {"shorter than a meta", [](std::string& s) { s.resize(70); }, "invalid database", nullptr},
      {"cut inside the first page", [](std::string& s) { s.resize(3000); }, "shorter than its", nullptr},
      {"cut after the meta pages", [&](std::string& s) { s.resize(page(2) + 100); }, "shorter than its", nullptr},
      {"cut in the middle", [&](std::string& s) { s.resize(page(l.pgid / 2)); }, "shorter than its", nullptr},
      {"cut by one byte", [&](std::string& s) { s.resize(page(l.pgid) - 1); }, "shorter than its", nullptr},
      {"both meta checksums wrong",
       [&](std::string& s) {
         // Flips one bit inside each meta body so that neither meta passes its checksum and there
         // is nothing to fall back to.
         s[page(0) + kPageHeaderSize + 17] ^= 1;
         s[page(1) + kPageHeaderSize + 17] ^= 1;
       },
       "checksum error", nullptr},
      {"both magics wrong",
       [&](std::string& s) {
         // The magic is the first 4 bytes of the meta body.
         Put32(s, page(0) + kPageHeaderSize, 0x12345678);
         Put32(s, page(1) + kPageHeaderSize, 0x12345678);
       },
       "invalid database", nullptr},
      {"both versions wrong",
       [&](std::string& s) {
         // The version follows the magic at meta body offset 4.
         Put32(s, page(0) + kPageHeaderSize + 4, 3);
         Put32(s, page(1) + kPageHeaderSize + 4, 3);
       },
       "version mismatch", nullptr},
      {"child page id out of range", [&](std::string& s) { Put64(s, branch_elem(0) + 8, uint64_t{1} << 40); }, nullptr,
       "out of range"},
      {"child page id is a meta page", [&](std::string& s) { Put64(s, branch_elem(0) + 8, 1); }, nullptr,
       "out of range"},
      {"child page id at the high-water mark", [&](std::string& s) { Put64(s, branch_elem(0) + 8, l.pgid); }, nullptr,
       "out of range"},
      {"branch points at itself", [&](std::string& s) { Put64(s, branch_elem(0) + 8, l.main_root); }, nullptr,
       nullptr /* walk: reached twice; lookup: too deep */},
      {"child is the freelist page", [&](std::string& s) { Put64(s, branch_elem(0) + 8, l.freelist); }, nullptr,
       "not a tree page"},
      {"page marked with another id", [&](std::string& s) { Put64(s, page(l.first_child), l.first_child + 1); },
       nullptr, "is marked as page"},
      {"overflow past the high-water mark", [&](std::string& s) { Put32(s, page(l.first_child) + 12, 0xFFFFFFFF); },
       nullptr, "overflows past"},
      {"element table larger than the page", [&](std::string& s) { Put16(s, page(l.main_root) + 10, 0xFFFF); }, nullptr,
       "do not fit"},
      {"branch key past the page end", [&](std::string& s) { Put32(s, branch_elem(0), 0xFFFFFFF0); }, nullptr,
       "reaches past the page"},
      {"empty branch page", [&](std::string& s) { Put16(s, page(l.main_root) + 10, 0); }, nullptr, "is empty"},
  };

  // Each case starts from a fresh copy of the pristine bytes, so damages never add up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    c.damage(bytes);
    Opened o = OpenBytes(bytes);
    // A case that expects an open error checks only the message, since there is no snapshot to
    // read.
    if (c.open_error) {
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Text().find(c.open_error), std::string::npos) << o.err.Text();
      continue;
    }
    ASSERT_FALSE(o.err) << o.err.Text();
    const Snapshot& snap = *o.snap;
    Bucket main = MustOpenBucket(snap, "main");

    Error walk = snap.Walk(main, nullptr, nullptr);
    // Walk must fail for every read-side damage, even the self-loop whose message is not pinned.
    ASSERT_TRUE(walk);
    if (c.read_error) {
      EXPECT_NE(walk.Text().find(c.read_error), std::string::npos) << walk.Text();
    }

    // The smallest key is reached through the damaged element; every other
    // lookup either answers or fails, and none may crash or hang.
    auto first = snap.Get(main, l.first_key);
    ASSERT_TRUE(first.err);
    if (c.read_error) {
      EXPECT_NE(first.err.Text().find(c.read_error), std::string::npos) << first.err.Text();
    }
    // These results are ignored; the loop passes if the 10000 lookups return at all.
    for (int i = 0; i < 10000; ++i) (void)snap.Get(main, FixtureKey(i));
  }
}

TEST(BoltFileTest, CycleIsReportedByLookupAndWalk) {
  std::string bytes = ReadBytes(DataPath("cache.db"));
  const Layout l = CacheLayout(bytes);
  // Points element 0's child back at the root. Get then reports endless descent as "deeper than",
  // while Walk reports the revisit as "reached twice".
  Put64(bytes, l.main_root * l.ps + kPageHeaderSize + 8, l.main_root);
  Opened o = OpenBytes(bytes);
  ASSERT_FALSE(o.err);
  Bucket main = MustOpenBucket(*o.snap, "main");
  auto got = o.snap->Get(main, l.first_key);
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("deeper than"), std::string::npos) << got.err.Text();
  Error walk = o.snap->Walk(main, nullptr, nullptr);
  ASSERT_TRUE(walk);
  EXPECT_NE(walk.Text().find("reached twice"), std::string::npos) << walk.Text();
}

TEST(BoltFileTest, ElementsSharingBytesAreReportedByTheWalk) {
  // A key stretched over the data of its neighbours: each lookup stays inside
  // the page, but a walk that copies what it sees would copy the same bytes
  // again and again.
  std::string bytes = ReadBytes(DataPath("cache.db"));
  const Layout l = CacheLayout(bytes);
  size_t elem0 = l.main_root * l.ps + kPageHeaderSize;
  // Only the low two bytes of pos are read, which is enough for a position inside a 4096-byte
  // page.
  uint32_t pos0 = static_cast<uint8_t>(bytes[elem0]) | (static_cast<uint8_t>(bytes[elem0 + 1]) << 8);
  // This key size makes the first key end exactly at the last byte of the page. It covers the keys
  // of all later elements without leaving the page.
  Put32(bytes, elem0 + 4, static_cast<uint32_t>(l.ps - kPageHeaderSize - pos0));
  Opened o = OpenBytes(bytes);
  ASSERT_FALSE(o.err);
  Error walk = o.snap->Walk(MustOpenBucket(*o.snap, "main"), nullptr, nullptr);
  ASSERT_TRUE(walk);
  EXPECT_NE(walk.Text().find("overlap"), std::string::npos) << walk.Text();
}

// Inputs the fuzzer found; each once broke the reader or the writer.
TEST(BoltFileTest, FuzzFindingsReplayCleanly) {
  int replayed = 0;
  for (const auto& entry : bolttest::fs::directory_iterator(DataPath("fuzz"))) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = ReadBytes(entry.path());
    auto start = std::chrono::steady_clock::now();
    // An empty report from Exercise counts as a pass. The two-second bound turns a hang into a
    // failure instead of a stuck suite.
    EXPECT_EQ(fuzzing::Exercise(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ++replayed;
  }
  // At least one input must exist so that an empty folder cannot pass silently.
  EXPECT_GT(replayed, 0);
}

TEST(BoltFileTest, DamagedNewestMetaFallsBackToTheOlderOne) {
  std::string bytes = ReadBytes(DataPath("cache.db"));
  const Layout l = CacheLayout(bytes);
  Opened before = OpenBytes(bytes);
  const uint64_t newest = before.snap->GetMeta().txid;

  // Only the newer meta changes, so the reader refuses it and uses the other, older one.
  bytes[l.newer_meta * l.ps + kPageHeaderSize + 40] ^= 0x55;  // high-water mark
  Opened o = OpenBytes(bytes);
  ASSERT_FALSE(o.err) << o.err.Text();
  // The older meta's txid is exactly one below the newest.
  EXPECT_EQ(o.snap->GetMeta().txid, newest - 1);
  // The older snapshot is intact: the last writer only appended.
  Bucket main = MustOpenBucket(*o.snap, "main");
  EXPECT_EQ(o.snap->Get(main, FixtureKey(0)).value, FixtureValue(0));
}

TEST(BoltFileTest, MetaWithValidChecksumButWildFieldsIsRefused) {
  const std::string pristine = ReadBytes(DataPath("nomain.db"));
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
  };
  const Case cases[] = {
      {"page size too small", [](Meta& m) { m.page_size = 16; }},
      {"page size too large", [](Meta& m) { m.page_size = 1u << 30; }},
      {"root at a meta page", [](Meta& m) { m.root = 1; }},
      {"root above the high-water mark", [](Meta& m) { m.root = m.pgid; }},
      {"freelist above the high-water mark", [](Meta& m) { m.freelist = m.pgid + 7; }},
      {"more pages than the file", [](Meta& m) { m.pgid = 1u << 20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    for (size_t p = 0; p < 2; ++p) {
      // Both metas get the same change so that neither is left to fall back to. The fixed 4096
      // stride is nomain.db's page size.
      auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + p * 4096 + kPageHeaderSize;
      Meta m;
      // Each meta is decoded, changed and encoded back, so the refusal must come from the field
      // checks. The expected message is "corrupt database".
      ASSERT_FALSE(DecodeMeta(at, &m));
      c.change(m);
      EncodeMeta(m, at);
    }
    Opened o = OpenBytes(bytes);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Text().find("corrupt database"), std::string::npos) << o.err.Text();
  }
}

TEST(BoltFileTest, BucketValuesAreChecked) {
  // A value shorter than a bucket header is refused before anything else is read.
  EXPECT_TRUE(ParseBucket("short").err);
  // Inline bucket shorter than its page header.
  EXPECT_TRUE(ParseBucket(std::string(kBucketHeaderSize + 8, '\0')).err);
  // Inline page claiming more elements than it holds.
  std::string v(kBucketHeaderSize + kPageHeaderSize, '\0');
  // The inline page header follows the bucket header, with flags at +8 and count at +10. A count
  // of 3 with no element bytes overruns it.
  Put16(v, kBucketHeaderSize + 8, kLeafPage);
  Put16(v, kBucketHeaderSize + 10, 3);
  EXPECT_TRUE(ParseBucket(v).err);
  // Inline page that is not a leaf.
  Put16(v, kBucketHeaderSize + 10, 0);
  Put16(v, kBucketHeaderSize + 8, kBranchPage);
  EXPECT_TRUE(ParseBucket(v).err);
  // An empty inline leaf is a valid, empty bucket.
  Put16(v, kBucketHeaderSize + 8, kLeafPage);
  // Count 0 with leaf flags is accepted and parses as an inline bucket.
  auto ok = ParseBucket(v);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_TRUE(ok.value.IsInline());
  // A leaf element whose value runs past the inline page.
  std::string e(kBucketHeaderSize + kPageHeaderSize + kElementSize + 2, '\0');
  Put16(e, kBucketHeaderSize + 8, kLeafPage);
  Put16(e, kBucketHeaderSize + 10, 1);
  // A leaf element has pos at +4, ksize at +8 and vsize at +12. pos equal to kElementSize puts the
  // key right after the element, with 2 bytes left: 1 for the key, then only 1 of the 5 value
  // bytes.
  Put32(e, kBucketHeaderSize + kPageHeaderSize + 4, kElementSize);  // pos
  Put32(e, kBucketHeaderSize + kPageHeaderSize + 8, 1);             // ksize
  Put32(e, kBucketHeaderSize + kPageHeaderSize + 12, 5);            // vsize
  auto b = ParseBucket(e);
  // ParseBucket accepts the value, so the overrun only shows when Get reads the element.
  ASSERT_FALSE(b.err);
  // nomain.db only supplies a snapshot to call Get on; the inline bucket carries its own page
  // bytes.
  Opened o = OpenBytes(ReadBytes(DataPath("nomain.db")));
  auto got = o.snap->Get(b.value, "a");
  EXPECT_TRUE(got.err);
}

TEST(BoltFileTest, FreelistIsChecked) {
  std::string bytes = ReadBytes(DataPath("cache.db"));
  const Layout l = CacheLayout(bytes);
  Opened good = OpenBytes(bytes);
  auto ids = good.snap->FreePages();
  ASSERT_FALSE(ids.err) << ids.err.Text();
  // At least two ids are needed because "id listed twice" copies the first id into the second
  // slot.
  ASSERT_GE(ids.value.size(), 2u);

  size_t fl = l.freelist * l.ps;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // Freelist ids are 8-byte slots starting right after the page header, so the second one is at
  // +8.
  const Case cases[] = {
      {"id listed twice", [&](std::string& s) { Put64(s, fl + kPageHeaderSize + 8, ids.value[0]); }},
      {"id out of range", [&](std::string& s) { Put64(s, fl + kPageHeaderSize, l.pgid + 5); }},
      {"count beyond the page", [&](std::string& s) { Put16(s, fl + 10, 0xFFFE); }},
      {"wide count beyond the page",
       [&](std::string& s) {
         // Count 0xFFFF sends the reader to the first slot for the real count, here 1 << 62 ids,
         // far beyond the page.
         Put16(s, fl + 10, 0xFFFF);
         Put64(s, fl + kPageHeaderSize, uint64_t{1} << 62);
       }},
      {"not a freelist page", [&](std::string& s) { Put16(s, fl + 8, kLeafPage); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = bytes;
    c.damage(b);
    Opened o = OpenBytes(b);
    // Opening does not read the freelist, so each damage shows only when FreePages is called.
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_TRUE(o.snap->FreePages().err);
  }
}

}  // namespace
}  // namespace kx::bolt
