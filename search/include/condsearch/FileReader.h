// Reading one file in parts made of whole lines.

#ifndef CONDENGINE_SEARCH_FILEREADER_H_
#define CONDENGINE_SEARCH_FILEREADER_H_

#include <condsearch/Status.h>
#include <condsearch/Target.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace condsearch {

// A file read in parts made of whole lines, with large reads into one buffer
// that is kept from file to file. Memory stays bounded by the part size and
// the longest line, whatever the size of the file, and a pipe's lines are
// passed on as they come. The failures it returns are the system's text (or
// its own), without the file's name.
//
// Thread safety: one reader per thread.
class FileReader {
 public:
  static constexpr std::size_t kPartSize = std::size_t{1} << 18;
  static constexpr std::size_t kHeadSize = 32768;  // looked at for a NUL

  static constexpr std::size_t kLongestLine = std::size_t{1} << 30;
  // Reads go to addresses aligned to this: a read into a destination a few
  // bytes past a cache line can cost several times as much.
  static constexpr std::size_t kReadAlignment = 64;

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

  // Opens `target`. With `nulEndsLongLines`, once the head holds a NUL, a
  // line that fills the buffer may end at a NUL too (for binary files whose
  // lines are not shown: their memory stays bounded as well).
  Status Open(const Target& target, bool nulEndsLongLines);
  // The next part: whole lines, but the last line of the file may lack its
  // newline; empty at the end.
  Status Next(std::string_view* part);
  // Whether the first kHeadSize bytes hold a NUL, as far as they have been
  // read: for a regular file, known once Next has given the first part; for
  // a pipe, it may turn true with a later part.
  bool HeadHasNul() const { return headHasNul_; }
  // Whether the file is read as a regular file, in parts that fill the
  // buffer (otherwise as it comes). Either is read to its end.
  bool IsRegular() const { return regular_; }
  // The offset in the file of the part Next gave last.
  std::size_t PartOffset() const { return offset_; }
  // Whether the part Next gave last is known to be the file's last: the
  // file's end was read, and the next part is empty. (A pipe's last part
  // may come before its end is seen.)
  bool AtEnd() const { return atEnd_ && begin_ == end_; }
  void Close();  // done by Open and the destructor too

  // Has Open refuse the file with this device and inode ("input file is also
  // the output").
  void RefuseFile(dev_t device, ino_t inode) {
    refused_ = {device, inode};
    refuses_ = true;
  }

 private:
  bool IsRefused(const struct stat& status) const;
  Status Reserve(std::size_t size);
  Status Grow();
  Status LineTooLong() const;
  Status CheckLines(std::size_t end) const;
  Status Fill();
  void CheckHead();

  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
  };

  const std::size_t partSize_;
  const std::size_t longestLine_;
  bool nulEndsLongLines_ = false;
  bool refuses_ = false;
  FileId refused_;

  int fd_ = -1;
  bool ownsFd_ = false;
  bool regular_ = false;
  bool atEnd_ = false;
  bool headHasNul_ = false;
  char* buffer_ = nullptr;  // mapped; reused from one file to the next
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // where the part being read starts
  std::size_t begin_ = 0;  // bytes [begin_, end_) are not yet given out
  std::size_t end_ = 0;
  std::size_t offset_ = 0;  // of buffer_[start_] in the file
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_FILEREADER_H_
