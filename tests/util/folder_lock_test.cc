/*
 * Checks that a folder has one FolderLock holder at a time. A second Acquire waits its full
 * timeout, then returns ErrFolderBusy with an unheld lock. A moved lock stays held until its new
 * owner is assigned over. Taking the lock leaves the folder empty, and a missing folder gives an
 * error other than busy.
 */
#include "util/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(FolderLock, OneHolderAtATimeAndTheOtherGivesUpAfterItsWait) {
  const fs::path dir = fs::temp_directory_path() / ("kx-folder-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto first = FolderLock::Acquire(dir.string(), milliseconds(0));
  ASSERT_TRUE(first.err.ok()) << first.err.Text();
  EXPECT_TRUE(first.value.Held());

  const auto start = Clock::now();
  auto second = FolderLock::Acquire(dir.string(), milliseconds(300));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(second.err, ErrFolderBusy());
  EXPECT_FALSE(second.value.Held());
  // The busy answer comes only after the whole 300 ms wait, and well within 2 s.
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(2000));

  // Released with its owner; moving the lock keeps it held.
  FolderLock moved = std::move(first.value);
  EXPECT_EQ(FolderLock::Acquire(dir.string(), milliseconds(0)).err, ErrFolderBusy());
  moved = FolderLock();
  auto third = FolderLock::Acquire(dir.string(), milliseconds(0));
  EXPECT_TRUE(third.err.ok()) << third.err.Text();
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing is created in the folder";

  auto missing = FolderLock::Acquire((dir / "nope").string(), milliseconds(0));
  EXPECT_FALSE(missing.err.ok());
  EXPECT_NE(missing.err, ErrFolderBusy());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx
