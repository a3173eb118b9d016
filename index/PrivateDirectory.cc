/*
 * Makes directories with mode 0700 and tells whether a directory or an open file is private: owned
 * by the effective user and writable by neither group nor others. Both checks take the reason for
 * a refusal from NotPrivate and return it as kRefused, while a failed system call gives another
 * code.
 */
#include <condindex/PrivateDirectory.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace condindex {
namespace {

// Why a file of status `status` is not private, or empty when it is.
std::string NotPrivate(const struct stat& status) {
  if (status.st_uid != geteuid()) {
    return "is not yours (its owner is user " + std::to_string(status.st_uid) +
           ")";
  }
  // Only write bits count: 0755 passes, 0775 does not.
  if ((status.st_mode & 022) != 0) return "may be written by others";
  return {};
}

}  // namespace

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b" when no slash is left. A prefix that
// exists keeps its mode and owner.
Status MakePrivateDirectories(const std::string& directory) {
  for (std::size_t slash = 0; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    std::string prefix = directory.substr(0, slash);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away: a private directory is 0700.
      if (chmod(prefix.c_str(), 0700) != 0) {
        return Status::FromErrno("cannot create " + prefix, errno);
      }
    } else if (errno != EEXIST) {
      return Status::Error(
          Status::Code::kIoError,
          "cannot create the directory " + prefix + ": " + std::strerror(errno),
          errno, prefix);
    }
  }
  return Status();
}

Status CheckPrivateDirectory(const std::string& directory) {
  struct stat status;
  // lstat does not follow a symbolic link, so a link to a directory is refused as not a directory.
  if (lstat(directory.c_str(), &status) != 0) {
    int error = errno;
    return Status::Error(
        error == ENOENT ? Status::Code::kNotFound : Status::Code::kIoError,
        directory + ": " + std::strerror(error), error, directory);
  }
  std::string why =
      S_ISDIR(status.st_mode) ? NotPrivate(status) : "is not a directory";
  if (why.empty()) return Status();
  return Status::Error(Status::Code::kRefused,
                       "the directory " + directory + " " + why, 0, directory);
}

// Works on the descriptor, so the file checked is the one already opened, even if `path` now names
// another.
Status CheckPrivateFile(int fd, const std::string& path) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    return Status::Error(Status::Code::kIoError,
                         path + ": " + std::strerror(errno), errno, path);
  }
  std::string why =
      S_ISREG(status.st_mode) ? NotPrivate(status) : "is not a regular file";
  if (why.empty()) return Status();
  return Status::Error(Status::Code::kRefused, path + " " + why, 0, path);
}

}  // namespace condindex
