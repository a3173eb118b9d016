// What the searcher reports one file's results to. The searcher decides
// lines; a sink (a printer) decides what to make of them.

#ifndef CONDENGINE_TOOLS_CONDGREP_SINK_H_
#define CONDENGINE_TOOLS_CONDGREP_SINK_H_

#include <cstddef>
#include <string_view>

#include "tools/condgrep/Target.h"

namespace condgrep {

struct SelectedLine {
  std::string_view text;   // without its "\n"
  std::size_t number = 0;  // from 1, when line numbers are counted; else 0
  bool binary = false;     // the file has been found to be binary so far
};

struct FileSummary {
  std::size_t selected = 0;  // lines selected
  bool binary = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A file is about to be searched.
  virtual void Begin(const Target& target) = 0;
  // A selected line, in order. Returns false to stop searching the file.
  virtual bool Selected(const SelectedLine& line) = 0;
  // Every line of the part of a file read so far is reported; called for
  // files read as they come (a pipe, a terminal).
  virtual void PartDone() {}
  // The file was searched to its end, or stopped by Selected.
  virtual void End(const FileSummary& summary) = 0;
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_SINK_H_
