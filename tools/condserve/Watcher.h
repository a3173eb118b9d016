// The server's freshness: the served trees watched with inotify, the files
// changed since the index was last brought up to date, and that update done
// again in the background.
//
// Every directory of the served trees is watched (but the insides of `.git`
// directories, which no search walks, other than `.git/info` with its
// exclude file, and the index's own directory); a directory that appears is
// watched as it is met, with everything below it. The directories above the
// trees are watched for their ignore files, which a walk reads too. Before each
// query the event queue is drained (the kernel queues an event before the
// call that made the change returns), so a change that completed before the
// request is known. A changed file, or every file below a directory that
// appeared or moved, is read directly by the query ("dirty"); every other
// file of an indexed tree is as the index recorded it, and the index's
// verdict is taken without a look at the file's status.
//
// What the watch cannot vouch for makes the state untrusted: an overflow of
// the event queue, a watch that could not be added (the watch limit, or a
// directory that cannot be read), a served tree that moved, more dirty
// entries than kMostDirty. Queries then check every file's status against
// the index, as condgrep does (exact, slower), until the watches are set
// again and an update of the index that began after that has finished.
//
// Each event that changes what a walk finds is remembered by the directory
// it changes and the structure value it made (Freshness::structure), so
// that a list of the walk's files made at one value can be brought up to
// date by listing again only those directories (ChangesSince).
//
// The dirty entries are dropped once an update of the index that began
// after their last event has finished (the update reads what changed, by
// status, and re-reads files whose times lie close to the previous update).
// While the watch vouches, an update begins once the changes pause
// (kFoldQuiet), so that a burst of them is read by it once, after the burst;
// it runs on a thread of its own, at a lower priority than the searches.
//
// Thread safety: every public method may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_WATCHER_H_
#define CONDENGINE_TOOLS_CONDSERVE_WATCHER_H_

#include <condindex/Index.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/condserve/Prehashed.h"

namespace condserve {

// Files and directories changed since an update of the index began, each
// with the number of its last event.
//
// A set handed to a query never changes under it: the changes after that
// are recorded in a new layer over it (Over), which holds only them, so
// that a burst of changes while searches run costs what changed, not a copy
// of the whole set at each change. A lookup asks the layers from the newest
// down; a new layer takes in the ones below it while they are not at least
// kGrowth times its size, so that there are about log(size) / log(kGrowth)
// of them at most and each change is copied about kGrowth times that.
class DirtyFiles {
 public:
  static constexpr std::size_t kGrowth = 8;

  DirtyFiles() = default;
  DirtyFiles(const DirtyFiles&) = delete;
  DirtyFiles& operator=(const DirtyFiles&) = delete;

  // A set to write to that holds every entry of `below`, which no longer
  // changes.
  static std::shared_ptr<DirtyFiles> Over(
      std::shared_ptr<const DirtyFiles> below);

  // Records event `event` (greater than any recorded before) of the file
  // `path` (absolute), or of the directory `path`: everything below it.
  void MarkFile(const std::string& path, std::uint64_t event);
  void MarkDirectory(const std::string& path, std::uint64_t event);

  // Whether `directory` (absolute, no trailing '/') or one above it
  // appeared or moved since: every file below it is to be read.
  bool DirectoryDirty(std::string_view directory) const {
    return DirectoryChanged(directory) != 0;
  }
  // The number of the last event of `directory` or of one above it, 0 when
  // none is recorded.
  //
  // With `since` (here, in FilesIn and in Look), only the layers that hold
  // events of `since` or later are asked: what changed since then is found as
  // without it, and what did not may be found or not (0, or a number before
  // `since`), for a caller that knows it from before.
  std::uint64_t DirectoryChanged(std::string_view directory,
                                 std::uint64_t since = 0) const;
  // The number of the last event of the file `path` (absolute) or of a
  // directory above it, 0 when none is recorded.
  std::uint64_t LastChange(std::string_view path) const;
  bool FileDirty(std::string_view path) const { return FileChanged(path) != 0; }
  // The number of the last event of the file `path` itself, 0 when none is
  // recorded (LastChange is the greater of it and `path`'s directory's
  // DirectoryChanged).
  std::uint64_t FileChanged(std::string_view path) const {
    return Find(&DirtyFiles::files_, path);
  }

 private:
  // A path with its hash, computed once for every layer asked.
  using Probe = Prehashed;
  // FNV-1a, whose state after each byte is the hash of the bytes so far:
  // one pass over a path gives the hashes of the directories above it too.
  static constexpr std::uint64_t kBasis = 14695981039346656037ULL;
  static constexpr std::uint64_t kPrime = 1099511628211ULL;
  struct Fnv {
    std::size_t operator()(std::string_view path) const {
      return static_cast<std::size_t>(PathHashOn(kBasis, path));
    }
  };
  using Hash = PrehashedHash<Fnv>;
  // Of a file's name within its directory: short, hashed at once.
  using NameHash = PrehashedHash<std::hash<std::string_view>>;
  using Equal = PrehashedEqual;

 public:
  // The files changed directly in one directory, looked up by their names
  // (no path is made or hashed): filled by FilesIn, reused from one
  // directory to the next. Valid while the set it was filled from is.
  class Names {
   public:
    bool empty() const { return layers_.empty(); }
    void clear() {
      layers_.clear();
      last_ = 0;
    }
    // The number of the last event of a file in it, 0 when none.
    std::uint64_t last() const { return last_; }
    // The number of the last event of its file `name`, 0 when none.
    std::uint64_t Of(std::string_view name) const;

   private:
    friend class DirtyFiles;
    using Map = std::unordered_map<std::string, std::uint64_t, NameHash, Equal>;
    std::vector<const Map*> layers_;  // the newest first
    std::uint64_t last_ = 0;
  };
  void FilesIn(std::string_view directory, Names* names,
               std::uint64_t since = 0) const {
    Look(directory, PathHash(directory), names, since);
  }

  // One directory's own records at once, for a walk down the trees: the
  // number of its own last event (not of one above it, 0 when none) and its
  // changed files. `hash` is PathHash(directory), which a walk down makes
  // from its parent's with PathHashOn, one name at a time.
  std::uint64_t Look(std::string_view directory, std::uint64_t hash,
                     Names* names, std::uint64_t since = 0) const;
  static std::uint64_t PathHash(std::string_view path) {
    return PathHashOn(kBasis, path);
  }
  // The hash of a path made of the one hashed as `hash` and `more`.
  static std::uint64_t PathHashOn(std::uint64_t hash, std::string_view more) {
    for (char c : more) hash = Step(hash, c);
    return hash;
  }

  bool AnyDirectory() const { return directoryCount_ != 0; }
  std::size_t size() const { return fileCount_ + directoryCount_; }
  // How many layers a lookup asks.
  std::size_t Layers() const;

  // Calls `visit(path, event)` for each file (directory) recorded, once,
  // with its last event.
  template <typename Visit>
  void ForEachFile(Visit&& visit) const {
    ForEach(&DirtyFiles::files_, visit);
  }
  template <typename Visit>
  void ForEachDirectory(Visit&& visit) const {
    ForEach(&DirtyFiles::directories_, visit);
  }
  // The same for those whose last event is `event` or later: only the
  // layers that hold such are gone through.
  template <typename Visit>
  void ForEachFileSince(std::uint64_t event, Visit&& visit) const {
    ForEach(&DirtyFiles::files_, visit, event);
  }
  template <typename Visit>
  void ForEachDirectorySince(std::uint64_t event, Visit&& visit) const {
    ForEach(&DirtyFiles::directories_, visit, event);
  }

 private:
  static std::uint64_t Step(std::uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * kPrime;
  }
  using Map = std::unordered_map<std::string, std::uint64_t, Hash, Equal>;
  using Member = Map DirtyFiles::*;

  std::size_t Own() const { return files_.size() + directories_.size(); }
  std::uint64_t Find(Member member, std::string_view path) const {
    return Find(member, Probe{path, Hash()(path)});
  }
  std::uint64_t Find(Member member, const Probe& probe,
                     std::uint64_t since = 0) const;
  // The last event of a directory above `path`'s last byte (cut at each
  // '/' past the first), and with `whole`, of the file `path` too.
  std::uint64_t Above(std::string_view path, bool whole,
                      std::uint64_t since = 0) const;
  // Whether `layer` and those below it hold only events before `since`
  // (the events of a newer layer are all later than an older one's).
  static bool Older(const DirtyFiles& layer, std::uint64_t since) {
    return layer.Own() != 0 && layer.newest_ < since;
  }
  // `hash`: PathHash(path).
  void Mark(Member member, std::size_t DirtyFiles::*count,
            const std::string& path, std::uint64_t hash, std::uint64_t event);
  template <typename Visit>
  void ForEach(Member member, Visit& visit, std::uint64_t since = 0) const {
    for (const DirtyFiles* layer = this; layer; layer = layer->below_.get()) {
      if (Older(*layer, since)) break;
      for (const auto& [path, event] : layer->*member) {
        if (event < since) continue;
        bool newer = false;  // a layer above has a later event of it
        for (const DirtyFiles* above = this; above != layer && !newer;
             above = above->below_.get()) {
          newer = (above->*member).count(path) != 0;
        }
        if (!newer) visit(path, event);
      }
    }
  }

  Map files_, directories_;  // this layer's own entries
  // This layer's files and directories again, by directory: each with its
  // own last event (`marked`, 0: none in this layer), its files' last event
  // and their names.
  struct Folder {
    std::uint64_t marked = 0;
    std::uint64_t last = 0;
    Names::Map names;
  };
  std::unordered_map<std::string, Folder, Hash, Equal> folders_;
  std::shared_ptr<const DirtyFiles> below_;
  std::uint64_t newest_ = 0;  // the last event of this layer's own entries
  // Of every layer, each path once.
  std::size_t fileCount_ = 0, directoryCount_ = 0;
};

// What a query searches with, taken after the events are drained.
struct Freshness {
  std::shared_ptr<const condindex::Index> index;  // null: none usable
  // True when every change since the index was brought up to date is in
  // `dirty`: the index's verdict on any other file stands without a look
  // at its status. False: each file's status is checked.
  bool trusted = false;
  std::shared_ptr<const DirtyFiles> dirty;
  std::int64_t indexUpdatedAtNs = 0;
  // Changes with each event that may change what a walk finds (a name made,
  // removed or moved, a directory's permissions, an ignore file): a list of
  // the walk's files made at one value holds while it stays. Meaningful
  // only when trusted.
  std::uint64_t structure = 0;
  // The number of the last event drained: every change recorded after a
  // file was read has a greater one.
  std::uint64_t sequence = 0;
  // How many times the watch had dropped records of changes, or stopped
  // vouching, when this was taken (see DropListener).
  std::uint64_t drops = 0;
};

// Told by the watcher, under its lock, what it no longer records: the
// changes whose records it drops once the index holds them, and the times it
// stops vouching for the trees at all. `drops` counts both, as Freshness has
// it from then on. What keeps results by the watch's word (ResultCache.h)
// forgets them with it.
class DropListener {
 public:
  virtual ~DropListener() = default;
  // `dropped` holds every change whose record is dropped, and may hold some
  // the watch still records (those since the update began).
  virtual void Forget(std::shared_ptr<const DirtyFiles> dropped,
                      std::uint64_t drops) = 0;
  virtual void Clear(std::uint64_t drops) = 0;
  // Called after Forget, on the same thread, once the watcher's lock is
  // let go: for what takes longer than searches may wait for the watch.
  virtual void Forgotten() {}
};

// What changed what a walk finds since a structure value: a list of the
// walk's files made at that value is a list of the walk at `structure` once
// these directories are listed again.
struct StructureChanges {
  // The changes cannot be said (the watch could not vouch since, a change
  // above the trees, or too many changes since): the trees are walked again.
  bool everything = false;
  // Directories whose names changed (made, removed, moved in or out).
  std::vector<std::string> listings;
  // Directories below which everything is listed again: made or moved in,
  // their permissions or ignore files changed (and their parent's names).
  std::vector<std::string> trees;
  std::uint64_t structure = 0;  // the value they bring a list to
};

// Figures for /metrics.
struct WatchFigures {
  std::uint64_t events = 0;
  std::uint64_t overflows = 0;
  std::uint64_t watchFailures = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t folds = 0;
  std::uint64_t foldFailures = 0;
  std::size_t watches = 0;
  std::size_t dirty = 0;
  bool trusted = false;
};

class Watcher {
 public:
  static constexpr std::size_t kMostDirty = 200000;
  static constexpr std::size_t kMostHandedOver = kMostDirty;

  // `roots`: the served trees, absolute real paths. `indexDirectory`: where
  // the index lives. `log` takes one line for the server's log.
  Watcher(std::vector<std::string> roots, std::string indexDirectory,
          std::function<void(const std::string&)> log);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching and the background thread that brings the index up to
  // date (at once, then whenever files changed). False, with a message in
  // the log, when inotify cannot be had at all: the server then checks
  // every status.
  bool Start();
  // Stops the background threads (an update under way is finished first).
  void Stop();

  // `listener` (which outlives the watcher) is told of every drop from now
  // on. Called before Start.
  void Listen(DropListener* listener) { listener_ = listener; }

  // Drains the events, then returns what a query searches with. Queries
  // that ask at once share one drain: each waits for the first whose last
  // read of the queue (the one that finds it empty) began after it asked,
  // which one of them does for all (a drain under way when it asks reads
  // again), so that a burst of events is not drained by each query in
  // turn, each waiting for the one before it to be given the lock.
  Freshness Fresh();
  // What a query would search with, of the events drained so far (those
  // not drained yet come after its sequence).
  Freshness Current();
  // The number of the last event drained: a change made after it is known,
  // or will be, by a greater one.
  std::uint64_t Sequence() const { return sequence_.load(); }

  // The changes since `structure`, up to the events drained last (no
  // events are drained).
  StructureChanges ChangesSince(std::uint64_t structure);

  // Called on the background thread with each index an update made, before
  // any query is given it (the hook must not call the Watcher). Set before
  // Start.
  void OnNewIndex(
      std::function<void(const std::shared_ptr<const condindex::Index>&)> hook);

  // Called with the files a change of is recorded, as the events are drained,
  // once the watcher's lock is let go (on the thread that drained them):
  // what keeps something of changed files may read them then, before any
  // search asks. Set before Start.
  void OnFileChanged(std::function<void(std::vector<std::string> paths)> hook) {
    onFileChanged_ = std::move(hook);
  }

  WatchFigures Figures();

 private:
  struct Watches;
  void WatchAncestors();  // REQUIRES: mutex_ held
  // With `asked`, the count of asks (asked_) seen before its last read of
  // the queue: every event queued before those asks is drained.
  void Drain(std::uint64_t* asked = nullptr);  // REQUIRES: mutex_ held
  Freshness Snapshot();                        // REQUIRES: mutex_ held
  // Hands what Drain took to onFileChanged_. REQUIRES: mutex_ not held.
  void HandOver(std::vector<std::string> changed);
  void WatchTree(const std::string& top, bool markDirty);  // mutex_ held
  bool WatchOne(const std::string& directory);             // mutex_ held
  // `owner`: the directory whose walk the ignore files there change.
  void WatchOuter(const std::string& directory,
                  const std::string& owner);             // mutex_ held
  void Untrust(const std::string& why);                  // mutex_ held
  void MarkFile(std::string path, std::uint64_t event);  // mutex_ held
  void MarkDirectory(const std::string& path);           // mutex_ held
  DirtyFiles& Writable();                                // mutex_ held
  // What a walk finds changed: in `directory`'s names (kListing), or
  // anywhere below it (kTree); or where it cannot be said (Everything).
  enum class Reach : unsigned char { kListing, kTree };
  void Changed(Reach reach, const std::string& directory);  // mutex_ held
  void ChangedBelow(const std::string& owner);              // mutex_ held
  void ChangedEverything();                                 // mutex_ held
  // Drains the events while no query does, and asks for an update of the
  // index when files changed.
  void Background();
  // Brings the index up to date when asked, at a lower priority.
  void Folding();
  void Fold();
  // The update and what follows it under the lock; true when the listener
  // was told of a drop.
  bool FoldIndex();
  void Reopen();  // mutex_ held
  std::shared_ptr<const condindex::Index> OpenIndex();

  const std::vector<std::string> roots_;
  const std::string indexDirectory_;
  const std::function<void(const std::string&)> log_;

  std::mutex mutex_;
  int fd_ = -1;
  std::unique_ptr<Watches> watches_;
  // Of the last event; read without the lock by Sequence.
  std::atomic<std::uint64_t> sequence_{0};
  std::uint64_t structure_ = 0;
  // The structural changes since changesFrom_, by the value of the last
  // event of each (directory, reach), at most kMostChanges of them.
  static constexpr std::size_t kMostChanges = 1 << 14;
  std::map<std::uint64_t, std::pair<Reach, std::string>> changes_;
  std::map<std::pair<Reach, std::string>, std::uint64_t> changeValues_;
  std::uint64_t changesFrom_ = 0;
  std::function<void(const std::shared_ptr<const condindex::Index>&)>
      onNewIndex_;
  std::function<void(std::vector<std::string>)> onFileChanged_;
  // Drained, not yet handed to onFileChanged_ (at most kMostHandedOver).
  std::vector<std::string> changedFiles_;
  bool trusted_ = false;
  bool resync_ = false;  // the watches are to be set again
  // Trust comes back when an update that began at or after this sequence
  // has finished.
  std::uint64_t trustAfter_ = 0;
  std::shared_ptr<DirtyFiles> dirty_;
  // dirty_ has been handed to a query: the next change copies it first, so
  // that no query ever reads a set being changed. (A use count falling back
  // to one orders nothing: the query's last reads need not be done.)
  bool dirtyShared_ = false;
  std::shared_ptr<const condindex::Index> index_;
  std::int64_t indexUpdatedAtNs_ = 0;
  WatchFigures figures_;
  DropListener* listener_ = nullptr;
  std::uint64_t drops_ = 0;

  using Clock = std::chrono::steady_clock;
  std::thread thread_, folder_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // The update: asked for (or under way), when it last finished, how long
  // from then the next waits (longer after failures), since when changes
  // wait for it, and when the last event came.
  std::condition_variable foldWake_;
  bool folding_ = false;
  Clock::time_point lastFoldEnd_{};
  std::chrono::milliseconds foldInterval_{0};
  std::optional<Clock::time_point> waitingSince_;
  Clock::time_point lastEventAt_{};

  // Fresh's drains, under a lock of their own: how many times Fresh was
  // asked (read by a drain without the lock), how many of those asks the
  // last drain to finish covered and what it took, and whether one is
  // under way.
  std::mutex drainMutex_;
  std::condition_variable drained_;
  std::atomic<std::uint64_t> asked_{0};
  std::uint64_t covered_ = 0;
  bool draining_ = false;
  Freshness lastDrained_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_WATCHER_H_
