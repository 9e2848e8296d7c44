/*
 * Checks how much of a large file gets scanned. PlanPartRead returns spans that cover a head and a
 * tail of the given edge size. For sparse files it adds the data extents between them, found
 * through the file system's hole reporting, until a byte budget is used up. ReadInPart decides
 * which files get such a plan at all.
 */
#include "engine/partial_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kx {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// A file of `size` bytes that holds data only at `writes` (offset, bytes),
// holes elsewhere (the file system keeps whole blocks of data).
class SparseFile {
 public:
  // ftruncate makes the whole file one hole, and the writes then place data. ok_ is set only if
  // every step succeeded.
  SparseFile(int64_t size, const std::vector<std::pair<int64_t, std::string>>& writes) {
    char tmpl[] = "/tmp/kx_part_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    if (fd_ < 0 || ::ftruncate(fd_, size) != 0) return;
    for (const auto& [at, bytes] : writes) {
      if (::pwrite(fd_, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) return;
    }
    ok_ = true;
  }
  ~SparseFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool ok_ = false;
};

// Whether the temporary folder's file system reports holes at all.
bool HolesAreReported() {
  // A file system without hole support reports one hole at the end of the file, at 64 MiB. Any
  // smaller offset shows that real holes are reported.
  SparseFile probe(64 * MiB, {{32 * MiB, "x"}});
  return probe.ok() && ::lseek(probe.fd(), 0, SEEK_HOLE) < 64 * MiB;
}

TEST(PartPlan, HeadTailAndTheDataOfSparseFiles) {
  if (!HolesAreReported()) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  const std::string block(4 * KiB, 'd');
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::pair<int64_t, std::string>> writes;
    int64_t budget;
    std::vector<FileSpan> want;
    bool sparse;
    bool budget_used_up;
  };
  // The budget limits only the bytes between head and tail. With 4 KiB, the block at 8 MiB fits
  // and the one at 40 MiB does not. With 16 KiB, a 64 KiB extent is cut to 16 KiB. Data ending at
  // 1 MiB + 12 KiB lies close to the head, so one span from 0 covers the gap as well. In a file of
  // 1.5 MiB, the 1 MiB head and tail overlap and become one span of the whole file.
  const Case cases[] = {
      {"dense: head and tail only",
       8 * MiB,
       {{0, std::string(8 * MiB, 'd')}},
       MiB,
       {{0, MiB}, {7 * MiB, MiB}},
       false,
       false},
      {"sparse: data between head and tail is read",
       64 * MiB,
       {{8 * MiB, block}, {40 * MiB, block}},
       MiB,
       {{0, MiB}, {8 * MiB, 4 * KiB}, {40 * MiB, 4 * KiB}, {63 * MiB, MiB}},
       true,
       false},
      {"sparse: data past the budget is left out",
       64 * MiB,
       {{8 * MiB, block}, {40 * MiB, block}},
       4 * KiB,
       {{0, MiB}, {8 * MiB, 4 * KiB}, {63 * MiB, MiB}},
       true,
       true},
      {"sparse: a long extent is cut at the budget",
       64 * MiB,
       {{8 * MiB, std::string(64 * KiB, 'd')}},
       16 * KiB,
       {{0, MiB}, {8 * MiB, 16 * KiB}, {63 * MiB, MiB}},
       true,
       true},
      {"sparse: data close to the head is read with it",
       64 * MiB,
       {{MiB + 8 * KiB, block}},
       MiB,
       {{0, MiB + 12 * KiB}, {63 * MiB, MiB}},
       true,
       false},
      {"sparse: data in head and tail adds nothing",
       64 * MiB,
       {{10, "head"}, {64 * MiB - 10, "tail"}},
       MiB,
       {{0, MiB}, {63 * MiB, MiB}},
       true,
       false},
      {"head and tail meet", 3 * MiB / 2, {{0, std::string(3 * MiB / 2, 'd')}}, MiB, {{0, 3 * MiB / 2}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile file(c.size, c.writes);
    ASSERT_TRUE(file.ok());
    PartPlan plan = PlanPartRead(file.fd(), c.size, MiB, c.budget);
    EXPECT_EQ(plan.spans, c.want);
    EXPECT_EQ(plan.sparse, c.sparse);
    EXPECT_EQ(plan.budget_used_up, c.budget_used_up);
    int64_t bytes = 0;
    for (const FileSpan& s : c.want) bytes += s.length;
    // Bytes() is the sum of the span lengths.
    EXPECT_EQ(plan.Bytes(), bytes);
  }
}

// Files up to kReadWholeLimit are read whole. The limit is more than twice the edge size, so head
// and tail alone never cover a file that is read in part.
TEST(PartPlan, OnlyFilesOverTheLimitAreReadInPart) {
  EXPECT_FALSE(ReadInPart(kReadWholeLimit));
  EXPECT_TRUE(ReadInPart(kReadWholeLimit + 1));
  EXPECT_GE(kReadWholeLimit, 64 * MiB);
  EXPECT_GT(kReadWholeLimit, 2 * kPartEdge);
}

}  // namespace
}  // namespace kx
