// Internal to condindex: not installed. The index directory: made, locked,
// cleaned of a killed update's leftovers, and dropped.

#ifndef CONDENGINE_INDEX_INDEXDIRECTORY_H_
#define CONDENGINE_INDEX_INDEXDIRECTORY_H_

#include <condindex/Status.h>

#include <functional>
#include <string>

namespace condindex {

// "WHAT PATH: strerror(error)", an I/O error about `path`.
Status IoError(const std::string& what, const std::string& path, int error);

// Makes the index directory `directory` (0700, and the missing directories
// above it too) and checks that the user may write there and that it is
// private: another user's, or one others may write, is refused, since an
// index there could be forged to hide files from a search.
Status PrepareDirectory(const std::string& directory);

// kRefused unless `directory` is a private directory (see
// CheckPrivateDirectory); kNotFound, "no index in ...", when it is missing.
Status CheckIndexDirectory(const std::string& directory);

// kOk when the file `name` in `directory` is missing or an index file (a
// regular file that starts with the index's magic); kRefused otherwise, so
// that nothing else is ever replaced or removed.
Status CheckIndexName(const std::string& directory, const char* name);

// The update lock of an index directory, held until destroyed.
class UpdateLock {
 public:
  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();
  // Takes the lock, waiting for another update to finish (said first to
  // `onWarning`).
  Status Acquire(const std::string& directory,
                 const std::function<void(const std::string&)>& onWarning);

 private:
  int fd_ = -1;
};

// Removes what updates that were killed left: temporary files that carry
// the index's magic. REQUIRES: the lock is held, so that no other update is
// writing.
void RemoveTemporaryFiles(const std::string& directory);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_INDEXDIRECTORY_H_
