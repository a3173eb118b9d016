// Finding and reading condgrep's input files.

#ifndef CONDENGINE_TOOLS_CONDGREP_FILES_H_
#define CONDENGINE_TOOLS_CONDGREP_FILES_H_

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace condgrep {

struct Target {
  std::string path;   // "-" for standard input
  std::string label;  // the name shown: the path, or "(standard input)"
  // Where the file is opened from: path[relative...] under the directory
  // `base`, so that a walk's common prefix is not looked up for every file.
  int base = AT_FDCWD;
  std::size_t relative = 0;
  // Set when the walk could not go on here: the message to report in the
  // file's place, so that it comes in the order of the walk.
  std::string problem = {};
};

// The directory operands, opened before any thread starts so that every
// thread has them: the files under them are opened relative to them, without
// looking their common prefix up again. At most kMaxOpened are opened, and
// at most an eighth of the descriptor limit (the rest are walked by their
// paths); all are closed by the destructor.
class OperandDirectories {
 public:
  static constexpr std::size_t kMaxOpened = 64;
  explicit OperandDirectories(const std::vector<std::string>& operands);
  OperandDirectories(const OperandDirectories&) = delete;
  OperandDirectories& operator=(const OperandDirectories&) = delete;
  ~OperandDirectories();
  // The descriptor of operand `i`, or AT_FDCWD.
  int Descriptor(std::size_t i) const;

 private:
  std::vector<int> descriptors_;
};

// Expands the operands into the files to search, passing each to `onTarget`
// in order as it is found, until it returns false: a directory is searched
// recursively in name order. Symbolic links met inside directories are followed
// only with `followLinks`; a directory that contains itself is reported and
// skipped. Each problem is passed in its place as a Target with `problem`
// set. `helpers` threads read directories ahead of the walk (none: the walk
// reads them all itself).
void ExpandPaths(const std::vector<std::string>& operands,
                 const OperandDirectories& directories, bool followLinks,
                 unsigned helpers, const std::function<bool(Target)>& onTarget);

// Gives the calling thread its own copy of the descriptor table, so that its
// opens and closes do not wait for other threads' at the table's lock.
// Descriptors it opens afterwards are its own; those it has already are
// shared with the other threads.
void UseOwnDescriptorTable();

// Whether an operand names a directory (its files are then shown with their
// names).
bool IsDirectory(const std::string& operand);

// A file read in parts made of whole lines, with large reads into one buffer
// that is kept from file to file. Memory stays bounded by the part size and
// the longest line, whatever the size of the file, and a pipe's lines are
// passed on as they come.
class FileReader {
 public:
  static constexpr std::size_t kPartSize = std::size_t{1} << 20;
  static constexpr std::size_t kHeadSize = 32768;  // looked at for a NUL

  static constexpr std::size_t kLongestLine = std::size_t{1} << 30;

  // Parts are about `partSize` bytes, more only for a longer line. A line
  // longer than `longestLine` is an error, so that a file without line ends
  // (a device, say) cannot take all memory.
  explicit FileReader(std::size_t partSize = kPartSize,
                      std::size_t longestLine = kLongestLine)
      : partSize_(std::max<std::size_t>(partSize, 1)),
        longestLine_(longestLine) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Opens `target`; on failure returns false with `error` set (errno text).
  // With `nulEndsLongLines`, once the head holds a NUL, a line that fills
  // the buffer may end at a NUL too (for binary files whose lines are not
  // shown: their memory stays bounded as well).
  bool Open(const Target& target, bool nulEndsLongLines, std::string* error);
  // The next part: whole lines, but the last line of the file may lack its
  // newline; empty at the end. On failure returns false with `error` set.
  bool Next(std::string_view* part, std::string* error);
  // Whether the first kHeadSize bytes hold a NUL, as far as they have been
  // read: for a regular file, known once Next has given the first part; for
  // a pipe, it may turn true with a later part.
  bool HeadHasNul() const { return headHasNul_; }
  // Whether the file is read as a regular file, to the size it had when
  // opened (otherwise to its end, as it comes).
  bool IsRegular() const { return regular_; }
  void Close();  // done by Open and the destructor too

 private:
  bool Reserve(std::size_t size, std::string* error);
  bool Grow(std::string* error);
  bool Fill(std::string* error);
  void CheckHead();

  const std::size_t partSize_;
  const std::size_t longestLine_;
  bool nulEndsLongLines_ = false;

  int fd_ = -1;
  bool ownsFd_ = false;
  bool regular_ = false;
  std::size_t remaining_ = 0;  // of a regular file, by its size when opened
  bool atEnd_ = false;
  bool headHasNul_ = false;
  char* buffer_ = nullptr;  // mapped; reused from one file to the next
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // bytes [begin_, end_) are not yet given out
  std::size_t end_ = 0;
  std::size_t offset_ = 0;  // of buffer_[0] in the file
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_FILES_H_
