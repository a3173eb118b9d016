#include "tools/condserve/Watcher.h"

#include <condsearch/IndexUpdate.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace condserve {
namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
    IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The background thread looks at the queue this often, and brings the
// index up to date at most this often while files change.
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::milliseconds kFoldInterval{1000};
// While the watch vouches, the update begins once no event came for this
// long, or once changes waited this long.
constexpr std::chrono::milliseconds kFoldQuiet{250};
constexpr std::chrono::seconds kFoldLatest{10};
// The niceness of the thread that brings the index up to date.
constexpr int kFoldNice = 10;

// The names of a directory of the trees that change what a walk finds
// below it, when they change: its ignore files, and `.git` (a repository
// starts there).
bool IsIgnoreFile(std::string_view name) {
  return name == ".gitignore" || name == ".ignore" || name == ".git";
}

// The same for the directories above the trees and the `.git` and
// `.git/info` directories, which lead to the exclude file.
bool IsIgnoreName(std::string_view name) {
  return IsIgnoreFile(name) || name == "info" || name == "exclude";
}

std::string Joined(const std::string& directory, std::string_view name) {
  std::string path = directory == "/" ? "" : directory;
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::shared_ptr<DirtyFiles> DirtyFiles::Over(
    std::shared_ptr<const DirtyFiles> below) {
  auto top = std::make_shared<DirtyFiles>();
  top->fileCount_ = below->fileCount_;
  top->directoryCount_ = below->directoryCount_;
  if (below->Own() == 0) below = below->below_;  // nothing of its own
  // The layers taken in, the newest first: `below` with the one under it
  // when it is not less than a kGrowth-th of it, then each next one while
  // those taken are together not less than a kGrowth-th of it.
  std::vector<std::shared_ptr<const DirtyFiles>> taken;  // alive till copied
  std::size_t own = 0;
  if (below && below->below_ &&
      kGrowth * below->Own() >= below->below_->Own()) {
    do {
      taken.push_back(below);
      own += below->Own();
      below = below->below_;
    } while (below && kGrowth * own >= below->Own());
  }
  top->files_.reserve(own);
  for (auto layer = taken.rbegin(); layer != taken.rend(); ++layer) {
    top->newest_ = std::max(top->newest_, (*layer)->newest_);
    for (const auto& [path, event] : (*layer)->files_) {
      top->files_.insert_or_assign(path, event);
    }
    for (const auto& [path, event] : (*layer)->directories_) {
      top->directories_.insert_or_assign(path, event);
    }
    for (const auto& [path, folder] : (*layer)->folders_) {
      Folder& into = top->folders_[path];
      into.marked = std::max(into.marked, folder.marked);
      into.last = std::max(into.last, folder.last);
      for (const auto& [name, event] : folder.names) {
        into.names.insert_or_assign(name, event);
      }
    }
  }
  top->below_ = std::move(below);
  return top;
}

std::uint64_t DirtyFiles::Find(Member member, const Probe& probe,
                               std::uint64_t since) const {
  for (const DirtyFiles* layer = this; layer; layer = layer->below_.get()) {
    if (Older(*layer, since)) break;
    const Map& map = layer->*member;
    if (map.empty()) continue;
    if (auto found = map.find(probe); found != map.end()) return found->second;
  }
  return 0;
}

void DirtyFiles::Mark(Member member, std::size_t DirtyFiles::*count,
                      const std::string& path, std::uint64_t hash,
                      std::uint64_t event) {
  newest_ = std::max(newest_, event);
  Map& map = this->*member;
  Probe probe{path, static_cast<std::size_t>(hash)};
  if (auto found = map.find(probe); found != map.end()) {
    found->second = event;
    return;
  }
  map.emplace(path, event);
  if (!below_ || below_->Find(member, probe) == 0) ++(this->*count);
}

void DirtyFiles::MarkFile(const std::string& path, std::uint64_t event) {
  // One pass hashes the directory, then the path on from it (FNV-1a's
  // state at the last '/'), and a folder or name is made only when it is
  // new.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    Mark(&DirtyFiles::files_, &DirtyFiles::fileCount_, path, PathHash(path),
         event);
    return;
  }
  std::string_view directory =
      std::string_view(path).substr(0, slash == 0 ? 1 : slash);
  std::uint64_t directoryHash = PathHash(directory);
  Mark(&DirtyFiles::files_, &DirtyFiles::fileCount_, path,
       PathHashOn(directoryHash,
                  std::string_view(path).substr(directory.size())),
       event);
  Probe probe{directory, static_cast<std::size_t>(directoryHash)};
  auto folder = folders_.find(probe);
  if (folder == folders_.end()) {
    folder = folders_.emplace(std::string(directory), Folder()).first;
  }
  folder->second.last = event;
  std::string_view name = std::string_view(path).substr(slash + 1);
  Probe named{name, NameHash()(name)};
  if (auto found = folder->second.names.find(named);
      found != folder->second.names.end()) {
    found->second = event;
  } else {
    folder->second.names.emplace(std::string(name), event);
  }
}

void DirtyFiles::MarkDirectory(const std::string& path, std::uint64_t event) {
  Mark(&DirtyFiles::directories_, &DirtyFiles::directoryCount_, path,
       PathHash(path), event);
  folders_[path].marked = event;
}

std::uint64_t DirtyFiles::Look(std::string_view directory, std::uint64_t hash,
                               Names* names, std::uint64_t since) const {
  names->clear();
  std::uint64_t marked = 0;
  if (size() == 0) return 0;
  Probe probe{directory, static_cast<std::size_t>(hash)};
  for (const DirtyFiles* layer = this; layer; layer = layer->below_.get()) {
    if (Older(*layer, since)) break;
    const auto& folders = layer->folders_;
    if (folders.empty()) continue;
    auto found = folders.find(probe);
    if (found == folders.end()) continue;
    const Folder& folder = found->second;
    // A newer layer's events are all later than an older one's.
    if (marked == 0) marked = folder.marked;
    if (folder.names.empty()) continue;
    if (names->layers_.empty()) names->last_ = folder.last;
    names->layers_.push_back(&folder.names);
  }
  return marked;
}

std::uint64_t DirtyFiles::Names::Of(std::string_view name) const {
  Probe probe{name, NameHash()(name)};
  for (const Map* layer : layers_) {
    if (auto found = layer->find(probe); found != layer->end()) {
      return found->second;
    }
  }
  return 0;
}

std::size_t DirtyFiles::Layers() const {
  std::size_t layers = 0;
  for (const DirtyFiles* layer = this; layer; layer = layer->below_.get()) {
    ++layers;
  }
  return layers;
}

std::uint64_t DirtyFiles::Above(std::string_view path, bool whole,
                                std::uint64_t since) const {
  std::uint64_t last = 0;
  std::uint64_t hash = kBasis;
  bool directories = directoryCount_ != 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (directories && path[i] == '/' && i != 0) {
      last = std::max(last, Find(&DirtyFiles::directories_,
                                 Probe{path.substr(0, i), hash}, since));
    }
    hash = Step(hash, path[i]);
  }
  Probe all{path, static_cast<std::size_t>(hash)};
  if (whole) return std::max(last, Find(&DirtyFiles::files_, all, since));
  if (directories) {
    last = std::max(last, Find(&DirtyFiles::directories_, all, since));
  }
  return last;
}

std::uint64_t DirtyFiles::DirectoryChanged(std::string_view directory,
                                           std::uint64_t since) const {
  if (directoryCount_ == 0) return 0;
  return Above(directory, false, since);
}

std::uint64_t DirtyFiles::LastChange(std::string_view path) const {
  return Above(path, true);
}

struct Watcher::Watches {
  std::unordered_map<int, std::string> paths;  // by watch descriptor
  // Of the directories above the trees, and of `.git` directories: only
  // their ignore files count, for the walk below `owner`.
  struct Outer {
    std::string path, owner;
  };
  std::unordered_map<int, Outer> outer;
};

Watcher::Watcher(std::vector<std::string> roots, std::string indexDirectory,
                 std::function<void(const std::string&)> log)
    : roots_(std::move(roots)),
      indexDirectory_(std::move(indexDirectory)),
      log_(std::move(log)),
      watches_(std::make_unique<Watches>()),
      dirty_(std::make_shared<DirtyFiles>()) {}

Watcher::~Watcher() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

bool Watcher::Start() {
  {
    std::lock_guard lock(mutex_);
    Reopen();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      log_(std::string("cannot watch the trees (inotify: ") +
           std::strerror(errno) + "); every query checks every file's status");
      ++figures_.watchFailures;
    } else {
      for (const std::string& root : roots_) WatchTree(root, false);
      WatchAncestors();
    }
    // Trusted once the first update, begun now, has finished.
    trustAfter_ = sequence_;
  }
  folder_ = std::thread([this] { Folding(); });
  thread_ = std::thread([this] { Background(); });
  return fd_ >= 0;
}

void Watcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  foldWake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (folder_.joinable()) folder_.join();
}

Freshness Watcher::Fresh() {
  std::unique_lock wait(drainMutex_);
  // A read of the queue that begins from now on reads every event queued
  // before.
  const std::uint64_t mine = asked_.fetch_add(1) + 1;
  while (covered_ < mine) {
    if (draining_) {
      drained_.wait(wait);  // one under way reads again before it ends
      continue;
    }
    draining_ = true;
    wait.unlock();
    Freshness fresh;
    std::vector<std::string> changed;
    std::uint64_t asked = 0;
    try {
      std::lock_guard lock(mutex_);
      Drain(&asked);
      fresh = Snapshot();
      changed.swap(changedFiles_);
    } catch (...) {
      wait.lock();
      draining_ = false;  // another asking drains again
      drained_.notify_all();
      throw;
    }
    wait.lock();
    draining_ = false;
    covered_ = std::max(covered_, asked);
    lastDrained_ = fresh;
    wait.unlock();
    drained_.notify_all();
    HandOver(std::move(changed));
    return fresh;
  }
  return lastDrained_;
}

Freshness Watcher::Current() {
  std::lock_guard lock(mutex_);
  return Snapshot();
}

Freshness Watcher::Snapshot() {
  Freshness fresh;
  fresh.index = index_;
  fresh.trusted = trusted_ && fd_ >= 0;
  fresh.dirty = dirty_;
  dirtyShared_ = true;
  fresh.indexUpdatedAtNs = indexUpdatedAtNs_;
  fresh.structure = structure_;
  fresh.sequence = sequence_;
  fresh.drops = drops_;
  return fresh;
}

void Watcher::HandOver(std::vector<std::string> changed) {
  if (!changed.empty()) onFileChanged_(std::move(changed));
}

StructureChanges Watcher::ChangesSince(std::uint64_t structure) {
  std::lock_guard lock(mutex_);
  StructureChanges changes;
  changes.structure = structure_;
  changes.everything = structure < changesFrom_;
  if (changes.everything) return changes;
  for (auto at = changes_.upper_bound(structure); at != changes_.end(); ++at) {
    const auto& [reach, directory] = at->second;
    (reach == Reach::kTree ? changes.trees : changes.listings)
        .push_back(directory);
  }
  return changes;
}

void Watcher::OnNewIndex(
    std::function<void(const std::shared_ptr<const condindex::Index>&)> hook) {
  std::lock_guard lock(mutex_);
  onNewIndex_ = std::move(hook);
}

void Watcher::Changed(Reach reach, const std::string& directory) {
  ++structure_;
  auto key = std::make_pair(reach, directory);
  auto [value, made] = changeValues_.try_emplace(key, structure_);
  if (!made) {
    changes_.erase(value->second);
    value->second = structure_;
  }
  changes_.emplace(structure_, std::move(key));
  while (changes_.size() > kMostChanges) {
    changesFrom_ = changes_.begin()->first;
    changeValues_.erase(changes_.begin()->second);
    changes_.erase(changes_.begin());
  }
}

void Watcher::ChangedBelow(const std::string& owner) {
  for (const std::string& root : roots_) {
    if (owner == root || (owner.starts_with(root) &&
                          (root == "/" || owner[root.size()] == '/'))) {
      return Changed(Reach::kTree, owner);
    }
  }
  ChangedEverything();  // above a tree: its whole walk
}

void Watcher::ChangedEverything() {
  changesFrom_ = ++structure_;
  changes_.clear();
  changeValues_.clear();
}

WatchFigures Watcher::Figures() {
  std::lock_guard lock(mutex_);
  WatchFigures figures = figures_;
  figures.watches = watches_->paths.size();
  figures.dirty = dirty_->size();
  figures.trusted = trusted_ && fd_ >= 0;
  return figures;
}

void Watcher::Untrust(const std::string& why) {
  if (trusted_ || !resync_) {
    log_(why +
         "; every file's status is checked until the index is "
         "brought up to date again");
  }
  trusted_ = false;
  resync_ = true;
  ChangedEverything();
  trustAfter_ = ++sequence_;
  ++drops_;
  if (listener_) listener_->Clear(drops_);
}

DirtyFiles& Watcher::Writable() {
  // A query may hold the current set: it is not changed under it, but
  // written over.
  if (dirtyShared_) {
    dirty_ = DirtyFiles::Over(std::move(dirty_));
    dirtyShared_ = false;
  }
  return *dirty_;
}

void Watcher::MarkFile(std::string path, std::uint64_t event) {
  Writable().MarkFile(path, event);
  if (onFileChanged_ && changedFiles_.size() < kMostHandedOver) {
    changedFiles_.push_back(std::move(path));
  }
  if (dirty_->size() > kMostDirty) {
    Untrust("more than " + std::to_string(kMostDirty) + " files changed");
  }
}

void Watcher::MarkDirectory(const std::string& path) {
  Writable().MarkDirectory(path, sequence_);
}

bool Watcher::WatchOne(const std::string& directory) {
  int wd = inotify_add_watch(fd_, directory.c_str(), kWatchMask);
  if (wd >= 0) {
    watches_->paths[wd] = directory;
    // Watched as a directory above another tree too: its events are this
    // tree's, its ignore files seen as any directory's.
    watches_->outer.erase(wd);
    return true;
  }
  int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;  // gone already
  ++figures_.watchFailures;
  std::string why = "cannot watch " + directory + ": " + std::strerror(error);
  if (error == EACCES) {
    // Unreadable: no search can list it either, and a change of its
    // permissions is an event of its parent, which watches it again.
    log_(why);
    return false;
  }
  Untrust(why);
  return false;
}

void Watcher::WatchOuter(const std::string& directory,
                         const std::string& owner) {
  int wd = inotify_add_watch(fd_, directory.c_str(), kWatchMask);
  if (wd >= 0 && watches_->paths.count(wd) == 0) {
    watches_->outer[wd] = {directory, owner};
  }
}

void Watcher::WatchAncestors() {
  for (const std::string& root : roots_) {
    std::string above = root;
    while (above.size() > 1) {
      above.resize(std::max<std::size_t>(above.rfind('/'), 1));
      WatchOuter(above, above);
      WatchOuter(Joined(above, ".git"), above);
      WatchOuter(Joined(above, ".git/info"), above);
    }
  }
}

void Watcher::WatchTree(const std::string& top, bool markDirty) {
  if (fd_ < 0) return;
  if (markDirty) MarkDirectory(top);
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string directory = std::move(pending.back());
    pending.pop_back();
    if (!WatchOne(directory)) continue;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) continue;  // gone, or said by WatchOne
    while (struct dirent* entry = readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isDirectory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat status;
        isDirectory = fstatat(dirfd(listing), entry->d_name, &status,
                              AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(status.st_mode);
      }
      if (!isDirectory) continue;
      std::string path = Joined(directory, name);
      if (name == ".git") {
        WatchOuter(path, directory);
        WatchOuter(path + "/info", directory);
      } else if (path != indexDirectory_) {
        pending.push_back(std::move(path));
      }
    }
    closedir(listing);
  }
}

void Watcher::Drain(std::uint64_t* asked) {
  if (asked) *asked = asked_.load();
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buffer[1 << 16];
  // The events of a file's contents (a write, then its close) that follow
  // one another are recorded once, with the number of the last: the file
  // waiting to be marked, with its watch and name.
  struct Waiting {
    int wd = -1;
    std::string name, path;
    std::uint64_t event = 0;
  } waiting;
  auto mark = [&] {
    if (waiting.wd < 0) return;
    waiting.wd = -1;
    MarkFile(std::move(waiting.path), waiting.event);
  };
  constexpr std::uint32_t kNotContents =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ISDIR |
      IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW;
  for (;;) {
    if (asked) *asked = asked_.load();
    ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) lastEventAt_ = Clock::now();
    if (got <= 0) {
      mark();
      if (got < 0 && errno != EAGAIN) {
        Untrust(std::string("cannot read the watch's events: ") +
                std::strerror(errno));
      }
      return;
    }
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      at += sizeof(struct inotify_event) + event->len;
      ++sequence_;
      ++figures_.events;
      if (event->wd == waiting.wd && !(event->mask & kNotContents) &&
          event->len != 0 && waiting.name == event->name) {
        waiting.event = sequence_;
        continue;
      }
      mark();
      if (event->mask & IN_Q_OVERFLOW) {
        ++figures_.overflows;
        Untrust("the queue of file events overflowed");
        continue;
      }
      if (auto outer = watches_->outer.find(event->wd);
          outer != watches_->outer.end()) {
        if (event->mask & IN_IGNORED) {
          watches_->outer.erase(outer);
        } else if (event->len != 0 && IsIgnoreName(event->name)) {
          Watches::Outer watched = outer->second;  // WatchOuter may rehash
          ChangedBelow(watched.owner);
          if (std::string_view(event->name) == ".git" ||
              std::string_view(event->name) == "info") {
            WatchOuter(Joined(watched.path, event->name), watched.owner);
          }
        }
        continue;
      }
      auto found = watches_->paths.find(event->wd);
      if (found == watches_->paths.end()) continue;
      const std::string directory = found->second;
      if (event->mask & IN_IGNORED) {
        watches_->paths.erase(found);
        continue;
      }
      if (event->mask & IN_UNMOUNT) {
        // What the walk finds there now is not watched.
        Untrust("a file system below " + directory + " was unmounted");
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        bool isRoot = false;
        for (const std::string& root : roots_) isRoot |= root == directory;
        if (isRoot) Untrust("the served tree " + directory + " moved");
        MarkDirectory(directory);
        continue;
      }
      if (event->len == 0) {
        // The directory's own permissions may let the walk in, or not.
        if (event->mask & IN_ATTRIB) Changed(Reach::kTree, directory);
        continue;
      }
      std::string_view name = event->name;
      std::string path = Joined(directory, name);
      bool isDirectory = event->mask & IN_ISDIR;
      if (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        Changed(Reach::kListing, directory);
      }
      if (isDirectory &&
          (event->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB))) {
        Changed(Reach::kTree, path);  // new to the walk, or let in or out
      }
      if (IsIgnoreFile(name)) Changed(Reach::kTree, directory);
      if (name == ".git" && isDirectory) {
        WatchOuter(path, directory);
        WatchOuter(path + "/info", directory);
        continue;
      }
      if (!isDirectory && IsIgnoreFile(name)) {
        MarkFile(std::move(path), sequence_);  // each event changes walks
      } else if (!isDirectory) {
        waiting = {event->wd, std::string(name), std::move(path), sequence_};
      } else if (event->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) {
        if (path != indexDirectory_) WatchTree(path, true);
      } else {
        MarkDirectory(path);
      }
    }
  }
}

std::shared_ptr<const condindex::Index> Watcher::OpenIndex() {
  std::unique_ptr<condindex::Index> index;
  condindex::Status status = condindex::Index::Open(
      indexDirectory_, &index, condindex::Checks::kWhenUsed);
  if (!status.ok()) {
    if (status.code() != condindex::Status::Code::kNotFound) {
      log_(status.message());
    }
    return nullptr;
  }
  return std::shared_ptr<const condindex::Index>(std::move(index));
}

void Watcher::Reopen() {
  index_ = OpenIndex();
  if (index_) indexUpdatedAtNs_ = index_->Summary().updatedAtNs;
}

void Watcher::Fold() {
  if (FoldIndex() && listener_) listener_->Forgotten();
}

bool Watcher::FoldIndex() {
  bool forgot = false;
  std::uint64_t began;
  std::vector<std::string> changed;
  {
    // What the background thread has not drained yet comes after `began`,
    // and is kept.
    std::lock_guard lock(mutex_);
    if (resync_ && fd_ >= 0) {
      resync_ = false;
      ++figures_.resyncs;
      for (const std::string& root : roots_) WatchTree(root, false);
      WatchAncestors();
      Drain();
    }
    began = ++sequence_;
    changed.swap(changedFiles_);
  }
  HandOver(std::move(changed));
  condindex::UpdateOptions options;
  options.addRoots = roots_;
  options.threads = 2;
  options.onWarning = log_;
  condindex::UpdateReport report;
  condindex::Status status =
      condsearch::UpdateIndex(indexDirectory_, options, &report);
  std::shared_ptr<const condindex::Index> index;
  std::function<void(const std::shared_ptr<const condindex::Index>&)> hook;
  if (status.ok()) {
    index = OpenIndex();
    std::lock_guard lock(mutex_);
    hook = onNewIndex_;
  }
  if (index && hook) hook(index);  // before any query has it
  // What the index holds now is dropped: what changed since the update
  // began is kept, in a set of one layer, made off the lock from the set as
  // it is now, then given what changed meanwhile. The listener is handed the
  // old set whole (forgetting more than was dropped is only slower).
  std::shared_ptr<const DirtyFiles> now;
  std::uint64_t taken = 0;  // the last event `now` holds
  if (status.ok()) {
    std::lock_guard lock(mutex_);
    now = dirty_;
    dirtyShared_ = true;
    taken = sequence_;
  }
  auto kept = std::make_shared<DirtyFiles>();
  auto keep = [&](const DirtyFiles& from, std::uint64_t since) {
    from.ForEachFileSince(since,
                          [&](const std::string& path, std::uint64_t event) {
                            kept->MarkFile(path, event);
                          });
    from.ForEachDirectorySince(
        since, [&](const std::string& path, std::uint64_t event) {
          kept->MarkDirectory(path, event);
        });
  };
  if (now) keep(*now, began);
  std::shared_ptr<const condindex::Index> old;  // let go after the lock
  std::lock_guard lock(mutex_);
  if (!status.ok()) {
    ++figures_.foldFailures;
    log_("cannot bring the index up to date: " + status.message());
    return false;
  }
  ++figures_.folds;
  old = std::move(index_);
  index_ = index;
  if (index_) indexUpdatedAtNs_ = index_->Summary().updatedAtNs;
  keep(*dirty_, taken + 1);
  if (kept->size() != dirty_->size()) {
    std::shared_ptr<const DirtyFiles> dropped = std::move(dirty_);
    dirty_ = std::move(kept);
    dirtyShared_ = false;
    ++drops_;
    if (listener_) {
      listener_->Forget(std::move(dropped), drops_);
      forgot = true;
    }
  }
  if (!resync_ && began >= trustAfter_ && index_ != nullptr) {
    if (!trusted_) log_("the index is up to date; the watch vouches again");
    trusted_ = true;
  }
  return forgot;
}

void Watcher::Background() {
  for (;;) {
    std::vector<std::string> changed;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      Drain();
      Clock::time_point now = Clock::now();
      // Without inotify the update runs once: nothing would tell it when.
      bool wanted = fd_ >= 0 ? !trusted_ || dirty_->size() > 0
                             : figures_.folds + figures_.foldFailures == 0;
      if (!wanted) {
        waitingSince_.reset();
      } else if (!waitingSince_) {
        waitingSince_ = now;
      }
      // While the watch vouches, the update waits for the changes to pause
      // (a checkout's files are read once, after it, and not while searches
      // read them too), or for kFoldLatest.
      bool settled = !trusted_ || now - lastEventAt_ >= kFoldQuiet ||
                     now - *waitingSince_ >= kFoldLatest;
      if (wanted && !folding_ && settled &&
          now - lastFoldEnd_ >= foldInterval_) {
        folding_ = true;
        waitingSince_.reset();
        foldWake_.notify_one();
      }
      changed.swap(changedFiles_);
    }
    HandOver(std::move(changed));
    if (fd_ >= 0) {
      struct pollfd ready {
        fd_, POLLIN, 0
      };
      poll(&ready, 1, static_cast<int>(kPollInterval.count()));
    }
    std::unique_lock lock(mutex_);
    if (fd_ < 0) wake_.wait_for(lock, kPollInterval);
    if (stopping_) return;
  }
}

void Watcher::Folding() {
  // Bringing the index up to date is the server's housekeeping: searches
  // come first on a busy machine. (The update's own threads inherit this.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kFoldNice);
  for (;;) {
    std::uint64_t failures;
    {
      std::unique_lock lock(mutex_);
      foldWake_.wait(lock, [&] { return stopping_ || folding_; });
      if (stopping_) return;
      failures = figures_.foldFailures;
    }
    Fold();
#ifdef M_TRIM_THRESHOLD
    malloc_trim(0);  // what the update took goes back to the system
#endif
    std::lock_guard lock(mutex_);
    lastFoldEnd_ = Clock::now();
    // Longer after each update that failed, up to a minute.
    foldInterval_ = figures_.foldFailures == failures
                        ? kFoldInterval
                        : std::min<std::chrono::milliseconds>(
                              std::max(foldInterval_, kFoldInterval) * 2,
                              std::chrono::minutes(1));
    folding_ = false;
  }
}

}  // namespace condserve
