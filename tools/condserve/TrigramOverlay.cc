#include "tools/condserve/TrigramOverlay.h"

#include <condindex/Trigrams.h>
#include <condsearch/IndexUpdate.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace condserve {
namespace {

// Kept files past the watch's changed ones before the overlay is pruned.
constexpr std::size_t kPruneSlack = 1024;
// Files a reading thread takes at once, at most.
constexpr std::size_t kMostTaken = 256;

// Files of this many bytes or more are summed up as they are read, a bit a
// byte (rounded up to a power of two), in place of a set of their trigrams
// put in order: a quarter of the time for a C source of 20 KiB. Smaller ones
// are kept exactly when they can be, and the biggest within the bound of
// trigrams a file.
constexpr off_t kSummedFrom = 4096;
constexpr off_t kSummedMost = off_t{8} << 20;

// The trigrams of the regular file `path`, read as an update of the index
// reads it; null when it is not a regular file, cannot be read so, or has
// more than `most` trigrams. The file is opened here without blocking and
// looked at first, so that no name turned into a pipe stops the reading;
// the reader then opens that same file again through its descriptor.
template <typename Trigrams>
std::shared_ptr<const Trigrams> TrigramsOf(const std::string& path,
                                           condindex::ContentReader& reader,
                                           condindex::TrigramSet& set,
                                           std::size_t most) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::shared_ptr<const Trigrams> trigrams;
  std::string opened = "/proc/self/fd/" + std::to_string(fd);
  struct stat after;
  if (regular && status.st_size >= kSummedFrom &&
      status.st_size <= kSummedMost) {
    condindex::TrigramSummary summary(static_cast<std::size_t>(status.st_size));
    if (reader.Read(opened, summary, &after).ok()) {
      trigrams = std::make_shared<const Trigrams>(std::move(summary));
    }
  } else if (regular) {
    set.Reset();
    condindex::Status read = reader.Read(opened, set, &after);
    if (read.ok() && set.size() <= most) {
      trigrams = std::make_shared<const Trigrams>(set.Sorted());
    }
  }
  close(fd);
  return trigrams;
}

}  // namespace

TrigramOverlay::Trigrams::Trigrams(const std::vector<std::uint32_t>& all) {
  if (all.size() <= kSortedMost) {
    sorted = all;
    return;
  }
  summary.emplace(all.size() * 8);  // a byte a trigram
  for (std::uint32_t trigram : all) summary->AddTrigram(trigram);
}

TrigramOverlay::Trigrams::Trigrams(condindex::TrigramSummary read)
    : summary(std::move(read)) {}

bool TrigramOverlay::Trigrams::MayHold(
    const condindex::Narrowing& narrowing) const {
  if (!summary) return narrowing.MayHold(sorted);
  return narrowing.MayHoldWhere(
      [&](std::uint32_t trigram) { return summary->MayHave(trigram); });
}

TrigramOverlay::TrigramOverlay(Watcher& watcher) : watcher_(watcher) {}

TrigramOverlay::~TrigramOverlay() { Stop(); }

void TrigramOverlay::Start() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t count = std::clamp<std::size_t>(cores / 2, 2, kMostReaders);
  for (std::size_t t = 0; t < count; ++t) {
    try {
      readers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the system has no more threads to give: fewer read
    }
  }
}

void TrigramOverlay::Stop() {
  {
    std::lock_guard lock(wantedMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& reader : readers_) reader.join();
  readers_.clear();
}

std::pair<std::string_view, std::string_view> TrigramOverlay::Split(
    std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

void TrigramOverlay::Open(std::string_view directory, Directory* into) {
  into->Close();
  Probe probe = ProbeOf(directory);
  Shard& shard = ShardOf(probe);
  into->lock_ = std::shared_lock(shard.mutex);
  auto found = shard.directories.find(probe);
  if (found != shard.directories.end()) into->names_ = &found->second;
}

TrigramOverlay::Verdict TrigramOverlay::Directory::Says(
    std::string_view name, std::uint64_t changed,
    const condindex::Narrowing& narrowing) const {
  if (names_ == nullptr) return Verdict::kUnknown;
  auto found = names_->find(name);
  if (found == names_->end() || found->second.sequence < changed) {
    return Verdict::kUnknown;  // never read, or changed since it was read
  }
  const Kept& kept = found->second;
  if (kept.trigrams == nullptr) return Verdict::kMayHold;
  return kept.trigrams->MayHold(narrowing) ? Verdict::kMayHold
                                           : Verdict::kCannotHold;
}

void TrigramOverlay::Want(std::vector<std::string> paths) {
  if (paths.empty()) return;
  bool added = false;
  {
    std::lock_guard lock(wantedMutex_);
    for (std::string& path : paths) {
      if (wanted_.size() >= kMostWanted) break;  // asked for again later
      if (wantedSet_.insert(path).second) {
        wanted_.push_back(std::move(path));
        added = true;
      }
    }
  }
  if (added) wake_.notify_all();
}

TrigramOverlay::Figures TrigramOverlay::figures() {
  std::lock_guard lock(mutex_);
  return {files_, trigrams_, reads_};
}

void TrigramOverlay::Prune(const DirtyFiles& dirty) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    std::string path;
    for (auto directory = shard.directories.begin();
         directory != shard.directories.end();) {
      std::erase_if(directory->second, [&](const auto& entry) {
        path = directory->first == "/" ? "" : directory->first;
        path += '/';
        path += entry.first;
        if (dirty.LastChange(path) != 0) return false;
        if (entry.second.trigrams) trigrams_ -= entry.second.trigrams->size();
        --files_;
        return true;  // the index holds it again
      });
      directory = directory->second.empty() ? shard.directories.erase(directory)
                                            : std::next(directory);
    }
  }
}

void TrigramOverlay::Read(const std::string& path, const Freshness& fresh,
                          Reading& reading) {
  std::uint64_t changed = fresh.dirty->LastChange(path);
  if (changed == 0) return;  // the index holds it again
  auto [directory, name] = Split(path);
  {
    Probe probe = ProbeOf(directory);
    Shard& shard = ShardOf(probe);
    std::shared_lock lock(shard.mutex);
    auto names = shard.directories.find(probe);
    if (names != shard.directories.end()) {
      auto found = names->second.find(name);
      if (found != names->second.end() && found->second.sequence >= changed) {
        return;  // read since its last change
      }
    }
  }
  Kept kept{fresh.sequence,
            TrigramsOf<Trigrams>(path, *reading.reader, reading.set,
                                 kMostFileTrigrams)};
  std::size_t size = kept.trigrams ? kept.trigrams->size() : 0;
  std::lock_guard lock(mutex_);
  ++reads_;
  if (trigrams_ + size > kMostTrigrams) Prune(*fresh.dirty);
  if (trigrams_ + size > kMostTrigrams) kept.trigrams = nullptr;
  Shard& shard = ShardOf(ProbeOf(directory));
  std::lock_guard shardLock(shard.mutex);
  Names& names = shard.directories[std::string(directory)];
  auto [entry, made] = names.try_emplace(std::string(name));
  files_ += made;
  Kept& slot = entry->second;
  if (slot.trigrams) trigrams_ -= slot.trigrams->size();
  slot = std::move(kept);
  if (slot.trigrams) trigrams_ += slot.trigrams->size();
}

void TrigramOverlay::Work() {
  Reading reading;
  reading.reader = condsearch::NewContentReader();
  for (;;) {
    std::vector<std::string> taken;
    {
      std::unique_lock lock(wantedMutex_);
      wake_.wait(lock, [&] { return stopping_ || !wanted_.empty(); });
      if (stopping_) return;
      // A share of what waits, so that a burst's files are read by all the
      // threads at once, each going on with its next share as it is done.
      std::size_t take = std::clamp<std::size_t>(
          wanted_.size() / readers_.size(), 1, kMostTaken);
      take = std::min(take, wanted_.size());
      for (std::size_t i = 0; i < take; ++i) {
        wantedSet_.erase(wanted_.front());
        taken.push_back(std::move(wanted_.front()));
        wanted_.pop_front();
      }
    }
    // The number of the last event recorded before the files are read: a
    // change after it (or not yet drained) is recorded with a greater one.
    Freshness fresh = watcher_.Current();
    if (!fresh.trusted || fresh.dirty == nullptr) continue;
    for (const std::string& path : taken) {
      if (stopping_) return;
      Read(path, fresh, reading);
    }
    std::lock_guard lock(mutex_);
    if (files_ > fresh.dirty->size() + kPruneSlack) Prune(*fresh.dirty);
  }
}

}  // namespace condserve
