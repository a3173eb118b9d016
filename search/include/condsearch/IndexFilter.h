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
// in it. A front end asks Skippable about each file its walk finds, with the
// walk's directory as it is (its identity and descriptor): the filter finds
// the directory's place in the index once per directory and thread, and
// never splits or rebuilds the walk's paths. What the filter has to say (a
// damaged index, --stale-ok) is handed back to the caller, to be said where
// it says everything else; the filter prints nothing.
//
//   condsearch::IndexFilter::Request request;
//   request.paths = {"/src/linux"};
//   request.conditions = {"spinlock and deadlock"};
//   std::vector<condsearch::Status> notices;
//   auto filter = condsearch::IndexFilter::ForSearch(request, &notices);
//   condsearch::Status notice;
//   if (filter && filter->Skippable(directory, fd, entry, target, &notice))
//     ...  // no need to read it
//
// Thread safety: IndexFilter::Skippable may be called from any thread.

#ifndef CONDENGINE_SEARCH_INDEXFILTER_H_
#define CONDENGINE_SEARCH_INDEXFILTER_H_

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <condsearch/Status.h>
#include <condsearch/Target.h>
#include <condsearch/Walker.h>
#include <sys/stat.h>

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
  // damaged, foreign or unsafe index, and --stale-ok, are added to
  // `notices`, each a line to say; the search then reads every file the
  // index cannot vouch for.
  static std::unique_ptr<IndexFilter> ForSearch(const Request& request,
                                                std::vector<Status>* notices);
  ~IndexFilter();

  // Whether the file `entry` of the walk's `directory` (open as `fd`, or -1),
  // aimed at as `target`, needs no reading: the conditions hold on none of
  // its lines, as the index shows for the file's current status. When the
  // part of the index it needs is damaged, the file is to be read and
  // `*notice` says so (the caller says it once). Allocates nothing but for
  // the first file of a directory on each thread.
  bool Skippable(const WalkDirectory& directory, int fd, const WalkEntry& entry,
                 const Target& target, Status* notice) const;

 private:
  struct DirectoryCache;
  IndexFilter() = default;
  // Whether the verdict skips the file; damage is said in `*notice`.
  bool Skipped(condindex::Verdict verdict, Status* notice) const;
  // Whether `target`, the file `name` in `directory` (whose real absolute
  // path is `real`), is skipped.
  bool SkippableIn(const Target& target,
                   condindex::Narrowing::Directory& directory,
                   std::string_view real, std::string_view name,
                   Status* notice) const;

  std::unique_ptr<condindex::Index> index_;
  std::unique_ptr<condindex::Narrowing> narrowing_;
  bool checkStatus_ = true;
  std::optional<std::pair<dev_t, ino_t>> output_;
  std::function<bool(std::string_view, std::string_view)> unchanged_;
  std::uint64_t serial_ = 0;  // tells this filter's cached directories
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_INDEXFILTER_H_
