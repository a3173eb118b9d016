// The files /api/file may show: regular files under a served tree, named as
// the search results name them (the tree's path, then the path inside it).
//
// A name is refused, before anything is opened, when it is under no served
// tree, or when a part of it is empty, ".", "..", or hidden (starts with
// "."), or when it holds a NUL byte. It is then opened one part at a time
// from the tree's directory with openat and O_NOFOLLOW, so that a symbolic
// link anywhere on the way, or a directory swapped for one while it is
// opened, is refused too; the last part must be a regular file.
//
// Thread safety: the functions may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_FILEACCESS_H_
#define CONDENGINE_TOOLS_CONDSERVE_FILEACCESS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace condserve {

enum class Access {
  kOpened,
  kRefused,   // a name /api/file never serves: 403
  kNotFound,  // no such file, or not a regular file: 404
};

// Splits `path` into its served tree (one of `roots`, absolute) and the
// parts below it; kRefused as above.
Access CheckServedPath(std::string_view path,
                       const std::vector<std::string>& roots, std::string* root,
                       std::vector<std::string>* parts);

// Opens `path` for reading as above; on kOpened, `*fd` is its descriptor,
// which the caller closes.
Access OpenServedFile(std::string_view path,
                      const std::vector<std::string>& roots, int* fd);

// Lines `start` to `end` (from 1, both included) of the open file `fd`, as
// JSON: {"path":...,"start":A,"end":B,"lines":[{"line_number":N,
// "text":"..."},...]}; `end` stops at the file's last line. Lines are
// given without their "\n", bad UTF-8 replaced by U+FFFD. At most
// kMostFileBytes are read. False when the file cannot be read.
inline constexpr std::size_t kMostFileLines = 10000;
inline constexpr std::size_t kMostFileBytes = std::size_t{64} << 20;
bool FileLinesJson(int fd, std::string_view path, std::size_t start,
                   std::size_t end, std::string* json);

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_FILEACCESS_H_
