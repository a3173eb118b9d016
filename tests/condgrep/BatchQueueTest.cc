// The queue that carries files from the finder through the workers to the
// writer: its order, its hand-over of claims, and its ends.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "tools/condgrep/BatchQueue.h"

namespace condgrep {
namespace {

using Queue = BatchQueue<int, int>;

// Claims and finishes everything that is there, on this thread.
void WorkAll(Queue& queue) {
  while (Queue::Claimed claimed = queue.Claim()) {
    while (queue.Finish(claimed, claimed.item() * 10)) {
    }
  }
}

TEST(BatchQueueTest, BatchesComeBackInOrderWithTheirResults) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2, 3}));
  ASSERT_TRUE(queue.Push({}));  // dropped
  ASSERT_TRUE(queue.Push({4}));
  queue.Close();
  WorkAll(queue);
  auto first = queue.NextFinished();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->results, (std::vector<int>{10, 20, 30}));
  auto second = queue.NextFinished();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->results, (std::vector<int>{40}));
  EXPECT_FALSE(queue.NextFinished());
  EXPECT_FALSE(queue.Claim());
}

// A worker that finishes a whole batch by itself inside Finish never passes
// by Claim for it; once the batch is consumed, the next claim must still
// find the next batch.
TEST(BatchQueueTest, ClaimAfterAConsumedBatchFindsTheNextOne) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2}));
  Queue::Claimed claimed = queue.Claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed.item(), 1);
  ASSERT_TRUE(queue.Finish(claimed, 10));
  EXPECT_EQ(claimed.item(), 2);
  EXPECT_FALSE(queue.Finish(claimed, 20));
  EXPECT_FALSE(claimed);
  ASSERT_TRUE(queue.NextFinished());
  ASSERT_TRUE(queue.Push({3}));
  claimed = queue.Claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed.item(), 3);
  EXPECT_FALSE(queue.Finish(claimed, 30));
  queue.Close();
  auto last = queue.NextFinished();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->results, std::vector<int>{30});
  EXPECT_FALSE(queue.NextFinished());
}

TEST(BatchQueueTest, ABatchIsNotConsumedWhileAClaimIsOpen) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2}));
  Queue::Claimed one = queue.Claim();
  Queue::Claimed two = queue.Claim();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(queue.Finish(two, 20));
  queue.Close();
  std::thread consumer([&] {
    auto batch = queue.NextFinished();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->results, (std::vector<int>{10, 20}));
  });
  EXPECT_FALSE(queue.Finish(one, 10));
  consumer.join();
}

TEST(BatchQueueTest, StopReleasesAWaitingProducerWorkerAndConsumer) {
  Queue queue(1);
  ASSERT_TRUE(queue.Push({1}));
  Queue::Claimed claimed = queue.Claim();
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(queue.Finish(claimed, 10));
  // The one batch waits for the consumer, so there is no room and nothing
  // to claim; the consumer is not there.
  std::thread producer([&] { EXPECT_FALSE(queue.Push({2})); });
  std::thread worker([&] { EXPECT_FALSE(queue.Claim()); });
  queue.Stop();
  producer.join();
  worker.join();
  EXPECT_FALSE(queue.NextFinished());
}

TEST(BatchQueueTest, ManyWorkersKeepTheOrder) {
  constexpr int kItems = 20000;
  Queue queue(4);
  std::thread producer([&] {
    std::vector<int> items;
    for (int i = 0; i < kItems; ++i) {
      items.push_back(i);
      if (items.size() == static_cast<std::size_t>(1 + i % 37)) {
        ASSERT_TRUE(queue.Push(std::exchange(items, {})));
      }
    }
    ASSERT_TRUE(queue.Push(std::move(items)));
    queue.Close();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back([&] { WorkAll(queue); });
  std::vector<int> results;
  while (auto batch = queue.NextFinished()) {
    results.insert(results.end(), batch->results.begin(), batch->results.end());
  }
  producer.join();
  for (std::thread& worker : workers) worker.join();
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  for (int& value : expected) value *= 10;
  EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace condgrep
