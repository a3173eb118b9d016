#include "tools/condserve/ResultCache.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace condserve {
namespace {

// What a kept result costs beyond its output and path: the node, the
// result's figures, the map's entry.
constexpr std::size_t kOverhead = 256;

}  // namespace

ResultCache::ResultCache(std::size_t bytes) : shardBytes_(bytes / kShards) {}

std::uint64_t ResultCache::Query(const std::string& key) {
  std::lock_guard lock(queriesMutex_);
  auto found = queries_.find(key);
  if (found != queries_.end()) return found->second;
  // The numbers of forgotten queries are not used again: a result kept
  // under one is never found, and falls out as the least used.
  if (queries_.size() >= kMostQueries) queries_.clear();
  std::uint64_t query = nextQuery_++;
  queries_.emplace(key, query);
  return query;
}

std::size_t ResultCache::ShardIndex(std::string_view path) {
  return std::hash<std::string_view>()(path) % kShards;
}

ResultCache::Shard& ResultCache::ShardOf(std::string_view path) {
  return shards_[ShardIndex(path)];
}

void ResultCache::Remove(Shard& shard, Nodes::iterator node) {
  auto entry = shard.byPath.find(node->path);
  if (entry != shard.byPath.end()) {
    std::erase(entry->second, node);
    if (entry->second.empty()) shard.byPath.erase(entry);
  }
  shard.bytes -= node->bytes;
  shard.kept.erase(node);
}

std::shared_ptr<const FileResult> ResultCache::Find(std::uint64_t query,
                                                    const std::string& path,
                                                    const Freshness& fresh) {
  if (shardBytes_ == 0 || !fresh.trusted || fresh.dirty == nullptr) {
    return nullptr;
  }
  return Find(query, path, fresh, fresh.dirty->LastChange(path));
}

std::shared_ptr<const FileResult> ResultCache::Find(std::uint64_t query,
                                                    const std::string& path,
                                                    const Freshness& fresh,
                                                    std::uint64_t changed) {
  if (shardBytes_ == 0 || !fresh.trusted || fresh.dirty == nullptr) {
    return nullptr;
  }
  Shard& shard = ShardOf(path);
  std::shared_lock lock(shard.mutex);
  auto entry = shard.byPath.find(path);
  if (entry != shard.byPath.end()) {
    for (Nodes::iterator node : entry->second) {
      // One of a file changed since is replaced when a search keeps the
      // file's new result, or dropped in its turn.
      if (node->query != query || node->sequence < changed) continue;
      if (droppedCount_.load() != 0 && ChangedSince(*node)) continue;
      // Written only when it changes: searches at once find the same ones.
      if (!node->used.load(std::memory_order_relaxed)) {
        node->used.store(true, std::memory_order_relaxed);
      }
      shard.hits.fetch_add(1, std::memory_order_relaxed);
      return node->result;
    }
  }
  shard.misses.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void ResultCache::Keep(std::uint64_t query, const std::string& path,
                       const Freshness& fresh,
                       std::shared_ptr<const FileResult> result) {
  if (shardBytes_ == 0 || !fresh.trusted || fresh.dirty == nullptr ||
      !result->problem.ok() || result->oversize) {
    return;
  }
  std::size_t bytes = result->output.size() + path.size() + kOverhead;
  if (bytes > shardBytes_ / 4) return;
  Shard& shard = ShardOf(path);
  std::unique_lock lock(shard.mutex);
  // Records dropped since it began (read under the part's lock: see
  // Forget).
  if (drops_.load() != fresh.drops) return;
  auto entry = shard.byPath.find(path);
  if (entry != shard.byPath.end()) {
    for (Nodes::iterator node : entry->second) {
      if (node->query != query) continue;
      // A newer search's result, or a full one in place of a count.
      if (node->sequence > fresh.sequence ||
          (result->countOnly && !node->result->countOnly)) {
        return;
      }
      Remove(shard, node);
      break;
    }
  }
  shard.kept.emplace_front(path, query, fresh.sequence, std::move(result),
                           bytes);
  Nodes::iterator node = shard.kept.begin();
  shard.byPath[node->path].push_back(node);
  shard.bytes += bytes;
  // The oldest go, but for those found since they were last passed over:
  // those are passed over once more, as if kept anew.
  while (shard.bytes > shardBytes_) {
    Nodes::iterator oldest = std::prev(shard.kept.end());
    if (oldest != node && oldest->used.exchange(false)) {
      shard.kept.splice(shard.kept.begin(), shard.kept, oldest);
      continue;
    }
    Remove(shard, oldest);
  }
}

void ResultCache::Forget(std::shared_ptr<const DirtyFiles> dropped,
                         std::uint64_t drops) {
  // Told first: a search that keeps a result after the results are gone
  // sees the new count (see Keep).
  drops_.store(drops);
  // The results go after the watcher's lock is let go (Forgotten); till
  // then Find looks at the changes.
  std::unique_lock lock(droppedMutex_);
  dropped_.push_back(std::move(dropped));
  droppedCount_.store(dropped_.size());
}

void ResultCache::Forgotten() {
  std::vector<std::shared_ptr<const DirtyFiles>> going;
  std::uint64_t cleared;
  {
    std::shared_lock lock(droppedMutex_);
    going = dropped_;
    cleared = droppedCleared_;
  }
  for (const std::shared_ptr<const DirtyFiles>& dropped : going) {
    std::array<std::vector<std::string>, kShards> paths;
    dropped->ForEachFile([&](const std::string& path, std::uint64_t) {
      paths[ShardIndex(path)].push_back(path);
    });
    for (std::size_t i = 0; i < kShards; ++i) {
      Shard& shard = shards_[i];
      std::unique_lock lock(shard.mutex);
      for (const std::string& path : paths[i]) {
        auto entry = shard.byPath.find(path);
        if (entry == shard.byPath.end()) continue;
        // Those read since the change stand.
        std::uint64_t changed = dropped->LastChange(path);
        std::vector<Nodes::iterator> nodes = entry->second;
        for (Nodes::iterator node : nodes) {
          if (changed > node->sequence) Remove(shard, node);
        }
      }
      if (!dropped->AnyDirectory()) continue;
      // Those below a changed directory, read before its change.
      for (auto node = shard.kept.begin(); node != shard.kept.end();) {
        auto next = std::next(node);
        if (dropped->LastChange(node->path) > node->sequence) {
          Remove(shard, node);
        }
        node = next;
      }
    }
  }
  std::unique_lock lock(droppedMutex_);
  if (cleared != droppedCleared_) return;  // all went meanwhile
  // Those noted since stay, for the next time.
  dropped_.erase(dropped_.begin(),
                 dropped_.begin() + static_cast<std::ptrdiff_t>(going.size()));
  droppedCount_.store(dropped_.size());
}

bool ResultCache::ChangedSince(const Node& node) {
  std::shared_lock lock(droppedMutex_);
  for (const std::shared_ptr<const DirtyFiles>& dropped : dropped_) {
    if (dropped->LastChange(node.path) > node.sequence) return true;
  }
  return false;
}

void ResultCache::Clear(std::uint64_t drops) {
  drops_.store(drops);
  {
    std::unique_lock lock(droppedMutex_);
    dropped_.clear();
    ++droppedCleared_;
    droppedCount_.store(0);
  }
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    shard.byPath.clear();
    shard.kept.clear();
    shard.bytes = 0;
  }
}

ResultCache::Figures ResultCache::figures() {
  Figures figures;
  for (Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    figures.bytes += shard.bytes;
    figures.results += shard.kept.size();
    figures.hits += shard.hits.load(std::memory_order_relaxed);
    figures.misses += shard.misses.load(std::memory_order_relaxed);
  }
  return figures;
}

}  // namespace condserve
