#include "tools/condserve/ResultCache.h"

#include <algorithm>
#include <functional>
#include <iterator>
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

ResultCache::Shard& ResultCache::ShardOf(std::string_view path) {
  return shards_[std::hash<std::string_view>()(path) % kShards];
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
  std::uint64_t changed = fresh.dirty->LastChange(path);
  Shard& shard = ShardOf(path);
  std::shared_lock lock(shard.mutex);
  auto entry = shard.byPath.find(path);
  if (entry != shard.byPath.end()) {
    for (Nodes::iterator node : entry->second) {
      // One of a file changed since is replaced when a search keeps the
      // file's new result, or dropped in its turn.
      if (node->query != query || node->sequence < changed) continue;
      node->used.store(true, std::memory_order_relaxed);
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
  if (drops_ != fresh.drops) return;  // records dropped since it began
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

void ResultCache::Forget(const DirtyFiles& dropped, std::uint64_t drops) {
  std::vector<std::unique_lock<std::shared_mutex>> locks;
  for (Shard& shard : shards_) locks.emplace_back(shard.mutex);
  drops_ = drops;
  dropped.ForEachFile([&](const std::string& path, std::uint64_t) {
    Shard& shard = ShardOf(path);
    auto entry = shard.byPath.find(path);
    if (entry == shard.byPath.end()) return;
    std::vector<Nodes::iterator> nodes = entry->second;
    for (Nodes::iterator node : nodes) Remove(shard, node);
  });
  if (!dropped.AnyDirectory()) return;
  for (Shard& shard : shards_) {
    for (auto node = shard.kept.begin(); node != shard.kept.end();) {
      auto next = std::next(node);
      std::size_t slash = node->path.rfind('/');
      if (slash != std::string::npos && slash != 0 &&
          dropped.DirectoryChanged(
              std::string_view(node->path).substr(0, slash)) != 0) {
        Remove(shard, node);
      }
      node = next;
    }
  }
}

void ResultCache::Clear(std::uint64_t drops) {
  std::vector<std::unique_lock<std::shared_mutex>> locks;
  for (Shard& shard : shards_) locks.emplace_back(shard.mutex);
  drops_ = drops;
  for (Shard& shard : shards_) {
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
