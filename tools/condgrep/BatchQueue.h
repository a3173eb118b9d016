// Items handed from one producer to several workers and on to one consumer
// in the producer's order.
//
// The producer pushes items in batches. Workers claim the items of a batch
// one at a time with an atomic counter, so that they meet at the lock only to
// move on to the next batch; the consumer takes the results one at a time,
// in order, each as soon as its item is finished, so that one slow item
// holds back only what comes after it. A worker can tell whether its item is
// the one the consumer waits for, and wait until it is (to write its output
// itself while the consumer waits). At most `batchesAhead` batches wait for
// the consumer; the producer waits for room beyond that.
//
// Thread safety: Push and Close from one producer thread, Claim, Finish,
// IsNext and WaitUntilNext from any number of worker threads, NextResult
// from one consumer thread, Stop from any thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
#define CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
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
        : items(std::move(batchItems)),
          results(items.size()),
          done(new std::atomic<bool>[items.size()]()) {}
    std::vector<Item> items;
    std::vector<Result> results;
    std::unique_ptr<std::atomic<bool>[]> done;  // item i has its result
    std::atomic<std::size_t> claimed{0};        // items taken by workers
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
    if (consumerWaitsForBatch_) finished_.notify_one();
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
    nextChanged_.notify_all();
  }

  // The first item nobody has claimed, waiting for one; nothing once the
  // queue is closed and every item is claimed, or stopped. The claim is made
  // under the lock, so that the batch cannot be consumed and freed first.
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
    // The next item is claimed before this one counts as done: once the
    // last item is done, the consumer may free the batch.
    std::size_t next = batch->claimed.fetch_add(1);
    // Once the flag is set the batch may be freed: only the flag's address
    // is used after it, to tell whether the consumer waits for this item.
    std::atomic<bool>* done = &batch->done[claimed.index];
    done->store(true);
    if (awaited_.load() == done) {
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

  // Moves the result of the next item in order into `result`, waiting until
  // it is done. False once the queue is closed and empty, or stopped. While
  // it waits, that item is the one IsNext and WaitUntilNext tell of. A wait
  // longer than `patience` calls `onLongWait` once, without the lock (to
  // write out what the consumer holds, say).
  template <typename OnLongWait>
  bool NextResult(Result* result, std::chrono::milliseconds patience,
                  OnLongWait onLongWait) {
    std::unique_lock lock(mutex_);
    bool waitedLong = false;
    bool eager = false;  // woken by the next item, not by its whole batch
    for (;;) {
      if (stop_ || (closed_ && batches_.empty())) break;
      consumerWaitsForBatch_ = batches_.empty();
      if (!batches_.empty()) {
        // The consumer is woken once the whole batch is done, or after a
        // short wait by the next item: one wakeup a batch while the search
        // runs ahead, and a slow file holds back no finished one for long.
        // Said before the item is looked at, so that a worker finishing it
        // meanwhile sees that it is awaited.
        Batch& front = *batches_.front();
        std::atomic<bool>& last = front.done[front.items.size() - 1];
        awaited_.store(eager || last.load() ? &front.done[consumed_] : &last);
        if (NextDone()) break;
        if (waited_.batch != batches_.front().get() ||
            waited_.index != consumed_) {
          waited_ = {batches_.front().get(), consumed_};
          if (waitingWorkers_ > 0) nextChanged_.notify_all();
        }
      }
      if (!eager) {
        eager = finished_.wait_for(lock, kGathering) == std::cv_status::timeout;
      } else if (waitedLong || patience == std::chrono::milliseconds::max()) {
        finished_.wait(lock);
      } else if (finished_.wait_for(lock, patience) ==
                 std::cv_status::timeout) {
        waitedLong = true;
        lock.unlock();
        onLongWait();
        lock.lock();
      }
    }
    awaited_.store(nullptr);
    consumerWaitsForBatch_ = false;
    waited_ = {};
    if (stop_ || batches_.empty()) return false;
    Batch& batch = *batches_.front();
    *result = std::move(batch.results[consumed_]);
    if (++consumed_ == batch.items.size()) Pop();
    return true;
  }

  bool NextResult(Result* result) {
    return NextResult(result, std::chrono::milliseconds::max(), [] {});
  }

  // Whether `claimed` is the item the consumer waits for.
  bool IsNext(const Claimed& claimed) {
    std::lock_guard lock(mutex_);
    return IsWaitedFor(claimed);
  }

  // Waits until `claimed` is the item the consumer waits for; false if the
  // queue is stopped first.
  bool WaitUntilNext(const Claimed& claimed) {
    std::unique_lock lock(mutex_);
    ++waitingWorkers_;
    nextChanged_.wait(lock, [&] { return stop_ || IsWaitedFor(claimed); });
    --waitingWorkers_;
    return !stop_;
  }

 private:
  // How long a finished result may wait for the rest of its batch.
  static constexpr std::chrono::milliseconds kGathering{5};

  bool NextDone() const { return batches_.front()->done[consumed_].load(); }

  bool IsWaitedFor(const Claimed& claimed) const {
    return waited_.batch == claimed.batch && waited_.index == claimed.index;
  }

  // REQUIRES: mutex_ is held, and every item of the front batch consumed.
  void Pop() {
    batches_.pop_front();
    ++popped_;
    consumed_ = 0;
    // Workers may have claimed every item of the batch in Finish, without
    // passing by Claim, so open_ can still point at it.
    open_ = std::max(open_, popped_);
    if (producerWaits_) roomForMore_.notify_one();
  }

  const std::size_t batchesAhead_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Batch>> batches_;  // not yet consumed
  std::size_t popped_ = 0;    // batches consumed, numbering batches_.front()
  std::size_t open_ = 0;      // the first batch that may have unclaimed items
  std::size_t consumed_ = 0;  // results taken from batches_.front()
  Claimed waited_;            // the item the consumer waits for, if any
  unsigned idleWorkers_ = 0;
  unsigned waitingWorkers_ = 0;  // in WaitUntilNext
  // The flag of the item the consumer waits for, if it waits for one.
  std::atomic<std::atomic<bool>*> awaited_{nullptr};
  bool consumerWaitsForBatch_ = false;  // with no batch to wait in
  bool producerWaits_ = false;
  bool closed_ = false;
  bool stop_ = false;
  std::condition_variable workAvailable_;  // an item to claim, or the end
  std::condition_variable finished_;       // an item is done, or the end
  std::condition_variable roomForMore_;    // the producer may go on
  std::condition_variable nextChanged_;    // the consumer waits for another
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
