// Items handed from one producer to several workers and on to one consumer
// in the producer's order.
//
// The producer pushes items in batches. Workers claim the items of a batch
// one at a time with an atomic counter, so that they meet at the lock only to
// move on to the next batch; the consumer takes each batch whole, in order,
// once every item of it has its result. At most `batchesAhead` batches wait
// for the consumer; the producer waits for room beyond that.
//
// Thread safety: Push and Close from one producer thread, Claim and Finish
// from any number of worker threads, NextFinished from one consumer thread,
// Stop from any thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
#define CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace condgrep {

template <typename Item, typename Result>
class BatchQueue {
 public:
  struct Batch {
    explicit Batch(std::vector<Item> batchItems)
        : items(std::move(batchItems)), results(items.size()) {}
    std::vector<Item> items;
    std::vector<Result> results;
    std::atomic<std::size_t> claimed{0};   // items taken by workers
    std::atomic<std::size_t> finished{0};  // items with their results
  };

  // An item a worker has claimed; its batch stays until it is finished.
  struct Claimed {
    Batch* batch = nullptr;
    std::size_t index = 0;
    explicit operator bool() const { return batch != nullptr; }
    Item& item() const { return batch->items[index]; }
  };

  explicit BatchQueue(std::size_t batchesAhead)
      : batchesAhead_(std::max<std::size_t>(batchesAhead, 1)) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Adds a batch (an empty one is dropped), waiting for room. Returns false
  // once stopped.
  bool Push(std::vector<Item> items) {
    auto batch = std::make_unique<Batch>(std::move(items));
    std::unique_lock lock(mutex_);
    producerWaits_ = true;
    roomForMore_.wait(lock,
                      [&] { return stop_ || batches_.size() < batchesAhead_; });
    producerWaits_ = false;
    if (stop_) return false;
    if (!batch->items.empty()) batches_.push_back(std::move(batch));
    if (idleWorkers_ > 0) workAvailable_.notify_one();
    return true;
  }

  // No more batches will come.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    workAvailable_.notify_all();
    finished_.notify_all();
  }

  // Ends the work early: waiting calls return, and no more is handed out.
  void Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    workAvailable_.notify_all();
    roomForMore_.notify_all();
    finished_.notify_all();
  }

  // The first item nobody has claimed, waiting for one; nothing once the
  // queue is closed and every item is claimed, or stopped. The claim is made
  // under the lock, so that the batch cannot be finished and freed first.
  Claimed Claim() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return {};
      for (; open_ < popped_ + batches_.size(); ++open_) {
        Batch& batch = *batches_[open_ - popped_];
        std::size_t index = batch.claimed.fetch_add(1);
        if (index < batch.items.size()) {
          // Another idle worker can share the rest of the batch.
          if (index + 1 < batch.items.size() && idleWorkers_ > 0) {
            workAvailable_.notify_one();
          }
          return {&batch, index};
        }
      }
      if (closed_) return {};
      ++idleWorkers_;
      workAvailable_.wait(lock);
      --idleWorkers_;
    }
  }

  // Records the result of `claimed` and claims the next item of the same
  // batch into it; returns false, with `claimed` spent, when the batch has
  // no more.
  bool Finish(Claimed& claimed, Result result) {
    Batch* batch = claimed.batch;
    std::size_t size = batch->items.size();
    batch->results[claimed.index] = std::move(result);
    // The next item is claimed before this one counts as finished: until
    // then the batch cannot be taken by the consumer and freed.
    std::size_t next = batch->claimed.fetch_add(1);
    if (batch->finished.fetch_add(1) + 1 == size) {
      std::lock_guard lock(mutex_);  // so the consumer cannot miss it
      finished_.notify_one();
    }
    if (next >= size) {
      claimed = {};
      return false;
    }
    claimed.index = next;
    return true;
  }

  // The oldest batch once every item has its result, waiting for it; none
  // once the queue is closed and empty, or stopped.
  std::unique_ptr<Batch> NextFinished() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] {
      return stop_ || (!batches_.empty() && FrontFinished()) ||
             (closed_ && batches_.empty());
    });
    if (stop_ || batches_.empty()) return nullptr;
    std::unique_ptr<Batch> batch = std::move(batches_.front());
    batches_.pop_front();
    ++popped_;
    // Workers may have claimed every item of the batch in Finish, without
    // passing by Claim, so open_ can still point at it.
    open_ = std::max(open_, popped_);
    if (producerWaits_) roomForMore_.notify_one();
    return batch;
  }

 private:
  bool FrontFinished() const {
    return batches_.front()->finished == batches_.front()->items.size();
  }

  const std::size_t batchesAhead_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Batch>> batches_;  // not yet consumed
  std::size_t popped_ = 0;  // batches consumed, numbering batches_.front()
  std::size_t open_ = 0;    // the first batch that may have unclaimed items
  unsigned idleWorkers_ = 0;
  bool producerWaits_ = false;
  bool closed_ = false;
  bool stop_ = false;
  std::condition_variable workAvailable_;  // an item to claim, or the end
  std::condition_variable finished_;       // a batch is finished, or the end
  std::condition_variable roomForMore_;    // the producer may go on
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
