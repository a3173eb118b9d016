// The pipeline: the walk and the search of its files shared by several
// threads, and the results written in the order of the walk by another — all
// at once, so that the search of the first files starts while later
// directories are still being read. Output keeps file order, and a file's
// lines are never interleaved with another's.

#ifndef CONDENGINE_TOOLS_CONDGREP_PIPELINE_H_
#define CONDENGINE_TOOLS_CONDGREP_PIPELINE_H_

#include <condprint/Printers.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <condsearch/Walker.h>
#include <condsearch/WholeFile.h>

#include <functional>
#include <string>
#include <vector>

namespace condgrep {

struct PipelineSettings {
  condsearch::WalkSettings walk;
  // The operands are the files a walk found, not named by the user (a
  // running server listed them): searched as a walk's files are.
  bool listed = false;
  bool stopAtFirstSelected = false;  // the first selected line ends the run
  bool stats = false;                // the figures of the search at the end
  bool quietProblems = false;        // files that cannot be read go unsaid
  unsigned threads = 1;              // searching threads; 1: all on this one
  bool wholeFiles = false;  // files selected by the condition over each whole
  condsearch::WholeFileReport wholeFileReport =
      condsearch::WholeFileReport::kLines;
  condsearch::SearchSettings search;
  condprint::PrintSettings print;
  // When set and true for a file (the entry of the walk's directory, open as
  // the descriptor or -1, aimed at as the target), the file is taken to have
  // no selected line without being read (the index knows it cannot hold the
  // condition). A notice it sets is said once, in the file's place.
  std::function<bool(const condsearch::WalkDirectory&, int,
                     const condsearch::WalkEntry&, const condsearch::Target&,
                     condsearch::Status*)>
      skippable;
};

struct PipelineOutcome {
  bool selected = false;  // some line was selected
  bool failed = false;    // some file or directory could not be searched
  int writeError = 0;     // errno of the write that failed; no more was written
  // Threads were left running once the answer was known (blocked in a system
  // call): the caller is to end the process as soon as it has said its last.
  bool abandoned = false;
};

// Runs the search, writing results to standard output and problems to
// standard error (each as "condgrep: MESSAGE").
PipelineOutcome RunPipeline(const PipelineSettings& settings,
                            const condsearch::WordMatcher& matcher);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_PIPELINE_H_
