// A file to search, as the walk hands it to the reader.

#ifndef CONDENGINE_SEARCH_TARGET_H_
#define CONDENGINE_SEARCH_TARGET_H_

#include <fcntl.h>

#include <cstddef>
#include <string>

namespace condsearch {

struct Target {
  std::string path;   // "-" for standard input
  std::string label;  // the name shown: the path, or "(standard input)"
  // Where the file is opened from: path[relative...] under the directory
  // `base`, so that a walk's common prefix is not looked up for every file.
  int base = AT_FDCWD;
  std::size_t relative = 0;
  // Standard input named again after it was read: read as empty.
  bool alreadyRead = false;
  // The walk saw a regular file: it is read without a look at its status,
  // filling the buffer before lines are cut, to a read of nothing.
  bool regular = false;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_TARGET_H_
