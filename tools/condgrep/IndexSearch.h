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
// A set of conditions (several -e, -f FILE) narrows too: a file is read when
// any of them can hold in it. With --files a file that cannot hold the
// condition is not selected, so -L lists it without reading it.
//
// Thread safety: IndexFilter::Skippable may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_
#define CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/condgrep/Options.h"
#include "tools/condgrep/Target.h"

namespace condgrep {

// Runs --index, --index-status or --index-drop; returns the exit status.
int RunIndexCommand(const Options& options);

class IndexFilter {
 public:
  // The filter for a search with `options` (whose conditions are usable),
  // or null when the index is not to be used (none, not wanted, no operand
  // under an indexed tree, -v, --json or --stats). A damaged or foreign index
  // is reported in one line on standard error; the search then reads every
  // file the index cannot vouch for.
  // The file standard output writes into, `output`, is never skipped: its
  // search reports it as the output.
  static std::unique_ptr<IndexFilter> ForSearch(
      const Options& options,
      const std::optional<std::pair<dev_t, ino_t>>& output);
  ~IndexFilter();

  // Whether `target` needs no reading: the conditions hold on none of its
  // lines, as the index shows for the file's current status. Allocates
  // nothing but for the first file of a directory on each thread.
  bool Skippable(const Target& target) const;

 private:
  struct DirectoryCache;
  IndexFilter() = default;
  // Sets `out` to the real absolute path of a path of the walk; false when
  // it is under no operand.
  bool AbsolutePath(std::string_view path, std::string* out) const;
  // Whether the verdict skips the file; a damaged index is said once.
  bool Skipped(condindex::Verdict verdict) const;
  // Whether `target`, the file `name` in `directory`, is skipped.
  bool SkippableIn(const Target& target,
                   condindex::Narrowing::Directory& directory,
                   std::string_view name) const;

  std::unique_ptr<condindex::Index> index_;
  std::unique_ptr<condindex::Narrowing> narrowing_;
  bool checkStatus_ = true;
  std::optional<std::pair<dev_t, ino_t>> output_;
  std::uint64_t serial_ = 0;  // tells this filter's cached directories
  mutable std::atomic<bool> damageReported_{false};
  // Operands (trailing '/' removed) and their real absolute paths, to map
  // the walk's paths.
  std::vector<std::pair<std::string, std::string>> operands_;
};

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_INDEXSEARCH_H_
