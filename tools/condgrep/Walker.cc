#include "tools/condgrep/Walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tools/condgrep/Ignore.h"
#include "tools/condgrep/Paths.h"

namespace condgrep {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// An ignore file larger than this is refused.
constexpr std::size_t kLargestIgnoreFile = std::size_t{64} << 20;

struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

using Entries = std::vector<std::pair<std::string, unsigned char>>;

struct Listing {
  int error = 0;  // errno of a failure
  DirectoryId id{};
  Entries entries;  // name and d_type, in name order
};

// Reads the open directory `fd` into `listing`, leaving it open.
void ReadEntries(int fd, Listing& listing) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    listing.error = errno;
    return;
  }
  listing.id = {status.st_dev, status.st_ino};
  alignas(dirent64) char buffer[32768];
  for (;;) {
    ssize_t count = getdents64(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      listing.error = count < 0 ? errno : 0;
      break;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        listing.entries.emplace_back(name, entry->d_type);
      }
    }
  }
  std::sort(listing.entries.begin(), listing.entries.end());
}

// Reads the directory `path` under `directory`. Its descriptor is left in
// `*kept` when `kept` is given, and closed otherwise.
Listing ReadListing(int directory, const char* path, bool followLink,
                    int* kept) {
  Listing listing;
  int fd = OpenBeneath(directory, path,
                       kDirectoryFlags | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    listing.error = errno;
    return listing;
  }
  ReadEntries(fd, listing);
  if (kept != nullptr) {
    *kept = fd;
  } else {
    close(fd);
  }
  return listing;
}

bool Lists(const Entries& entries, std::string_view name) {
  auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                [](const auto& entry, std::string_view key) {
                                  return entry.first < key;
                                });
  return found != entries.end() && found->first == name;
}

std::string Child(const std::string& path, const std::string& name) {
  return path.empty() || path.back() == '/' ? path + name : path + "/" + name;
}

// Reads the ignore file `path` under `directory` into `rules`; none there
// (or not a regular file) leaves `rules` empty.
Status ReadRules(int directory, const std::string& path, IgnoreRules* rules) {
  int fd = OpenBeneath(directory, path.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? Status()
                                               : Status::FromErrno("", errno);
  }
  Status result;
  std::string text;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    result = Status::FromErrno("", errno);
  } else if (S_ISREG(status.st_mode)) {
    char buffer[16384];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) != 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        result = Status::FromErrno("", errno);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(count));
      if (text.size() > kLargestIgnoreFile) {
        result = Status::Error("ignore file larger than 64 MiB");
        break;
      }
    }
  }
  close(fd);
  if (result.ok()) *rules = IgnoreRules(text);
  return result;
}

// Whether `path` is `root` or lies under it.
bool InTree(const std::string& path, const std::string& root) {
  return path.size() >= root.size() &&
         path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

const std::string& KeyOf(const std::string& key) { return key; }
template <class Value>
const std::string& KeyOf(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// Erases `root` and every path under it from a sorted container of paths.
template <class Container>
void EraseTree(Container& container, const std::string& root) {
  container.erase(root);
  std::string below = root + "/";
  for (auto it = container.lower_bound(below);
       it != container.end() && InTree(KeyOf(*it), root);) {
    it = container.erase(it);
  }
}

// Paths in the order a depth-first walk in name order meets them: a
// directory before what it contains, "a/z" before "a-b".
struct WalkOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    auto key = [](char c) {
      return c == '/' ? 0 : static_cast<unsigned char>(c) + 1;
    };
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [&](char x, char y) { return key(x) < key(y); });
  }
};

// Helper threads that read directories ahead of the walk, nearest first, so
// that the walk mostly finds its listings ready. They pass over directories
// that the walk skips whatever the ignore files say (`.git`, hidden ones
// unless asked for, --exclude-dir) and those too deep to open by their path;
// the walk drops those it skips for other reasons. Helpers and the walk wake
// each other only when the other is waiting for what was just done.
class Prefetcher {
 public:
  // As many helpers as the system gives threads for, up to `helpers`.
  Prefetcher(unsigned helpers, const WalkSettings& settings)
      : settings_(settings) {
    try {
      for (unsigned i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this] {
          UseOwnDescriptorTable();
          Help();
        });
      }
    } catch (const std::system_error&) {
    }
  }
  ~Prefetcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workToDo_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  bool active() const { return !helpers_.empty(); }

  // The subdirectories of a directory the walk has read itself.
  void Offer(const std::string& path, const Entries& entries) {
    if (!active()) return;
    std::lock_guard lock(mutex_);
    Queue(path, entries);
  }

  // The listing of `path` if a helper has read it or is reading it; nothing
  // if the walk is to read it itself.
  std::optional<Listing> Take(const std::string& path) {
    if (!active()) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (queued_.erase(path) > 0) return std::nullopt;
    walkWaitsFor_ = &path;
    listingReady_.wait(lock, [&] { return !inProgress_.count(path); });
    walkWaitsFor_ = nullptr;
    auto found = ready_.find(path);
    if (found == ready_.end()) return std::nullopt;
    Listing listing = std::move(found->second);
    ready_.erase(found);
    if (ready_.size() + 1 == kMaxReady && idleHelpers_ > 0) {
      workToDo_.notify_all();
    }
    return listing;
  }

  // Forgets `path` and what is under it: the walk does not go there.
  void Drop(const std::string& path) {
    if (!active()) return;
    std::lock_guard lock(mutex_);
    EraseTree(queued_, path);
    EraseTree(ready_, path);
    for (auto it = inProgress_.lower_bound(path);
         it != inProgress_.end() && it->compare(0, path.size(), path) == 0;
         ++it) {
      if (InTree(*it, path)) discarded_.insert(*it);
    }
  }

 private:
  static constexpr std::size_t kMaxReady = 4096;

  bool WorthReading(const std::string& name) const {
    return name != ".git" && (settings_.hidden || name[0] != '.') &&
           !(settings_.globs.HasDirectoryGlobs() &&
             settings_.globs.SkipsDirectory(name));
  }

  // REQUIRES: mutex_ is held.
  void Queue(const std::string& path, const Entries& entries) {
    std::size_t added = 0;
    for (const auto& [name, type] : entries) {
      if (type != DT_DIR || !WorthReading(name)) continue;
      std::string child = Child(path, name);
      if (child.size() <= kLongestPath) {
        added += queued_.insert(std::move(child)).second;
      }
    }
    for (unsigned i = 0; i < std::min<std::size_t>(added, idleHelpers_); ++i) {
      workToDo_.notify_one();
    }
  }

  void Help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idleHelpers_;
      workToDo_.wait(lock, [&] {
        return stop_ || (!queued_.empty() && ready_.size() < kMaxReady);
      });
      --idleHelpers_;
      if (stop_) return;
      std::string path = *queued_.begin();
      queued_.erase(queued_.begin());
      inProgress_.insert(path);
      lock.unlock();
      Listing listing = ReadListing(AT_FDCWD, path.c_str(), false, nullptr);
      lock.lock();
      inProgress_.erase(path);
      if (discarded_.erase(path) == 0) {
        Queue(path, listing.entries);
        ready_.emplace(path, std::move(listing));
      }
      if (walkWaitsFor_ != nullptr && *walkWaitsFor_ == path) {
        listingReady_.notify_one();
      }
    }
  }

  const WalkSettings& settings_;
  std::mutex mutex_;
  std::condition_variable workToDo_;      // for the helpers
  std::condition_variable listingReady_;  // for the walk
  std::set<std::string, WalkOrder> queued_;
  std::set<std::string> inProgress_;
  std::set<std::string> discarded_;  // in progress, but dropped by the walk
  std::map<std::string, Listing> ready_;
  const std::string* walkWaitsFor_ = nullptr;
  unsigned idleHelpers_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// The walk of the operands, one directory level a frame, without recursion.
// `path_` is the path of the directory being walked, as shown; `matchPath_`
// its path as the ignore files see it (absolute, with a trailing `/`).
class Expander {
 public:
  Expander(const WalkSettings& settings, unsigned helpers,
           condengine::FunctionRef<bool(Found)> onFound)
      : settings_(settings),
        prefetcher_(helpers, settings),
        onFound_(onFound),
        maxOpenFrames_(MaxOpenFrames()) {}

  // `base` is the operand opened as a directory, or AT_FDCWD.
  void Operand(const std::string& path, int base) {
    if (stopped_) return;
    if (path == "-") {
      Hand({path, "(standard input)"});
      return;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      Error(path, errno);
    } else if (S_ISDIR(status.st_mode)) {
      if (!settings_.globs.SkipsDirectoryOperand(path)) Tree(path, base, 0);
    } else if (!settings_.globs.SkipsFileOperand(path)) {
      File(path);
    }
  }

  // The current directory, its files shown without "./".
  void CurrentDirectory() { Tree("./", AT_FDCWD, 2); }

 private:
  using Verdict = IgnoreRules::Verdict;

  // One ignore file, and where in matchPath_ the paths it judges begin.
  struct RulesAt {
    IgnoreRules rules;
    std::size_t offset;
  };
  // The ignore files that apply, to be put back on leaving a directory.
  struct IgnoreMark {
    std::size_t dotIgnores, gitIgnores, excludes, gitFloor;
    bool inRepository;
  };
  struct Frame {
    std::size_t pathLength;   // of path_ in this directory
    std::size_t matchLength;  // of matchPath_
    DirectoryId id;
    Entries entries;
    std::size_t next = 0;  // the entry to walk next
    int fd = -1;           // the directory, when open
    IgnoreMark mark;
  };

  static std::size_t MaxOpenFrames() {
    struct rlimit limit;
    std::size_t most = 64;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
      most = std::min<std::size_t>(most, limit.rlim_cur / 16);
    }
    return std::max<std::size_t>(most, 2);
  }

  void Hand(Target target) { stopped_ = !onFound_(std::move(target)); }

  void File(std::string path) {
    Target target;
    target.label = path.substr(labelStart_);
    if (base_ != AT_FDCWD && path.size() > baseLength_) {
      target.base = base_;
      target.relative = baseLength_ + (path[baseLength_] == '/');
    }
    target.path = std::move(path);
    Hand(std::move(target));
  }

  // A problem takes the place of a file, so that it comes in walk order.
  void Problem(Status problem) { stopped_ = !onFound_(std::move(problem)); }

  void Error(const std::string& path, int error) {
    Problem(Status::FromErrno(path, error));
  }

  // The name shown for a path of the walk.
  std::string Shown(const std::string& path) const {
    return path.size() > labelStart_ ? path.substr(labelStart_) : ".";
  }

  void Tree(const std::string& root, int base, std::size_t labelStart) {
    base_ = base;
    baseLength_ = base == AT_FDCWD ? 0 : root.size();
    labelStart_ = labelStart;
    path_ = root;
    matchPath_.clear();
    if (settings_.ignoreFiles) Ancestors(root);
    Enter("", true);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (stopped_ || top.next == top.entries.size()) {
        Leave();
        continue;
      }
      auto& [name, type] = top.entries[top.next++];
      Entry(std::move(name), type);
    }
    dotIgnores_.clear();
    gitIgnores_.clear();
    excludes_.clear();
    gitFloor_ = 0;
    inRepository_ = false;
    base_ = AT_FDCWD;
    baseLength_ = labelStart_ = 0;
  }

  // `type` is the entry's d_type; a regular file needs no further look.
  void Entry(std::string name, unsigned char type) {
    bool link = type == DT_LNK;
    if (type == DT_UNKNOWN || (link && settings_.followLinks)) {
      auto [directory, relative] = Locate(name);
      struct stat status;
      if (fstatat(directory, relative.c_str(), &status,
                  link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        Error(Shown(Child(path_, name)), errno);
        return;
      }
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
    }
    if (type != DT_REG && type != DT_DIR) return;
    if (Skips(name, type == DT_DIR)) {
      if (type == DT_DIR && prefetcher_.active()) {
        prefetcher_.Drop(Child(path_, name));
      }
      return;
    }
    if (type == DT_REG) {
      File(Child(path_, name));
      return;
    }
    std::size_t pathLength = path_.size(), matchLength = matchPath_.size();
    if (path_.back() != '/') path_ += '/';
    path_ += name;
    matchPath_ += name;
    matchPath_ += '/';
    if (!Enter(name, link)) {
      path_.resize(pathLength);
      matchPath_.resize(matchLength);
    }
  }

  bool Skips(const std::string& name, bool directory) {
    if (directory && name == ".git") return true;
    Verdict verdict =
        settings_.ignoreFiles ? Judge(name, directory) : Verdict::kNone;
    if (verdict == Verdict::kIgnored) return true;
    if (verdict == Verdict::kNone && !settings_.hidden && name[0] == '.') {
      return true;
    }
    return directory ? settings_.globs.SkipsDirectory(name)
                     : settings_.globs.SkipsFile(name);
  }

  // What the ignore files say of an entry of the directory being walked:
  // .ignore files first, deepest first, then the repository's .gitignore
  // files, deepest first, then its exclude file.
  Verdict Judge(const std::string& name, bool directory) {
    bool gitRules = inRepository_ && (gitIgnores_.size() > gitFloor_ ||
                                      !excludes_.back().rules.empty());
    if (dotIgnores_.empty() && !gitRules) return Verdict::kNone;
    std::size_t length = matchPath_.size();
    matchPath_ += name;
    Verdict verdict = Verdict::kNone;
    auto decides = [&](const RulesAt& file) {
      verdict = file.rules.Match(
          std::string_view(matchPath_).substr(file.offset), directory);
      return verdict != Verdict::kNone;
    };
    if (!std::any_of(dotIgnores_.rbegin(), dotIgnores_.rend(), decides) &&
        gitRules &&
        !std::any_of(gitIgnores_.rbegin(),
                     gitIgnores_.rend() - static_cast<long>(gitFloor_),
                     decides)) {
      decides(excludes_.back());
    }
    matchPath_.resize(length);
    return verdict;
  }

  // Where to open `name` in the directory being walked from: its own
  // descriptor, or a short enough path from the operand, or else its
  // descriptor opened now.
  std::pair<int, std::string> Locate(const std::string& name) {
    Frame& top = frames_.back();
    if (top.fd < 0) {
      std::string relative = Child(FromBase(top.pathLength), name);
      if (relative.size() <= kLongestPath) return {base_, relative};
      OpenFrame(frames_.size() - 1);
    }
    return {top.fd, name};
  }

  // path_ from `from` up to `to`, without a `/` at its start.
  std::string Between(std::size_t from, std::size_t to) const {
    if (from < to && path_[from] == '/') ++from;
    return from < to ? path_.substr(from, to - from) : "";
  }

  // path_ up to `length`, from the operand's descriptor (or the current
  // directory's).
  std::string FromBase(std::size_t length) const {
    return baseLength_ == 0 ? path_.substr(0, length)
                            : Between(baseLength_, length);
  }

  // Opens frame i's directory from the nearest one above it that is open.
  void OpenFrame(std::size_t i) {
    std::size_t open = i;
    while (open > 0 && frames_[open - 1].fd < 0) --open;
    int from = open > 0 ? frames_[open - 1].fd : base_;
    std::string relative =
        open > 0 ? Between(frames_[open - 1].pathLength, frames_[i].pathLength)
                 : FromBase(frames_[i].pathLength);
    if (relative.empty()) relative = ".";
    Keep(frames_[i], OpenBeneath(from, relative.c_str(), kDirectoryFlags));
  }

  // Keeps `fd` as the frame's descriptor, closing the shallowest other one
  // when too many are open.
  void Keep(Frame& frame, int fd) {
    if (fd < 0) return;
    if (openFrames_ >= maxOpenFrames_) {
      for (Frame& other : frames_) {
        if (other.fd >= 0 && &other != &frame) {
          close(other.fd);
          other.fd = -1;
          --openFrames_;
          break;
        }
      }
    }
    frame.fd = fd;
    ++openFrames_;
  }

  // Reads the directory at path_ (`name` in the one being walked, or the
  // operand when none is) and walks into it. False when it cannot be.
  bool Enter(const std::string& name, bool followLink) {
    std::optional<Listing> prefetched = prefetcher_.Take(path_);
    int fd = -1;
    Listing listing;
    if (prefetched) {
      listing = std::move(*prefetched);
    } else if (frames_.empty()) {
      listing = ReadListing(AT_FDCWD, path_.c_str(), followLink, &fd);
    } else {
      auto [directory, relative] = Locate(name);
      listing = ReadListing(directory, relative.c_str(), followLink, &fd);
    }
    bool entered = false;
    if (listing.error != 0 && listing.entries.empty()) {
      Error(Shown(path_), listing.error);
    } else if (std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) {
                 return f.id == listing.id;
               })) {
      Problem(Status::Error("warning: " + Shown(path_) +
                            ": recursive directory loop"));
    } else {
      if (!prefetched) prefetcher_.Offer(path_, listing.entries);
      if (listing.error != 0) Error(Shown(path_), listing.error);
      Push(std::move(listing), fd);
      fd = -1;
      entered = true;
    }
    if (fd >= 0) close(fd);
    return entered;
  }

  void Push(Listing listing, int fd) {
    Frame frame;
    frame.pathLength = path_.size();
    frame.matchLength = matchPath_.size();
    frame.id = listing.id;
    frame.entries = std::move(listing.entries);
    frame.mark = {dotIgnores_.size(), gitIgnores_.size(), excludes_.size(),
                  gitFloor_, inRepository_};
    frames_.push_back(std::move(frame));
    Keep(frames_.back(), fd);
    if (settings_.ignoreFiles) LoadIgnoreFiles();
  }

  void Leave() {
    Frame& frame = frames_.back();
    if (frame.fd >= 0) {
      close(frame.fd);
      --openFrames_;
    }
    const IgnoreMark& mark = frame.mark;
    dotIgnores_.erase(dotIgnores_.begin() + mark.dotIgnores, dotIgnores_.end());
    gitIgnores_.erase(gitIgnores_.begin() + mark.gitIgnores, gitIgnores_.end());
    excludes_.erase(excludes_.begin() + mark.excludes, excludes_.end());
    gitFloor_ = mark.gitFloor;
    inRepository_ = mark.inRepository;
    frames_.pop_back();
    if (!frames_.empty()) {
      path_.resize(frames_.back().pathLength);
      matchPath_.resize(frames_.back().matchLength);
    }
  }

  // The ignore files of the directory just entered.
  void LoadIgnoreFiles() {
    const Entries& entries = frames_.back().entries;
    std::size_t offset = matchPath_.size();
    if (Lists(entries, ".ignore")) Load(".ignore", dotIgnores_, offset);
    if (Lists(entries, ".git")) {
      inRepository_ = true;
      gitFloor_ = gitIgnores_.size();
      Load(".git/info/exclude", excludes_, offset, true);
    }
    if (inRepository_ && Lists(entries, ".gitignore")) {
      Load(".gitignore", gitIgnores_, offset);
    }
  }

  // Reads the ignore file `name` of the directory being walked onto
  // `stack`; `always` puts it there even when it holds no pattern.
  void Load(const std::string& name, std::vector<RulesAt>& stack,
            std::size_t offset, bool always = false) {
    auto [directory, relative] = Locate(name);
    LoadAt(directory, relative, Shown(Child(path_, name)), stack, offset,
           always);
  }

  void LoadAt(int directory, const std::string& path, const std::string& shown,
              std::vector<RulesAt>& stack, std::size_t offset, bool always) {
    RulesAt file{IgnoreRules(), offset};
    Status read = ReadRules(directory, path, &file.rules);
    if (!read.ok()) Problem(read.About(shown));
    if (always || !file.rules.empty()) stack.push_back(std::move(file));
  }

  // The ignore files of the directories above the operand `root`, from the
  // top down: .ignore files in all of them, and in a git repository the
  // .gitignore files from its top directory down, and its exclude file.
  void Ancestors(const std::string& root) {
    char* real = realpath(root.c_str(), nullptr);
    if (real == nullptr) return;
    std::string absolute = real;
    std::free(real);
    matchPath_ = absolute == "/" ? absolute : absolute + "/";
    std::vector<std::size_t> slashes;  // each ends an ancestor's path
    for (std::size_t i = 0; i + 1 < matchPath_.size(); ++i) {
      if (matchPath_[i] == '/') slashes.push_back(i);
    }
    auto directory = [&](std::size_t slash) {
      return slash == 0 ? std::string("/") : matchPath_.substr(0, slash);
    };
    std::size_t top = slashes.size();  // the repository's, if any
    for (std::size_t i = slashes.size(); i-- > 0;) {
      struct stat status;
      if (lstat(Child(directory(slashes[i]), ".git").c_str(), &status) == 0) {
        top = i;
        break;
      }
    }
    for (std::size_t i = 0; i < slashes.size(); ++i) {
      std::string path = directory(slashes[i]);
      std::size_t offset = slashes[i] + 1;
      LoadAbove(Child(path, ".ignore"), dotIgnores_, offset);
      if (i == top) {
        inRepository_ = true;
        gitFloor_ = gitIgnores_.size();
        LoadAbove(Child(path, ".git/info/exclude"), excludes_, offset, true);
      }
      if (i >= top) {
        LoadAbove(Child(path, ".gitignore"), gitIgnores_, offset);
      }
    }
  }

  void LoadAbove(const std::string& path, std::vector<RulesAt>& stack,
                 std::size_t offset, bool always = false) {
    LoadAt(AT_FDCWD, path, path, stack, offset, always);
  }

  const WalkSettings& settings_;
  Prefetcher prefetcher_;
  condengine::FunctionRef<bool(Found)> onFound_;
  const std::size_t maxOpenFrames_;
  bool stopped_ = false;
  int base_ = AT_FDCWD;         // the directory operand being walked
  std::size_t baseLength_ = 0;  // the length of its path
  std::size_t labelStart_ = 0;  // where the names shown start in paths
  std::string path_;
  std::string matchPath_;
  std::vector<Frame> frames_;
  std::size_t openFrames_ = 0;
  std::vector<RulesAt> dotIgnores_, gitIgnores_, excludes_;
  std::size_t gitFloor_ = 0;  // gitIgnores_ below it are another repository's
  bool inRepository_ = false;
};

}  // namespace

OperandDirectories::OperandDirectories(
    const std::vector<std::string>& operands) {
  // Most of the descriptor limit is left for the files and directories read.
  struct rlimit limit;
  std::size_t most = kMaxOpened;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    most = std::min<std::size_t>(most, limit.rlim_cur / 8);
  }
  std::size_t opened = 0;
  for (const std::string& operand : operands) {
    int fd = AT_FDCWD;
    if (operand != "-" && opened < most) {
      fd = open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) fd = AT_FDCWD;  // not a directory: the walk tells
      opened += fd != AT_FDCWD;
    }
    descriptors_.push_back(fd);
  }
}

OperandDirectories::~OperandDirectories() {
  for (int fd : descriptors_) {
    if (fd != AT_FDCWD) close(fd);
  }
}

int OperandDirectories::Descriptor(std::size_t i) const {
  return i < descriptors_.size() ? descriptors_[i] : AT_FDCWD;
}

void Walk(const WalkSettings& settings, const OperandDirectories& directories,
          unsigned helpers, condengine::FunctionRef<bool(Found)> onFound) {
  const std::vector<std::string>& operands = settings.operands;
  Expander expander(settings, helpers, onFound);
  if (operands.empty() && settings.currentDirectory) {
    expander.CurrentDirectory();
  } else if (operands.empty()) {
    expander.Operand("-", AT_FDCWD);
  }
  for (std::size_t i = 0; i < operands.size(); ++i) {
    expander.Operand(operands[i], directories.Descriptor(i));
  }
}

#if defined(__SANITIZE_THREAD__)
#define CONDGREP_SHARED_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONDGREP_SHARED_DESCRIPTORS 1
#endif
#endif

void UseOwnDescriptorTable() {
#ifndef CONDGREP_SHARED_DESCRIPTORS
  // Only a speed-up, so a failure changes nothing. ThreadSanitizer takes a
  // descriptor number to mean the same file in every thread, so its builds
  // keep the one table.
  unshare(CLONE_FILES);
#endif
}

bool IsDirectory(const std::string& operand) {
  struct stat status;
  return operand != "-" && stat(operand.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

}  // namespace condgrep
