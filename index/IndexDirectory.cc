// The index directory, its lock and its leftovers; dropping an index.

#include "index/IndexDirectory.h"

#include <condindex/Index.h>
#include <condindex/PrivateDirectory.h>
#include <condindex/Update.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "index/Format.h"

namespace condindex {

// Takes the error as a number instead of reading errno, since a caller may have it from a Status,
// as PrepareDirectory does.
Status IoError(const std::string& what, const std::string& path, int error) {
  return Status::Error(Status::Code::kIoError,
                       what + " " + path + ": " + std::strerror(error), error,
                       path);
}

namespace {

// Whether the open file `fd` is a regular file that starts with the magic.
bool CarriesMagic(int fd) {
  struct stat status;
  char magic[sizeof format::kMagic];
  // The type is tested before the read, so a pipe or device is never read from. A file shorter
  // than the magic gives a short count and fails the test.
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         pread(fd, magic, sizeof magic, 0) ==
             static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, format::kMagic, sizeof magic) == 0;
}

// O_NOFOLLOW makes the open fail on a symbolic link in the last place of the path, and O_NONBLOCK
// keeps a FIFO without a writer from hanging it.
constexpr int kLookFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Status PrepareDirectory(const std::string& directory) {
  if (Status made = MakePrivateDirectories(directory); !made.ok()) {
    return IoError("cannot create the index directory", made.path(),
                   made.errnum());
  }
  // Making and renaming entries needs both write and search permission, so a lack of either is
  // reported here, before an update starts its work.
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    return IoError("cannot write the index in", directory, errno);
  }
  return CheckIndexDirectory(directory);
}

// Rewords two outcomes, not found and refused, in terms of an index; every other status, success
// included, is passed on as it came.
Status CheckIndexDirectory(const std::string& directory) {
  Status checked = CheckPrivateDirectory(directory);
  if (checked.code() == Status::Code::kNotFound) {
    return Status::Error(Status::Code::kNotFound, "no index in " + directory,
                         checked.errnum(), directory);
  }
  if (checked.code() == Status::Code::kRefused) {
    return Status::Error(
        Status::Code::kRefused,
        "not an index directory to trust: " + checked.message() +
            ", so its index could be forged",
        0, directory);
  }
  return checked;
}

Status CheckIndexName(const std::string& directory, const char* name) {
  std::string path = directory + "/" + name;
  int fd = open(path.c_str(), kLookFlags);
  // A free name is fine, as there is nothing to overwrite. Any other failure to open, such as on a
  // symbolic link, falls through to the refusal below.
  if (fd < 0 && errno == ENOENT) return Status();
  bool index = fd >= 0 && CarriesMagic(fd);
  if (fd >= 0) close(fd);
  if (index) return Status();
  return Status::Error(Status::Code::kRefused,
                       path +
                           " is not an index, and is left as it is: name "
                           "another index directory (CONDGREP_INDEX)",
                       0, path);
}

// Acquire can fail after it has opened the file, so the descriptor is closed here whether or not
// the lock was taken.
UpdateLock::~UpdateLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

Status UpdateLock::Acquire(
    const std::string& directory,
    const std::function<void(const std::string&)>& onWarning) {
  std::string path = directory + "/" + format::kLockFile;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return IoError("cannot lock the index in", directory, errno);
  if (Status ours = CheckPrivateFile(fd_, path); !ours.ok()) return ours;
  fchmod(fd_, 0600);  // made before the umask was left out of it
  // The first try does not block, so the warning is given only when there really is a wait. An
  // empty callback waits silently.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return Status();
  if (onWarning) {
    onWarning("waiting for another update of the index in " + directory);
  }
  while (flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait without the lock being taken, so only that error leads to
    // another try.
    if (errno != EINTR) return IoError("cannot lock", path, errno);
  }
  return Status();
}

// Call with the update lock held: the temporary file of a running update has the same prefix and
// magic as a leftover and would be removed too. Entries that cannot be opened are skipped, and no
// failure is reported.
void RemoveTemporaryFiles(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::string_view prefix = format::kTemporaryPrefix;
  while (dirent* entry = readdir(listing)) {
    if (std::string_view(entry->d_name).substr(0, prefix.size()) != prefix) {
      continue;
    }
    int fd = openat(dirfd(listing), entry->d_name, kLookFlags);
    if (fd < 0) continue;
    if (CarriesMagic(fd)) unlinkat(dirfd(listing), entry->d_name, 0);
    close(fd);
  }
  closedir(listing);
}

// An empty variable counts as unset. CONDGREP_INDEX is used as given, while the other two get a
// subdirectory; without HOME the result is relative to the working directory.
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

Status DropIndex(const std::string& directory) {
  if (Status checked = CheckIndexDirectory(directory); !checked.ok()) {
    return checked;
  }
  // Both names are checked before anything is removed, so a foreign file under either one leaves
  // the other in place as well.
  for (const char* name : {format::kIndexFile, format::kDeltaFile}) {
    if (Status ours = CheckIndexName(directory, name); !ours.ok()) return ours;
  }
  UpdateLock lock;
  if (Status locked = lock.Acquire(directory, {}); !locked.ok()) return locked;
  RemoveTemporaryFiles(directory);
  // The result is ignored because there may be no delta. The lock file stays: were it unlinked, a
  // waiting process could lock the old file while another locks a new one.
  unlink((directory + "/" + format::kDeltaFile).c_str());
  std::string path = directory + "/" + format::kIndexFile;
  if (unlink(path.c_str()) != 0) {
    // Leftovers and a stray delta are already gone by now, even though the caller is told there
    // was no index.
    if (errno == ENOENT) {
      return Status::Error(Status::Code::kNotFound, "no index in " + directory);
    }
    return IoError("cannot remove", path, errno);
  }
  return Status();
}

}  // namespace condindex
