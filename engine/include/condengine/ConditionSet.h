// ConditionSet: many prepared conditions checked against one text at once.
//
// The alerting use: every line or document of a stream is checked against
// every subscriber's condition. The set holds any number of conditions, each
// prepared by a ConditionEngine and tagged with the caller's id, and gives the
// distinct words of all of them, numbered densely from 0 (word ids). The
// caller does the matching: it looks for those words in its text with one
// matcher built for all of them, and hands the set the ids of the words it
// found. The set calls back with every condition that holds.
//
// It does not evaluate every condition per text. Each condition is indexed by
// words at least one of which every text it holds in must contain: by one of
// its required words (the rarest, when the caller gives word frequencies) or,
// when it has none, by the words whose presence can make it true (`a or b`
// in `(a or b) and not c`). The conditions that hold with no word present,
// such as `not spam`, are kept apart: they hold unless one of their words is
// present, and are evaluated only then. Conditions that can never be true are
// never candidates. Since the engine's analysis is exact, so is this
// filter: a condition that is not a candidate cannot hold. The work per text
// grows with the number of candidates, not with the size of the set.
//
//   ConditionSet set;
//   set.Add("phone and (mary or sue)", 1);
//   set.Add("not spam", 2);
//   set.Add("mary or", 3);  // refused: in set.Refusals(), with its column
//   // Find set.Word(0) ... set.Word(set.WordCount() - 1) in a line, then:
//   SetScratch scratch;
//   std::vector<ConditionSet::WordId> found = {0, 1};  // "phone", "mary"
//   std::vector<ConditionId> holding;
//   set.Match(found, scratch, holding);                // {1, 2}
//   bool any = set.AnyHolds(found, scratch);           // true
//
// Unlike a ConditionEngine, a set lives on the heap and grows as conditions
// are added. Running out of memory throws std::bad_alloc, as the standard
// containers do; a failed Add or SetWordFrequencies leaves the set as it was.
// Matching allocates only while a scratch grows to fit a set (and to fill the
// caller's vector).
//
// Thread safety: const methods may be called from several threads at once,
// each with its own SetScratch; Add and SetWordFrequencies need exclusive
// access. A SetScratch is used by one thread at a time.

#ifndef CONDENGINE_CONDITIONSET_H_
#define CONDENGINE_CONDITIONSET_H_

#include <condengine/CondEngine.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace condengine {

// The caller's tag for a condition; the set never interprets it.
using ConditionId = std::uint64_t;

// A condition the set did not take.
struct SetRefusal {
  std::size_t position = 0;  // 0-based count of Add calls before this one
  ConditionId id = 0;
  // The engine's reason and column. A set at its size limit (about four
  // billion conditions, words or stored word ids) refuses with kTooManyWords
  // and column 0; an engine with nothing prepared with kNothingToSearchFor and
  // column 0.
  condengine::Refusal refusal;
};

// What one match did: the conditions it evaluated and those that held.
struct SetMatchCounts {
  std::size_t candidates = 0;
  std::size_t holding = 0;
};

class ConditionSet;

// Working memory for matching, owned by the caller: one per thread. It grows
// to fit the set on first use and is then reused without allocating.
class SetScratch {
 public:
  SetScratch() = default;

 private:
  friend class ConditionSet;
  // Starts a match against a set of `wordCount` words and `conditionCount`
  // conditions: every word and condition is unmarked afterwards.
  void Begin(std::size_t wordCount, std::size_t conditionCount);

  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> wordMark_;       // == generation_: word present
  std::vector<std::uint32_t> wordAsked_;      // == generation_: asked for
  std::vector<std::uint32_t> conditionMark_;  // == generation_: evaluated
  std::vector<std::uint32_t> presentWords_;   // distinct present word ids
  std::vector<std::uint32_t> holding_;        // numbers of held candidates
  std::vector<std::uint64_t> heldBits_;       // all zero between matches
};

class ConditionSet {
 public:
  // Dense numbers of the set's distinct words, in order of first appearance.
  using WordId = std::uint32_t;
  // The most conditions and the most distinct words a set holds.
  static constexpr std::size_t kConditionLimit = 0xFFFFFFFEu;
  static constexpr std::size_t kWordLimit = 0xFFFFFFFEu;

  ConditionSet() = default;

  // Adds the condition prepared in `engine`, tagged `id`. Returns true when
  // the engine holds a usable condition (one that can never be true is taken
  // too, and never holds). Otherwise the set is unchanged but for a new entry
  // in Refusals(). The engine is only read; words new to the set get the next
  // word ids.
  CONDENGINE_EXPORT bool Add(const ConditionEngine& engine, ConditionId id);
  // Prepares `condition` with a ConditionEngine, then adds it as above.
  CONDENGINE_EXPORT bool Add(std::string_view condition, ConditionId id);

  // Conditions taken, in order of addition, and those refused.
  std::size_t ConditionCount() const { return conditions_.size(); }
  std::size_t NeverTrueCount() const { return neverTrueCount_; }
  const std::vector<SetRefusal>& Refusals() const { return refusals_; }
  // REQUIRES: number < ConditionCount(). The id of the number-th condition.
  ConditionId Id(std::size_t number) const { return conditions_[number].id; }

  // The distinct words of all conditions, as the engine gives them (trimmed,
  // 'A' to 'Z' lowercased, phrases whole). REQUIRES: id < WordCount().
  std::size_t WordCount() const { return words_.size(); }
  std::string_view Word(WordId id) const { return words_[id]; }
  // Word(id) as first written in the conditions, in order of addition (see
  // PreparedView::Spelling). REQUIRES: id < WordCount().
  CONDENGINE_EXPORT std::string_view Spelling(WordId id) const;
  // The id of `word` (as Word gives it), or nullopt if no condition has it.
  CONDENGINE_EXPORT std::optional<WordId> FindWord(std::string_view word) const;
  // Whether some condition is indexed by word `id` (under the frequencies
  // given last). A text holding no index word has the outcome of a text with
  // no word present: a caller may look for the index words first, and for
  // the others only in texts holding one. REQUIRES: id < WordCount().
  bool IsIndexWord(WordId id) const { return !postings_[id].empty(); }

  // How common each word is in the caller's texts (any scale: counts,
  // permille): frequencies[i] for word id i. Conditions are indexed by their
  // required word of lowest frequency from now on, the longer word among
  // equals; words past the end of `frequencies` count as more common than
  // any. Without frequencies the longest required word is taken.
  CONDENGINE_EXPORT void SetWordFrequencies(
      std::span<const std::uint64_t> frequencies);
  // How many conditions have each word, by word id. Without counts from its
  // texts, a caller may give these as frequencies: a word many conditions
  // share tends to be common in text too, and would index all of them.
  CONDENGINE_EXPORT std::vector<std::uint64_t> ConditionsPerWord() const;

  // Calls `onHolding` with the id of every condition that holds when exactly
  // the words `presentWords` are present, in order of addition (ascending ids
  // when they were added in ascending order), each condition once. The ids may
  // come in any order and repeat; ids >= WordCount() name no word of the set
  // and change nothing. An empty set matches nothing. Returns how many
  // conditions it evaluated (the candidates) and how many held.
  CONDENGINE_EXPORT SetMatchCounts
  Match(std::span<const WordId> presentWords, SetScratch& scratch,
        FunctionRef<void(ConditionId id)> onHolding) const;
  // The same, replacing the contents of `holding` with the ids.
  CONDENGINE_EXPORT SetMatchCounts
  Match(std::span<const WordId> presentWords, SetScratch& scratch,
        std::vector<ConditionId>& holding) const;
  // Whether any condition holds; stops at the first that does.
  CONDENGINE_EXPORT bool AnyHolds(std::span<const WordId> presentWords,
                                  SetScratch& scratch) const;

  // The same, for a caller that looks for the index words only and finds
  // out about the other words of a candidate when asked: `indexWords` are
  // the present index words (all of them), and `isPresent(id)` says whether
  // word `id`, not an index word, is present. It is asked only about the
  // words of candidates, each once.
  CONDENGINE_EXPORT SetMatchCounts
  Match(std::span<const WordId> indexWords,
        FunctionRef<bool(WordId id)> isPresent, SetScratch& scratch,
        FunctionRef<void(ConditionId id)> onHolding) const;
  CONDENGINE_EXPORT bool AnyHolds(std::span<const WordId> indexWords,
                                  FunctionRef<bool(WordId id)> isPresent,
                                  SetScratch& scratch) const;

 private:
  // One condition taken: its words in letter order and its truth table over
  // them (bit r of the table: the value when the words of the set bits of r
  // are present, bit i of r for the word lettered 'b' + i).
  struct Condition {
    std::uint32_t wordBegin = 0;  // into conditionWords_
    // Up to five words (32 rows), the table itself; else where it starts in
    // tables_.
    std::uint32_t table = 0;
    std::uint8_t wordCount = 0;
    bool trueWithNoWord = false;
    bool neverTrue = false;
    std::uint16_t requiredWords = 0;  // bit i: the word lettered 'b' + i
    // Without required words, and false with no word present: the words
    // some row that holds needs (it is false without them); every row that
    // holds has one.
    std::uint16_t positiveWords = 0;
    ConditionId id = 0;
  };

  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  // Sizes of the stores, to take back a partly stored condition.
  struct Sizes {
    std::size_t words, conditions, conditionWords, tables, trueWithNoWord;
  };

  // Records a refusal; returns false.
  bool Refuse(ConditionId id, condengine::Refusal refusal);
  // Stores `condition`, whose words have the ids `ids`, with the truth table
  // of `engine`, and indexes it.
  void Store(Condition condition, const ConditionEngine& engine,
             std::span<const WordId> ids);
  Sizes CurrentSizes() const;
  void Truncate(const Sizes& sizes);
  // The required word a condition is indexed by, under `frequencies`.
  WordId IndexWord(const Condition& condition,
                   std::span<const std::uint64_t> frequencies) const;
  // Appends `number` to the lists of `postings` of the words it is indexed by.
  void Index(std::uint32_t number, std::span<const std::uint64_t> frequencies,
             std::vector<std::vector<std::uint32_t>>& postings) const;
  // Starts a match in `scratch` and marks the present words.
  void MarkPresent(std::span<const WordId> presentWords,
                   SetScratch& scratch) const;
  // Word tests for Holds: the marked words, or those and the words asked.
  struct MarkedWords;
  struct AskedWords;
  template <class IsPresent>
  bool Holds(const Condition& condition, IsPresent& isPresent) const;
  // Match and AnyHolds once the given words are marked.
  template <class IsPresent>
  SetMatchCounts MatchMarked(SetScratch& scratch, IsPresent isPresent,
                             FunctionRef<void(ConditionId id)> onHolding) const;
  template <class IsPresent>
  bool AnyMarkedHolds(SetScratch& scratch, IsPresent isPresent) const;
  // The value of `condition` when the words of the set bits of `row` are
  // present.
  bool RowHolds(const Condition& condition, std::uint32_t row) const;
  std::uint16_t PositiveWords(const Condition& condition) const;
  // Calls `onCandidate(number)` once for each condition in the posting lists
  // of the present words, until it returns false.
  template <class OnCandidate>
  void ForEachCandidate(SetScratch& scratch, OnCandidate&& onCandidate) const;
  // Reports the held candidates and the conditions true with no word present
  // that no present word reached, by number.
  template <class Report>
  void ReportBySorting(SetScratch& scratch, Report&& report) const;
  template <class Report>
  void ReportByBits(SetScratch& scratch, Report&& report) const;

  std::vector<std::string> words_;
  // The spellings of the words one after another: word id i ends at
  // spellingEnds_[i].
  std::string spellings_;
  std::vector<std::size_t> spellingEnds_;
  std::unordered_map<std::string, WordId, TransparentHash, std::equal_to<>>
      wordIds_;
  std::vector<std::uint64_t> frequencies_;  // empty: none given
  std::vector<Condition> conditions_;
  std::vector<WordId> conditionWords_;
  std::vector<std::uint64_t> tables_;
  // Per word id, the numbers of the conditions indexed by it, ascending.
  std::vector<std::vector<std::uint32_t>> postings_;
  // Numbers of the conditions that hold with no word present, ascending.
  std::vector<std::uint32_t> trueWithNoWord_;
  std::size_t neverTrueCount_ = 0;
  std::size_t addCalls_ = 0;
  std::vector<SetRefusal> refusals_;
};

}  // namespace condengine

#endif  // CONDENGINE_CONDITIONSET_H_
