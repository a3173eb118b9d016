// Lines of a buffer: the one way condgrep walks over lines, and counts them.
// A line is the bytes up to a "\n" (not included) or up to the end of the
// data.

#ifndef CONDENGINE_SEARCH_LINES_H_
#define CONDENGINE_SEARCH_LINES_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace condsearch {

// A line as offsets into its buffer: [begin, end), `end` at its "\n" or at
// the end of the data.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The lines of data[begin, limit) in order; a "\n" at limit - 1 ends the last
// one, and no empty line follows it.
class LineIterator {
 public:
  explicit LineIterator(std::string_view data, std::size_t begin = 0)
      : LineIterator(data, begin, data.size()) {}
  LineIterator(std::string_view data, std::size_t begin, std::size_t limit)
      : data_(data), next_(begin), limit_(limit) {}

  // The next line into `line`; false after the last.
  bool Next(Line* line) {
    if (next_ >= limit_) return false;
    const void* newline =
        std::memchr(data_.data() + next_, '\n', limit_ - next_);
    std::size_t end =
        newline ? static_cast<const char*>(newline) - data_.data() : limit_;
    *line = {next_, end};
    next_ = end + 1;
    return true;
  }

  // Where the line after the last one given starts.
  std::size_t position() const { return next_; }

 private:
  std::string_view data_;
  std::size_t next_;
  std::size_t limit_;
};

// The number of "\n" bytes in `data`: the line ends a part of a file
// passes, counted for line numbers without visiting the lines (64 bytes a
// step where the processor allows).
std::size_t CountLineEnds(std::string_view data);

// The text of `line` in `data`.
inline std::string_view TextOf(std::string_view data, Line line) {
  return data.substr(line.begin, line.end - line.begin);
}

// The line of `data` that holds the byte at `position`, whose start is known
// to be at `from` or after it.
inline Line LineAround(std::string_view data, std::size_t position,
                       std::size_t from = 0) {
  const void* newline =
      position <= from ? nullptr
                       : memrchr(data.data() + from, '\n', position - from);
  std::size_t begin =
      newline ? static_cast<const char*>(newline) - data.data() + 1 : from;
  Line line;
  LineIterator(data, begin).Next(&line);
  return line;
}

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_LINES_H_
