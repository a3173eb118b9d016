// condgrep's use of the index (the condindex library): the index commands,
// and the filter that lets a search leave unread the files the index shows
// cannot hold the condition.
//
//   condgrep --index [PATH]...   index the trees PATH (added to those already
//                                indexed) or bring the index up to date
//   condgrep --index-status      the indexed trees, files, bytes, age, size
//   condgrep --index-drop        remove the index
//
// The index lives in $CONDGREP_INDEX, else $XDG_CACHE_HOME/condgrep, else
// ~/.cache/condgrep. A search whose operands lie under indexed trees uses it
// unless --no-index is given; files changed since the last update are found
// by their status and read, so the output is the scan's. With --stale-ok
// that check is skipped, which a notice on standard error says.
//
// Thread safety: IndexFilter::Skippable may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_
#define CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_

#include <condengine/CondEngine.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/condgrep/Options.h"
#include "tools/condgrep/Target.h"

namespace condindex {
class Index;
class Narrowing;
}  // namespace condindex

namespace condgrep {

// Runs --index, --index-status or --index-drop; returns the exit status.
int RunIndexCommand(const Options& options);

class IndexFilter {
 public:
  // The filter for a search with `options` of the condition `engine` holds,
  // or null when the index is not to be used (none, not wanted, no operand
  // under an indexed tree, or -v). A damaged or foreign index is reported
  // in one line on standard error; the search then reads every file.
  static std::unique_ptr<IndexFilter> ForSearch(
      const Options& options, const condengine::ConditionEngine& engine);
  ~IndexFilter();

  // Whether `target` needs no reading: the condition holds on none of its
  // lines, as the index shows for the file's current status.
  bool Skippable(const Target& target) const;

 private:
  IndexFilter() = default;
  std::string AbsolutePath(const std::string& path) const;

  std::unique_ptr<condindex::Index> index_;
  std::unique_ptr<condindex::Narrowing> narrowing_;
  bool checkStatus_ = true;
  // Operands and their real absolute paths, to map the walk's paths.
  std::vector<std::pair<std::string, std::string>> operands_;
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_
