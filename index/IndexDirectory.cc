// The index directory, its lock and its leftovers; dropping an index.

#include "index/IndexDirectory.h"

#include <condindex/Index.h>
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

Status IoError(const std::string& what, const std::string& path, int error) {
  return Status::Error(Status::Code::kIoError,
                       what + " " + path + ": " + std::strerror(error), error,
                       path);
}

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

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

Status UpdateLock::Acquire(
    const std::string& directory,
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
