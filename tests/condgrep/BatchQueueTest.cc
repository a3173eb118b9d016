// The queue that hands a shared walk's batches to the workers and their
// results to the writer: walk order of results and of the batches handed
// out, a directory found inside a batch, the writer taking a result before
// the rest of its batch, a worker told when its entry is waited for, the
// bound on listings ahead of the writer, and the queue's end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tools/condgrep/BatchQueue.h"

namespace condgrep {
namespace {

// A directory of a test walk: each entry a file's number, or a directory;
// `late` directories look like files until their batch is searched.
struct Tree {
  struct Entry {
    int file = 0;
    std::shared_ptr<Tree> directory;
    bool late = false;
  };
  std::vector<int> opening;  // results before the entries
  std::vector<Entry> entries;
};

std::atomic<int> spent{0};

struct TestDirectory {
  std::shared_ptr<const Tree> tree;
  int Spend() { return ++spent; }
};

using Queue = BatchQueue<TestDirectory, int>;
using Batch = Queue::Batch;

std::shared_ptr<Tree> Directory(std::vector<Tree::Entry> entries,
                                std::vector<int> opening = {}) {
  auto tree = std::make_shared<Tree>();
  tree->entries = std::move(entries);
  tree->opening = std::move(opening);
  return tree;
}

Tree::Entry File(int number) { return {number, nullptr, false}; }
Tree::Entry Sub(std::shared_ptr<Tree> tree, bool late = false) {
  return {0, std::move(tree), late};
}

// Runs of files up to `most` entries, each directory alone.
std::vector<Queue::Range> Batches(const Tree& tree, std::size_t most) {
  std::vector<Queue::Range> ranges;
  for (std::size_t i = 0; i < tree.entries.size();) {
    const Tree::Entry& entry = tree.entries[i];
    if (entry.directory && !entry.late) {
      ranges.emplace_back(i, i + 1);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < tree.entries.size() && end - i < most &&
           !(tree.entries[end].directory && !tree.entries[end].late)) {
      ++end;
    }
    ranges.emplace_back(i, end);
    i = end;
  }
  return ranges;
}

std::unique_ptr<Queue::Node> NodeOf(Queue& queue, const Batch& listing,
                                    std::shared_ptr<const Tree> tree,
                                    std::vector<Queue::Range>& ranges,
                                    std::size_t most) {
  auto node = queue.NewNode(listing, tree->entries.size());
  node->opening = tree->opening;
  ranges = Batches(*tree, most);
  node->directory.tree = std::move(tree);
  return node;
}

void Start(Queue& queue, std::shared_ptr<const Tree> root,
           std::size_t most = 3) {
  std::vector<Queue::Range> ranges;
  auto node = NodeOf(queue, {}, std::move(root), ranges, most);
  queue.Start(std::move(node), ranges);
}

// Does one batch as the pipeline's workers do; returns the next.
Batch Do(Queue& queue, Batch batch, std::size_t most = 3) {
  const Tree& tree = *batch.node->directory.tree;
  const Tree::Entry& first = tree.entries[batch.begin];
  if (first.directory && (!first.late || batch.end == batch.begin + 1)) {
    std::vector<Queue::Range> ranges;
    auto child = NodeOf(queue, batch, first.directory, ranges, most);
    return queue.Listed(batch, std::move(child), ranges);
  }
  for (std::size_t i = batch.begin; i < batch.end; ++i) {
    if (tree.entries[i].directory) {
      queue.Split(batch, i);
      break;
    }
    queue.Complete(*batch.node, i, tree.entries[i].file);
  }
  return queue.Finish(batch);
}

void WorkAll(Queue& queue, std::size_t most = 3) {
  for (Batch batch = queue.Take(); batch; batch = Do(queue, batch, most)) {
  }
}

std::vector<int> AllResults(Queue& queue) {
  std::vector<int> results;
  for (int result; queue.NextResult(&result);) results.push_back(result);
  return results;
}

// Walk order: the opening results, then the entries, each directory's in
// its place.
void Expect(const Tree& tree, std::vector<int>& out) {
  out.insert(out.end(), tree.opening.begin(), tree.opening.end());
  for (const Tree::Entry& entry : tree.entries) {
    if (entry.directory) {
      Expect(*entry.directory, out);
    } else {
      out.push_back(entry.file);
    }
  }
}

std::vector<int> Expected(const Tree& tree) {
  std::vector<int> out;
  Expect(tree, out);
  return out;
}

std::shared_ptr<Tree> RandomTree(std::mt19937& random, int depth, int& next) {
  auto tree = std::make_shared<Tree>();
  if (random() % 4 == 0) tree->opening.push_back(-next++);
  std::size_t entries = random() % 12;
  for (std::size_t i = 0; i < entries; ++i) {
    if (depth > 0 && random() % 3 == 0) {
      tree->entries.push_back(
          Sub(RandomTree(random, depth - 1, next), random() % 4 == 0));
    } else {
      tree->entries.push_back(File(next++));
    }
  }
  return tree;
}

// Two files, a batch each, both taken.
std::pair<Batch, Batch> TwoBatches(Queue& queue) {
  Start(queue, Directory({File(1), File(2)}), 1);
  Batch first = queue.Take();
  return {first, queue.Take()};
}

TEST(BatchQueueTest, ResultsComeBackInWalkOrder) {
  auto tree = Directory(
      {File(1), Sub(Directory({File(2), File(3)}, {100})), Sub(Directory({})),
       File(4), Sub(Directory({Sub(Directory({File(5)})), File(6)}), true),
       File(7), File(8), File(9), File(10)});
  Queue queue(1000);
  Start(queue, tree);
  int before = spent;
  WorkAll(queue);
  EXPECT_EQ(AllResults(queue), Expected(*tree));
  EXPECT_EQ(AllResults(queue), std::vector<int>());
  EXPECT_FALSE(queue.Take());
  // Every node with batches was spent once they were all finished: all but
  // the empty one.
  EXPECT_EQ(spent - before, 4);
}

// Batches are handed out in walk order, whatever order they came in: what a
// directory holds before the entries after it.
TEST(BatchQueueTest, BatchesAreTakenInWalkOrder) {
  auto inner = Directory({File(2)});
  auto tree = Directory({Sub(inner), File(3), Sub(Directory({File(4)}))});
  Queue queue(1000);
  Start(queue, tree);
  Batch first = queue.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.begin, 0u);  // the listing of `inner`
  Batch next = Do(queue, first);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.node->directory.tree, inner);
  next = Do(queue, next);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.node->directory.tree, tree);
  EXPECT_EQ(next.begin, 1u);
  while (next) next = Do(queue, next);
  EXPECT_EQ(AllResults(queue), (std::vector<int>{2, 3, 4}));
}

// The first result is taken while the second of its batch is still being
// searched: a slow file holds back only what comes after it.
TEST(BatchQueueTest, AResultIsTakenBeforeTheRestOfItsBatch) {
  Queue queue(1000);
  Start(queue, Directory({File(1), File(2)}));
  Batch batch = queue.Take();
  ASSERT_TRUE(batch);
  queue.Complete(*batch.node, 0, 1);
  int result = 0;
  ASSERT_TRUE(queue.NextResult(&result));
  EXPECT_EQ(result, 1);
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Complete(*batch.node, 1, 2);
    EXPECT_FALSE(queue.Finish(batch));
  });
  ASSERT_TRUE(queue.NextResult(&result));
  EXPECT_EQ(result, 2);
  EXPECT_FALSE(queue.NextResult(&result));
  worker.join();
}

// A worker learns when the writer waits for its entry, and can wait for it.
TEST(BatchQueueTest, AWorkerWaitsUntilItsEntryIsTheNext) {
  Queue queue(1000);
  auto [first, second] = TwoBatches(queue);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(queue.IsNext(*second.node, 1));
  std::atomic<bool> waited = false;
  std::thread worker([&] {
    EXPECT_TRUE(queue.WaitUntilNext(*second.node, 1));
    waited = true;
    EXPECT_TRUE(queue.IsNext(*second.node, 1));
    queue.Complete(*second.node, 1, 2);
    EXPECT_FALSE(queue.Finish(second));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited);
  queue.Complete(*first.node, 0, 1);
  std::thread finisher([&] { EXPECT_FALSE(queue.Finish(first)); });
  EXPECT_EQ(AllResults(queue), (std::vector<int>{1, 2}));
  worker.join();
  finisher.join();
  EXPECT_TRUE(waited);
}

TEST(BatchQueueTest, StopReleasesWaitingWorkersAndTheWriter) {
  Queue queue(1000);
  auto [first, second] = TwoBatches(queue);
  ASSERT_TRUE(first && second);
  std::thread idle([&] { EXPECT_FALSE(queue.Take()); });
  std::thread waiting(
      [&] { EXPECT_FALSE(queue.WaitUntilNext(*second.node, 1)); });
  std::thread writer([&] {
    int result;
    EXPECT_FALSE(queue.NextResult(&result));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Stop();
  for (std::thread* thread : {&idle, &waiting, &writer}) thread->join();
  EXPECT_FALSE(queue.Finish(first));
}

// Once the writer is `entriesAhead` entries behind, nothing more is handed
// out but the batch it waits in: memory is bounded, and the walk goes on as
// the writer catches up.
TEST(BatchQueueTest, ListingsWaitForTheWriterToCatchUp) {
  auto tree = Directory(
      {Sub(Directory({File(1), File(2), File(3)})), Sub(Directory({File(4)}))});
  Queue queue(2);
  Start(queue, tree);
  std::atomic<int> batches = 0;
  std::thread worker([&] {
    for (Batch batch = queue.Take(); batch;) {
      ++batches;
      batch = Do(queue, batch);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The first listing, the writer's first entry, was handed out; the files
  // it holds, five entries ahead, wait.
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(AllResults(queue), Expected(*tree));
  worker.join();
}

// Once the results not yet taken weigh `bytesAhead`, only the batch the
// writer waits in is handed out.
TEST(BatchQueueTest, HeavyResultsWaitForTheWriter) {
  Queue queue(1000, 10);
  Start(queue, Directory({File(1), File(2), File(3)}), 1);
  std::atomic<int> batches = 0;
  std::thread worker([&] {
    for (Batch batch = queue.Take(); batch;) {
      ++batches;
      queue.Complete(*batch.node, batch.begin, static_cast<int>(batch.begin),
                     100);
      batch = queue.Finish(batch);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(AllResults(queue), (std::vector<int>{0, 1, 2}));
  worker.join();
  EXPECT_EQ(batches, 3);
}

// Many workers on a random tree, with directories found late inside
// batches and a small bound, keep walk order.
TEST(BatchQueueTest, ManyWorkersKeepWalkOrder) {
  std::mt19937 random(7);
  int next = 1;
  auto tree = Directory({});
  while (next < 20000) {
    tree->entries.push_back(Sub(RandomTree(random, 5, next)));
  }
  for (std::size_t ahead : {std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE(ahead);
    Queue queue(ahead);
    Start(queue, tree);
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i) {
      workers.emplace_back([&] { WorkAll(queue); });
    }
    EXPECT_EQ(AllResults(queue), Expected(*tree));
    for (std::thread& worker : workers) worker.join();
  }
}

// A lister may settle entries of a directory before it hands the directory
// over: those need no batch, and the writer takes them in their places,
// past thousands of skipped ones (more than it passes under the lock at
// once).
TEST(BatchQueueTest, EntriesSettledBeforeTheHandOverNeedNoBatch) {
  std::vector<Tree::Entry> files;
  for (int i = 0; i < 5000; ++i) files.push_back(File(i));
  auto inner = Directory(std::move(files));
  Queue queue(100000);
  Start(queue, Directory({Sub(inner), File(-1)}));
  Batch listing = queue.Take();
  ASSERT_TRUE(listing);
  std::vector<Queue::Range> unused;
  auto child = NodeOf(queue, listing, inner, unused, 3);
  std::vector<Queue::Range> ranges;
  for (std::size_t i = 0; i < 5000; ++i) {
    if (i == 2 || i == 4500) {
      queue.Complete(*child, i, static_cast<int>(i));
    } else if (i == 4999) {
      ranges.emplace_back(i, i + 1);  // the one left to a batch
    } else {
      Queue::MarkSkipped(*child, i);
    }
    EXPECT_EQ(Queue::Settled(*child, i), i != 4999);
  }
  std::thread writer([&] {
    EXPECT_EQ(AllResults(queue), (std::vector<int>{2, 4500, 4999, -1}));
  });
  Batch next = queue.Listed(listing, std::move(child), ranges);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.begin, 4999u);
  while (next) next = Do(queue, next);
  writer.join();
}

// One batch lists several directories: each is handed over as it is
// listed (Adopt, the last by Listed) or, with nothing in it to take,
// skipped in its parent; their batches come before the rest of the run.
TEST(BatchQueueTest, ARunOfDirectoriesIsListedByOneWorker) {
  auto first = Directory({File(1), File(2)});
  auto empty = Directory({});
  auto last = Directory({File(3)});
  auto tree = Directory({Sub(first), Sub(empty), Sub(last), File(4)});
  Queue queue(1000);
  std::vector<Queue::Range> unused;
  auto root = NodeOf(queue, {}, tree, unused, 3);
  queue.Start(std::move(root), {{0, 3}, {3, 4}});
  Batch run = queue.Take();
  ASSERT_TRUE(run);
  ASSERT_EQ(run.end, 3u);
  std::vector<Queue::Range> ranges;
  queue.Adopt(*run.node, 0, NodeOf(queue, {run.node, 0, 1}, first, ranges, 3),
              ranges);
  Batch taken = queue.Take();  // another worker's: the first directory's
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.node->directory.tree, first);
  queue.Skip(*run.node, 1);
  Batch next =
      queue.Listed({run.node, 2, 3},
                   NodeOf(queue, {run.node, 2, 3}, last, ranges, 3), ranges);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.node->directory.tree, last);
  std::thread other([&] {
    for (Batch batch = taken; batch; batch = Do(queue, batch)) {
    }
  });
  while (next) next = Do(queue, next);
  other.join();
  EXPECT_EQ(AllResults(queue), (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace condgrep
