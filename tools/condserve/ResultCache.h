// The results of files searched for a condition, kept so that the same
// condition asked again takes a file's result from memory instead of reading
// the file: what the server answers is the same, only sooner.
//
// A result is kept under its file's path and its query (the condition, the
// context and whether conditions were of whole files), stamped with the watch's
// event number as of the search that made it (Freshness::sequence). It stands
// while the watch vouches that the file has not changed since: no change of the
// file, or of a directory above it, recorded after that number. The watcher
// tells the cache of the changes whose record it drops once the index is up to
// date (Forget) and of the times it cannot vouch at all (Clear), so that what
// it no longer records is not in the cache either; a search that began before
// such a drop keeps none of its results. Under the watcher's lock the cache
// only notes the dropped changes, and a result found is looked up in them;
// the results they outdate go after the lock is let go (Forgotten), so that
// no search waits for the watch while thousands of results go. A search whose
// freshness is not trusted neither takes nor keeps results.
//
// What inotify cannot see (a write through a shared mmap, a change on a
// network file system, a hard link outside the served trees) is missed here
// as by the index; docs/server.md says so.
//
// Memory is bounded: past its size the results kept longest ago are dropped,
// but for those used since they were last passed over (a second chance).
// Looking a result up takes its part's lock shared, and marks the result
// used; only keeping and dropping take it alone.
//
//   ResultCache cache(32 << 20);
//   auto query = cache.Query(key);
//   if (auto kept = cache.Find(query, path, fresh)) ... else search, then
//   cache.Keep(query, path, fresh, result);
//
// Thread safety: every method may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_RESULTCACHE_H_
#define CONDENGINE_TOOLS_CONDSERVE_RESULTCACHE_H_

#include <condprint/Printers.h>
#include <condsearch/Search.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/condserve/Watcher.h"

namespace condserve {

// One file's result: its output in condgrep's --json shape, its figures,
// and how many of its selected lines that output holds.
struct FileResult {
  std::string output;
  condprint::SearchStats stats;
  std::size_t selected = 0, printed = 0;
  condsearch::Status problem;
  bool binary = false;     // a binary file: its lines are not counted
  bool oversize = false;   // its output passed the printer's bound
  bool countOnly = false;  // searched past the cut: counted only
};

class ResultCache : public DropListener {
 public:
  // `bytes`: the most the kept results take, roughly; 0 keeps none.
  explicit ResultCache(std::size_t bytes);
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The number that stands for `key` (the query's condition and settings).
  std::uint64_t Query(const std::string& key);

  // The result kept for `path` under `query`, if it stands under `fresh`.
  std::shared_ptr<const FileResult> Find(std::uint64_t query,
                                         const std::string& path,
                                         const Freshness& fresh);
  // The same, when `changed` is already known to be `path`'s last change
  // under `fresh` (Freshness::dirty's LastChange).
  std::shared_ptr<const FileResult> Find(std::uint64_t query,
                                         const std::string& path,
                                         const Freshness& fresh,
                                         std::uint64_t changed);
  // Keeps `result` of `path`, read by a search whose freshness is `fresh`,
  // unless the watch dropped records since `fresh` was taken, or the result
  // is not one to keep (a problem, output past the printer's bound).
  void Keep(std::uint64_t query, const std::string& path,
            const Freshness& fresh, std::shared_ptr<const FileResult> result);

  // Told by the watcher, under its lock: the records of these changes are
  // dropped (`drops`: the watcher's count of drops, now).
  void Forget(std::shared_ptr<const DirtyFiles> dropped,
              std::uint64_t drops) override;
  // Told by the watcher, under its lock: it cannot vouch for the trees.
  void Clear(std::uint64_t drops) override;
  // Told after Forget: the results of the changes whose records were
  // dropped go now, outside the watcher's lock; until then Find looks each
  // result it would give up in them (Forget only notes them).
  void Forgotten() override;

  struct Figures {
    std::size_t bytes = 0, results = 0;
    std::uint64_t hits = 0, misses = 0;
  };
  Figures figures();

  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kMostQueries = 1 << 16;

 private:
  struct Node {
    Node(std::string path, std::uint64_t query, std::uint64_t sequence,
         std::shared_ptr<const FileResult> result, std::size_t bytes)
        : path(std::move(path)),
          query(query),
          sequence(sequence),
          result(std::move(result)),
          bytes(bytes) {}
    std::string path;
    std::uint64_t query;
    std::uint64_t sequence;
    std::shared_ptr<const FileResult> result;
    std::size_t bytes;
    mutable std::atomic<bool> used{false};  // found since last passed over
  };
  using Nodes = std::list<Node>;
  struct Shard {
    std::shared_mutex mutex;
    Nodes kept;  // the newest first
    std::unordered_map<std::string, std::vector<Nodes::iterator>> byPath;
    std::size_t bytes = 0;
    std::atomic<std::uint64_t> hits{0}, misses{0};
  };

  // Whether a change the watch dropped the record of came after `node` was
  // read. REQUIRES: droppedCount_ != 0.
  bool ChangedSince(const Node& node);

  static std::size_t ShardIndex(std::string_view path);
  Shard& ShardOf(std::string_view path);
  static void Remove(Shard& shard, Nodes::iterator node);  // mutex held

  const std::size_t shardBytes_;
  std::array<Shard, kShards> shards_;
  // The changes whose results are still to go, looked at by Find while
  // there are any.
  std::shared_mutex droppedMutex_;
  std::vector<std::shared_ptr<const DirtyFiles>> dropped_;
  std::uint64_t droppedCleared_ = 0;  // times Clear emptied dropped_
  std::atomic<std::size_t> droppedCount_{0};
  std::mutex queriesMutex_;
  std::unordered_map<std::string, std::uint64_t> queries_;
  std::uint64_t nextQuery_ = 1;
  // The watcher's count of drops as last told: results of a search that
  // began at another count are not kept. Set before the parts forget.
  std::atomic<std::uint64_t> drops_{0};
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_RESULTCACHE_H_
