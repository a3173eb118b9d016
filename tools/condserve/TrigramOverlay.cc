#include "tools/condserve/TrigramOverlay.h"

#include <condindex/Trigrams.h>
#include <condsearch/IndexUpdate.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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
// are kept exactly when they can be (or, read without a set, summed up in a
// byte a byte), and the biggest within the bound of trigrams a file.
constexpr off_t kSummedFrom = 4096;
constexpr off_t kSummedMost = off_t{8} << 20;

// The trigrams of the regular file `path`, read as an update of the index
// reads it; null when it is not a regular file, cannot be read so, or has
// more than `most` trigrams; nothing when it is to be read into a set and
// there is none (`set` null). The file is opened here without blocking and
// looked at first, so that no name turned into a pipe stops the reading;
// the reader then opens that same file again through its descriptor.
template <typename Trigrams>
std::optional<std::shared_ptr<const Trigrams>> TrigramsOf(
    const std::string& path, condindex::ContentReader& reader,
    condindex::TrigramSet* set, std::size_t most) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  bool small = regular && status.st_size < kSummedFrom;
  bool summed =
      regular && status.st_size <= kSummedMost && (!small || set == nullptr);
  if (regular && !summed && set == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::shared_ptr<const Trigrams> trigrams;
  std::string opened = "/proc/self/fd/" + std::to_string(fd);
  struct stat after;
  if (summed) {
    auto size = static_cast<std::size_t>(status.st_size);
    condindex::TrigramSummary summary(small ? 8 * size : size);
    if (reader.Read(opened, summary, &after).ok()) {
      trigrams = std::make_shared<const Trigrams>(std::move(summary));
    }
  } else if (regular) {
    set->Reset();
    condindex::Status read = reader.Read(opened, *set, &after);
    if (read.ok() && set->size() <= most) {
      trigrams = std::make_shared<const Trigrams>(set->Sorted());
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
  // Each thread's share is of this many, set before any runs (the vector
  // grows while the first ones take their shares).
  readerCount_ = count;
  for (std::size_t t = 0; t < count; ++t) {
    try {
      readers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      readerCount_ = std::max<std::size_t>(t, 1);  // no more threads to give
      break;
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

TrigramOverlay::SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
#ifdef __GLIBC__
  pthread_rwlockattr_setkind_np(&attributes,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

TrigramOverlay::SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

void TrigramOverlay::Open(std::string_view directory, Directory* into) {
  into->Close();
  Probe probe = ProbeOf(directory);
  into->shard_ = &ShardOf(probe);
  into->directory_.assign(directory);
  into->hash_ = probe.hash;
}

TrigramOverlay::Verdict TrigramOverlay::Directory::Says(
    std::string_view name, std::uint64_t changed,
    const condindex::Narrowing& narrowing) const {
  if (shard_ == nullptr) return Verdict::kUnknown;
  if (!lock_.owns_lock() || held_ == kHeldFor) {
    if (lock_.owns_lock()) lock_.unlock();
    lock_ = std::shared_lock(shard_->mutex);
    auto names = shard_->directories.find(Probe{directory_, hash_});
    names_ = names == shard_->directories.end() ? nullptr : &names->second;
    held_ = 0;
  }
  ++held_;
  if (names_ == nullptr) return Verdict::kUnknown;
  auto found = names_->find(name);
  if (found == names_->end() || found->second.sequence < changed) {
    return Verdict::kUnknown;  // never read, or changed since it was read
  }
  return found->second.Says(narrowing);
}

TrigramOverlay::Verdict TrigramOverlay::Kept::Says(
    const condindex::Narrowing& narrowing) const {
  if (trigrams == nullptr) return Verdict::kMayHold;
  std::uint64_t key = narrowing.Fingerprint() & ~Verdicts::kVerdict;
  std::atomic<std::uint64_t>& slot =
      verdicts.slots[(key >> 2) % Verdicts::kSlots];
  std::uint64_t kept = slot.load(std::memory_order_relaxed);
  if ((kept & ~Verdicts::kVerdict) == key && (kept & Verdicts::kVerdict)) {
    return (kept & Verdicts::kVerdict) == Verdicts::kCannot
               ? Verdict::kCannotHold
               : Verdict::kMayHold;
  }
  bool may = trigrams->MayHold(narrowing);
  if (narrowing.status().ok()) {
    slot.store(key | (may ? Verdicts::kMay : Verdicts::kCannot),
               std::memory_order_relaxed);
  }
  return may ? Verdict::kMayHold : Verdict::kCannotHold;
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
  return {files_.load(), trigrams_.load(), reads_.load()};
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

TrigramOverlay::Now TrigramOverlay::Read(const std::string& path,
                                         const Freshness& fresh,
                                         condindex::ContentReader& reader,
                                         condindex::TrigramSet* set) {
  if (!Claim(path)) return Now::kBusy;
  bool read = ReadClaimed(path, fresh, reader, set);
  Release(path);
  return read ? Now::kRead : Now::kDeclined;
}

bool TrigramOverlay::ReadClaimed(const std::string& path,
                                 const Freshness& fresh,
                                 condindex::ContentReader& reader,
                                 condindex::TrigramSet* set) {
  std::uint64_t changed = fresh.dirty->LastChange(path);
  if (changed == 0) return true;  // the index holds it again
  auto [directory, name] = Split(path);
  Probe probe = ProbeOf(directory);
  Shard& shard = ShardOf(probe);
  {
    std::shared_lock lock(shard.mutex);
    auto names = shard.directories.find(probe);
    if (names != shard.directories.end()) {
      auto found = names->second.find(name);
      if (found != names->second.end() && found->second.sequence >= changed) {
        return true;  // read since its last change
      }
    }
  }
  // Stamped with the last event drained before the reading, which may be
  // newer than the caller's view.
  std::uint64_t stamp = std::max(fresh.sequence, watcher_.Sequence());
  std::optional<std::shared_ptr<const Trigrams>> read =
      TrigramsOf<Trigrams>(path, reader, set, kMostFileTrigrams);
  if (!read) return false;
  Kept kept{stamp, std::move(*read), {}};
  std::size_t size = kept.trigrams ? kept.trigrams->size() : 0;
  ++reads_;
  // The bound holds what is reserved before it goes in; the overlay's lock
  // is held only to prune, never while a shard's is waited for.
  if (size != 0 && trigrams_.fetch_add(size) + size > kMostTrigrams) {
    {
      std::lock_guard lock(mutex_);
      Prune(*fresh.dirty);
    }
    if (trigrams_.load() > kMostTrigrams) {
      trigrams_ -= size;
      kept.trigrams = nullptr;
    }
  }
  // Made before the shard's lock is taken: the keys, and the entry.
  std::string directoryKey(directory);
  Names one;
  one.emplace(std::string(name), std::move(kept));
  Names::node_type entry = one.extract(one.begin());
  std::shared_ptr<const Trigrams> replaced;  // let go after the lock
  {
    std::lock_guard shardLock(shard.mutex);
    auto names = shard.directories.find(probe);
    if (names == shard.directories.end()) {
      names = shard.directories.try_emplace(std::move(directoryKey)).first;
    }
    auto found = names->second.find(name);
    if (found == names->second.end()) {
      names->second.insert(std::move(entry));
      ++files_;
    } else {
      replaced = std::move(found->second.trigrams);
      found->second = std::move(entry.mapped());
    }
  }
  if (replaced) trigrams_ -= replaced->size();
  return true;
}

TrigramOverlay::Claims& TrigramOverlay::ClaimsOf(std::string_view path) {
  return claims_[std::hash<std::string_view>()(path) % kShards];
}

bool TrigramOverlay::Claim(const std::string& path) {
  Claims& claims = ClaimsOf(path);
  std::lock_guard lock(claims.mutex);
  return claims.reading.insert(path).second;
}

void TrigramOverlay::Release(const std::string& path) {
  Claims& claims = ClaimsOf(path);
  bool waited;
  {
    std::lock_guard lock(claims.mutex);
    claims.reading.erase(path);
    waited = claims.waiting != 0;
  }
  if (waited) claims.read.notify_all();
}

TrigramOverlay::Now TrigramOverlay::ReadNow(const std::string& path,
                                            const Freshness& fresh,
                                            condindex::ContentReader& reader) {
  return Read(path, fresh, reader, nullptr);
}

void TrigramOverlay::AwaitRead(const std::string& path,
                               std::chrono::steady_clock::time_point until) {
  Claims& claims = ClaimsOf(path);
  std::unique_lock lock(claims.mutex);
  ++claims.waiting;
  claims.read.wait_until(lock, until,
                         [&] { return claims.reading.count(path) == 0; });
  --claims.waiting;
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
          wanted_.size() / readerCount_.load(), 1, kMostTaken);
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
      Read(path, fresh, *reading.reader, &reading.set);  // unless another is
    }
    std::lock_guard lock(mutex_);
    if (files_ > fresh.dirty->size() + kPruneSlack) Prune(*fresh.dirty);
  }
}

}  // namespace condserve
