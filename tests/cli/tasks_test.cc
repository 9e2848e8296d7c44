#include "cli/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace kx::cli {
namespace {

using std::chrono::milliseconds;

TEST(CrashScope, LabelsNestPerThread) {
  EXPECT_TRUE(CrashLabels().empty());
  {
    CrashScope main_scope("main");
    {
      CrashScope cmd("ScanCmd::Excute");
      EXPECT_EQ(CrashLabels(), (std::vector<std::string>{"main", "ScanCmd::Excute"}));
      std::vector<std::string> seen;
      Task t("scan", [&] { seen = CrashLabels(); });
      t.Join();
      EXPECT_EQ(seen, (std::vector<std::string>{"scan"})) << "a task starts with its own label only";
    }
    EXPECT_EQ(CrashLabels(), (std::vector<std::string>{"main"}));
  }
  EXPECT_TRUE(CrashLabels().empty());
}

TEST(DoneSignal, GivenOnceAwaitedElsewhere) {
  auto done = std::make_shared<DoneSignal>();
  EXPECT_FALSE(done->Given());
  Task t("", [done] {
    std::this_thread::sleep_for(milliseconds(50));
    done->Give();
    done->Give();
  });
  done->Wait();
  EXPECT_TRUE(done->Given());
  t.Join();
  t.Join();
  done->Wait();  // awaiting a given signal returns at once
}

TEST(Task, LeftRunningIsDetachedNotAborted) {
  auto release = std::make_shared<DoneSignal>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Task t("scan", [release, ended] {
      release->Wait();
      ended->store(true);
    });
    // Leaving the scope with the task still running must not end the process.
  }
  release->Give();
  for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(ended->load());
}

TEST(TaskDeathTest, AFaultEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t("scan render", [] { throw std::runtime_error("boom"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "fault in task \\[scan render\\]: boom");
}

}  // namespace
}  // namespace kx::cli
