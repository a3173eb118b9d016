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
//   switch (overlay.Says(path, fresh.dirty->LastChange(path), narrowing)) ...
//   overlay.Want(paths);
//
// Memory is bounded (kMostTrigrams in all; a file with more than
// kMostFileTrigrams is not kept, and is read by every search).
//
// Thread safety: every method may be called from any thread. The kept
// trigrams are in shards, each under a lock of its own that searches share,
// so that searches asking at once about thousands of changed files do not
// wait for each other.

#ifndef CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_
#define CONDENGINE_TOOLS_CONDSERVE_TRIGRAMOVERLAY_H_

#include <condindex/Index.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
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
  // What the kept trigrams of the changed file `path` say of `narrowing`'s
  // condition, when `changed` is the number of its last change a search's
  // (trusted) freshness records (Freshness::dirty's LastChange).
  Verdict Says(const std::string& path, std::uint64_t changed,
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
  // A path with its hash, computed once for the shard and the lookup in it.
  struct Probe {
    std::string_view path;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>()(path);
    }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return a == b;
    }
    bool operator()(const Probe& a, std::string_view b) const {
      return a.path == b;
    }
    bool operator()(std::string_view a, const Probe& b) const {
      return a == b.path;
    }
  };
  struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Kept, Hash, Equal> kept;
  };
  static Probe ProbeOf(std::string_view path) { return {path, Hash()(path)}; }
  Shard& ShardOf(const Probe& probe) {
    // The map's buckets take the hash's low bits; the shard its high ones.
    return shards_[(probe.hash >> 32) % kShards];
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
