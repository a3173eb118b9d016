// One search of the server: a request's condition over the served trees,
// its results written as JSON Lines in condgrep's --json shape, in the
// order of the walk, as they are found.
//
// The walk, the reader, the searcher and the JSON printer are condgrep's
// search core; this file only puts them in a row, with the index's verdict
// (as the watch lets it be taken, see Watcher.h) deciding which files need
// no reading, and the request's bounds: at most `maxLines` selected lines
// are printed (the rest are counted), and a search past its deadline, or
// whose client went away, stops where it is. The summary that ends the
// output is condgrep's, with what the server adds: whether the lines were
// cut, how many were selected in all, and whether the search was stopped.
//
//   SearchRequest request;
//   std::string error;
//   if (ParseSearchRequest(params, &request, &error)) ...
//   SearchOutcome outcome = RunSearch(request, roots, watcher.Fresh(),
//                                     cancel, write);
//
// Thread safety: RunSearch may run on several threads at once.

#ifndef CONDENGINE_TOOLS_CONDSERVE_QUERYSEARCH_H_
#define CONDENGINE_TOOLS_CONDSERVE_QUERYSEARCH_H_

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <condsearch/Matcher.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/condserve/WalkList.h"
#include "tools/condserve/Watcher.h"

namespace condserve {

class ResultCache;
class TrigramOverlay;

struct SearchRequest {
  std::string condition;           // q=
  std::vector<std::string> globs;  // path=, as condgrep's --include
  std::size_t context = 0;         // context=
  std::size_t maxLines = 1000;     // max=
  bool wholeFiles = false;         // files=1
};

// What a file's results for `request` are kept under (ResultCache::Query):
// what they depend on, the condition, the context and files=.
std::string ResultKey(const SearchRequest& request);

// The bounds of a request's parameters.
inline constexpr std::size_t kMostGlobs = 32;
inline constexpr std::size_t kLongestGlob = 512;
inline constexpr std::size_t kMostContext = 1000;
inline constexpr std::size_t kMostLines = 1000000;

// A request's parameters, by name, as the HTTP library parsed them.
using Parameters = std::multimap<std::string, std::string>;

// Reads /api/search's parameters. False, with a one-line reason in `error`,
// for a missing or repeated q, an unknown parameter, a value that is not a
// number in bounds, or too many or too long globs.
bool ParseSearchRequest(const Parameters& parameters, SearchRequest* request,
                        std::string* error);

// The files of `list` that a search of `conditions` (each one that
// prepares with condsearch::kConditionSyntax; a file is read when any can
// hold in it) reads with `fresh`, by their place in `list`, in its order:
// those RunSearch would read. False when the index cannot narrow the search
// (no index, a condition that holds anywhere or cannot be used, a damaged
// index), or when `cancel` stopped it. REQUIRES: `fresh.trusted`, and `list`
// lists `roots` as they are.
bool FilesToRead(const std::vector<std::string>& conditions,
                 const std::vector<std::string>& roots, const Freshness& fresh,
                 const WalkList& list, const std::atomic<bool>& cancel,
                 std::vector<std::uint32_t>* read);

// A condition's refusal, or the reason it cannot be searched, as JSON:
// {"error":"...","message":"...","column":N}.
struct Refused {
  bool refused = false;
  std::string json;
};

struct SearchOutcome {
  Refused refused;               // the condition cannot be used: nothing ran
  std::size_t printed = 0;       // selected lines printed
  std::size_t selected = 0;      // selected lines in all
  bool cut = false;              // more were selected than printed
  bool stopped = false;          // the deadline came, or the client left
  std::size_t filesRead = 0;     // files read
  std::size_t filesSkipped = 0;  // left unread, as the index showed
  std::size_t problems = 0;      // files or directories that could not be read
  bool checkedStatus = false;    // the watch could not vouch: statuses checked
};

// Conditions prepared and compiled for searching, kept for the same
// condition asked again (the compiling costs more than a search whose files'
// results are kept). At most kMost are kept; past that, all are dropped.
class CompiledConditions {
 public:
  struct Compiled {
    condengine::ConditionEngine engine;
    std::unique_ptr<condsearch::WordMatcher> matcher;  // of `engine`
    Refused refused;  // the condition cannot be searched: no matcher
  };
  static constexpr std::size_t kMost = 128;

  std::shared_ptr<const Compiled> Get(const std::string& condition);
  // Made anew, kept nowhere.
  static std::shared_ptr<const Compiled> Compile(const std::string& condition);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Compiled>> kept_;
};

// The files to read that the searches of one query find with one freshness
// (as the searches that ask while one drain of the watch is under way share
// it), found once while they search at once: the first finds them, the
// others wait for it and take what it found. A search stopped while it finds
// them leaves the others to find them for themselves.
//
// What was found last for each `lineage` (the query, and what the watch
// changed nothing of since: the list, the index, the drops, the structure)
// is kept, so that the next search of the query, under a later freshness,
// need only look again at the files changed since that one's.
//
// The one finding may hand work to those waiting for it (Share), which each
// of them does on its own thread while it waits: the reading of the changed
// files, which would else wait for the one thread.
class SharedFinds {
 public:
  struct Found {
    std::vector<const WalkList::File*> targets;  // in the list's order
    std::vector<std::uint64_t> changes;          // each one's last change
    std::size_t skipped = 0;                     // files left unread
    // The freshness it was found with: its sequence, and its index (an
    // address alone may be a later index's).
    std::uint64_t sequence = 0;
    std::weak_ptr<const condindex::Index> index;
  };
  // At most this many lineages are kept, holding at most this many files
  // to read in all; past either, all are dropped.
  static constexpr std::size_t kMostKept = 64;
  static constexpr std::size_t kMostKeptTargets = std::size_t{1} << 20;

  // Work handed to those waiting: each calls it once, with its own
  // `stopped`, and returns when there is none left or it is stopped. It
  // holds what it works on: it may run after the find has ended.
  using Help = std::function<void(const std::function<bool()>& stopped)>;
  using Share = std::function<void(Help)>;

  // What `find` finds for `key`, unless another search is finding it now:
  // then what that one found, after doing the work it shared. `find` is
  // given what was found last for `lineage` (null: nothing), and a Share
  // for its work. Null when the one that found it was stopped (`find`
  // returned null), or when `stopped` says so while waiting.
  using FindFunction = std::function<std::shared_ptr<const Found>(
      const std::shared_ptr<const Found>& last, const Share& share)>;
  std::shared_ptr<const Found> Find(const std::string& key,
                                    const std::string& lineage,
                                    const std::function<bool()>& stopped,
                                    const FindFunction& find);

 private:
  struct Finding {
    std::mutex mutex;
    std::condition_variable found;
    bool done = false;
    std::shared_ptr<const Found> result;
    std::vector<std::shared_ptr<const Help>> help;  // shared so far
  };
  // Keeps `found` as the last of `lineage`, within the bounds, unless the
  // one kept was found under a later freshness. REQUIRES: mutex_ held.
  void Keep(const std::string& lineage,
            const std::shared_ptr<const Found>& found);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Finding>> finding_;
  std::unordered_map<std::string, std::shared_ptr<const Found>> last_;
  std::size_t keptTargets_ = 0;  // of last_
};

// Runs `request` over `roots` (absolute real paths, walked as condgrep's
// operands) with `fresh`; through `list` instead of a walk when it is not
// null (REQUIRES: then it lists `roots` as they are). Output goes to `write` in
// pieces; a false return (the client is gone) stops the search. `cancel` stops
// it when it becomes true. `problem` takes what could not be read, for the log.
// `with` says what else it may use.
struct SearchWith {
  ResultCache* results = nullptr;          // files' results given and kept
  CompiledConditions* compiled = nullptr;  // the condition's compiled form
  TrigramOverlay* overlay = nullptr;       // changed files' trigrams
  unsigned threads = 4;                    // reading threads, at most
  SharedFinds* finds = nullptr;            // the files to read, found at once
};
SearchOutcome RunSearch(const SearchRequest& request,
                        const std::vector<std::string>& roots,
                        const Freshness& fresh, const WalkList* list,
                        const std::atomic<bool>& cancel,
                        const std::function<bool(std::string_view)>& write,
                        const std::function<void(const std::string&)>& problem,
                        const SearchWith& with = {});

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_QUERYSEARCH_H_
