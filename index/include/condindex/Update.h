// Building and updating an index. The index never walks a tree: as in a
// codesearch-style index, the caller walks the indexed trees and hands the
// update each regular file (its absolute path and status), and gives it a
// reader that hands a file's bytes to a TrigramSet. The update decides
// which files are new or changed, has only those read (on several threads,
// in windows of bounded size), and writes the new index or delta.
// condsearch::UpdateIndex (condsearch/IndexUpdate.h) drives an update with
// the search library's own walk and reader, so that the index sees a file as
// a search reads it.
//
//   condindex::UpdateOptions options;
//   options.addRoots = {"/src/linux"};
//   std::unique_ptr<condindex::Update> update;
//   condindex::Status status =
//       condindex::Update::Begin(directory, options, &update);
//   std::vector<condindex::WalkedFile> files;  // every regular file under
//   ...                                        // update->roots()
//   status = update->Commit(std::move(files), readers, &report);
//
// Errors are values (Status). Thread safety: one thread uses an Update;
// Commit calls the readers it makes from several threads, one reader per
// thread. Updates and DropIndex may run in several processes at once: the
// lock in the index directory orders them.

#ifndef CONDENGINE_INDEX_CONDINDEX_UPDATE_H_
#define CONDENGINE_INDEX_CONDINDEX_UPDATE_H_

#include <condindex/Index.h>
#include <condindex/Status.h>
#include <condindex/Trigrams.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace condindex {

// How far an update has come, for a front end to show while it runs: the
// update and its caller's walk count here as they go; any thread may read.
struct UpdateProgress {
  std::atomic<std::size_t> filesFound{0};   // by the walk
  std::atomic<std::size_t> filesToRead{0};  // known once the walk is done
  std::atomic<std::size_t> filesRead{0};
  std::atomic<std::uint64_t> bytesRead{0};
};

struct UpdateOptions {
  // Trees to add to the indexed ones. They must be readable directories;
  // they are kept by their absolute real paths.
  std::vector<std::string> addRoots;
  unsigned threads = 0;  // 0: one per core
  // Re-read every file, even those the previous index holds unchanged.
  bool rebuild = false;
  // Files changed within the file times' granularity before the update (as
  // right after a copy or a checkout) cannot be told unchanged by their
  // times later, and would be read by every search until the next update.
  // With this, when they are more than a few (16) or most of the files, the
  // update waits that granularity out (a second at most) before it reads
  // them, as git settles racily clean entries, so that they are indexed at
  // once; a few are left to be read directly, so that saving one file and
  // updating costs no second.
  bool settleRecent = false;
  // Where the update counts what it has done, if anywhere.
  UpdateProgress* progress = nullptr;
  // Called with each warning (a file that could not be read or that changed
  // while it was read: it is searched directly until the next update), and
  // when the update waits for another one to finish.
  std::function<void(const std::string& message)> onWarning;
};

struct UpdateReport {
  std::size_t filesRead = 0;    // read now: new or changed
  std::size_t filesKept = 0;    // unchanged, taken from the previous index
  std::size_t filesGone = 0;    // in the previous index, no longer there
  std::size_t filesDirect = 0;  // not indexed: to be searched directly
  std::uint64_t bytesRead = 0;
};

// A regular file of the indexed trees, as the caller's walk found it.
struct WalkedFile {
  std::string path;    // absolute, under one of the roots
  struct stat status;  // from lstat: the file as the walk saw it
};

// Reads files for an update, one thread's.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Hands every byte of the file `path` (absolute), in order, to `trigrams`
  // (a set Reset before, or a summary), and sets `*after` to the file's
  // status once read. A failure, in a message naming the file, leaves the
  // file to be searched directly; one with errno ENOENT says the file is
  // gone. The file must be read as a search reads it: one that a search
  // could not read (a line over its limit, say) is a failure here too.
  virtual Status Read(const std::string& path, TrigramSink& trigrams,
                      struct stat* after) = 0;
};

// Makes the reader of one thread.
using ContentReaders = std::function<std::unique_ptr<ContentReader>()>;

class Update {
 public:
  // Starts an update of the index in `directory` (created if missing): takes
  // the lock, opens the previous index and works out the trees to walk, its
  // and the added ones. On failure nothing is changed.
  static Status Begin(const std::string& directory,
                      const UpdateOptions& options,
                      std::unique_ptr<Update>* update);
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;
  ~Update();  // releases the lock

  // The trees to walk: absolute real paths, none inside another.
  const std::vector<std::string>& roots() const;
  // Whether the directory with this device and inode is the index's own,
  // which the walk is to leave out.
  bool IsIndexDirectory(dev_t device, ino_t inode) const;

  // Brings the index up to date with `files`, every regular file under
  // roots() in any order: only files whose size, modification or change
  // time, inode or device changed, and new files, are read, each by a
  // reader from `readers`, and `*report` (may be null) says what was done.
  // On success the new index has replaced the old one; on failure the previous
  // index, if any, is unchanged and nothing of the new one is left behind.
  // REQUIRES: called once.
  Status Commit(std::vector<WalkedFile> files, const ContentReaders& readers,
                UpdateReport* report);

 private:
  struct State;
  explicit Update(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Removes the index in `directory`; kNotFound if there is none.
Status DropIndex(const std::string& directory);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_UPDATE_H_
