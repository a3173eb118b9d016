// The work of a walk shared by several threads, and its results handed to
// one consumer in walk order.
//
// The walk is a tree of nodes, one a directory, each with a slot for every
// entry: a file's result, a subdirectory's node, or nothing. Work is handed
// out in batches of one node's entries: a run of files, or one subdirectory
// to list, which adds its node and its own batches. Workers always take the
// first batch in walk order, so whatever the consumer waits for is being
// worked on or is next, and a worker waiting for the consumer to reach its
// entry never waits on work nobody does. The consumer takes the results in
// walk order: it is woken once the batch it waits in is done, or after a
// short wait by the entry itself, so that it wakes about once a batch while
// the search runs ahead, and a slow file holds back no finished one for
// long. Once the directories listed ahead of the consumer (not yet entered)
// hold `entriesAhead` entries, only batches of the directory it is in are
// handed out, and once the results not yet taken weigh `bytesAhead`, only
// the one it waits in, so memory is bounded by the work, not by the tree. A
// worker may hand the rest of its batch to workers with nothing to do.
//
// The pending batches are a heap ordered by each node's place in the walk
// (the indices of its entries from the root, kept in the node), so that the
// lock all of this shares is held briefly: no allocation, no freeing of a
// directory's entries and no wake-up is done under it, and a thread spins a
// little before it sleeps on it.
//
// `Directory::Spend()` frees what only the walk of its entries needs, by
// returning it: what it returns is destroyed once the lock is released.
//
// Thread safety: Take, Listed, Split, Complete, Finish, IsNext and
// WaitUntilNext from any number of worker threads; NextResults, NextResult
// and ReadyResults from one consumer thread; Stop from any thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
#define CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace condgrep {

template <typename Directory, typename Result>
class BatchQueue {
 public:
  struct Node;
  enum class State : unsigned char { kPending, kDone, kSkipped, kListed };
  struct Slot {
    Result result;                // kDone
    std::size_t bytes = 0;        // its weight
    std::unique_ptr<Node> child;  // kListed
  };
  struct Node {
    Directory directory;
    Node* parent = nullptr;
    std::size_t index = 0;  // of its entry in the parent
    std::size_t depth = 0;
    std::uint64_t serial = 0;          // tells nodes apart, unlike addresses
    std::vector<std::uint32_t> place;  // entry indices from the root
    std::vector<Result> opening;       // results before those of its entries
    // Each slot's state apart, so that the consumer passing slots with
    // nothing to take reads few cache lines.
    std::unique_ptr<std::atomic<State>[]> states;
    std::unique_ptr<Slot[]> slots;
    std::size_t size = 0;         // of slots
    std::size_t batchesLeft = 0;  // not yet finished
  };
  // Entries [begin, end) of `node`.
  struct Batch {
    Node* node = nullptr;
    std::size_t begin = 0, end = 0;
    explicit operator bool() const { return node != nullptr; }
  };
  using Range = std::pair<std::size_t, std::size_t>;

  // `bytesAhead`: of the results done and not yet taken, as Complete
  // weighs them.
  explicit BatchQueue(std::size_t entriesAhead,
                      std::size_t bytesAhead = SIZE_MAX)
      : entriesAhead_(entriesAhead), bytesAhead_(bytesAhead) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // A node for the directory that batch `listing` lists, with `size` slots;
  // Listed hands it over. Slots may be marked skipped, or completed, until
  // then: those need no batch.
  std::unique_ptr<Node> NewNode(const Batch& listing, std::size_t size) {
    auto node = std::make_unique<Node>();
    node->parent = listing.node;
    node->index = listing.begin;
    node->depth = listing.node != nullptr ? listing.node->depth + 1 : 0;
    node->serial = nextSerial_.fetch_add(1);
    if (listing.node != nullptr) {
      node->place.reserve(listing.node->place.size() + 1);
      node->place = listing.node->place;
      node->place.push_back(static_cast<std::uint32_t>(listing.begin));
    }
    node->states = std::make_unique<std::atomic<State>[]>(size);
    node->slots = std::make_unique<Slot[]>(size);
    node->size = size;
    return node;
  }

  static void MarkSkipped(Node& node, std::size_t index) {
    node.states[index].store(State::kSkipped, std::memory_order_relaxed);
  }
  // Whether entry `index` of a node not yet handed over is completed or
  // skipped already.
  static bool Settled(const Node& node, std::size_t index) {
    return node.states[index].load(std::memory_order_relaxed) !=
           State::kPending;
  }

  // Starts the walk at `root` (from NewNode({}, size)), its batches `ranges`.
  void Start(std::unique_ptr<Node> root, const std::vector<Range>& ranges) {
    pending_.reserve(kPendingReserved);
    std::unique_lock lock = Lock();
    root_ = std::move(root);
    cursor_ = root_.get();
    AddLocked(*root_, ranges);
  }

  // The first batch in walk order, waiting for one; nothing once the walk
  // is done or stopped.
  Batch Take() {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    return TakeLocked(lock, true, wakes);
  }

  // The walk is done on the consumer's own thread: batches are taken
  // without waiting for one, or for the consumer.
  void Alone() {
    std::unique_lock lock = Lock();
    alone_ = true;
  }
  Batch TakeNow() {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    return TakeLocked(lock, false, wakes);
  }

  // Batch `listing` is done: the directory of its first entry is `child`
  // (its entries' batches `ranges`), or one that cannot be walked (no
  // slots; its results say why). Returns the next batch to work on, as
  // Take.
  Batch Listed(const Batch& listing, std::unique_ptr<Node> child,
               const std::vector<Range>& ranges) {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    LinkLocked(*listing.node, listing.begin, std::move(child), ranges);
    return FinishLocked(lock, listing, wakes);
  }

  // Entry `index` of a batch of directories being listed is `child`, as
  // Listed says; the batch goes on. A batch of directories only lists them
  // (it never waits for the consumer), so the batches of `child`, before
  // its own rest in walk order, cannot be held back by it.
  void Adopt(Node& node, std::size_t index, std::unique_ptr<Node> child,
             const std::vector<Range>& ranges) {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    LinkLocked(node, index, std::move(child), ranges);
    wakes.work = !ranges.empty() && idleWorkers_ > 0;
    wakes.consumer = consumerWaits_ && cursor_ == &node;
  }

  // Entry `at` of `batch` turned out to be a directory: it is listed as a
  // batch of its own, and the entries after it as another; `batch` ends
  // before it.
  void Split(Batch& batch, std::size_t at) {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    Node& node = *batch.node;
    AddLocked(node, {at, at + 1});
    if (at + 1 < batch.end) AddLocked(node, {at + 1, batch.end});
    wakes.work = idleWorkers_ > 0;
    batch.end = at;
  }

  // Whether some worker waits for a batch: one being worked on may then be
  // shared with it (HandOff).
  bool SomeoneWaits() const {
    return waiting_.load(std::memory_order_relaxed) > 0;
  }

  // The entries of `batch` from `from` on become a batch of their own, for
  // another worker; `batch` ends before them.
  void HandOff(Batch& batch, std::size_t from) {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    AddLocked(*batch.node, {from, batch.end});
    wakes.work = true;
    batch.end = from;
  }

  // The result of entry `index`; or, without one, nothing to take there.
  void Complete(Node& node, std::size_t index, Result result,
                std::size_t bytes = 0) {
    Slot& slot = node.slots[index];
    slot.result = std::move(result);
    slot.bytes = bytes;
    held_.fetch_add(bytes, std::memory_order_relaxed);
    Mark(node.states[index], State::kDone);
  }
  void Skip(Node& node, std::size_t index) {
    Mark(node.states[index], State::kSkipped);
  }

  // Every entry of `batch` is completed or skipped. Returns the next batch.
  Batch Finish(const Batch& batch) {
    Wakes wakes(*this);
    std::unique_lock lock = Lock();
    return FinishLocked(lock, batch, wakes);
  }

  // Whether Stop was called: the batch being worked on is left.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Whether the consumer waits for entry `index` of `node`.
  bool IsNext(const Node& node, std::size_t index) {
    std::unique_lock lock = Lock();
    return waitingAt_ == &node.states[index];
  }

  // Waits until the consumer waits for that entry; false if stopped first.
  bool WaitUntilNext(const Node& node, std::size_t index) {
    std::unique_lock lock = Lock();
    ++waitingWorkers_;
    nextChanged_.wait(
        lock, [&] { return stop_ || waitingAt_ == &node.states[index]; });
    --waitingWorkers_;
    return !stop_;
  }

  // Moves the next results in walk order into `results` (up to
  // kMostAtOnce), waiting until the first is done. False once the walk is
  // done, or stopped. A wait longer than `patience` calls `onLongWait` once,
  // without the lock.
  template <typename OnLongWait>
  bool NextResults(std::vector<Result>& results,
                   std::chrono::milliseconds patience, OnLongWait onLongWait) {
    results.clear();
    Retired retired;
    std::unique_lock lock = Lock();
    bool waitedLong = false;
    bool eager = false;  // woken by the entry, not by its whole batch
    for (;;) {
      std::atomic<State>* pending = nullptr;
      Step step = Gather(results, &pending, kMostPassed);
      TakeRetired(retired);
      if (step == Step::kPause && results.empty()) {
        // Many entries passed with nothing to take: the workers get the
        // lock before the consumer goes on.
        lock.unlock();
        lock = Lock();
        continue;
      }
      if (step != Step::kWait || !results.empty()) return !results.empty();
      waitingAt_ = pending;
      if (waitingWorkers_ > 0 && pending != nullptr) nextChanged_.notify_all();
      if (gatedWorkers_ > 0) work_.notify_all();
      consumerWaits_ = true;
      if (!eager) {
        eager = finished_.wait_for(lock, kGathering) == std::cv_status::timeout;
        continue;
      }
      if (pending != nullptr) {
        // Said before the state is looked at again, so that a worker
        // completing it meanwhile sees that it is awaited.
        awaited_.store(pending);
        if (pending->load() != State::kPending) continue;
      }
      if (waitedLong || patience == std::chrono::milliseconds::max()) {
        finished_.wait(lock);
      } else if (finished_.wait_for(lock, patience) ==
                 std::cv_status::timeout) {
        waitedLong = true;
        lock.unlock();
        onLongWait();
        lock.lock();
      }
    }
  }

  // One result at a time.
  bool NextResult(Result* result) {
    if (next_ == taken_.size()) {
      next_ = 0;
      if (!NextResults(taken_, std::chrono::milliseconds::max(), [] {})) {
        return false;
      }
    }
    *result = std::move(taken_[next_++]);
    return true;
  }

  // The next results that are done, without waiting; false if none is.
  bool ReadyResults(std::vector<Result>& results) {
    results.clear();
    Retired retired;
    std::unique_lock lock = Lock();
    std::atomic<State>* pending = nullptr;
    Gather(results, &pending, SIZE_MAX);
    TakeRetired(retired);
    return !results.empty();
  }

  // Ends the work early: waiting calls return, and no more is handed out.
  void Stop() {
    std::unique_lock lock = Lock();
    stop_ = true;
    stopped_.store(true);
    work_.notify_all();
    finished_.notify_all();
    nextChanged_.notify_all();
  }

 private:
  // How long a finished result may wait for the rest of its batch.
  static constexpr std::chrono::milliseconds kGathering{5};

  // Batches heaped so that the first in walk order is on top: a batch's
  // place is its node's, then its first entry, compared index by index,
  // and a directory's listing (a shorter place) comes before what it holds.
  struct LaterInWalk {
    bool operator()(const Batch& a, const Batch& b) const {
      const std::vector<std::uint32_t>& x = a.node->place;
      const std::vector<std::uint32_t>& y = b.node->place;
      std::size_t common = std::min(x.size(), y.size());
      auto at = [](const std::vector<std::uint32_t>& place, std::size_t i,
                   const Batch& batch) -> std::size_t {
        return i < place.size() ? place[i] : batch.begin;
      };
      for (std::size_t i = 0; i <= common; ++i) {
        std::size_t p = at(x, i, a), q = at(y, i, b);
        if (p != q) return p > q;
      }
      return x.size() < y.size();  // b lists the directory a is in
    }
  };

  // Takes the lock, spinning a little first: it is held briefly, and a
  // thread that sleeps on it costs two switches.
  std::unique_lock<std::mutex> Lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return {mutex_, std::adopt_lock};
      Pause();
    }
    return std::unique_lock(mutex_);
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // The wake-ups a call decided on, done once its lock is released (its
  // lock is declared after it), so that a thread woken does not find the
  // lock still held; and what it freed, destroyed then too.
  struct Wakes {
    explicit Wakes(BatchQueue& queue) : queue(queue) {}
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() { Deliver(); }
    // Now: before the call waits itself.
    void Deliver() {
      if (work) queue.work_.notify_one();
      if (consumer) queue.finished_.notify_one();
      work = consumer = false;
    }
    BatchQueue& queue;
    bool work = false;      // one idle worker
    bool consumer = false;  // the consumer
    decltype(std::declval<Directory&>().Spend()) spent{};
  };

  // REQUIRES: mutex_ is held.
  void LinkLocked(Node& node, std::size_t index, std::unique_ptr<Node> child,
                  const std::vector<Range>& ranges) {
    ahead_ += child->size;
    AddLocked(*child, ranges);
    node.slots[index].child = std::move(child);
    node.states[index].store(State::kListed);
  }

  // REQUIRES: mutex_ is held.
  void AddLocked(Node& node, const std::vector<Range>& ranges) {
    for (const Range& range : ranges) AddLocked(node, range);
  }
  void AddLocked(Node& node, const Range& range) {
    pending_.push_back({&node, range.first, range.second});
    std::push_heap(pending_.begin(), pending_.end(), LaterInWalk());
    ++node.batchesLeft;
  }

  // Whether `batch` may be taken now: the walk is not too far ahead of the
  // consumer, or the consumer is in its directory (listed already: its
  // files add no entries ahead), or, with too many bytes held, at its
  // first entry.
  // REQUIRES: mutex_ is held.
  bool MayTake(const Batch& batch) const {
    if (held_.load(std::memory_order_relaxed) >= bytesAhead_) {
      return batch.node == cursor_ && batch.begin <= index_ &&
             index_ < batch.end;
    }
    return ahead_ < entriesAhead_ || batch.node == cursor_;
  }

  // REQUIRES: mutex_ is held.
  Batch TakeLocked(std::unique_lock<std::mutex>& lock, bool wait,
                   Wakes& wakes) {
    for (;;) {
      if (stop_) return {};
      if (!pending_.empty()) {
        Batch first = pending_.front();
        if (!wait || MayTake(first)) {
          std::pop_heap(pending_.begin(), pending_.end(), LaterInWalk());
          pending_.pop_back();
          ++active_;
          wakes.work |= !pending_.empty() && idleWorkers_ > 0;
          return first;
        }
      } else if (active_ == 0) {
        work_.notify_all();  // the walk is done
        return {};
      }
      if (!wait) return {};
      wakes.Deliver();
      bool gated = !pending_.empty();
      ++(gated ? gatedWorkers_ : idleWorkers_);
      waiting_.fetch_add(1, std::memory_order_relaxed);
      work_.wait(lock);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      --(gated ? gatedWorkers_ : idleWorkers_);
    }
  }

  // REQUIRES: mutex_ is held.
  Batch FinishLocked(std::unique_lock<std::mutex>& lock, const Batch& batch,
                     Wakes& wakes) {
    --active_;
    Node& node = *batch.node;
    if (--node.batchesLeft == 0) wakes.spent = node.directory.Spend();
    wakes.consumer = consumerWaits_ && cursor_ == &node;
    return TakeLocked(lock, !alone_, wakes);
  }

  void Mark(std::atomic<State>& slot, State state) {
    slot.store(state);
    if (awaited_.load() == &slot) {
      std::lock_guard lock(mutex_);  // so the consumer cannot miss it
      finished_.notify_one();
    }
  }

  // kPause: `passing` entries were passed.
  enum class Step { kResult, kWait, kEnd, kPause };

  // Results taken at once, so that the consumer seldom takes the lock; and
  // entries passed at once, so that it does not hold the lock long.
  static constexpr std::size_t kMostAtOnce = 256;
  static constexpr std::size_t kMostPassed = 2048;

  // Nodes freed once the lock is released.
  using Retired = std::vector<std::unique_ptr<Node>>;

  // REQUIRES: mutex_ is held.
  void TakeRetired(Retired& retired) {
    for (std::unique_ptr<Node>& node : retired_) {
      retired.push_back(std::move(node));
    }
    retired_.clear();
  }

  // REQUIRES: mutex_ is held.
  Step Gather(std::vector<Result>& results, std::atomic<State>** pending,
              std::size_t passing) {
    Step step = Step::kResult;
    while (results.size() < kMostAtOnce) {
      results.emplace_back();
      step = Advance(&results.back(), pending, passing);
      if (step != Step::kResult) {
        results.pop_back();
        break;
      }
    }
    return step;
  }

  // Moves the cursor on to the next result and takes it. kWait at a slot
  // not yet done (`*pending`), or at the end of a node whose last batch is
  // not yet finished (no slot); kPause once `passing` (counted down) is 0.
  // REQUIRES: mutex_ is held.
  Step Advance(Result* result, std::atomic<State>** pending,
               std::size_t& passing) {
    awaited_.store(nullptr);
    waitingAt_ = nullptr;
    consumerWaits_ = false;
    while (!stop_ && cursor_ != nullptr) {
      if (passing == 0) return Step::kPause;
      --passing;
      Node* node = cursor_;
      if (opened_ < node->opening.size()) {
        *result = std::move(node->opening[opened_++]);
        return Step::kResult;
      }
      if (index_ == node->size) {
        if (node->batchesLeft > 0) return Step::kWait;
        Ascend();
        continue;
      }
      State state = node->states[index_].load(std::memory_order_acquire);
      if (state == State::kPending) {
        *pending = &node->states[index_];
        return Step::kWait;
      }
      Slot& slot = node->slots[index_];
      if (state == State::kListed) {
        cursor_ = slot.child.get();
        index_ = opened_ = 0;
        bool gated = ahead_ >= entriesAhead_;
        ahead_ -= cursor_->size;
        if (gated && ahead_ < entriesAhead_ && gatedWorkers_ > 0) {
          work_.notify_all();
        }
        continue;
      }
      ++index_;
      if (state == State::kDone) {
        *result = std::move(slot.result);
        bool full = held_.load(std::memory_order_relaxed) >= bytesAhead_;
        held_.fetch_sub(slot.bytes, std::memory_order_relaxed);
        if (full && held_.load(std::memory_order_relaxed) < bytesAhead_ &&
            gatedWorkers_ > 0) {
          work_.notify_all();
        }
        return Step::kResult;
      }
    }
    return Step::kEnd;
  }

  // Leaves the node at the cursor, every entry taken; frees it.
  // REQUIRES: mutex_ is held.
  void Ascend() {
    Node* node = cursor_;
    cursor_ = node->parent;
    if (cursor_ == nullptr) return;  // the walk is done
    index_ = node->index + 1;
    opened_ = cursor_->opening.size();
    retired_.push_back(std::move(cursor_->slots[node->index].child));
  }

  const std::size_t entriesAhead_;
  const std::size_t bytesAhead_;
  std::atomic<std::size_t> held_{0};  // bytes of the results not yet taken
  std::atomic<std::uint64_t> nextSerial_{1};
  std::mutex mutex_;
  std::unique_ptr<Node> root_;
  static constexpr int kSpins = 100;
  static constexpr std::size_t kPendingReserved = 4096;
  std::vector<Batch> pending_;  // not yet taken, heaped by LaterInWalk
  std::size_t active_ = 0;      // taken, not yet finished
  std::size_t ahead_ = 0;  // entries of the nodes the cursor has not entered
  // The consumer's place: the node, the opening results taken, the entry.
  Node* cursor_ = nullptr;
  std::size_t opened_ = 0;
  std::size_t index_ = 0;
  // The state of the slot the consumer waits for, if any.
  const std::atomic<State>* waitingAt_ = nullptr;
  Retired retired_;  // by the consumer, freed once it lets the lock go
  bool consumerWaits_ = false;
  // The state of the slot the consumer waits for, once it waits eagerly.
  std::atomic<std::atomic<State>*> awaited_{nullptr};
  unsigned idleWorkers_ = 0;          // with nothing to take
  unsigned gatedWorkers_ = 0;         // waiting for the consumer to catch up
  unsigned waitingWorkers_ = 0;       // in WaitUntilNext
  std::atomic<unsigned> waiting_{0};  // idle and gated workers
  std::vector<Result> taken_;         // by NextResult, not yet given
  std::size_t next_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopped_{false};  // stop_, read without the lock
  bool alone_ = false;
  std::condition_variable work_;         // a batch to take, or the end
  std::condition_variable finished_;     // for the consumer
  std::condition_variable nextChanged_;  // the consumer waits for another
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_BATCHQUEUE_H_
