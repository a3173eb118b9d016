// Opening paths longer than the system takes in one call, as a walk of a
// deep tree builds them.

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

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_PATHS_H_
