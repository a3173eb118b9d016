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

// Makes `directory` and the directories above it that are missing.
Status MakeDirectories(const std::string& directory);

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

// Removes what updates that were killed left. REQUIRES: the lock is held,
// so that no other update is writing.
void RemoveTemporaryFiles(const std::string& directory);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_INDEXDIRECTORY_H_
