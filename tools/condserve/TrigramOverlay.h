// The trigrams of changed files, kept beside the index until it holds them,
// so that a search need not read a changed file that cannot hold its
// condition, as it need not read an unchanged one.
//
// The watch asks for each changed file as it drains its event, and a search
// for one it reads that the overlay knows nothing of (Want); one of the
// overlay's reading threads (half the cores, 2 to kMostReaders), each taking
// a share of what waits, reads it then, as an update of the index reads it
// (condsearch::NewContentReader), and keeps its trigrams stamped with the
// watch's event number as of just before the reading (Watcher::Sequence).
// A search sharing the machine with others reads the changed files it needs
// into the overlay itself (ReadNow), each file read by the first thread to
// claim it while the others go on and wait for it last (AwaitRead), so that
// a burst's files are read once for all the searches under way, not once by
// each. The trigrams stand for the file while no change of it, or of a
// directory above it, is recorded after that number; past that, the file is
// read again by searches (and asked for again). What the index holds again
// (the watch dropped its record) is dropped here too, in time.
//
//   TrigramOverlay overlay(watcher);
//   overlay.Start();
//   TrigramOverlay::Directory kept;
//   overlay.Open(directory, &kept);  // then, for each changed file in it:
//   switch (kept.Says(name, fresh.dirty->LastChange(path), narrowing)) ...
//   overlay.Want(paths);
//
// Memory is bounded (kMostTrigrams in all; a file with more than
// kMostFileTrigrams is not kept, and is read by every search).
//
// Thread safety: every method may be called from any thread. The kept
// trigrams are in shards, each under a lock of its own that searches share,
// held for one file at a time, and so are the claims of the files being
// read, so that searches asking at once about thousands of changed files
// wait neither for each other nor for the threads adding what they read.

#ifndef CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_
#define CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_

#include <condindex/Index.h>
#include <condindex/Trigrams.h>
#include <condindex/Update.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/condserve/Prehashed.h"
#include "tools/condserve/Watcher.h"

namespace condserve {

class TrigramOverlay {
 public:
  static constexpr std::size_t kMostTrigrams = std::size_t{16} << 20;  // 64 MiB
  static constexpr std::size_t kMostFileTrigrams = std::size_t{1} << 20;
  static constexpr std::size_t kMostWanted = 200000;

  explicit TrigramOverlay(Watcher& watcher);
  ~TrigramOverlay();
  TrigramOverlay(const TrigramOverlay&) = delete;
  TrigramOverlay& operator=(const TrigramOverlay&) = delete;

  void Start();
  void Stop();

  enum class Verdict {
    kUnknown,     // nothing kept that stands: read the file (and Want it)
    kMayHold,     // read the file
    kCannotHold,  // the file cannot hold the condition: skip it
  };

 private:
  // A changed file's trigrams as kept: sorted, or as the bits of their
  // hashes in a summary (of a byte a trigram for a file of more than
  // kSortedMost read into a set; see TrigramsOf), which may say a trigram is
  // there that is not (the file is then read), never the other way.
  struct Trigrams {
    std::vector<std::uint32_t> sorted;  // when not summed up
    std::optional<condindex::TrigramSummary> summary;
    static constexpr std::size_t kSortedMost = 256;
    explicit Trigrams(const std::vector<std::uint32_t>& all);
    explicit Trigrams(condindex::TrigramSummary read);
    bool MayHold(const condindex::Narrowing& narrowing) const;
    // What it takes, in trigrams (4 bytes each).
    std::size_t size() const {
      return sorted.size() + (summary ? 2 * summary->words() : 0);
    }
  };
  // What the trigrams said of the last few conditions asked of them, by
  // their narrowings' fingerprints, so that the searches of one condition
  // look at a file's trigrams once: a slot a fingerprint (its low bits
  // replaced by the verdict), none when the file is read again.
  struct Verdicts {
    static constexpr std::size_t kSlots = 4;
    static constexpr std::uint64_t kCannot = 1, kMay = 2, kVerdict = 3;
    mutable std::atomic<std::uint64_t> slots[kSlots]{};
    Verdicts() = default;
    Verdicts(Verdicts&&) noexcept {}
    Verdicts& operator=(Verdicts&&) noexcept {
      for (auto& slot : slots) slot.store(0, std::memory_order_relaxed);
      return *this;
    }
  };
  struct Kept {
    std::uint64_t sequence = 0;  // of the last event before the reading
    // Null: the file could not be read as an update reads it (or has too
    // many trigrams): every search reads it.
    std::shared_ptr<const Trigrams> trigrams;
    Verdicts verdicts;
    Verdict Says(const condindex::Narrowing& narrowing) const;
  };
  // A path or a name with its hash, computed once for the shard and the
  // lookup in it.
  using Probe = Prehashed;
  using Hash = PrehashedHash<std::hash<std::string_view>>;
  using Equal = PrehashedEqual;
  // The kept files of one directory, by name.
  using Names = std::unordered_map<std::string, Kept, Hash, Equal>;
  struct Shard;

  // A lock of many readers or one writer that lets a writer in before the
  // readers that come after it, so that searches going through directories,
  // each holding one for a few files, never keep out the threads adding
  // what they read.
  class SharedMutex {
   public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

   private:
    pthread_rwlock_t lock_;
  };

 public:
  // One directory's kept trigrams, open for a search going through its
  // files: its shard and its files are found once, and the shard held
  // shared for kHeldFor files at most, so that the overlay's readers adding
  // a burst's files wait for no search going through a directory. A thread
  // that has one open asks the overlay nothing else till it is closed.
  class Directory {
   public:
    // What the kept trigrams of the changed file `name` in it say of
    // `narrowing`'s condition, when `changed` is the number of its last
    // change a search's (trusted) freshness records (Freshness::dirty's
    // LastChange).
    Verdict Says(std::string_view name, std::uint64_t changed,
                 const condindex::Narrowing& narrowing) const;
    void Close() {
      if (lock_.owns_lock()) lock_.unlock();
      shard_ = nullptr;
    }

   private:
    friend class TrigramOverlay;
    static constexpr unsigned kHeldFor = 32;
    Shard* shard_ = nullptr;
    mutable std::shared_lock<SharedMutex> lock_;
    mutable const Names* names_ = nullptr;  // while lock_ is held
    mutable unsigned held_ = 0;             // files looked at under it
    std::string directory_;
    std::size_t hash_ = 0;
  };
  // Opens `directory` (absolute, as a file's path up to its last '/', or
  // "/") into `into`.
  void Open(std::string_view directory, Directory* into);
  // `path`'s directory (as Open takes it) and name.
  static std::pair<std::string_view, std::string_view> Split(
      std::string_view path);
  // Asks for the trigrams of these changed files.
  void Want(std::vector<std::string> paths);

  // A search that shares the machine with others reads the changed files
  // the overlay lacks for it, into it, in place of each search reading them
  // for itself: each file is read by one thread, whichever comes first, the
  // others waiting for it.
  enum class Now {
    kRead,      // the overlay has its trigrams now (or the index holds it)
    kBusy,      // another thread is reading it: AwaitRead
    kDeclined,  // it is not one read so (over 8 MiB): read it
  };
  // Reads the changed file `path` (absolute) into the overlay on the
  // calling thread, with `reader` (the caller's own), unless another thread
  // is reading it.
  Now ReadNow(const std::string& path, const Freshness& fresh,
              condindex::ContentReader& reader);
  // Waits until no thread is reading `path`, or until `until`.
  void AwaitRead(const std::string& path,
                 std::chrono::steady_clock::time_point until);

  struct Figures {
    std::size_t files = 0, trigrams = 0;
    std::uint64_t reads = 0;
  };
  Figures figures();

 private:
  static constexpr std::size_t kShards = 64;
  // The kept files, by their directory, then name.
  struct alignas(64) Shard {
    SharedMutex mutex;
    std::unordered_map<std::string, Names, Hash, Equal> directories;
  };
  static Probe ProbeOf(std::string_view path) { return {path, Hash()(path)}; }
  Shard& ShardOf(const Probe& probe) {
    // The map's buckets take the hash's low bits; the shard its high ones.
    return shards_[(probe.hash >> 32) % kShards];
  }
  // A reading thread's reader, and its trigrams' set.
  struct Reading {
    std::unique_ptr<condindex::ContentReader> reader;
    condindex::TrigramSet set;
  };
  static constexpr std::size_t kMostReaders = 8;  // threads
  // A reading thread: reads the files asked for, a share at a time.
  void Work();
  // Reads the changed file `path` for its trigrams, unless another thread
  // is reading it or it was read since its last change under `fresh`;
  // kDeclined when it is not read so (it would take a set, and `set` is
  // null).
  Now Read(const std::string& path, const Freshness& fresh,
           condindex::ContentReader& reader, condindex::TrigramSet* set);
  // Read's work once `path` is claimed: false when declined.
  bool ReadClaimed(const std::string& path, const Freshness& fresh,
                   condindex::ContentReader& reader,
                   condindex::TrigramSet* set);
  // Marks `path` as being read: false when another thread reads it.
  bool Claim(const std::string& path);
  void Release(const std::string& path);
  void Prune(const DirtyFiles& dirty);  // REQUIRES: mutex_ held

  Watcher& watcher_;
  Shard shards_[kShards];
  std::mutex mutex_;  // held to prune, and before a shard's then
  std::atomic<std::size_t> trigrams_{0};  // in the shards, or reserved
  std::atomic<std::size_t> files_{0};     // in the shards
  std::atomic<std::uint64_t> reads_{0};
  // The files asked for, under a lock of their own: the watcher asks under
  // its lock, and never waits for a prune.
  std::mutex wantedMutex_;
  std::condition_variable wake_;
  std::deque<std::string> wanted_;
  std::unordered_set<std::string> wantedSet_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> readers_;
  std::atomic<std::size_t> readerCount_{1};  // of readers_, as started
  // The files being read, by any thread, in shards by path.
  struct alignas(64) Claims {
    std::mutex mutex;
    std::condition_variable read;
    std::unordered_set<std::string> reading;
    std::size_t waiting = 0;  // threads in AwaitRead
  };
  Claims& ClaimsOf(std::string_view path);
  Claims claims_[kShards];
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_
