// What the searcher reports one file's results to. The searcher decides
// lines; a sink (a printer) decides what to make of them.

#ifndef CONDENGINE_SEARCH_SINK_H_
#define CONDENGINE_SEARCH_SINK_H_

#include <condsearch/Target.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace condsearch {

// A line reported to a sink: selected, or shown as context around one.
struct ReportedLine {
  std::string_view text;   // without its "\n"
  std::size_t number = 0;  // from 1, when line numbers are counted; else 0
  std::size_t offset = 0;  // of its first byte in the file
  bool binary = false;     // the file has been found to be binary so far
  // The numbers of the conditions of a set that hold for a selected line,
  // when they are asked for.
  std::span<const std::uint64_t> conditions;
};

struct FileSummary {
  std::size_t selected = 0;  // lines selected
  std::size_t bytes = 0;     // bytes searched
  bool binary = false;
  // With whole-file conditions (--files): the condition holds over the file,
  // which is selected even with no line to report.
  bool selectedAsFile = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A file is about to be searched.
  virtual void Begin(const Target& target) = 0;
  // A selected line, in order. Returns false to stop searching the file.
  virtual bool Selected(const ReportedLine& line) = 0;
  // A line before or after a selected one, when context is asked for; in
  // order with the selected lines, and never the same line twice.
  virtual void Context(const ReportedLine&) {}
  // Every line of the part of a file read so far is reported; called for
  // files read as they come (a pipe, a terminal).
  virtual void PartDone() {}
  // The file was searched to its end, or stopped.
  virtual void End(const FileSummary& summary) = 0;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_SINK_H_
