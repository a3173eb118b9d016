// condgrep's index commands, run on the condindex library:
//
//   condgrep --index [PATH]...   index the trees PATH (added to those already
//                                indexed) or bring the index up to date
//   condgrep --index-status      the indexed trees, files, bytes, age, size
//   condgrep --index-drop        remove the index
//
// The index lives in $CONDGREP_INDEX, else $XDG_CACHE_HOME/condgrep, else
// ~/.cache/condgrep; searches use it through condsearch::IndexFilter.

#ifndef CONDENGINE_TOOLS_CONDGREP_INDEXCOMMANDS_H_
#define CONDENGINE_TOOLS_CONDGREP_INDEXCOMMANDS_H_

#include "tools/condgrep/Options.h"

namespace condgrep {

// Runs --index, --index-status or --index-drop; returns the exit status.
int RunIndexCommand(const Options& options);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_INDEXCOMMANDS_H_
