// What the searcher reports one file's results to. The searcher decides
// lines and finds the matches of the words in them; a sink (a printer, a
// JSON stream, an HTTP response) decides what to make of them and never
// searches again.
//
// Events come in this order for a file: Begin; then the lines, selected and
// context, in file order, each line's matches handed over in batches of at
// most kMatchBatch (Selected or Context with the first batch, MoreMatches
// with each further one), with ContextBreak between two groups of lines
// that are not next to each other; PartDone after each part of a file read
// as it comes; End.
//
// Thread safety: a sink is used by one thread at a time.

#ifndef CONDENGINE_SEARCH_SINK_H_
#define CONDENGINE_SEARCH_SINK_H_

#include <condsearch/Target.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace condsearch {

// Which reported lines come with the matches of their words.
enum class MatchReport {
  kNone,
  kSelected,            // selected lines
  kSelectedAndContext,  // selected and context lines
};

// A match of a word in a reported line: text[begin, end).
struct MatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The most matches handed over with one event: a line with millions of
// matches costs the sink no more memory than one with a few.
inline constexpr std::size_t kMatchBatch = 4096;

// A line reported to a sink: selected, or shown as context around one.
struct ReportedLine {
  std::string_view text;   // without its "\n"
  std::size_t number = 0;  // from 1, when line numbers are counted; else 0
  std::size_t offset = 0;  // of its first byte in the file
  bool binary = false;     // the file has been found to be binary so far
  // The line ends with a "\n" in the file (only the last line of a file can
  // lack one).
  bool newline = true;
  // For one condition (not a set), the mask of the words a selected line
  // holds: bit i for the word lettered 'b' + i. 0 for context lines.
  std::uint32_t words = 0;
  // The numbers of the conditions of a set that hold for a selected line,
  // when they are asked for.
  std::span<const std::uint64_t> conditions;
  // The matches of the words in the line, when they are asked for
  // (SearchSettings::matches): leftmost first, the longest of those that
  // start together, none overlapping another (as grep -o prints them). The
  // first batch, or the next one in MoreMatches; `moreMatches` says whether
  // another batch of the same line follows.
  std::span<const MatchRange> matches;
  bool moreMatches = false;
};

struct FileSummary {
  std::size_t selected = 0;  // lines selected
  std::size_t bytes = 0;     // bytes searched
  bool binary = false;
  std::size_t binaryOffset = SIZE_MAX;  // of the first NUL, when found
  // With whole-file conditions (--files): the condition holds over the file,
  // which is selected even with no line to report.
  bool selectedAsFile = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A file is about to be searched.
  virtual void Begin(const Target& target) = 0;
  // A selected line, in order. Returns false to stop searching the file
  // (its remaining batches of matches still come).
  virtual bool Selected(const ReportedLine& line) = 0;
  // A line before or after a selected one, when context is asked for; in
  // order with the selected lines, and never the same line twice.
  virtual void Context(const ReportedLine&) {}
  // The next batch of matches of the line last reported: line.matches;
  // the other fields are those of that line.
  virtual void MoreMatches(const ReportedLine&) {}
  // The next line reported is not next to the last one reported (with
  // context asked for; never before a file's first line).
  virtual void ContextBreak() {}
  // Every line of the part of a file read so far is reported; called for
  // files read as they come (a pipe, a terminal).
  virtual void PartDone() {}
  // The file was searched to its end, or stopped.
  virtual void End(const FileSummary& summary) = 0;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_SINK_H_
