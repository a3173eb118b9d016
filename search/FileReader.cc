#include <condsearch/FileReader.h>
#include <condsearch/Lines.h>
#include <condsearch/Paths.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace condsearch {

FileReader::~FileReader() {
  Close();
  if (buffer_ != nullptr) munmap(buffer_, capacity_);
}

void FileReader::Close() {
  if (ownsFd_) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

Status FileReader::Open(const Target& target, bool nulEndsLongLines) {
  Close();
  nulEndsLongLines_ = nulEndsLongLines;
  regular_ = atEnd_ = headHasNul_ = false;
  start_ = begin_ = end_ = offset_ = 0;
  // A buffer grown for a long line of an earlier file goes back to size.
  if (capacity_ > partSize_ &&
      mremap(buffer_, capacity_, partSize_, 0) != MAP_FAILED) {
    capacity_ = partSize_;
  }
  if (target.alreadyRead) {  // standard input, at its end already
    atEnd_ = true;
    return Reserve(partSize_);
  }
  ownsFd_ = target.path != "-";
  fd_ = ownsFd_
            ? OpenBeneath(target.base, target.path.c_str() + target.relative,
                          O_RDONLY | O_CLOEXEC)
            : STDIN_FILENO;
  if (fd_ >= 0 && ownsFd_ && target.regular && !refuses_) {
    // Its status need not be looked at: the end is a read of nothing.
    regular_ = true;
    Status reserved = Reserve(partSize_);
    if (!reserved.ok()) Close();
    return reserved;
  }
  struct stat status;
  Status failure = fd_ < 0                    ? Status::FromErrno("", errno)
                   : fstat(fd_, &status) != 0 ? Status::FromErrno("", errno)
                   : S_ISDIR(status.st_mode)  ? Status::FromErrno("", EISDIR)
                   : IsRefused(status)
                       ? Status::Error("input file is also the output")
                       : Reserve(partSize_);
  if (fd_ < 0) ownsFd_ = false;
  if (!failure.ok()) {
    Close();
    return failure;
  }
  // A regular file of size 0 may still have contents (as in /proc): it is
  // read to its end like a pipe.
  regular_ = S_ISREG(status.st_mode) && status.st_size > 0;
  return Status();
}

bool FileReader::IsRefused(const struct stat& status) const {
  return refuses_ && S_ISREG(status.st_mode) &&
         status.st_dev == refused_.device && status.st_ino == refused_.inode;
}

Status FileReader::Reserve(std::size_t size) {
  if (size <= capacity_) return Status();
  void* grown = buffer_ == nullptr
                    ? mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                    : mremap(buffer_, capacity_, size, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return Status::FromErrno("", errno);
  buffer_ = static_cast<char*>(grown);
  capacity_ = size;
  return Status();
}

// One read after what the buffer holds. Every file ends at a read of
// nothing, never at a read that does not fill the room it was given: a
// regular file may come in pieces (sysfs gives 4 KiB a read, FUSE with
// direct_io what the server sends) and may grow past the size it had.
Status FileReader::Fill() {
  ssize_t count;
  do {
    count = read(fd_, buffer_ + end_, capacity_ - end_);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return Status::FromErrno("", errno);
  end_ += static_cast<std::size_t>(count);
  atEnd_ = count == 0;
  return Status();
}

// The head is looked at as it is read: a pipe's may come in pieces.
void FileReader::CheckHead() {
  if (offset_ < kHeadSize && !headHasNul_) {
    headHasNul_ =
        std::memchr(buffer_ + start_, '\0',
                    std::min(end_ - start_, kHeadSize - offset_)) != nullptr;
  }
}

// Only a buffer grown past the longest line and its newline can hold a line
// longer than that limit; the lines of a part taken from it are measured.
Status FileReader::CheckLines(std::size_t end) const {
  if (capacity_ <= longestLine_ + 1) return Status();
  LineIterator lines(std::string_view(buffer_, end), start_);
  for (Line line; lines.Next(&line);) {
    if (line.end - line.begin > longestLine_) return LineTooLong();
  }
  return Status();
}

Status FileReader::LineTooLong() const {
  return Status::Error("a line is longer than " + std::to_string(longestLine_) +
                       " bytes");
}

// Room for a longer line, when the one that fills the buffer is not yet too
// long: twice the buffer, up to the longest line, its newline and the room
// before it that aligns the read after it.
Status FileReader::Grow() {
  if (end_ - start_ > longestLine_) return LineTooLong();
  return Reserve(
      std::min(capacity_ * 2, longestLine_ + 1 + kReadAlignment - 1));
}

Status FileReader::Next(std::string_view* part) {
  // What is left after the last part moves to the front: at most a line,
  // put where the read after it starts aligned.
  std::size_t left = end_ - begin_;
  std::size_t pad = (kReadAlignment - left % kReadAlignment) % kReadAlignment;
  if (left + pad + kReadAlignment > capacity_) pad = 0;  // a small buffer
  std::memmove(buffer_ + pad, buffer_ + begin_, left);
  offset_ += begin_ - start_;
  start_ = begin_ = pad;
  end_ = pad + left;
  const char* cut = nullptr;  // the last byte of the part, once found
  while (cut == nullptr) {
    if (!atEnd_) {
      if (end_ == capacity_) {
        if (Status grown = Grow(); !grown.ok()) return grown;
      }
      if (Status filled = Fill(); !filled.ok()) return filled;
      CheckHead();
    }
    if (atEnd_) {
      if (Status checked = CheckLines(end_); !checked.ok()) return checked;
      begin_ = end_;
      *part = {buffer_ + start_, end_ - start_};
      return Status();
    }
    // A regular file fills the buffer; a pipe gives what it has.
    if (regular_ && end_ < capacity_) continue;
    cut = static_cast<const char*>(
        memrchr(buffer_ + start_, '\n', end_ - start_));
    // The lines of a binary file are not shown, so a NUL may end one that
    // fills the buffer, which then need not grow.
    if (cut == nullptr && end_ == capacity_ && nulEndsLongLines_ &&
        headHasNul_) {
      cut = static_cast<const char*>(
          memrchr(buffer_ + start_, '\0', end_ - start_));
    }
  }
  begin_ = static_cast<std::size_t>(cut - buffer_) + 1;
  if (Status checked = CheckLines(begin_); !checked.ok()) return checked;
  *part = {buffer_ + start_, begin_ - start_};
  return Status();
}

}  // namespace condsearch
