#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/context.h"

namespace kx {
namespace {

TEST(BoundedQueue, DeliversInOrderAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = q.Receive()) got.push_back(*v);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Send(i));
  q.Close();
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Batches larger than the queue: the receiver is woken when the queue fills,
// so nothing blocks for good, and the order holds across batches.
TEST(BoundedQueue, SendAllDeliversBatchesLargerThanTheQueueInOrder) {
  BoundedQueue<int> q(3);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = q.Receive()) got.push_back(*v);
  });
  int next = 0;
  for (int batch : {1, 2, 3, 4, 10, 0, 7}) {
    std::vector<int> items;
    for (int i = 0; i < batch; ++i) items.push_back(next++);
    ASSERT_TRUE(q.SendAll(items));
    EXPECT_TRUE(items.empty());
  }
  q.Close();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, SendAllToAClosedQueueFailsAndDropsTheRest) {
  BoundedQueue<int> q(2);
  std::vector<int> items = {1, 2, 3};
  bool sent = true;
  std::thread sender([&] { sent = q.SendAll(items); });  // blocks on the third
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueue, SendAfterCloseFailsAndReceiveEnds) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(7));
  q.Close();
  EXPECT_FALSE(q.Send(8));
  EXPECT_EQ(q.Receive(), 7);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedSender) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  bool sent = true;
  std::thread sender([&] { sent = q.Send(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  sender.join();
  EXPECT_FALSE(sent);
}

TEST(BoundedQueue, ReceiveUntilTellsTimeOutFromEnd) {
  BoundedQueue<int> q(2);
  bool ended = true;
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10), &ended), std::nullopt);
  EXPECT_FALSE(ended);
  ASSERT_TRUE(q.Send(3));
  q.Close();
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now(), &ended), 3);
  EXPECT_FALSE(ended);
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), &ended), std::nullopt);
  EXPECT_TRUE(ended);
}

TEST(Context, DeadlineAndCancel) {
  auto ctx = Context::WithTimeout(std::chrono::milliseconds(30));
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Done());

  auto bg = Context::Background();
  auto copy = bg;
  EXPECT_FALSE(bg.Remaining().has_value());
  copy.Cancel();
  EXPECT_TRUE(bg.Done());
  EXPECT_TRUE(bg.WaitFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kx
