#include "tools/condserve/TrigramOverlay.h"

#include <condindex/Trigrams.h>
#include <condsearch/IndexUpdate.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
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
  if (regular) {
    set.Reset();
    struct stat after;
    condindex::Status read =
        reader.Read("/proc/self/fd/" + std::to_string(fd), set, &after);
    if (read.ok() && set.size() <= most) {
      trigrams = std::make_shared<const Trigrams>(set.Sorted());
    }
  }
  close(fd);
  return trigrams;
}

// The bit of `trigram` in a summary of `bits` bits.
std::size_t SummaryBit(std::uint32_t trigram, std::size_t bits) {
  return static_cast<std::size_t>(((trigram * 0x9E3779B97F4A7C15ULL) >> 32) %
                                  bits);
}

}  // namespace

TrigramOverlay::Trigrams::Trigrams(std::vector<std::uint32_t> all) {
  if (all.size() <= kSortedMost) {
    sorted = std::move(all);
    return;
  }
  summary.assign((all.size() * 8 + 63) / 64, 0);  // a byte a trigram
  for (std::uint32_t trigram : all) {
    std::size_t bit = SummaryBit(trigram, summary.size() * 64);
    summary[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool TrigramOverlay::Trigrams::MayHold(
    const condindex::Narrowing& narrowing) const {
  if (summary.empty()) return narrowing.MayHold(sorted);
  return narrowing.MayHoldWhere([&](std::uint32_t trigram) {
    std::size_t bit = SummaryBit(trigram, summary.size() * 64);
    return (summary[bit / 64] >> (bit % 64) & 1) != 0;
  });
}

TrigramOverlay::TrigramOverlay(Watcher& watcher) : watcher_(watcher) {}

TrigramOverlay::~TrigramOverlay() { Stop(); }

void TrigramOverlay::Start() {
  thread_ = std::thread([this] { Run(); });
}

void TrigramOverlay::Stop() {
  {
    std::lock_guard lock(wantedMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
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
  {
    std::lock_guard lock(wantedMutex_);
    for (std::string& path : paths) {
      if (wanted_.size() >= kMostWanted) break;  // asked for again later
      if (wantedSet_.insert(path).second) wanted_.push_back(std::move(path));
    }
  }
  wake_.notify_all();
}

void TrigramOverlay::Want(const std::string& path) {
  bool wake;
  {
    std::lock_guard lock(wantedMutex_);
    if (wanted_.size() >= kMostWanted) return;  // asked for again later
    if (!wantedSet_.insert(path).second) return;
    wake = wanted_.empty();
    wanted_.push_back(path);
  }
  if (wake) wake_.notify_all();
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

void TrigramOverlay::Run() {
  std::vector<Reading> readings(kReaders);
  for (Reading& reading : readings) {
    reading.reader = condsearch::NewContentReader();
  }
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(wantedMutex_);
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
    // A burst's files are read by a few threads at once, each taking the
    // next.
    std::atomic<std::size_t> next{0};
    auto read = [&](Reading& reading) {
      for (std::size_t i; (i = next++) < batch.size() && !stopping_;) {
        Read(batch[i], fresh, reading);
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < kReaders && t * kFilesAThread < batch.size();
         ++t) {
      try {
        helpers.emplace_back(read, std::ref(readings[t]));
      } catch (const std::system_error&) {
        break;  // the system has no more threads to give: fewer read
      }
    }
    read(readings[0]);
    for (std::thread& helper : helpers) helper.join();
    if (stopping_) return;
    std::lock_guard lock(mutex_);
    if (files_ > fresh.dirty->size() + kBatch) Prune(*fresh.dirty);
  }
}

}  // namespace condserve
