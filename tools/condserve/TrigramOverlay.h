// The trigrams of changed files, kept beside the index until it holds them,
// so that a search need not read a changed file that cannot hold its
// condition, as it need not read an unchanged one.
//
// A search that reads a changed file the overlay knows nothing of asks for
// it (Want); a thread of the overlay's own reads it then, as an update of the
// index reads it (condsearch::NewContentReader), and keeps its trigrams
// stamped with the watch's event number as of just before the reading. They
// stand for the file while no change of it, or of a directory above it, is
// recorded after that number; past that, the file is read again by searches
// (and asked for again). What the index holds again (the watch dropped its
// record) is dropped here too, in time.
//
//   TrigramOverlay overlay(watcher);
//   overlay.Start();
//   switch (overlay.Says(path, fresh, narrowing)) { ... }
//   overlay.Want(paths);
//
// Memory is bounded (kMostTrigrams in all; a file with more than
// kMostFileTrigrams is not kept, and is read by every search).
//
// Thread safety: every method may be called from any thread. The kept
// trigrams are in shards, each under a lock of its own, so that searches
// asking at once about thousands of changed files seldom wait for each
// other.

#ifndef CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_
#define CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_

#include <condindex/Index.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  // What the kept trigrams of the changed file `path` say under `fresh`
  // (which must be trusted) of `narrowing`'s condition.
  Verdict Says(const std::string& path, const Freshness& fresh,
               const condindex::Narrowing& narrowing);
  // Asks for the trigrams of these changed files.
  void Want(std::vector<std::string> paths);

  struct Figures {
    std::size_t files = 0, trigrams = 0;
    std::uint64_t reads = 0;
  };
  Figures figures();

 private:
  struct Kept {
    std::uint64_t sequence = 0;  // of the last event before the reading
    // Null: the file could not be read as an update reads it (or has too
    // many trigrams): every search reads it.
    std::shared_ptr<const std::vector<std::uint32_t>> trigrams;
  };
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Kept> kept;
  };
  Shard& ShardOf(const std::string& path) {
    return shards_[std::hash<std::string>()(path) % kShards];
  }
  void Run();
  void Prune(const DirtyFiles& dirty);  // REQUIRES: mutex_ held
  std::size_t KeptFiles();              // REQUIRES: mutex_ held

  Watcher& watcher_;
  Shard shards_[kShards];
  std::mutex mutex_;  // of what is below, and before a shard's
  std::condition_variable wake_;
  std::vector<std::string> wanted_;
  std::unordered_set<std::string> wantedSet_;
  std::size_t trigrams_ = 0;  // in the shards
  std::uint64_t reads_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_
