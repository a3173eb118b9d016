// The queue that carries files from the finder through the workers to the
// writer: its order, its hand-over of claims, the writer taking each result
// as soon as it is done, a worker told when its item is waited for, and the
// queue's ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Every result that comes, in order.
std::vector<int> AllResults(Queue& queue) {
  std::vector<int> results;
  for (int result; queue.NextResult(&result);) results.push_back(result);
  return results;
}

TEST(BatchQueueTest, ResultsComeBackInOrder) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2, 3}));
  ASSERT_TRUE(queue.Push({}));  // dropped
  ASSERT_TRUE(queue.Push({4}));
  queue.Close();
  WorkAll(queue);
  EXPECT_EQ(AllResults(queue), (std::vector<int>{10, 20, 30, 40}));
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
  int result = 0;
  ASSERT_TRUE(queue.NextResult(&result));
  ASSERT_TRUE(queue.NextResult(&result));
  ASSERT_TRUE(queue.Push({3}));
  claimed = queue.Claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed.item(), 3);
  EXPECT_FALSE(queue.Finish(claimed, 30));
  queue.Close();
  EXPECT_EQ(AllResults(queue), std::vector<int>{30});
}

// The first item's result is taken while the second of its batch is still
// being searched: a slow item holds back only what comes after it.
TEST(BatchQueueTest, AResultIsTakenBeforeTheRestOfItsBatch) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2}));
  Queue::Claimed one = queue.Claim();
  Queue::Claimed two = queue.Claim();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(queue.Finish(one, 10));
  int result = 0;
  ASSERT_TRUE(queue.NextResult(&result));
  EXPECT_EQ(result, 10);
  std::thread consumer([&] {
    int second = 0;
    ASSERT_TRUE(queue.NextResult(&second));
    EXPECT_EQ(second, 20);
  });
  EXPECT_FALSE(queue.Finish(two, 20));
  consumer.join();
}

// A worker learns when the writer waits for its item, and can wait for it.
TEST(BatchQueueTest, AWorkerWaitsUntilItsItemIsTheNext) {
  Queue queue(8);
  ASSERT_TRUE(queue.Push({1, 2}));
  Queue::Claimed one = queue.Claim();
  Queue::Claimed two = queue.Claim();
  EXPECT_FALSE(queue.IsNext(one));  // nobody waits yet
  std::atomic<bool> twoWasNext = false;
  std::thread second([&] {
    twoWasNext = queue.WaitUntilNext(two);
    EXPECT_FALSE(queue.Finish(two, 20));
  });
  std::thread consumer([&] {
    EXPECT_EQ(AllResults(queue), (std::vector<int>{10, 20}));
  });
  while (!queue.IsNext(one)) std::this_thread::yield();
  EXPECT_FALSE(twoWasNext);
  EXPECT_FALSE(queue.Finish(one, 10));
  second.join();
  EXPECT_TRUE(twoWasNext);
  queue.Close();
  consumer.join();
}

TEST(BatchQueueTest, StopReleasesAWaitingProducerWorkerAndConsumer) {
  Queue queue(1);
  ASSERT_TRUE(queue.Push({1, 2}));
  Queue::Claimed one = queue.Claim();
  Queue::Claimed two = queue.Claim();
  ASSERT_TRUE(one && two);
  // The one batch waits for the consumer, so there is no room and nothing
  // to claim; the consumer waits for an item nobody finishes.
  std::thread producer([&] { EXPECT_FALSE(queue.Push({3})); });
  std::thread worker([&] { EXPECT_FALSE(queue.Claim()); });
  std::thread waiter([&] { EXPECT_FALSE(queue.WaitUntilNext(two)); });
  std::thread consumer([&] {
    int result;
    EXPECT_FALSE(queue.NextResult(&result));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Stop();
  for (std::thread* thread : {&producer, &worker, &waiter, &consumer}) {
    thread->join();
  }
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
  std::vector<int> results = AllResults(queue);
  producer.join();
  for (std::thread& worker : workers) worker.join();
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  for (int& value : expected) value *= 10;
  EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace condgrep
