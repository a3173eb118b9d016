// Updating an index: walk the trees, keep the records of unchanged files with
// their posting lists as they are, read new and changed files on all threads,
// and write the whole as a new file that replaces the old one at once.
//
// Reading goes in windows of files (at most kWindowBytes of them, or
// kWindowFiles files): first every thread takes files and lists their
// trigrams, grouped by shard (trigram modulo the number of threads); then
// every thread appends, in file id order, the ids of the window's files to
// the posting lists of its own shard. Memory is bounded by one window and the
// lists being built, which are kept as varint gaps.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "index/Reader.h"
#include "index/Trigrams.h"
#include "index/Writer.h"

namespace condindex {
namespace {

constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 20;
constexpr std::size_t kWindowFiles = 8192;
constexpr std::size_t kReadSize = std::size_t{1} << 20;

Status IoError(const std::string& what, const std::string& path, int error) {
  return Status::Error(Status::Code::kIoError,
                       what + " " + path + ": " + std::strerror(error));
}

std::int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs `work(thread)` on `threads` threads and waits for them.
template <class Work>
void OnThreads(unsigned threads, Work&& work) {
  std::vector<std::thread> running;
  for (unsigned t = 1; t < threads; ++t) running.emplace_back(work, t);
  work(0u);
  for (std::thread& thread : running) thread.join();
}

// ----- The lock -----

class UpdateLock {
 public:
  ~UpdateLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  Status Acquire(const std::string& directory,
                 const std::function<void(const std::string&)>& onWarning) {
    std::string path = directory + "/" + format::kLockFile;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return IoError("cannot write the index in", directory, errno);
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return Status();
    if (onWarning) {
      onWarning("waiting for another update of the index in " + directory);
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return IoError("cannot lock", path, errno);
    }
    return Status();
  }

 private:
  int fd_ = -1;
};

Status MakeDirectories(const std::string& directory) {
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    std::string prefix = directory.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return IoError("cannot create the index directory", prefix, errno);
    }
  }
  return Status();
}

// Leftovers of updates that were killed: the lock is held, so no other
// update is writing.
void RemoveTemporaryFiles(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::string_view prefix = format::kTemporaryPrefix;
  while (dirent* entry = readdir(listing)) {
    if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix) {
      unlinkat(dirfd(listing), entry->d_name, 0);
    }
  }
  closedir(listing);
}

format::FileRecord RecordOf(const struct stat& status, std::uint32_t flags) {
  format::Identity identity = format::IdentityOf(status);
  format::FileRecord record{};
  record.flags = flags;
  record.size = identity.size;
  record.mtimeNs = identity.mtimeNs;
  record.ctimeNs = identity.ctimeNs;
  record.inode = identity.inode;
  record.device = identity.device;
  record.mode = status.st_mode;
  record.owner = status.st_uid;
  record.group = status.st_gid;
  return record;
}

// ----- The walk -----

struct WalkedFile {
  std::string path;
  format::FileRecord record;  // of its status, flagged live
};

struct DirectoryId {
  dev_t device;
  ino_t inode;
};

// Lists one directory: its regular files into `files`, in name order (as a
// search walks them, so that their ids follow one another there too), its
// subdirectories (other than `skipped`) into `subdirectories`. Symbolic links
// are not followed. False, with errno set, when it cannot be read.
bool ListDirectory(const std::string& directory, const DirectoryId& skipped,
                   std::vector<WalkedFile>& files,
                   std::vector<std::string>& subdirectories) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return false;
  std::string prefix = directory == "/" ? "" : directory;
  std::size_t first = files.size();
  while (dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
      continue;  // gone since the listing
    }
    std::string path = prefix + "/" + entry->d_name;
    if (S_ISREG(status.st_mode)) {
      files.push_back({std::move(path), RecordOf(status, format::kLive)});
    } else if (S_ISDIR(status.st_mode) && !(status.st_dev == skipped.device &&
                                            status.st_ino == skipped.inode)) {
      subdirectories.push_back(std::move(path));
    }
  }
  closedir(listing);
  std::sort(
      files.begin() + static_cast<std::ptrdiff_t>(first), files.end(),
      [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  return true;
}

// Every regular file under `roots`, in no particular order, listed on
// `threads` threads. Directories that cannot be read are reported (in path
// order) and left out: their files are then searched directly.
std::vector<WalkedFile> Walk(
    const std::vector<std::string>& roots, const DirectoryId& skipped,
    unsigned threads, const std::function<void(const std::string&)>& warn) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pending(roots.rbegin(), roots.rend());
  std::size_t busy = 0;
  std::vector<std::vector<WalkedFile>> found(threads);
  std::vector<std::string> problems;
  OnThreads(threads, [&](unsigned thread) {
    std::vector<std::string> subdirectories;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !pending.empty() || busy == 0; });
      if (pending.empty()) break;
      std::string directory = std::move(pending.back());
      pending.pop_back();
      ++busy;
      lock.unlock();
      subdirectories.clear();
      bool listed =
          ListDirectory(directory, skipped, found[thread], subdirectories);
      std::string problem =
          listed ? ""
                 : "cannot read " + directory + ": " + std::strerror(errno);
      lock.lock();
      --busy;
      if (!problem.empty()) problems.push_back(std::move(problem));
      for (std::string& subdirectory : subdirectories) {
        pending.push_back(std::move(subdirectory));
        changed.notify_one();
      }
      if (busy == 0 && pending.empty()) changed.notify_all();  // the end
    }
  });
  std::vector<WalkedFile> files;
  for (std::vector<WalkedFile>& part : found) {
    std::move(part.begin(), part.end(), std::back_inserter(files));
  }
  std::sort(problems.begin(), problems.end());
  for (const std::string& problem : problems) {
    if (warn) warn(problem);
  }
  return files;
}

// ----- Reading files -----

// The trigrams of one file, grouped by shard: those of shard s are
// trigrams[bounds[s], bounds[s + 1]), increasing.
struct ReadFile {
  std::vector<std::uint32_t> trigrams;
  std::vector<std::uint32_t> bounds;
  bool indexed = false;
  bool gone = false;
  struct stat status {};
  std::uint64_t bytes = 0;
  std::string warning;
};

class FileTrigramReader {
 public:
  explicit FileTrigramReader(unsigned shards)
      : shards_(shards), buffer_(new char[kReadSize]) {}

  void Read(const std::string& path, ReadFile& file) {
    set_.Reset();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      file.gone = errno == ENOENT;
      file.warning = file.gone
                         ? path + " was removed during the update"
                         : "cannot read " + path + ": " + std::strerror(errno) +
                               "; it is searched directly";
      return;
    }
    struct stat after;
    std::string error = ReadAll(fd, file) ? "" : std::strerror(errno);
    bool changed = fstat(fd, &after) != 0 ||
                   format::IdentityOf(after) != format::IdentityOf(file.status);
    close(fd);
    if (!error.empty()) {
      file.warning =
          "cannot read " + path + ": " + error + "; it is searched directly";
    } else if (changed) {
      file.warning = path +
                     " changed while it was read; it is searched directly "
                     "until the next update";
    } else {
      file.indexed = true;
      Group(file);
    }
  }

 private:
  bool ReadAll(int fd, ReadFile& file) {
    if (fstat(fd, &file.status) != 0) return false;
    for (;;) {
      ssize_t got = read(fd, buffer_.get(), kReadSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      set_.Add({buffer_.get(), static_cast<std::size_t>(got)});
      file.bytes += static_cast<std::uint64_t>(got);
    }
  }

  // Counting sort by shard; each shard's trigrams stay increasing.
  void Group(ReadFile& file) {
    const std::vector<std::uint32_t>& sorted = set_.Sorted();
    file.bounds.assign(shards_ + 1, 0);
    for (std::uint32_t trigram : sorted) ++file.bounds[trigram % shards_ + 1];
    for (unsigned s = 0; s < shards_; ++s) file.bounds[s + 1] += file.bounds[s];
    std::vector<std::uint32_t> next(file.bounds.begin(), file.bounds.end() - 1);
    file.trigrams.resize(sorted.size());
    for (std::uint32_t trigram : sorted) {
      file.trigrams[next[trigram % shards_]++] = trigram;
    }
  }

  unsigned shards_;
  std::unique_ptr<char[]> buffer_;
  TrigramSet set_;
};

// ----- Posting lists being built -----

struct ListBuilder {
  std::string gaps;  // LEB128 gaps from the previous id, the first from -1
  std::uint32_t nextGapBase = 0;  // last id + 1
  std::uint32_t count = 0;

  void Append(std::uint32_t id) {
    std::uint32_t gap = id + 1 - nextGapBase;
    while (gap >= 0x80) {
      gaps += static_cast<char>((gap & 0x7f) | 0x80);
      gap >>= 7;
    }
    gaps += static_cast<char>(gap);
    nextGapBase = id + 1;
    ++count;
  }
};

// The lists of the new files, sharded by trigram modulo `shards`: each shard
// is written by one thread only.
class NewLists {
 public:
  explicit NewLists(unsigned shards)
      : shards_(shards),
        slots_(static_cast<std::uint32_t*>(
            std::calloc(format::kTrigramSpace, sizeof(std::uint32_t)))),
        pools_(shards),
        trigrams_(shards) {
    if (slots_ == nullptr) throw std::bad_alloc();
  }
  ~NewLists() { std::free(slots_); }
  NewLists(const NewLists&) = delete;
  NewLists& operator=(const NewLists&) = delete;

  // REQUIRES: trigram % shards == shard, and calls for one shard from one
  // thread, in increasing id order.
  void Append(unsigned shard, std::uint32_t trigram, std::uint32_t id) {
    std::uint32_t& slot = slots_[trigram];
    std::vector<ListBuilder>& pool = pools_[shard];
    if (slot == 0) {
      pool.emplace_back();
      slot = static_cast<std::uint32_t>(pool.size());
      trigrams_[shard].push_back(trigram);
    }
    pool[slot - 1].Append(id);
  }
  // Every trigram with a list, in increasing order.
  std::vector<std::uint32_t> Trigrams() const {
    std::vector<std::uint32_t> trigrams;
    for (const std::vector<std::uint32_t>& shard : trigrams_) {
      trigrams.insert(trigrams.end(), shard.begin(), shard.end());
    }
    std::sort(trigrams.begin(), trigrams.end());
    return trigrams;
  }
  const ListBuilder* Find(std::uint32_t trigram) const {
    std::uint32_t slot = slots_[trigram];
    return slot == 0 ? nullptr : &pools_[trigram % shards_][slot - 1];
  }

 private:
  unsigned shards_;
  std::uint32_t* slots_;  // calloc: untouched pages cost nothing
  std::vector<std::vector<ListBuilder>> pools_;
  std::vector<std::vector<std::uint32_t>> trigrams_;  // by shard
};

void AppendDecoded(const ListBuilder& list, std::vector<std::uint32_t>& ids) {
  format::DecodeList(format::kDeltaVarint, list.gaps, list.count, UINT32_MAX,
                     [&](std::uint32_t id) { ids.push_back(id); });
}

// ----- The update -----

struct Plan {
  std::vector<std::string> roots;
  std::vector<format::FileRecord> records;     // by id
  std::vector<std::string> names;              // by id
  std::vector<std::uint32_t> toRead;           // ids of files to read
  const IndexFile* previous = nullptr;  // lists to keep, if any
};

Status ResolveRoots(const IndexFile* previous,
                    const UpdateOptions& options,
                    std::vector<std::string>& roots,
                    const std::function<void(const std::string&)>& warn) {
  for (const std::string& given : options.addRoots) {
    char* resolved = realpath(given.c_str(), nullptr);
    if (resolved == nullptr) {
      return IoError("cannot index", given, errno);
    }
    roots.emplace_back(resolved);
    std::free(resolved);
    DIR* listing = opendir(roots.back().c_str());
    if (listing == nullptr) return IoError("cannot index", given, errno);
    closedir(listing);
  }
  if (previous != nullptr) {
    for (const std::string& root : previous->roots) {
      struct stat status;
      if (stat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        roots.push_back(root);
      } else if (warn) {
        warn(root + " is gone; it is no longer indexed");
      }
    }
  }
  // Trees inside other trees are walked with them.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<std::string> outermost;
  for (const std::string& root : roots) {
    bool inside = false;
    for (const std::string& outer : outermost) {
      inside |= outer == "/" || (root.size() > outer.size() &&
                                 root.compare(0, outer.size(), outer) == 0 &&
                                 root[outer.size()] == '/');
    }
    if (!inside) outermost.push_back(root);
  }
  roots = std::move(outermost);
  if (roots.empty()) {
    return Status::Error(Status::Code::kInvalidArgument,
                         "no tree to index: name a directory");
  }
  return Status();
}

// Decides which records are kept from `previous` and which files are read.
// Kept files keep their ids, so their lists can be copied; the others are
// new ids after all of the previous ones. When too many ids would be dead,
// everything is read afresh.
void PlanRecords(const std::vector<WalkedFile>& walked,
                 const IndexFile* previous, bool rebuild, Plan& plan,
                 UpdateReport& report) {
  std::vector<std::int64_t> kept(walked.size(), -1);
  std::size_t keptCount = 0;
  std::size_t stillThere = 0;  // files of the previous index walked again
  std::uint64_t previousCount = previous ? previous->header.fileCount : 0;
  if (previous != nullptr) {
    for (std::size_t i = 0; i < walked.size(); ++i) {
      std::optional<std::uint64_t> id = previous->FindFile(walked[i].path);
      if (!id) continue;
      format::FileRecord record = previous->Record(*id);
      stillThere += record.flags & format::kLive ? 1 : 0;
      if (!rebuild && (record.flags & format::kIndexed) &&
          !previous->Racy(record) &&
          format::IdentityOf(record) == format::IdentityOf(walked[i].record)) {
        kept[i] = static_cast<std::int64_t>(*id);
        ++keptCount;
      }
    }
    std::size_t live = 0;
    for (std::uint64_t id = 0; id < previousCount; ++id) {
      live += previous->Record(id).flags & format::kLive ? 1 : 0;
    }
    report.filesGone = live - std::min(live, stillThere);
  }
  std::uint64_t dead = previousCount - keptCount;
  if (previous == nullptr || rebuild || dead > walked.size() / 4 + 64) {
    std::fill(kept.begin(), kept.end(), -1);
    keptCount = 0;
    previousCount = 0;
    plan.previous = nullptr;
  } else {
    plan.previous = previous;
  }
  plan.records.assign(previousCount, format::FileRecord{});
  plan.names.assign(previousCount, std::string());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (kept[i] >= 0) {
      plan.records[kept[i]] = previous->Record(kept[i]);
      plan.names[kept[i]] = walked[i].path;
      continue;
    }
    plan.toRead.push_back(static_cast<std::uint32_t>(plan.records.size()));
    plan.records.push_back(walked[i].record);
    plan.names.push_back(walked[i].path);
  }
  report.filesKept = keptCount;
}

// Reads the files of `plan.toRead` into `lists`, filling their records.
void ReadNewFiles(Plan& plan, unsigned threads, NewLists& lists,
                  UpdateReport& report,
                  const std::function<void(const std::string&)>& warn) {
  std::vector<FileTrigramReader> readers;
  for (unsigned t = 0; t < threads; ++t) readers.emplace_back(threads);
  const std::vector<std::uint32_t>& ids = plan.toRead;
  for (std::size_t begin = 0; begin < ids.size();) {
    std::size_t end = begin + 1;
    std::uint64_t bytes = plan.records[ids[begin]].size;
    while (end < ids.size() && end - begin < kWindowFiles &&
           bytes + plan.records[ids[end]].size <= kWindowBytes) {
      bytes += plan.records[ids[end++]].size;
    }
    std::vector<ReadFile> window(end - begin);
    std::atomic<std::size_t> next{begin};
    OnThreads(threads, [&](unsigned thread) {
      for (std::size_t i; (i = next.fetch_add(1)) < end;) {
        readers[thread].Read(plan.names[ids[i]], window[i - begin]);
      }
    });
    OnThreads(threads, [&](unsigned shard) {
      for (std::size_t i = begin; i < end; ++i) {
        const ReadFile& file = window[i - begin];
        if (!file.indexed) continue;
        for (std::uint32_t k = file.bounds[shard]; k < file.bounds[shard + 1];
             ++k) {
          lists.Append(shard, file.trigrams[k], ids[i]);
        }
      }
    });
    for (std::size_t i = begin; i < end; ++i) {
      ReadFile& file = window[i - begin];
      format::FileRecord& record = plan.records[ids[i]];
      if (!file.warning.empty() && warn) warn(file.warning);
      if (file.gone) {
        record = format::FileRecord{};
        continue;
      }
      if (file.indexed) {
        record = RecordOf(file.status, format::kLive | format::kIndexed);
        report.bytesRead += file.bytes;
        ++report.filesRead;
      } else {
        ++report.filesDirect;
      }
    }
    begin = end;
  }
}

// Writes every list: the previous index's, copied when no new id joins
// them, and the new files'.
Status WriteLists(const Plan& plan, const NewLists& lists,
                  IndexWriter& writer) {
  const IndexFile* previous = plan.previous;
  std::uint64_t entries = previous ? previous->header.trigramCount : 0;
  std::vector<std::uint32_t> newTrigrams = lists.Trigrams();
  std::uint64_t at = 0;
  std::size_t next = 0;
  std::vector<std::uint32_t> ids;
  while (at < entries || next < newTrigrams.size()) {
    // The next trigram of either, in order.
    std::optional<format::DirectoryEntry> old;
    std::uint32_t trigram =
        next < newTrigrams.size() ? newTrigrams[next] : format::kTrigramSpace;
    if (at < entries) {
      format::DirectoryEntry entry = previous->Entry(at);
      std::uint32_t oldTrigram = entry.trigram & (format::kTrigramSpace - 1);
      if (oldTrigram <= trigram) {
        old = entry;
        trigram = oldTrigram;
        ++at;
      }
    }
    const ListBuilder* added = nullptr;
    if (next < newTrigrams.size() && newTrigrams[next] == trigram) {
      added = lists.Find(trigram);
      ++next;
    }
    std::optional<std::string_view> oldBytes;
    if (old && !(oldBytes = previous->ListBytes(*old))) {
      return Status::Error(Status::Code::kCorrupt,
                           "the index " + previous->path +
                               " is damaged (posting list checksum)");
    }
    if (!added) {
      if (Status status = writer.CopyList(*old, *oldBytes); !status.ok()) {
        return status;
      }
      continue;
    }
    ids.clear();
    if (old &&
        !format::DecodeList(old->trigram >> 24, *oldBytes, old->count,
                            previous->header.fileCount,
                            [&](std::uint32_t id) { ids.push_back(id); })) {
      return Status::Error(
          Status::Code::kCorrupt,
          "the index " + previous->path + " is damaged (posting list)");
    }
    AppendDecoded(*added, ids);
    if (Status status = writer.AddList(trigram, ids); !status.ok()) {
      return status;
    }
  }
  return Status();
}

Status WriteIndex(const std::string& directory, Plan& plan,
                  const NewLists& lists, std::int64_t updatedAtNs,
                  const char* name, std::uint64_t baseChecksum) {
  IndexWriter writer;
  if (Status status = writer.Create(directory); !status.ok()) return status;
  if (Status status = WriteLists(plan, lists, writer); !status.ok()) {
    return status;
  }
  std::string names;
  for (std::size_t id = 0; id < plan.records.size(); ++id) {
    format::FileRecord& record = plan.records[id];
    record.nameOffset = names.size();
    record.nameLength = 0;
    if (record.flags & format::kLive) {
      record.nameLength = static_cast<std::uint32_t>(plan.names[id].size());
      names += plan.names[id];
    }
  }
  return writer.Commit(plan.roots, plan.records, names, updatedAtNs, name,
                       baseChecksum);
}

// What one written file holds and where it goes.
struct Target {
  const char* name;            // kIndexFile or kDeltaFile
  std::uint64_t baseChecksum;  // for a delta
};

// Plans, reads and writes one index file for the `walked` files, keeping
// what `previous` holds of them unchanged.
// Files of the index that are `gone` get records saying so.
Status WriteFile(const std::string& directory, const UpdateOptions& options,
                 const std::vector<WalkedFile>& walked,
                 const std::vector<std::string>& gone,
                 const IndexFile* previous,
                 std::vector<std::string> roots, unsigned threads,
                 std::int64_t updatedAtNs, Target target,
                 UpdateReport& report) {
  Plan plan;
  plan.roots = std::move(roots);
  PlanRecords(walked, previous, options.rebuild, plan, report);
  // No more threads than files to read: each has its own 3 MiB of buffers.
  unsigned readers = static_cast<unsigned>(
      std::clamp<std::size_t>(plan.toRead.size(), 1, std::max(1u, threads)));
  NewLists lists(readers);
  ReadNewFiles(plan, readers, lists, report, options.onWarning);
  for (const std::string& path : gone) {
    format::FileRecord record{};
    record.flags = format::kLive | format::kGone;
    plan.records.push_back(record);
    plan.names.push_back(path);
  }
  return WriteIndex(directory, plan, lists, updatedAtNs, target.name,
                    target.baseChecksum);
}

// The files of the previous index and delta, opened for an update: a
// damaged one is reported and written anew.
struct Previous {
  std::unique_ptr<IndexFile> base;
  std::unique_ptr<IndexFile> delta;

  void Open(const std::string& directory,
            const std::function<void(const std::string&)>& warn) {
    Status opened = IndexFile::Open(directory + "/" + format::kIndexFile,
                                           Checks::kAll, &base);
    if (!opened.ok()) {
      if (opened.code() != Status::Code::kNotFound && warn) {
        warn(opened.message() + "; it is rebuilt");
      }
      base.reset();
      return;
    }
    Status deltaOpened = IndexFile::Open(
        directory + "/" + format::kDeltaFile, Checks::kAll, &delta);
    if (!deltaOpened.ok() && deltaOpened.code() != Status::Code::kNotFound &&
        warn) {
      warn(deltaOpened.message() + "; it is rewritten");
    }
    if (!deltaOpened.ok() ||
        delta->header.baseChecksum != base->header.headerChecksum) {
      delta.reset();
    }
  }
};

// A small change goes into the delta, and the index stays as it is: returns
// false, writing nothing, when the change is too large for that. The files
// the index holds unchanged are told apart on all threads.
bool WriteDelta(const std::string& directory, const UpdateOptions& options,
                const std::vector<WalkedFile>& walked,
                const IndexFile& base, const IndexFile* delta,
                const std::vector<std::string>& roots, unsigned threads,
                std::int64_t updatedAtNs, UpdateReport& report,
                Status* written) {
  std::vector<char> held(walked.size());
  std::vector<char> seen(base.header.fileCount);  // by base id
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stillThere{0};  // files searches saw, walked again
  constexpr std::size_t kChunk = 1024;
  OnThreads(threads, [&](unsigned) {
    std::size_t there = 0;
    for (std::size_t begin; (begin = next.fetch_add(kChunk)) < walked.size();) {
      for (std::size_t i = begin; i < std::min(begin + kChunk, walked.size());
           ++i) {
        std::optional<std::uint64_t> id = base.FindFile(walked[i].path);
        std::optional<std::uint64_t> redone =
            delta ? delta->FindFile(walked[i].path) : std::nullopt;
        if (redone) {
          std::uint32_t flags = delta->Record(*redone).flags;
          there += (flags & format::kLive) && !(flags & format::kGone);
        }
        if (!id) continue;
        seen[*id] = 1;
        format::FileRecord record = base.Record(*id);
        there += !redone && (record.flags & format::kLive);
        held[i] = (record.flags & format::kIndexed) && !base.Racy(record) &&
                  format::IdentityOf(record) ==
                      format::IdentityOf(walked[i].record) &&
                  !redone;
      }
    }
    stillThere += there;
  });
  std::vector<WalkedFile> changed;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (!held[i]) changed.push_back(walked[i]);
  }
  std::vector<std::string> gone;
  std::size_t baseLive = 0;
  for (std::uint64_t id = 0; id < base.header.fileCount; ++id) {
    format::FileRecord record = base.Record(id);
    if (!(record.flags & format::kLive)) continue;
    ++baseLive;
    if (!seen[id]) gone.emplace_back(base.Name(record));
  }
  if (changed.size() > std::max<std::size_t>(16, baseLive / 8)) return false;
  // What searches saw: the index's files, those of the delta in their place.
  std::size_t previousLive = baseLive;
  if (delta != nullptr) {
    for (std::uint64_t id = 0; id < delta->header.fileCount; ++id) {
      format::FileRecord record = delta->Record(id);
      if (!(record.flags & format::kLive)) continue;
      previousLive -= base.FindFile(delta->Name(record)) ? 1 : 0;
      previousLive += (record.flags & format::kGone) ? 0 : 1;
    }
  }
  *written = WriteFile(
      directory, options, changed, gone, delta, roots, threads, updatedAtNs,
      {format::kDeltaFile, base.header.headerChecksum}, report);
  report.filesKept += walked.size() - changed.size();
  report.filesGone = previousLive - std::min(previousLive, stillThere.load());
  return true;
}

Status UpdateLocked(const std::string& directory, const UpdateOptions& options,
                    UpdateReport& report) {
  const auto& warn = options.onWarning;
  RemoveTemporaryFiles(directory);
  Previous previous;
  previous.Open(directory, warn);
  const IndexFile* base = previous.base.get();
  std::vector<std::string> roots;
  if (Status status = ResolveRoots(base, options, roots, warn); !status.ok()) {
    return status;
  }
  std::int64_t updatedAtNs = NowNs();
  struct stat self {};
  stat(directory.c_str(), &self);
  unsigned threads = options.threads
                         ? options.threads
                         : std::max(1u, std::thread::hardware_concurrency());
  std::vector<WalkedFile> walked =
      Walk(roots, {self.st_dev, self.st_ino}, threads, warn);
  if (walked.size() >= UINT32_MAX / 2) {
    return Status::Error(Status::Code::kInvalidArgument,
                         "too many files to index");
  }
  Status written;
  bool small =
      base != nullptr && !options.rebuild &&
      WriteDelta(directory, options, walked, *base, previous.delta.get(), roots,
                 threads, updatedAtNs, report, &written);
  if (!small) {
    written = WriteFile(directory, options, walked, {}, base, roots, threads,
                        updatedAtNs, {format::kIndexFile, 0}, report);
    if (written.ok()) {
      unlink((directory + "/" + format::kDeltaFile).c_str());
    }
  }
  if (written.code() == Status::Code::kCorrupt && !options.rebuild) {
    if (warn) warn(written.message() + "; it is rebuilt");
    UpdateOptions rebuild = options;
    rebuild.rebuild = true;
    report = {};
    return UpdateLocked(directory, rebuild, report);
  }
  return written;
}

}  // namespace

std::string DefaultIndexDirectory() {
  if (const char* given = std::getenv("CONDGREP_INDEX"); given && *given) {
    return given;
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return std::string(cache) + "/condgrep";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.cache/condgrep";
}

Status UpdateIndex(const std::string& directory, const UpdateOptions& options,
                   UpdateReport* report) {
  if (Status status = MakeDirectories(directory); !status.ok()) return status;
  UpdateLock lock;
  if (Status status = lock.Acquire(directory, options.onWarning);
      !status.ok()) {
    return status;
  }
  UpdateReport ignored;
  return UpdateLocked(directory, options, report ? *report : ignored);
}

Status DropIndex(const std::string& directory) {
  UpdateLock lock;
  struct stat status;
  if (stat(directory.c_str(), &status) != 0) {
    return Status::Error(Status::Code::kNotFound, "no index in " + directory);
  }
  if (Status locked = lock.Acquire(directory, {}); !locked.ok()) return locked;
  RemoveTemporaryFiles(directory);
  unlink((directory + "/" + format::kDeltaFile).c_str());
  std::string path = directory + "/" + format::kIndexFile;
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      return Status::Error(Status::Code::kNotFound, "no index in " + directory);
    }
    return IoError("cannot remove", path, errno);
  }
  return Status();
}

}  // namespace condindex
