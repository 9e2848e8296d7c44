// The bsdiff 4 applier: patches written by Debian's bsdiff tool reproduce the
// new file, and damaged patches fail with "corrupt patch" without touching
// memory outside their buffers (the suite also runs under ASan in fuzzing).
#include "util/bsdiff/bspatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bsdiff_test_support.h"
#include "files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::bsdiff::ApplyPatch;
using kx::bsdiff::ErrCorruptPatch;
using kx::bsdiff::ErrNewFileTooLarge;
using kx::testing::MakePatch;
using kx::testing::PatchParts;
using kx::testing::PutOfft;
using kx::testing::ReadFile;
using kx::testing::WriteFile;

// The add of 4 turns old "abcd" plus diff 1s into "bcde" and leaves the old position at 4. The
// copy appends "XY", and the seek of -4 returns to 0, where the second add of 2 with zero diff
// yields "ab".
TEST(BspatchTest, HandMadePatchAddsCopiesAndSeeks) {
  // old "abcdefgh"; new = "abcd" with +1 on each byte, then "XY", then,
  // after seeking back to the start, "ab" unchanged.
  PatchParts p;
  // Adds of 4 + 2 use all 6 difference bytes, and 4 + 2 + 2 equals new_size 8.
  p.triples = {{4, 2, -4}, {2, 0, 0}};
  p.diff = std::string("\x01\x01\x01\x01\x00\x00", 6);
  p.extra = "XY";
  p.new_size = 8;
  auto got = ApplyPatch("abcdefgh", MakePatch(p));
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value, "bcdeXYab");
}

TEST(BspatchTest, OldBytesOutsideTheOldFileCountAsZero) {
  PatchParts p;
  p.triples = {{4, 0, 0}};
  p.diff = "wxyz";
  p.new_size = 4;
  // The seek runs before the old file, then the add runs past its end.
  PatchParts before = p;
  before.triples = {{0, 0, -2}, {4, 0, 0}};
  auto got = ApplyPatch("\x01\x01", MakePatch(before));
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  // The seek puts the position at -2, so the add reads old positions -2 to 1 as 0, 0, 1, 1: 'w'
  // and 'x' stay, 'y' becomes 'z', 'z' becomes '{'.
  EXPECT_EQ(got.value, "wxz{");
}

TEST(BspatchTest, EmptyNewFile) {
  // No triples, empty blocks and new_size 0, yet each empty block is still bzip2-compressed.
  PatchParts p;
  auto got = ApplyPatch("anything", MakePatch(p));
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value, "");
}

TEST(BspatchTest, DamagedPatchesFailCleanly) {
  PatchParts good;
  good.triples = {{3, 1, 0}};
  good.diff = std::string(3, '\0');
  good.extra = "!";
  good.new_size = 4;
  // Each case below breaks one part of this working patch: the zero diff keeps "abc" and the copy
  // appends "!".
  ASSERT_EQ(ApplyPatch("abc", MakePatch(good)).value, "abc!");

  auto with = [&](auto change) {
    PatchParts p = good;
    change(p);
    return MakePatch(p);
  };
  // A 32-byte header with any lengths and 64 filler bytes that are not bzip2; a control length of
  // 65, or 10 plus 55, runs past those 64.
  auto header = [&](int64_t ctrl, int64_t diff, int64_t size) {
    std::string out = "BSDIFF40";
    PutOfft(out, ctrl);
    PutOfft(out, diff);
    PutOfft(out, size);
    return out + std::string(64, 'B');
  };
  const std::string valid = MakePatch(good);
  struct Case {
    const char* name;
    std::string patch;
  } cases[] = {
      {"empty", ""},
      {"short header", valid.substr(0, 31)},
      {"bad magic", with([](PatchParts& p) { p.magic = "BSDIFF41"; })},
      {"negative control length", header(-1, 0, 4)},
      {"negative difference length", header(0, -5, 4)},
      {"negative new size", header(0, 0, -1)},
      {"control length past the end", header(65, 0, 4)},
      {"difference length past the end", header(10, 55, 4)},
      {"huge lengths", header(INT64_MAX, INT64_MAX, 4)},
      {"negative add", with([](PatchParts& p) {
         p.triples = {{-1, 5, 0}};
       })},
      {"negative copy", with([](PatchParts& p) {
         p.triples = {{3, -1, 0}, {1, 1, 0}};
       })},
      {"add past the new size", with([](PatchParts& p) {
         p.triples = {{5, 0, 0}};
       })},
      {"copy past the new size", with([](PatchParts& p) {
         // 3 added plus 2 copied is 5, one past new_size 4.
         p.triples = {{3, 2, 0}};
       })},
      {"difference block too short", with([](PatchParts& p) { p.diff = "ab"; })},
      {"extra block too short", with([](PatchParts& p) { p.extra = ""; })},
      {"control block ends early", with([](PatchParts& p) {
         // Writes 2 of the 4 bytes before the triples run out.
         p.triples = {{2, 0, 0}};
       })},
      {"seek overflows", with([](PatchParts& p) {
         // Adds of 1 + 1 + 1 and a copy of 1 would fill 4 bytes, so only the seeks are wrong: at
         // position 1, adding INT64_MAX cannot fit in int64_t.
         p.triples = {{1, 0, INT64_MAX}, {1, 0, INT64_MAX}, {1, 1, 0}};
       })},
      {"spinning on empty triples", with([](PatchParts& p) {
         // Each triple writes nothing and moves the position by 1, so 100 of them still leave 0 of
         // 4 bytes.
         p.triples.assign(100, {0, 0, 1});
       })},
      {"control block not bzip2", valid.substr(0, 32) + std::string(valid.size() - 32, 'x')},
      {"extra block cut short", valid.substr(0, valid.size() - kx::testing::Bzip2(good.extra).size() + 8)},
  };
  for (const Case& c : cases) {
    auto got = ApplyPatch("abc", c.patch);
    EXPECT_EQ(got.err, ErrCorruptPatch()) << c.name << ": " << got.err.Text();
    EXPECT_TRUE(got.value.empty()) << c.name;
  }
}

TEST(BspatchTest, NewSizeAboveTheLimitIsRefusedBeforeAllocating) {
  PatchParts p;
  p.new_size = int64_t{1} << 62;
  // Without triples a positive new_size would be corrupt, so ErrNewFileTooLarge shows the size is
  // checked before the control block is read.
  EXPECT_EQ(ApplyPatch("", MakePatch(p)).err, ErrNewFileTooLarge());
  p.new_size = 101;
  EXPECT_EQ(ApplyPatch("", MakePatch(p), 100).err, ErrNewFileTooLarge());
}

// Patches written by Debian's bsdiff tool, between related random files.
TEST(BspatchTest, AppliesPatchesOfTheBsdiffTool) {
  // Skipped, not failed, when no bsdiff is on the PATH.
  if (std::system("command -v bsdiff >/dev/null 2>&1") != 0) GTEST_SKIP() << "bsdiff is not installed";
  const fs::path dir = fs::temp_directory_path() / ("kx-bspatch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A fixed seed gives the same files and patches every run.
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Case {
    std::string old_data, new_data;
  };
  std::string base = random_bytes(200000);
  std::string edited = base;
  for (int i = 0; i < 300; ++i) edited[rng() % edited.size()] ^= 0x5a;  // scattered byte changes
  edited.insert(50000, random_bytes(3000));                             // inserted block
  // The edited file ends 196000 bytes long: 200000 + 3000 - 7000.
  edited.erase(120000, 7000);                                           // removed block
  const Case cases[] = {
      {base, edited}, {base, base}, {"x", "brand new"}, {base, "y"}, {"short", random_bytes(5000)},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "old", c.old_data);
    WriteFile(dir / "new", c.new_data);
    const std::string cmd = "bsdiff '" + (dir / "old").string() + "' '" + (dir / "new").string() + "' '" +
                            (dir / "patch").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto got = ApplyPatch(c.old_data, ReadFile(dir / "patch"));
    ASSERT_TRUE(got.err.ok()) << got.err.Text();
    // Compared with == so a failure prints only sizes, not strings of up to 200000 bytes.
    EXPECT_TRUE(got.value == c.new_data) << "sizes " << got.value.size() << " and " << c.new_data.size();
  }
  fs::remove_all(dir);
}

}  // namespace
