/*
 * Turns the command's operands into targets, then loads a target's bytes. ExpandPaths passes each
 * operand to an Expander, whose Directory and Entry call each other to walk a tree depth first,
 * handing targets and error messages to the callbacks as they turn up; a failure is reported and
 * the walk goes on. FileContents::Read then maps a large regular file or reads anything else into
 * a buffer, and each call drops the result of the one before. In both halves the path "-" stands
 * for standard input.
 */
#include "tools/condgrep/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace condgrep {
namespace {

// 8 MiB, or 8388608 bytes: regular files of at least this size are mapped, smaller ones read.
constexpr std::size_t kMapAtLeast = std::size_t{8} << 20;

// Device and inode together identify a directory whichever path or link led to it, so loops are
// found without comparing paths.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

// Walks directories through open directory descriptors, so that no path is
// looked up from the root more than once.
class Expander {
 public:
  Expander(bool followLinks, const std::function<void(Target)>& onTarget,
           const std::function<void(std::string)>& onError)
      : followLinks_(followLinks), onTarget_(onTarget), onError_(onError) {}

  void Operand(const std::string& path) {
    if (path == "-") {
      onTarget_({path, "(standard input)"});
      return;
    }
    // stat follows links, so a link named as an operand is followed whatever followLinks_ says.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      Error(path);
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      onTarget_({path, path});
      return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Error(path);
      return;
    }
    Directory(path, fd);
  }

 private:
  void Error(const std::string& path) {
    // Uses errno, so callers report before they call close, which could overwrite it.
    onError_(path + ": " + std::strerror(errno));
  }

  // Takes over `fd`, an open directory.
  void Directory(const std::string& path, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
      Error(path);
      close(fd);
      return;
    }
    DirectoryId id{status.st_dev, status.st_ino};
    if (std::find(ancestors_.begin(), ancestors_.end(), id) !=
        ancestors_.end()) {
      onError_("warning: " + path + ": recursive directory loop");
      close(fd);
      return;
    }
    // Once this succeeds the stream owns fd and closedir closes it; on failure fd must still be
    // closed here.
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
      Error(path);
      close(fd);
      return;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        entries.emplace_back(std::move(name), entry->d_type);
      }
    }
    if (errno != 0) Error(path);
    // Sorting by name makes the output order independent of the file system's.
    std::sort(entries.begin(), entries.end());
    // Holds only the directories now being walked, so one reached twice by separate routes is
    // walked twice, and only a directory inside itself counts as a loop.
    ancestors_.push_back(id);
    // Both "src" and "src/" give "src/a.c" for the entry a.c.
    std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto& [name, type] : entries) {
      Entry(dirfd(directory), name, prefix + name, type);
    }
    ancestors_.pop_back();
    closedir(directory);
  }

  // `type` is the entry's d_type; a regular file needs no further look.
  void Entry(int parent, const std::string& name, const std::string& path,
             unsigned char type) {
    if (type == DT_UNKNOWN || (type == DT_LNK && followLinks_)) {
      struct stat status;
      int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
      if (fstatat(parent, name.c_str(), &status, flags) != 0) {
        Error(path);
        return;
      }
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      onTarget_({path, path});
    } else if (type == DT_DIR) {
      // Without followLinks_, O_NOFOLLOW makes the open fail if the entry has been replaced by a
      // link since it was listed.
      int flags =
          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks_ ? 0 : O_NOFOLLOW);
      int fd = openat(parent, name.c_str(), flags);
      if (fd < 0) {
        Error(path);
        return;
      }
      Directory(path, fd);
    }
  }

  bool followLinks_;
  const std::function<void(Target)>& onTarget_;
  const std::function<void(std::string)>& onError_;
  std::vector<DirectoryId> ancestors_;
};

}  // namespace

void ExpandPaths(const std::vector<std::string>& operands, bool followLinks,
                 const std::function<void(Target)>& onTarget,
                 const std::function<void(std::string)>& onError) {
  Expander expander(followLinks, onTarget, onError);
  if (operands.empty()) expander.Operand("-");
  for (const std::string& operand : operands) expander.Operand(operand);
}

bool IsDirectory(const std::string& operand) {
  struct stat status;
  return operand != "-" && stat(operand.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

FileContents::~FileContents() { Release(); }

// Leaves buffer_ and capacity_ alone, so the next read can reuse the allocation.
void FileContents::Release() {
  if (mapping_) munmap(mapping_, mappedSize_);
  mapping_ = nullptr;
  data_ = {};
}

bool FileContents::Read(const Target& target, std::string* error) {
  Release();
  int fd = target.path == "-" ? STDIN_FILENO
                              : open(target.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat status;
  bool ok = fstat(fd, &status) == 0;
  if (!ok) *error = std::strerror(errno);
  // A directory can be opened read-only, so it has to be refused here.
  if (ok && S_ISDIR(status.st_mode)) {
    *error = std::strerror(EISDIR);
    ok = false;
  }
  std::size_t size = ok ? static_cast<std::size_t>(status.st_size) : 0;
  if (ok && S_ISREG(status.st_mode) && size >= kMapAtLeast) {
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
      mapping_ = mapping;
      mappedSize_ = size;
      data_ = {static_cast<const char*>(mapping), size};
    }
  }
  // Also reached when mmap failed, so a large file falls back to reading.
  if (ok && mapping_ == nullptr) {
    ok = ReadAll(fd, S_ISREG(status.st_mode) ? size : 0, error);
  }
  // A mapping outlives its descriptor, so closing is fine in either case.
  if (fd != STDIN_FILENO) close(fd);
  return ok;
}

bool FileContents::ReadAll(int fd, std::size_t sizeHint, std::string* error) {
  std::size_t used = 0;
  // With a hint of 100000 the first buffer is 100001 bytes; with none it is 65536, doubling to
  // 131072 once full.
  std::size_t wanted = std::max<std::size_t>(sizeHint + 1, 1 << 16);
  for (;;) {
    if (used == capacity_ || capacity_ < wanted) {
      std::size_t capacity = std::max({wanted, capacity_ * 2, used + 1});
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (used > 0) std::memcpy(grown.get(), buffer_.get(), used);
      buffer_ = std::move(grown);
      capacity_ = capacity;
      wanted = 0;
    }
    // There is always room left here, so a count of 0 can only mean the end of the input.
    ssize_t count = read(fd, buffer_.get() + used, capacity_ - used);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
    // A regular file read to its size needs no further read to see its end.
    if (sizeHint > 0 && used == sizeHint) break;
  }
  data_ = {buffer_.get(), used};
  return true;
}

}  // namespace condgrep
