// The condition set: conditions stored as word ids and truth tables, posting
// lists from words to the conditions indexed by them, and matching that
// evaluates only the conditions of the present words' posting lists.

#include <condengine/ConditionSet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace condengine {
namespace {

// Bit i of a condition's word masks stands for its i-th word; PositiveWords returns such a mask as
// 16 bits, so a seventeenth word would drop out of the index.
static_assert(condengine::kMaxWords <= 16, "required words in 16 bits");

// The largest value, so in IndexWord a word without a frequency ranks as the most common and loses
// to any word with a smaller one.
constexpr std::uint64_t kUnknownFrequency =
    std::numeric_limits<std::uint64_t>::max();

// Tables of up to five words are kept in the condition itself.
constexpr std::size_t kInlineTableWords = 5;

// The 64-bit words a table of `wordCount` words takes in tables_.
std::size_t TableWords(std::size_t wordCount) {
  // Five words make 32 rows, which fit the condition's own 32-bit table. From six words on the
  // rows fill whole 64-bit words: 6 words take 1, 8 words take 256 / 64 = 4.
  if (wordCount <= kInlineTableWords) return 0;
  return (std::size_t{1} << wordCount) / 64;
}

}  // namespace

// Starts a match without clearing the marks: a mark counts only while it equals generation_, so
// raising that number makes all older marks stale at once. The arrays only grow, so one scratch
// can serve sets of different sizes.
void SetScratch::Begin(std::size_t wordCount, std::size_t conditionCount) {
  if (wordMark_.size() < wordCount) {
    wordMark_.resize(wordCount, 0);
    wordAsked_.resize(wordCount, 0);
  }
  if (conditionMark_.size() < conditionCount) {
    conditionMark_.resize(conditionCount, 0);
  }
  if (++generation_ == 0) {  // marks of 2^32 matches ago would look fresh
    std::fill(wordMark_.begin(), wordMark_.end(), 0);
    std::fill(wordAsked_.begin(), wordAsked_.end(), 0);
    std::fill(conditionMark_.begin(), conditionMark_.end(), 0);
    // Zero stays reserved for entries that were never marked, since resize fills new ones with it.
    generation_ = 1;
  }
  presentWords_.clear();
  holding_.clear();
}

// The spellings stand end to end in one string, and spellingEnds_ holds where each stops. With
// "phone" and "mary" the ends are 5 and 9, so id 1 is the 4 bytes from 5. The id must belong to a
// stored word.
std::string_view ConditionSet::Spelling(WordId id) const {
  std::size_t from = id == 0 ? 0 : spellingEnds_[id - 1];
  return std::string_view(spellings_).substr(from, spellingEnds_[id] - from);
}

std::optional<ConditionSet::WordId> ConditionSet::FindWord(
    std::string_view word) const {
  auto found = wordIds_.find(word);
  if (found == wordIds_.end()) return std::nullopt;
  return found->second;
}

bool ConditionSet::Add(std::string_view condition, ConditionId id) {
  ConditionEngine engine;
  // Add reads the outcome, refusal included, from the engine itself.
  static_cast<void>(engine.Prepare(condition));
  return Add(engine, id);
}

// Works in two phases: whatever can lead to a refusal is settled before the set changes, then the
// storing runs under a rollback. A condition that can never be true is stored as well and takes a
// number, but Index gives it no posting.
bool ConditionSet::Add(const ConditionEngine& engine, ConditionId id) {
  if (engine.Status() != StatusReady && engine.Status() != StatusNeverTrue) {
    condengine::Refusal refusal = engine.Refusal();
    // An engine that is not ready and yet names no refusal has no reason to pass on, so one is
    // supplied here.
    if (refusal.reason == RefusalReason::kNone) {
      refusal = {RefusalReason::kNothingToSearchFor, 0};
    }
    return Refuse(id, refusal);
  }
  PreparedView view = engine.View();
  if (view.WordCount() > condengine::kMaxWords) {  // never, from the engine
    return Refuse(id, {RefusalReason::kTooManyWords, 0});
  }
  Condition condition;
  condition.wordCount = static_cast<std::uint8_t>(view.WordCount());
  condition.neverTrue = view.NeverTrue();
  condition.trueWithNoWord = engine.EvaluateMask(0);
  condition.id = id;
  std::array<WordId, condengine::kMaxWords> ids{};
  std::size_t newWords = 0;
  for (std::size_t i = 0; i < condition.wordCount; ++i) {
    std::optional<WordId> known = FindWord(view.Word(i));
    // New words get the ids they will have once appended: in a set of 10 words, a known word 3
    // followed by two new ones gives 3, 10, 11. This counts on the view listing each word once.
    ids[i] = known ? *known : static_cast<WordId>(words_.size() + newWords++);
    if (view.IsRequired(i)) condition.requiredWords |= 1u << i;
  }
  constexpr std::size_t kOffsetLimit =
      std::numeric_limits<std::uint32_t>::max();
  // Checked before anything is stored. The last two limits exist because wordBegin and the start
  // of a large table are kept as 32-bit offsets.
  if (conditions_.size() >= kConditionLimit ||
      words_.size() + newWords > kWordLimit ||
      conditionWords_.size() + condition.wordCount > kOffsetLimit ||
      tables_.size() + TableWords(condition.wordCount) > kOffsetLimit) {
    return Refuse(id, {RefusalReason::kTooManyWords, 0});
  }
  Sizes before = CurrentSizes();
  try {
    for (std::size_t i = 0; i < condition.wordCount; ++i) {
      // Ids below the old word count were known already. The rest come in rising order, so each
      // word lands in words_ at exactly the id worked out for it above.
      if (ids[i] < before.words) continue;
      words_.emplace_back(view.Word(i));
      wordIds_.emplace(words_.back(), ids[i]);
      spellings_.append(view.Spelling(i));
      spellingEnds_.push_back(spellings_.size());
    }
    // Each new word needs its posting list, even an empty one, before Store calls Index, which
    // appends to the lists by word id.
    postings_.resize(words_.size());
    Store(condition, engine, std::span(ids.data(), condition.wordCount));
  } catch (...) {
    Truncate(before);
    throw;
  }
  // Counted only after the storing has succeeded, because Truncate does not restore these two
  // counters.
  neverTrueCount_ += condition.neverTrue;
  ++addCalls_;
  return true;
}

// addCalls_ counts stored and refused calls alike, so the entry records how many calls came before
// this one, which places the refusal among all the additions.
bool ConditionSet::Refuse(ConditionId id, condengine::Refusal refusal) {
  refusals_.push_back({addCalls_, id, refusal});
  ++addCalls_;
  return false;
}

// Appends the condition's word ids, its truth table and its postings. The order of `ids` fixes the
// meaning of a row: bit i of the row number says whether ids[i] is present.
void ConditionSet::Store(Condition condition, const ConditionEngine& engine,
                         std::span<const WordId> ids) {
  condition.wordBegin = static_cast<std::uint32_t>(conditionWords_.size());
  conditionWords_.insert(conditionWords_.end(), ids.begin(), ids.end());
  std::uint32_t rows = 1u << ids.size();
  if (ids.size() <= kInlineTableWords) {
    for (std::uint32_t row = 0; row < rows; ++row) {
      // Bit `row` of the table is the result for that row. For two words, "and" holds in row 3
      // only and gives 8; "or" holds in rows 1, 2 and 3 and gives 14.
      condition.table |= std::uint32_t{engine.EvaluateMask(row)} << row;
    }
  } else {
    // Here `table` is not the truth table but the index of its first word in tables_. Row 100 is
    // then bit 36 of the word after that one.
    condition.table = static_cast<std::uint32_t>(tables_.size());
    tables_.resize(tables_.size() + TableWords(ids.size()), 0);
    std::uint64_t* table = &tables_[condition.table];
    for (std::uint32_t row = 0; row < rows; ++row) {
      table[row >> 6] |= std::uint64_t{engine.EvaluateMask(row)} << (row & 63);
    }
  }
  // Needs the finished table, as PositiveWords reads it through RowHolds. The other conditions are
  // indexed without this mask, so the pass over all rows is spared.
  if (condition.requiredWords == 0 && !condition.trueWithNoWord) {
    condition.positiveWords = PositiveWords(condition);
  }
  auto number = static_cast<std::uint32_t>(conditions_.size());
  // Must precede Index, which looks the condition up by its number. Numbers only rise, so
  // trueWithNoWord_ and the posting lists stay in ascending order.
  conditions_.push_back(condition);
  if (condition.trueWithNoWord) trueWithNoWord_.push_back(number);
  Index(number, frequencies_, postings_);
}

ConditionSet::Sizes ConditionSet::CurrentSizes() const {
  return {words_.size(), conditions_.size(), conditionWords_.size(),
          tables_.size(), trueWithNoWord_.size()};
}

// Undoes a partly finished Add. At most one condition lies beyond the old sizes, and its number is
// the highest, so in a posting list it can only be the last entry.
void ConditionSet::Truncate(const Sizes& sizes) {
  for (std::size_t number = sizes.conditions; number < conditions_.size();
       ++number) {
    for (std::vector<std::uint32_t>& list : postings_) {
      if (!list.empty() && list.back() == number) list.pop_back();
    }
  }
  // The map entries go first, while words_ still has the text to find them by. A word whose map
  // insertion failed is simply not found.
  for (std::size_t id = sizes.words; id < words_.size(); ++id) {
    wordIds_.erase(words_[id]);
  }
  words_.resize(sizes.words);
  spellingEnds_.resize(sizes.words);
  spellings_.resize(spellingEnds_.empty() ? 0 : spellingEnds_.back());
  postings_.resize(sizes.words);
  conditions_.resize(sizes.conditions);
  conditionWords_.resize(sizes.conditionWords);
  tables_.resize(sizes.tables);
  trueWithNoWord_.resize(sizes.trueWithNoWord);
}

// Chooses the index words anew for all stored conditions. Both results are built aside and swapped
// in at the end, so an exception leaves the old index whole. The frequencies are also kept for
// conditions added later; the span is indexed by word id and may be shorter than the word list.
void ConditionSet::SetWordFrequencies(
    std::span<const std::uint64_t> frequencies) {
  std::vector<std::uint64_t> given(frequencies.begin(), frequencies.end());
  std::vector<std::vector<std::uint32_t>> rebuilt(words_.size());
  for (std::size_t number = 0; number < conditions_.size(); ++number) {
    Index(static_cast<std::uint32_t>(number), given, rebuilt);
  }
  frequencies_.swap(given);
  postings_.swap(rebuilt);
}

std::vector<std::uint64_t> ConditionSet::ConditionsPerWord() const {
  std::vector<std::uint64_t> counts(words_.size(), 0);
  for (WordId word : conditionWords_) ++counts[word];
  return counts;
}

// A condition cannot hold without all its required words, so a posting under one of them is
// enough, and the rarest brings the fewest needless evaluations. At least one word must be
// required: otherwise the result is 0, which is also a real id.
ConditionSet::WordId ConditionSet::IndexWord(
    const Condition& condition,
    std::span<const std::uint64_t> frequencies) const {
  auto frequency = [&](WordId word) {
    return word < frequencies.size() ? frequencies[word] : kUnknownFrequency;
  };
  const WordId* words = &conditionWords_[condition.wordBegin];
  WordId best = 0;
  bool chosen = false;
  for (std::size_t i = 0; i < condition.wordCount; ++i) {
    if (!((condition.requiredWords >> i) & 1)) continue;
    WordId word = words[i];
    // With frequencies 900 for "phone" and 20 for "mary", "mary" is chosen. With neither known
    // they tie, and the longer "phone" wins; on equal length the earlier word stays.
    bool better = !chosen || frequency(word) < frequency(best) ||
                  (frequency(word) == frequency(best) &&
                   words_[word].size() > words_[best].size());
    if (better) best = word;
    chosen = true;
  }
  return best;
}

// The words some row that holds needs: without the word the row is false.
// For a condition false with no word present, every row that holds has such
// a word, since taking its words away one by one reaches the empty row.
std::uint16_t ConditionSet::PositiveWords(const Condition& condition) const {
  // For `mary and not sue or phone`, with bits 0, 1 and 2, row 1 fails without mary and row 4
  // fails without phone, but no holding row needs sue. The result is 5, and sue gets no posting.
  std::uint16_t positive = 0;
  std::uint32_t rows = 1u << condition.wordCount;
  for (std::uint32_t row = 1; row < rows; ++row) {
    if (!RowHolds(condition, row)) continue;
    for (std::uint32_t rest = row; rest != 0; rest &= rest - 1) {
      // Isolates the lowest set bit: 6 (binary 110) gives 2. The loop header then clears that bit.
      std::uint32_t bit = rest & (~rest + 1);
      if (!RowHolds(condition, row ^ bit)) positive |= bit;
    }
  }
  return positive;
}

void ConditionSet::Index(
    std::uint32_t number, std::span<const std::uint64_t> frequencies,
    std::vector<std::vector<std::uint32_t>>& postings) const {
  const Condition& condition = conditions_[number];
  // Must come before the test of requiredWords, since the exact analysis marks every word of a
  // never-true condition as required.
  if (condition.neverTrue) return;
  if (condition.requiredWords != 0) {
    postings[IndexWord(condition, frequencies)].push_back(number);
    return;
  }
  // Held with no word present: any word may make it false. Else the words
  // whose presence can make it true.
  std::uint32_t indexed = condition.trueWithNoWord
                              ? (1u << condition.wordCount) - 1
                              : condition.positiveWords;
  const WordId* words = &conditionWords_[condition.wordBegin];
  for (std::size_t i = 0; i < condition.wordCount; ++i) {
    if ((indexed >> i) & 1) postings[words[i]].push_back(number);
  }
}

void ConditionSet::MarkPresent(std::span<const WordId> presentWords,
                               SetScratch& scratch) const {
  scratch.Begin(words_.size(), conditions_.size());
  for (WordId word : presentWords) {
    // The range test comes first because the id indexes the mark array. Ids the set does not know
    // are ignored, and a repeated id is taken once.
    if (word >= words_.size() ||
        scratch.wordMark_[word] == scratch.generation_) {
      continue;
    }
    scratch.wordMark_[word] = scratch.generation_;
    scratch.presentWords_.push_back(word);
  }
}

// The present words, when the caller gave them all.
struct ConditionSet::MarkedWords {
  const SetScratch& scratch;
  bool operator()(WordId word) const {
    return scratch.wordMark_[word] == scratch.generation_;
  }
};

// The present index words were given; the others are asked for once.
struct ConditionSet::AskedWords {
  const ConditionSet& set;
  SetScratch& scratch;
  FunctionRef<bool(WordId)> isPresent;
  bool operator()(WordId word) const {
    std::uint32_t generation = scratch.generation_;
    if (scratch.wordMark_[word] == generation) return true;
    // An index word without a mark is absent, because the caller promised to list the present
    // ones; a word already asked about without gaining a mark was answered no. Neither leads to a
    // call.
    if (set.IsIndexWord(word) || scratch.wordAsked_[word] == generation) {
      return false;
    }
    scratch.wordAsked_[word] = generation;
    if (!isPresent(word)) return false;
    // Marks the word so that later conditions find it at once. It is not added to presentWords_,
    // which ForEachCandidate is walking at this moment.
    scratch.wordMark_[word] = generation;
    return true;
  }
};

template <class IsPresent>
bool ConditionSet::Holds(const Condition& condition,
                         IsPresent& isPresent) const {
  const WordId* words = &conditionWords_[condition.wordBegin];
  std::uint32_t row = 0;
  for (std::size_t i = 0; i < condition.wordCount; ++i) {
    // With the first and third words present the row is 1 + 4 = 5.
    row |= std::uint32_t{isPresent(words[i])} << i;
  }
  return RowHolds(condition, row);
}

bool ConditionSet::RowHolds(const Condition& condition,
                            std::uint32_t row) const {
  if (condition.wordCount <= kInlineTableWords) {
    return (condition.table >> row) & 1;
  }
  return (tables_[condition.table + (row >> 6)] >> (row & 63)) & 1;
}

template <class OnCandidate>
void ConditionSet::ForEachCandidate(SetScratch& scratch,
                                    OnCandidate&& onCandidate) const {
  for (WordId word : scratch.presentWords_) {
    for (std::uint32_t number : postings_[word]) {
      // A condition may stand in the lists of several present words but is visited once. The mark
      // also outlives the walk: the reporting methods use it to tell which conditions were
      // reached.
      if (scratch.conditionMark_[number] == scratch.generation_) continue;
      scratch.conditionMark_[number] = scratch.generation_;
      if (!onCandidate(number)) return;
    }
  }
}

template <class IsPresent>
SetMatchCounts ConditionSet::MatchMarked(
    SetScratch& scratch, IsPresent isPresent,
    FunctionRef<void(ConditionId id)> onHolding) const {
  // Holding conditions are collected first and reported afterwards, so that ids come out in the
  // order of adding. `candidates` counts evaluated conditions only, while `holding` includes those
  // true with no word that were never reached, so it can be the larger.
  SetMatchCounts counts;
  ForEachCandidate(scratch, [&](std::uint32_t number) {
    ++counts.candidates;
    if (Holds(conditions_[number], isPresent)) {
      scratch.holding_.push_back(number);
    }
    return true;
  });
  auto report = [&](std::uint32_t number) {
    onHolding(conditions_[number].id);
    ++counts.holding;
  };
  // Sorting costs H log H for H held candidates, a scan of one bit per
  // condition N / 64 words: take the cheaper.
  std::size_t bitWords = (conditions_.size() + 63) / 64;
  // For 100,000 conditions there are 1,563 bit words, so the scan is used from 196 held candidates
  // on.
  if (scratch.holding_.size() * 8 >= bitWords) {
    ReportByBits(scratch, report);
  } else {
    ReportBySorting(scratch, report);
  }
  return counts;
}

template <class IsPresent>
bool ConditionSet::AnyMarkedHolds(SetScratch& scratch,
                                  IsPresent isPresent) const {
  bool any = false;
  std::size_t reachedTrueWithNoWord = 0;
  ForEachCandidate(scratch, [&](std::uint32_t number) {
    const Condition& condition = conditions_[number];
    any = Holds(condition, isPresent);
    reachedTrueWithNoWord += condition.trueWithNoWord;
    return !any;
  });
  // A condition true with no word that was not reached has none of its words present, so it holds.
  // If three such conditions exist and two were reached and found false, the third makes the
  // answer true. After an early stop the count no longer matters.
  return any || reachedTrueWithNoWord < trueWithNoWord_.size();
}

SetMatchCounts ConditionSet::Match(
    std::span<const WordId> presentWords, SetScratch& scratch,
    FunctionRef<void(ConditionId id)> onHolding) const {
  MarkPresent(presentWords, scratch);
  return MatchMarked(scratch, MarkedWords{scratch}, onHolding);
}

// `indexWords` must name every present index word: one left out is treated as absent and
// `isPresent` is not consulted about it.
SetMatchCounts ConditionSet::Match(
    std::span<const WordId> indexWords, FunctionRef<bool(WordId)> isPresent,
    SetScratch& scratch, FunctionRef<void(ConditionId id)> onHolding) const {
  MarkPresent(indexWords, scratch);
  return MatchMarked(scratch, AskedWords{*this, scratch, isPresent}, onHolding);
}

// The conditions true with no word present that no present word reached
// hold too: both kinds are reported by number.
template <class Report>
void ConditionSet::ReportBySorting(SetScratch& scratch, Report&& report) const {
  std::sort(scratch.holding_.begin(), scratch.holding_.end());
  auto held = scratch.holding_.begin();
  // Merges two ascending lists: held 2 and 9 with an unreached 5 are reported as 2, 5, 9. Reached
  // numbers are skipped, as those that hold are in holding_ already.
  for (std::uint32_t number : trueWithNoWord_) {
    if (scratch.conditionMark_[number] == scratch.generation_) continue;
    for (; held != scratch.holding_.end() && *held < number; ++held) {
      report(*held);
    }
    report(number);
  }
  for (; held != scratch.holding_.end(); ++held) report(*held);
}

template <class Report>
void ConditionSet::ReportByBits(SetScratch& scratch, Report&& report) const {
  std::vector<std::uint64_t>& bits = scratch.heldBits_;
  bits.resize((conditions_.size() + 63) / 64, 0);  // all zero between matches
  auto set = [&](std::uint32_t number) {
    bits[number >> 6] |= std::uint64_t{1} << (number & 63);
  };
  for (std::uint32_t number : scratch.holding_) set(number);
  for (std::uint32_t number : trueWithNoWord_) {
    if (scratch.conditionMark_[number] != scratch.generation_) set(number);
  }
  for (std::size_t word = 0; word < bits.size(); ++word) {
    // Takes the lowest set bit each time, so numbers rise: bit 2 of word 2 is condition 130.
    // Clearing each bit after its report leaves the array zero for the next match.
    for (; bits[word] != 0; bits[word] &= bits[word] - 1) {
      report(
          static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits[word])));
    }
  }
}

SetMatchCounts ConditionSet::Match(std::span<const WordId> presentWords,
                                   SetScratch& scratch,
                                   std::vector<ConditionId>& holding) const {
  holding.clear();
  return Match(presentWords, scratch,
               [&](ConditionId id) { holding.push_back(id); });
}

bool ConditionSet::AnyHolds(std::span<const WordId> presentWords,
                            SetScratch& scratch) const {
  // Unlike Match, the walk ends at the first candidate that holds, and nothing is collected or
  // sorted.
  MarkPresent(presentWords, scratch);
  return AnyMarkedHolds(scratch, MarkedWords{scratch});
}

bool ConditionSet::AnyHolds(std::span<const WordId> indexWords,
                            FunctionRef<bool(WordId)> isPresent,
                            SetScratch& scratch) const {
  MarkPresent(indexWords, scratch);
  return AnyMarkedHolds(scratch, AskedWords{*this, scratch, isPresent});
}

}  // namespace condengine
