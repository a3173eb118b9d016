// Directories for a user's private files, as the index and the search's
// cache of compiled words keep them: made 0700 (whatever the umask), and
// used only while they are the user's own and no one else may write them,
// since what such a file says decides what a search reads. One owner of
// that check, for every cache.
//
//   if (condindex::MakePrivateDirectories(directory).ok() &&
//       condindex::CheckPrivateDirectory(directory).ok()) ...  // use it
//
// Thread safety: plain functions of the file system.

#ifndef CONDENGINE_INDEX_CONDINDEX_PRIVATEDIRECTORY_H_
#define CONDENGINE_INDEX_CONDINDEX_PRIVATEDIRECTORY_H_

#include <condindex/Status.h>

#include <string>

namespace condindex {

// Makes `directory` and the missing directories above it, each made 0700.
// Directories already there are left as they are.
Status MakePrivateDirectories(const std::string& directory);

// kOk when `directory` is a directory, not a symbolic link, that the
// effective user owns and that neither its group nor others may write;
// kNotFound when it is missing; kRefused, with a message saying why,
// otherwise.
Status CheckPrivateDirectory(const std::string& directory);

// The same of the open file `fd` named `path`: a regular file of the user's
// own that no one else may write.
Status CheckPrivateFile(int fd, const std::string& path);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_PRIVATEDIRECTORY_H_
