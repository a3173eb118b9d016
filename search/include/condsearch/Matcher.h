// The matcher: where a prepared condition's words occur in bytes.
//
// All the words are found in one pass over a buffer by a multi-literal
// matcher (Hyperscan, caseless for A to Z only), which gives each line that
// holds a word the mask of the words it holds (bit i: the word lettered
// 'b' + i). When the condition has a required word, a second database finds
// just that word, so that a scan can be narrowed to the lines holding it.
// For a set of conditions, the database holds the set's index words only: a
// line holding none has the outcome of a line without words, and the other
// words are looked for only in the lines holding one, and only those of the
// conditions that are candidates there.
// Hyperscan can fail on some inputs (an internal error on a few long
// literals): a scan then says where its undecided lines begin, and MaskOf
// finds a line's words without it.
//
// A word may be held to match only between non-word characters (-w) or only
// as a whole line (-x), and exactly as spelled in the condition rather than
// with A to Z in either case (--case-sensitive).
//
// Thread safety: a WordMatcher is built once and shared read-only by all
// threads; each thread has its own MatcherScratch.

#ifndef CONDENGINE_SEARCH_MATCHER_H_
#define CONDENGINE_SEARCH_MATCHER_H_

#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>
#include <condengine/Folding.h>
#include <condsearch/Lines.h>
#include <condsearch/Status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace condsearch {

class MatcherScratch;

// How a scan ended: every line passed on, stopped by the callback, or failed
// inside the matcher with the lines from `resume` on not yet passed on.
enum class ScanEnd { kDone, kStopped, kFailed };

// Which lines a scan passes on.
enum class Narrowing {
  kAnyWord,       // every line holding some word
  kRequiredWord,  // only the lines holding the required word
};

// Where a word must stand to count as present.
enum class Boundary {
  kAnywhere,  // anywhere, also inside a longer word
  kWord,      // between non-word characters ([A-Za-z0-9_] are word ones)
  kLine,      // as the whole line
};

struct MatchSettings {
  Boundary boundary = Boundary::kAnywhere;
  // Words match as spelled in the condition, byte for byte; words that
  // differ only in the case of A to Z are one word to the engine, spelled as
  // first written.
  bool caseSensitive = false;
};

class WordMatcher {
 public:
  // REQUIRES: engine holds a usable prepared condition.
  static Status Create(const condengine::ConditionEngine& engine,
                       const MatchSettings& settings,
                       std::unique_ptr<WordMatcher>* matcher);
  // A matcher for all the words of `set`, by the set's word ids.
  static Status Create(std::unique_ptr<condengine::ConditionSet> set,
                       const MatchSettings& settings,
                       std::unique_ptr<WordMatcher>* matcher);
  WordMatcher(const WordMatcher&) = delete;
  WordMatcher& operator=(const WordMatcher&) = delete;
  ~WordMatcher();

  // The one condition; REQUIRES: !set().
  const condengine::ConditionEngine& engine() const { return engine_; }
  // The conditions, when the matcher is for a set of them.
  const condengine::ConditionSet* set() const { return set_.get(); }
  const std::vector<std::string>& words() const { return words_; }
  bool HasRequiredWord() const { return requiredWord_ != nullptr; }

  // Calls `onLine` for each line of `data` that `narrowing` passes on, in
  // order, with the mask of all the words it holds, until it returns false.
  // On kFailed, `*resume` is where the lines not yet passed on begin.
  // REQUIRES: data is shorter than 4 GiB; with kRequiredWord,
  // HasRequiredWord().
  ScanEnd ScanLines(MatcherScratch& scratch, std::string_view data,
                    Narrowing narrowing,
                    condengine::FunctionRef<bool(Line, std::uint32_t)> onLine,
                    std::size_t* resume) const;

  // For a set: calls `onLine` for each line of `data` holding an index word
  // of the set, in order, with the ids of the index words it holds (perhaps
  // repeated), until it returns false. On kFailed as above.
  ScanEnd ScanLineWords(
      MatcherScratch& scratch, std::string_view data,
      condengine::FunctionRef<bool(Line, std::span<const std::uint32_t>)>
          onLine,
      std::size_t* resume) const;

  // `text` as the words are compared with it: lowercased unless matching
  // is case-sensitive.
  std::string Comparable(std::string_view text) const;
  void Comparable(std::string_view text, std::string* out) const;
  // Whether word `i` stands in `text`, a line made Comparable, where words
  // must.
  bool Occurs(std::string_view text, std::size_t i) const;

  // The mask of the words in `line`, or their ids, found without the
  // matcher.
  std::uint32_t MaskOf(std::string_view line) const;
  void WordsOf(std::string_view line, std::vector<std::uint32_t>* ids) const;

  // Calls `onRange` with each match of a word in `line`, as [begin, end), in
  // order: leftmost first, the longest of those that start together, none
  // overlapping another (as grep -o prints them). Memory is bounded by the
  // line and the number of words, whatever the number of occurrences.
  void ForEachMarkedRange(
      std::string_view line,
      condengine::FunctionRef<void(std::size_t, std::size_t)> onRange) const;

  // The same, collected; for tests and short lines.
  std::vector<std::pair<std::size_t, std::size_t>> WordRanges(
      std::string_view line) const;

 private:
  friend class MatcherScratch;
  template <typename Words>
  friend struct LineCollector;
  explicit WordMatcher(const MatchSettings& settings);
  // Builds the databases of the words `scanned` marks, and of `required`
  // alone if given.
  Status Compile(const std::vector<bool>& scanned,
                 std::optional<std::size_t> required);
  // Whether an occurrence at data[from, to) stands where words must.
  bool StandsAlone(std::string_view data, std::size_t from,
                   std::size_t to) const;

  condengine::ConditionEngine engine_;
  std::unique_ptr<condengine::ConditionSet> set_;
  Boundary boundary_ = Boundary::kAnywhere;
  bool caseSensitive_ = false;
  std::vector<std::string> words_;       // by letter: words_[0] is 'b'
  hs_database* allWords_ = nullptr;      // the words scans look for
  hs_database* requiredWord_ = nullptr;  // one required word, if any
};

// Per-thread working memory of the matcher.
class MatcherScratch {
 public:
  MatcherScratch() = default;
  ~MatcherScratch();
  MatcherScratch(const MatcherScratch&) = delete;
  MatcherScratch& operator=(const MatcherScratch&) = delete;

  // Allocates room for scans of `matcher`'s databases.
  Status Allocate(const WordMatcher& matcher);

 private:
  friend class WordMatcher;
  hs_scratch* scratch_ = nullptr;
  hs_scratch* nested_ = nullptr;    // for a scan within a scan
  std::vector<std::uint32_t> ids_;  // the words of a line, for a set
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_MATCHER_H_
