#include "tools/condserve/TrigramOverlay.h"

#include <condindex/Trigrams.h>
#include <condsearch/IndexUpdate.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace condserve {
namespace {

// Files read between two looks at the watch.
constexpr std::size_t kBatch = 1024;

// The trigrams of the regular file `path`, read as an update of the index
// reads it; null when it is not a regular file, cannot be read so, or has
// more than `most` trigrams. The file is opened here without blocking and
// looked at first, so that no name turned into a pipe stops the reading;
// the reader then opens that same file again through its descriptor.
std::shared_ptr<const std::vector<std::uint32_t>> TrigramsOf(
    const std::string& path, condindex::ContentReader& reader,
    condindex::TrigramSet& set, std::size_t most) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::shared_ptr<const std::vector<std::uint32_t>> trigrams;
  if (regular) {
    set.Reset();
    struct stat after;
    condindex::Status read =
        reader.Read("/proc/self/fd/" + std::to_string(fd), set, &after);
    if (read.ok() && set.size() <= most) {
      trigrams =
          std::make_shared<const std::vector<std::uint32_t>>(set.Sorted());
    }
  }
  close(fd);
  return trigrams;
}

}  // namespace

TrigramOverlay::TrigramOverlay(Watcher& watcher) : watcher_(watcher) {}

TrigramOverlay::~TrigramOverlay() { Stop(); }

void TrigramOverlay::Start() {
  thread_ = std::thread([this] { Run(); });
}

void TrigramOverlay::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TrigramOverlay::Verdict TrigramOverlay::Says(
    const std::string& path, std::uint64_t changed,
    const condindex::Narrowing& narrowing) {
  Probe probe = ProbeOf(path);
  Shard& shard = ShardOf(probe);
  std::shared_lock lock(shard.mutex);
  auto found = shard.kept.find(probe);
  if (found == shard.kept.end() || found->second.sequence < changed) {
    return Verdict::kUnknown;  // never read, or changed since it was read
  }
  const Kept& kept = found->second;
  if (kept.trigrams == nullptr) return Verdict::kMayHold;
  return narrowing.MayHold(*kept.trigrams) ? Verdict::kMayHold
                                           : Verdict::kCannotHold;
}

void TrigramOverlay::Want(std::vector<std::string> paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (std::string& path : paths) {
      if (wanted_.size() >= kMostWanted) break;  // asked for again later
      if (wantedSet_.insert(path).second) wanted_.push_back(std::move(path));
    }
  }
  wake_.notify_all();
}

TrigramOverlay::Figures TrigramOverlay::figures() {
  std::lock_guard lock(mutex_);
  return {KeptFiles(), trigrams_, reads_};
}

std::size_t TrigramOverlay::KeptFiles() {
  std::size_t files = 0;
  for (Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    files += shard.kept.size();
  }
  return files;
}

void TrigramOverlay::Prune(const DirtyFiles& dirty) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.kept, [&](const auto& entry) {
      if (dirty.LastChange(entry.first) != 0) return false;
      if (entry.second.trigrams) trigrams_ -= entry.second.trigrams->size();
      return true;  // the index holds it again
    });
  }
}

void TrigramOverlay::Run() {
  std::unique_ptr<condindex::ContentReader> reader =
      condsearch::NewContentReader();
  condindex::TrigramSet set;
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !wanted_.empty(); });
      if (stopping_) return;
      std::size_t take = std::min(kBatch, wanted_.size());
      batch.assign(std::make_move_iterator(wanted_.begin()),
                   std::make_move_iterator(wanted_.begin() + take));
      wanted_.erase(wanted_.begin(), wanted_.begin() + take);
      for (const std::string& path : batch) wantedSet_.erase(path);
    }
    // The number of the last event before the files are read: a change
    // after it is recorded with a greater one.
    Freshness fresh = watcher_.Fresh();
    if (!fresh.trusted || fresh.dirty == nullptr) continue;
    for (const std::string& path : batch) {
      std::uint64_t changed = fresh.dirty->LastChange(path);
      if (changed == 0) continue;  // the index holds it again
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      {
        Probe probe = ProbeOf(path);
        Shard& shard = ShardOf(probe);
        std::shared_lock lock(shard.mutex);
        auto found = shard.kept.find(probe);
        if (found != shard.kept.end() && found->second.sequence >= changed) {
          continue;  // read since its last change
        }
      }
      Kept kept{fresh.sequence,
                TrigramsOf(path, *reader, set, kMostFileTrigrams)};
      std::size_t size = kept.trigrams ? kept.trigrams->size() : 0;
      std::lock_guard lock(mutex_);
      ++reads_;
      if (trigrams_ + size > kMostTrigrams) Prune(*fresh.dirty);
      if (trigrams_ + size > kMostTrigrams) kept.trigrams = nullptr;
      Shard& shard = ShardOf(ProbeOf(path));
      std::lock_guard shardLock(shard.mutex);
      Kept& slot = shard.kept[path];
      if (slot.trigrams) trigrams_ -= slot.trigrams->size();
      slot = std::move(kept);
      if (slot.trigrams) trigrams_ += slot.trigrams->size();
    }
    std::lock_guard lock(mutex_);
    if (KeptFiles() > fresh.dirty->size() + kBatch) Prune(*fresh.dirty);
  }
}

}  // namespace condserve
