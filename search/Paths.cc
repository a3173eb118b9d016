/*
 * Opens paths too long for one openat call piece by piece, resolves paths through realpath, and
 * renders the process's effective ids and groups as a string.
 */
#include <condsearch/Paths.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace condsearch {

// Intermediate descriptors are closed as the walk moves on; `directory` stays the caller's and is
// never closed here.
int OpenBeneath(int directory, const char* path, int flags) {
  std::size_t length = std::strlen(path);
  if (length <= kLongestPath) return openat(directory, path, flags | O_CLOEXEC);
  int from = directory;
  const char* rest = path;
  while (std::strlen(rest) > kLongestPath) {
    // Cutting at the last slash within the limit keeps each piece shorter than kLongestPath; with
    // none, or only a leading one, the path cannot be split.
    const void* slash = memrchr(rest, '/', kLongestPath);
    const char* cut = static_cast<const char*>(slash);
    if (cut == nullptr || cut == rest) {
      if (from != directory) close(from);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string piece(rest, static_cast<std::size_t>(cut - rest));
    int next = openat(from, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Saved first because close may overwrite errno.
    int error = errno;
    if (from != directory) close(from);
    if (next < 0) {
      errno = error;
      return -1;
    }
    from = next;
    rest = cut + 1;
  }
  int fd = openat(from, rest, flags | O_CLOEXEC);
  int error = errno;
  if (from != directory) close(from);
  errno = error;
  return fd;
}

// Empty when realpath fails, as for a missing path.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::string ReaderIdentity() {
  // Size 0 only asks for the count.
  std::vector<gid_t> groups(
      static_cast<std::size_t>(std::max(0, getgroups(0, nullptr))));
  int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  // Sorting makes the string independent of listing order: user 1000, group 100, groups 27 and 4
  // give "1000:100:4,27".
  std::sort(groups.begin(), groups.end());
  std::string identity =
      std::to_string(geteuid()) + ":" + std::to_string(getegid()) + ":";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    identity += (i == 0 ? "" : ",") + std::to_string(groups[i]);
  }
  return identity;
}

}  // namespace condsearch
