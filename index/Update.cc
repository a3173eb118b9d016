// Updating an index: of the files the caller's walk found, keep the records
// of unchanged files with their posting lists as they are, have new and
// changed files read on all threads by the caller's readers, and write the
// whole as a new file that replaces the old one at once.
//
// Reading goes in windows of files (at most kWindowBytes of them, or
// kWindowFiles files): first every thread takes files and lists their
// trigrams, grouped by shard (trigram modulo the number of threads); then
// every thread appends, in file id order, the ids of the window's files to
// the posting lists of its own shard. Memory is bounded by one window and the
// lists being built, which are kept as varint gaps.

#include <condindex/Update.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "index/IndexDirectory.h"
#include "index/PostingLists.h"
#include "index/Reader.h"
#include "index/Writer.h"

namespace condindex {
namespace {

constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 20;
constexpr std::size_t kWindowFiles = 8192;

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

// ----- Reading files -----

// A file of the walk: its path, and a record of its status, flagged live.
struct Listed {
  std::string path;
  format::FileRecord record;
};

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

// One thread's reading: the caller's reader, and the set it fills.
class FileTrigramReader {
 public:
  FileTrigramReader(unsigned shards, std::unique_ptr<ContentReader> reader)
      : shards_(shards), reader_(std::move(reader)) {}

  // Reads the file `path` into `file`: indexed only when it is read whole
  // and its status after reading is `seen`, the one the walk saw.
  void Read(const std::string& path, const format::FileRecord& seen,
            ReadFile& file) {
    set_.Reset();
    struct stat after {};
    Status read = reader_->Read(path, set_, &after);
    if (!read.ok()) {
      file.gone = read.errnum() == ENOENT;
      file.warning = file.gone ? path + " was removed during the update"
                               : read.message() + "; it is searched directly";
      return;
    }
    if (!S_ISREG(after.st_mode) ||
        format::IdentityOf(after) != format::IdentityOf(seen)) {
      file.warning = path +
                     " changed while it was read; it is searched directly "
                     "until the next update";
      return;
    }
    file.status = after;
    file.bytes = static_cast<std::uint64_t>(after.st_size);
    file.indexed = true;
    Group(file);
  }

 private:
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
  std::unique_ptr<ContentReader> reader_;
  TrigramSet set_;
};

// ----- The update -----

struct Plan {
  std::vector<std::string> roots;
  std::vector<format::FileRecord> records;  // by id
  std::vector<std::string> names;           // by id
  std::vector<std::uint32_t> toRead;        // ids of files to read
  const IndexFile* previous = nullptr;      // lists to keep, if any
};

Status ResolveRoots(const std::vector<std::string>& previous,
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
  for (const std::string& root : previous) {
    struct stat status;
    if (stat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      roots.push_back(root);
    } else if (warn) {
      warn(root + " is gone; it is no longer indexed");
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
void PlanRecords(const std::vector<Listed>& walked, const IndexFile* previous,
                 bool rebuild, Plan& plan, UpdateReport& report) {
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
void ReadNewFiles(Plan& plan, unsigned threads, const ContentReaders& make,
                  NewLists& lists, UpdateReport& report,
                  const std::function<void(const std::string&)>& warn,
                  UpdateProgress* progress) {
  if (progress != nullptr) {
    progress->filesToRead.store(plan.toRead.size());
    progress->filesRead.store(0);
    progress->bytesRead.store(0);
  }
  std::vector<FileTrigramReader> readers;
  for (unsigned t = 0; t < threads; ++t) readers.emplace_back(threads, make());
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
        ReadFile& file = window[i - begin];
        readers[thread].Read(plan.names[ids[i]], plan.records[ids[i]], file);
        if (progress != nullptr) {
          progress->filesRead.fetch_add(1, std::memory_order_relaxed);
          progress->bytesRead.fetch_add(file.bytes, std::memory_order_relaxed);
        }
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

Status WriteIndex(const std::string& directory, Plan& plan,
                  const NewLists& lists, std::int64_t updatedAtNs,
                  const char* name, std::uint64_t baseChecksum) {
  IndexWriter writer;
  if (Status status = writer.Create(directory); !status.ok()) return status;
  if (Status status = WriteLists(plan.previous, lists, writer); !status.ok()) {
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

// What the files written by one update share.
struct Context {
  std::string directory;
  UpdateOptions options;
  const ContentReaders* readers = nullptr;
  std::vector<std::string> roots;
  unsigned threads = 1;
  std::int64_t updatedAtNs = 0;
};

// What one written file holds and where it goes.
struct Target {
  const char* name;            // kIndexFile or kDeltaFile
  std::uint64_t baseChecksum;  // for a delta
};

// Plans, reads and writes one index file for the `walked` files, keeping
// what `previous` holds of them unchanged.
// Files of the index that are `gone` get records saying so.
Status WriteFile(const Context& context, const std::vector<Listed>& walked,
                 const std::vector<std::string>& gone,
                 const IndexFile* previous, Target target,
                 UpdateReport& report) {
  Plan plan;
  plan.roots = context.roots;
  PlanRecords(walked, previous, context.options.rebuild, plan, report);
  unsigned threads = context.threads;
  // No more threads than files to read: each has its own buffers.
  unsigned readers = static_cast<unsigned>(
      std::clamp<std::size_t>(plan.toRead.size(), 1, std::max(1u, threads)));
  NewLists lists(readers);
  ReadNewFiles(plan, readers, *context.readers, lists, report,
               context.options.onWarning, context.options.progress);
  for (const std::string& path : gone) {
    format::FileRecord record{};
    record.flags = format::kLive | format::kGone;
    plan.records.push_back(record);
    plan.names.push_back(path);
  }
  return WriteIndex(context.directory, plan, lists, context.updatedAtNs,
                    target.name, target.baseChecksum);
}

// The files of the previous index and delta, opened for an update: a
// damaged one is reported and written anew, with the trees it names when
// they can still be read.
struct Previous {
  std::unique_ptr<IndexFile> base;
  std::unique_ptr<IndexFile> delta;
  std::vector<std::string> roots;  // the delta's when there is one

  void Open(const std::string& directory,
            const std::function<void(const std::string&)>& warn) {
    std::string basePath = directory + "/" + format::kIndexFile;
    std::string deltaPath = directory + "/" + format::kDeltaFile;
    Status opened = IndexFile::Open(basePath, Checks::kAll, &base);
    if (!opened.ok()) {
      base.reset();
      if (opened.code() == Status::Code::kNotFound) return;
      if (warn) warn(opened.message() + "; it is rebuilt");
      // Only the header and the roots need be sound for its trees.
      for (const std::string* path : {&deltaPath, &basePath}) {
        std::unique_ptr<IndexFile> damaged;
        if (roots.empty() &&
            IndexFile::Open(*path, Checks::kWhenUsed, &damaged).ok()) {
          roots = damaged->roots;
        }
      }
      return;
    }
    Status deltaOpened = IndexFile::Open(deltaPath, Checks::kAll, &delta);
    if (!deltaOpened.ok() && deltaOpened.code() != Status::Code::kNotFound &&
        warn) {
      warn(deltaOpened.message() + "; it is rewritten");
    }
    if (!deltaOpened.ok() ||
        delta->header.baseChecksum != base->header.headerChecksum) {
      delta.reset();
    }
    roots = delta ? delta->roots : base->roots;
  }
};

// A small change goes into the delta, and the index stays as it is: returns
// false, writing nothing, when the change is too large for that. The files
// the index holds unchanged are told apart on all threads.
bool WriteDelta(const Context& context, const std::vector<Listed>& walked,
                const IndexFile& base, const IndexFile* delta,
                UpdateReport& report, Status* written) {
  std::vector<char> held(walked.size());
  std::vector<char> seen(base.header.fileCount);  // by base id
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stillThere{0};  // files searches saw, walked again
  constexpr std::size_t kChunk = 1024;
  OnThreads(context.threads, [&](unsigned) {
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
  std::vector<Listed> changed;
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
  *written =
      WriteFile(context, changed, gone, delta,
                {format::kDeltaFile, base.header.headerChecksum}, report);
  report.filesKept += walked.size() - changed.size();
  report.filesGone = previousLive - std::min(previousLive, stillThere.load());
  return true;
}

// Files changed just before an update that are read directly until the next
// update rather than waited for: a few cost a search little, and waiting
// would cost a small update (one file saved) a second.
constexpr std::size_t kFewRecent = 16;

// Waits out the granularity of the file times of files changed just before
// the update, when they are more than a few or most of the files (a copy, a
// checkout), so that they are indexed now rather than read by every search
// until the next update; the update then dates from after the wait, before
// any file is read. Times in the future are left as they are (and those
// files stay read directly).
void SettleRecent(const std::vector<Listed>& walked, Context& context) {
  std::int64_t now = NowNs();
  std::int64_t latest = -1;
  std::size_t recent = 0;
  for (const Listed& file : walked) {
    bool isRecent = false;
    for (std::int64_t time : {file.record.mtimeNs, file.record.ctimeNs}) {
      if (time >= now - format::kRacyWindowNs && time <= now) {
        latest = std::max(latest, time);
        isRecent = true;
      }
    }
    recent += isRecent;
  }
  if (recent == 0 || (recent <= kFewRecent && recent * 2 <= walked.size())) {
    return;
  }
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(latest + format::kRacyWindowNs + 1 - now));
  context.updatedAtNs = NowNs();
}

// Writes the index or its delta for `walked`; a previous index found
// damaged on the way is rebuilt.
Status WriteAll(Context& context, const std::vector<Listed>& walked,
                const Previous& previous, UpdateReport& report) {
  const IndexFile* base = previous.base.get();
  Status written;
  bool small = base != nullptr && !context.options.rebuild &&
               WriteDelta(context, walked, *base, previous.delta.get(), report,
                          &written);
  if (!small) {
    written =
        WriteFile(context, walked, {}, base, {format::kIndexFile, 0}, report);
    if (written.ok()) {
      unlink((context.directory + "/" + format::kDeltaFile).c_str());
    }
  }
  if (written.code() == Status::Code::kCorrupt && !context.options.rebuild) {
    if (context.options.onWarning) {
      context.options.onWarning(written.message() + "; it is rebuilt");
    }
    context.options.rebuild = true;
    report = {};
    return WriteAll(context, walked, previous, report);
  }
  return written;
}

}  // namespace

struct Update::State {
  Context context;
  UpdateLock lock;
  Previous previous;
  dev_t device = 0;  // of the index directory
  ino_t inode = 0;
  bool committed = false;
};

Update::Update(std::unique_ptr<State> state) : state_(std::move(state)) {}

Update::~Update() = default;

Status Update::Begin(const std::string& directory, const UpdateOptions& options,
                     std::unique_ptr<Update>* update) {
  auto state = std::make_unique<State>();
  Context& context = state->context;
  context.directory = directory;
  context.options = options;
  context.threads = options.threads
                        ? options.threads
                        : std::max(1u, std::thread::hardware_concurrency());
  if (Status status = PrepareDirectory(directory); !status.ok()) return status;
  if (Status status = state->lock.Acquire(directory, options.onWarning);
      !status.ok()) {
    return status;
  }
  for (const char* name : {format::kIndexFile, format::kDeltaFile}) {
    if (Status ours = CheckIndexName(directory, name); !ours.ok()) return ours;
  }
  RemoveTemporaryFiles(directory);
  state->previous.Open(directory, options.onWarning);
  if (Status status = ResolveRoots(state->previous.roots, options,
                                   context.roots, options.onWarning);
      !status.ok()) {
    return status;
  }
  context.updatedAtNs = NowNs();
  struct stat self {};
  if (stat(directory.c_str(), &self) == 0) {
    state->device = self.st_dev;
    state->inode = self.st_ino;
  }
  update->reset(new Update(std::move(state)));
  return Status();
}

const std::vector<std::string>& Update::roots() const {
  return state_->context.roots;
}

bool Update::IsIndexDirectory(dev_t device, ino_t inode) const {
  return device == state_->device && inode == state_->inode;
}

Status Update::Commit(std::vector<WalkedFile> files,
                      const ContentReaders& readers, UpdateReport* report) {
  if (state_->committed) {
    return Status::Error(Status::Code::kInvalidArgument,
                         "the update is already committed");
  }
  state_->committed = true;
  std::vector<Listed> walked;
  walked.reserve(files.size());
  for (WalkedFile& file : files) {
    if (!S_ISREG(file.status.st_mode)) continue;
    walked.push_back(
        {std::move(file.path), RecordOf(file.status, format::kLive)});
  }
  files = std::vector<WalkedFile>();
  if (walked.size() >= UINT32_MAX / 2) {
    return Status::Error(Status::Code::kInvalidArgument,
                         "too many files to index");
  }
  state_->context.readers = &readers;
  if (state_->context.options.settleRecent) {
    SettleRecent(walked, state_->context);
  }
  UpdateReport ignored;
  UpdateReport& told = report ? *report : ignored;
  told = {};
  return WriteAll(state_->context, walked, state_->previous, told);
}

}  // namespace condindex
