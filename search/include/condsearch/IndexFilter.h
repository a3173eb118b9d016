// The index filter: lets a search leave unread the files that the index
// (the condindex library) shows cannot hold its conditions.
//
// The index lives in $CONDGREP_INDEX, else $XDG_CACHE_HOME/condgrep, else
// ~/.cache/condgrep. A search whose operands lie under indexed trees may use
// it; files changed since the last update are found by their status and
// read, so the output is that of reading every file. With `staleOk` that
// check is skipped.
//
// A set of conditions narrows too: a file is read when any of them can hold
// in it. A front end asks Skippable about each file its walk finds.
//
//   condsearch::IndexFilter::Request request;
//   request.paths = {"/src/linux"};
//   request.conditions = {"spinlock and deadlock"};
//   auto filter = condsearch::IndexFilter::ForSearch(request);
//   if (filter && filter->Skippable(target)) ...  // no need to read it
//
// Thread safety: IndexFilter::Skippable may be called from any thread.

#ifndef CONDENGINE_SEARCH_INDEXFILTER_H_
#define CONDENGINE_SEARCH_INDEXFILTER_H_

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <condsearch/Target.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace condsearch {

class IndexFilter {
 public:
  // What a search asks of the index.
  struct Request {
    std::vector<std::string> paths;  // the search's operands, as walked
    // The search's conditions, each one that prepares with kConditionSyntax.
    std::vector<std::string_view> conditions;
    // Files changed since the last update are not looked for: faster, and
    // they may be missed.
    bool staleOk = false;
    // The file standard output writes into is never skipped: its search
    // reports it as the output.
    std::optional<std::pair<dev_t, ino_t>> output;
    // When set: whether the file `name` in `directory` (real, absolute) is
    // known to be unchanged since the index was last brought up to date (a
    // server that watches the trees says so); its status is then not
    // checked. Called from any thread.
    std::function<bool(std::string_view directory, std::string_view name)>
        unchanged;
  };

  // The filter for `request`, or null when the index cannot narrow it (none,
  // no operand under an indexed tree, a condition that holds anywhere). A
  // damaged or foreign index is reported in one line on standard error; the
  // search then reads every file the index cannot vouch for.
  static std::unique_ptr<IndexFilter> ForSearch(const Request& request);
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
  // Whether `target`, the file `name` in `directory` (whose real absolute
  // path is `real`), is skipped.
  bool SkippableIn(const Target& target,
                   condindex::Narrowing::Directory& directory,
                   std::string_view real, std::string_view name) const;

  std::unique_ptr<condindex::Index> index_;
  std::unique_ptr<condindex::Narrowing> narrowing_;
  bool checkStatus_ = true;
  std::optional<std::pair<dev_t, ino_t>> output_;
  std::function<bool(std::string_view, std::string_view)> unchanged_;
  std::uint64_t serial_ = 0;  // tells this filter's cached directories
  mutable std::atomic<bool> damageReported_{false};
  // Operands (trailing '/' removed) and their real absolute paths, to map
  // the walk's paths.
  std::vector<std::pair<std::string, std::string>> operands_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_INDEXFILTER_H_
