// Opening paths longer than the system takes in one call, as a walk of a
// deep tree builds them; real paths; who this process reads files as.

#ifndef CONDENGINE_SEARCH_PATHS_H_
#define CONDENGINE_SEARCH_PATHS_H_

#include <limits.h>

#include <cstddef>
#include <string>

namespace condsearch {

// The longest path given to the system in one call.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

// openat(2) with O_CLOEXEC, for a path of any length: a longer one than
// kLongestPath is opened a piece of whole names at a time. Returns the
// descriptor, or -1 with errno set.
int OpenBeneath(int directory, const char* path, int flags);

// The real absolute path of `path` (links and "." and ".." resolved), or an
// empty string when it cannot be resolved.
std::string RealPath(const std::string& path);

// Who this process reads files as: the effective user and group and the
// supplementary groups, in increasing order, as "uid:gid:group,group,...".
// Two processes of one identity may read the same files: a search server
// names the files to read only to a client of its own identity.
std::string ReaderIdentity();

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_PATHS_H_
