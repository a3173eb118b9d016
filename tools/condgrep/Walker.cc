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
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace condgrep {
namespace {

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

// Reads the directory at `path`.
Listing ReadListing(const std::string& path, bool followLink) {
  Listing listing;
  int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    listing.error = errno;
    if (fd >= 0) close(fd);
    return listing;
  }
  listing.id = {status.st_dev, status.st_ino};
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    listing.error = errno;
    close(fd);
    return listing;
  }
  errno = 0;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      listing.entries.emplace_back(std::move(name), entry->d_type);
    }
  }
  listing.error = errno;
  closedir(directory);
  std::sort(listing.entries.begin(), listing.entries.end());
  return listing;
}

std::string Child(const std::string& path, const std::string& name) {
  return path.back() == '/' ? path + name : path + "/" + name;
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
// that the walk mostly finds its listings ready. Helpers and the walk wake
// each other only when the other is waiting for what was just done.
class Prefetcher {
 public:
  // As many helpers as the system gives threads for, up to `helpers`.
  explicit Prefetcher(unsigned helpers) {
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

 private:
  static constexpr std::size_t kMaxReady = 4096;

  // REQUIRES: mutex_ is held.
  void Queue(const std::string& path, const Entries& entries) {
    std::size_t added = 0;
    for (const auto& [name, type] : entries) {
      if (type == DT_DIR) added += queued_.insert(Child(path, name)).second;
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
      Listing listing = ReadListing(path, false);
      lock.lock();
      Queue(path, listing.entries);
      inProgress_.erase(path);
      ready_.emplace(path, std::move(listing));
      if (walkWaitsFor_ != nullptr && *walkWaitsFor_ == path) {
        listingReady_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable workToDo_;      // for the helpers
  std::condition_variable listingReady_;  // for the walk
  std::set<std::string, WalkOrder> queued_;
  std::set<std::string> inProgress_;
  std::map<std::string, Listing> ready_;
  const std::string* walkWaitsFor_ = nullptr;
  unsigned idleHelpers_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

class Expander {
 public:
  Expander(bool followLinks, unsigned helpers,
           condengine::FunctionRef<bool(Found)> onFound)
      : followLinks_(followLinks), prefetcher_(helpers), onFound_(onFound) {}

  // `base` is the operand opened as a directory, or AT_FDCWD.
  void Operand(const std::string& path, int base) {
    if (stopped_) return;
    if (path == "-") {
      File({path, "(standard input)"});
      return;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      Error(path, errno);
    } else if (S_ISDIR(status.st_mode)) {
      base_ = base;
      baseLength_ = base_ == AT_FDCWD ? 0 : path.size();
      Directory(path, true);
      base_ = AT_FDCWD;
      baseLength_ = 0;
    } else {
      File({path, path});
    }
  }

 private:
  void File(Target target) {
    if (base_ != AT_FDCWD && target.path.size() > baseLength_) {
      target.base = base_;
      target.relative = baseLength_ + (target.path[baseLength_] == '/');
    }
    stopped_ = !onFound_(std::move(target));
  }

  // A problem takes the place of a file, so that it comes in walk order.
  void Problem(Status problem) { stopped_ = !onFound_(std::move(problem)); }

  void Error(const std::string& path, int error) {
    Problem(Status::FromErrno(path, error));
  }

  void Directory(const std::string& path, bool followLink) {
    std::optional<Listing> prefetched = prefetcher_.Take(path);
    Listing listing =
        prefetched ? std::move(*prefetched) : ReadListing(path, followLink);
    if (listing.error != 0 && listing.entries.empty()) {
      Error(path, listing.error);
      return;
    }
    if (std::find(ancestors_.begin(), ancestors_.end(), listing.id) !=
        ancestors_.end()) {
      Problem(Status::Error("warning: " + path + ": recursive directory loop"));
      return;
    }
    if (!prefetched) prefetcher_.Offer(path, listing.entries);
    if (listing.error != 0) Error(path, listing.error);
    ancestors_.push_back(listing.id);
    for (const auto& [name, type] : listing.entries) {
      if (stopped_) break;
      Entry(Child(path, name), type);
    }
    ancestors_.pop_back();
  }

  // `type` is the entry's d_type; a regular file needs no further look.
  void Entry(const std::string& path, unsigned char type) {
    bool link = type == DT_LNK;
    if (type == DT_UNKNOWN || (link && followLinks_)) {
      struct stat status;
      int result =
          link ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
      if (result != 0) {
        Error(path, errno);
        return;
      }
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      File({path, path});
    } else if (type == DT_DIR) {
      Directory(path, link);
    }
  }

  bool followLinks_;
  Prefetcher prefetcher_;
  condengine::FunctionRef<bool(Found)> onFound_;
  std::vector<DirectoryId> ancestors_;
  bool stopped_ = false;
  int base_ = AT_FDCWD;         // the directory operand being walked
  std::size_t baseLength_ = 0;  // the length of its path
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
  Expander expander(settings.followLinks, helpers, onFound);
  if (operands.empty()) expander.Operand("-", AT_FDCWD);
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
