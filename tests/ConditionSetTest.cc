// The condition set: words, refusals, the index by required words, and
// matching checked against every condition evaluated alone. The binary counts
// allocations so that a test can make one of them fail.

#include <condengine/ConditionSet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ConditionOracle.h"
#include "tests/support/FailingAllocation.h"

namespace condengine {
namespace {

using WordId = ConditionSet::WordId;
using Ids = std::vector<ConditionId>;

// The word ids of `words` in `set`; words the set lacks are left out.
std::vector<WordId> IdsOf(const ConditionSet& set,
                          const std::vector<std::string>& words) {
  // Order and repeats in `words` carry over to the ids: "mary", "phone", "mary" gives three ids,
  // two of them equal. Tests rely on this to hand Match the same word twice.
  std::vector<WordId> ids;
  for (const std::string& word : words) {
    if (std::optional<WordId> id = set.FindWord(word)) ids.push_back(*id);
  }
  return ids;
}

// Runs Match and AnyHolds on the same words with one fresh scratch, so each test that goes through
// here also checks that the two agree and that the reported count equals the number of ids. The
// checks are EXPECT because ASSERT can't be used in a function that returns a value. `counts`
// comes from Match alone.
Ids Holding(const ConditionSet& set, const std::vector<std::string>& words,
            SetMatchCounts* counts = nullptr) {
  SetScratch scratch;
  Ids holding;
  SetMatchCounts result = set.Match(IdsOf(set, words), scratch, holding);
  if (counts) *counts = result;
  EXPECT_EQ(result.holding, holding.size());
  EXPECT_EQ(set.AnyHolds(IdsOf(set, words), scratch), !holding.empty());
  return holding;
}

// The position in kSubscriptions is the order of addition, which fixes both the order of reported
// ids and the numbering of words.
struct Subscription {
  ConditionId id;
  const char* condition;
};

// Conditions of every kind: a required word, true with no word present,
// never true, a duplicate in other letter case, and one with no required
// word.
const Subscription kSubscriptions[] = {
    {10, "phone and (mary or sue)"}, {20, "not spam"},
    {30, "spam and not phone"},      {40, "x and not x"},
    {50, "PHONE and (Mary OR sue)"}, {60, "mary or tom"},
};

// Builds a new set on each call, so a test may add to its copy freely. The words are numbered
// phone 0, mary 1, sue 2, spam 3, x 4, tom 5, and other tests depend on that numbering; a changed
// or reordered subscription shifts their expected values.
ConditionSet SubscriptionSet() {
  ConditionSet set;
  for (const Subscription& s : kSubscriptions) {
    EXPECT_TRUE(set.Add(s.condition, s.id)) << s.condition;
  }
  return set;
}

// In the last case "sue" and "phone" make 10 and its duplicate 50 true, "spam" makes 20 false,
// "phone" makes 30 false, and 60 has neither of its words. Condition 40 contradicts itself, so it
// appears in no row.
TEST(ConditionSetTest, ReportsEveryConditionThatHoldsInOrderOfAddition) {
  const struct {
    std::vector<std::string> present;
    Ids holding;
  } kCases[] = {
      {{}, {20}},
      {{"phone"}, {20}},
      {{"phone", "mary"}, {10, 20, 50, 60}},
      {{"mary", "phone", "mary", "phone"}, {10, 20, 50, 60}},
      {{"spam"}, {30}},
      {{"spam", "phone"}, {}},
      {{"tom", "x"}, {20, 60}},
      {{"sue", "phone", "spam"}, {10, 50}},
  };
  ConditionSet set = SubscriptionSet();
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    EXPECT_EQ(Holding(set, c.present), c.holding);
  }
}

// The same scratch goes through six Match calls, so anything left over from one call that leaked
// into the next would show up as a missing or extra id in a later round.
TEST(ConditionSetTest, CallbackAndVectorAgreeAndScratchIsReused) {
  ConditionSet set = SubscriptionSet();
  SetScratch scratch;
  std::vector<WordId> present = IdsOf(set, {"mary", "phone"});
  for (int round = 0; round < 3; ++round) {
    Ids byCallback;
    set.Match(present, scratch,
              [&](ConditionId id) { byCallback.push_back(id); });
    Ids byVector = {99};  // replaced, not appended to
    set.Match(present, scratch, byVector);
    EXPECT_EQ(byCallback, (Ids{10, 20, 50, 60}));
    EXPECT_EQ(byVector, byCallback);
  }
}

TEST(ConditionSetTest, WordsAreDistinctLowercasedAndDenseInOrderOfAppearance) {
  ConditionSet set = SubscriptionSet();
  const std::vector<std::string> kWords = {"phone", "mary", "sue",
                                           "spam",  "x",    "tom"};
  ASSERT_EQ(set.WordCount(), kWords.size());
  // Checks both directions, id to word and word to id. "mary" occurs in three conditions but keeps
  // the id of its first appearance, 1.
  for (WordId id = 0; id < kWords.size(); ++id) {
    EXPECT_EQ(set.Word(id), kWords[id]);
    EXPECT_EQ(set.FindWord(kWords[id]), id);
  }
  // Lookup takes the lowercase form as it is stored: it neither folds the case of its argument nor
  // accepts a prefix.
  EXPECT_EQ(set.FindWord("Phone"), std::nullopt);
  EXPECT_EQ(set.FindWord("pho"), std::nullopt);

  ConditionSet phrases;
  // Neighbouring words with no operator between them form one word, inner space included, and
  // blanks at the ends of the condition are dropped. That leaves two words, "phone up" and "mary".
  phrases.Add("  Phone UP and not mary  ", 1);
  ASSERT_EQ(phrases.WordCount(), 2u);
  EXPECT_EQ(phrases.Word(0), "phone up");
  EXPECT_EQ(Holding(phrases, {"phone up"}), Ids{1});
}

// Each word spelled as first written, by the first condition that has it.
TEST(ConditionSetTest, SpellingIsTheWordAsFirstWrittenInOrderOfAddition) {
  // Condition 3 adds only one new word. "mary" and "phone up" keep the spellings condition 1 gave
  // them, and since the refused condition left nothing behind, the third spelling is "SUE" and not
  // "Sue".
  ConditionSet set;
  ASSERT_TRUE(set.Add("Phone UP and not MARY", 1));
  ASSERT_FALSE(set.Add("Sue and (", 2));  // refused: spells nothing
  ASSERT_TRUE(set.Add("mary or phone up or SUE", 3));
  const std::vector<std::string> kSpellings = {"Phone UP", "MARY", "SUE"};
  ASSERT_EQ(set.WordCount(), kSpellings.size());
  for (WordId id = 0; id < set.WordCount(); ++id) {
    EXPECT_EQ(set.Spelling(id), kSpellings[id]);
  }
  EXPECT_EQ(set.Word(2), "sue");
}

// Columns count from 1: in "phone and (mary" the open parenthesis is the 11th character. A 0 in
// the table means that the column is not compared with a fixed number; it is still compared with
// the engine's own refusal further down.
TEST(ConditionSetTest, RefusedConditionsAreReportedWithPositionIdAndColumn) {
  const struct {
    const char* condition;
    bool accepted;
    RefusalReason reason;
    int column;
  } kCases[] = {
      {"phone and (mary", false, RefusalReason::kUnbalancedParentheses, 11},
      {"alpha", true, RefusalReason::kNone, 0},
      {"a (b)", false, RefusalReason::kOperandsSideBySide, 3},
      {"", false, RefusalReason::kNothingToSearchFor, 0},
      {"beta and not beta", true, RefusalReason::kNone, 0},
      {"gamma or", false, RefusalReason::kMissingRightOperand, 7},
  };
  ConditionSet set;
  std::vector<SetRefusal> expected;
  for (std::size_t position = 0; position < std::size(kCases); ++position) {
    const auto& c = kCases[position];
    SCOPED_TRACE(c.condition);
    // Ids start at 100 so that an id can't be mistaken for a position. Positions count accepted
    // conditions too, so the refusals are expected at positions 0, 2, 3 and 5 with ids 100, 102,
    // 103 and 105.
    ConditionId id = 100 + position;
    // A separate engine prepares the same text, and its refusal is the one the set has to record.
    ConditionEngine engine;
    EXPECT_EQ(engine.Prepare(c.condition), c.accepted);
    EXPECT_EQ(set.Add(c.condition, id), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(engine.Refusal().reason, c.reason);
      if (c.column) {
        EXPECT_EQ(engine.Refusal().column, c.column);
      }
      expected.push_back({position, id, engine.Refusal()});
    }
  }
  ASSERT_EQ(set.Refusals().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(set.Refusals()[i].position, expected[i].position);
    EXPECT_EQ(set.Refusals()[i].id, expected[i].id);
    EXPECT_EQ(set.Refusals()[i].refusal.reason, expected[i].refusal.reason);
    EXPECT_EQ(set.Refusals()[i].refusal.column, expected[i].refusal.column);
  }
  // Refused conditions leave no words and no conditions behind.
  EXPECT_EQ(set.ConditionCount(), 2u);
  // "beta and not beta" can never hold, yet it is accepted: it counts as a condition, takes index
  // 1 and contributes the word "beta".
  EXPECT_EQ(set.NeverTrueCount(), 1u);
  EXPECT_EQ(set.Id(0), 101u);
  EXPECT_EQ(set.Id(1), 104u);
  EXPECT_EQ(set.WordCount(), 2u);
  EXPECT_EQ(Holding(set, {"alpha", "beta"}), Ids{101});
}

// An engine on which Prepare was never called is refused like an empty condition. The refusal
// still carries the id given to Add, and no condition is added.
TEST(ConditionSetTest, EngineWithNothingPreparedIsRefused) {
  ConditionSet set;
  ConditionEngine idle;
  EXPECT_FALSE(set.Add(idle, 7));
  ASSERT_EQ(set.Refusals().size(), 1u);
  EXPECT_EQ(set.Refusals()[0].id, 7u);
  EXPECT_EQ(set.Refusals()[0].refusal.reason,
            RefusalReason::kNothingToSearchFor);
  EXPECT_EQ(set.ConditionCount(), 0u);
}

TEST(ConditionSetTest, EmptySetMatchesNothing) {
  ConditionSet set;
  SetScratch scratch;
  // Starts with an id in it to show that Match clears the vector even when nothing holds.
  Ids holding = {1};
  const std::vector<WordId> kPresent = {0, 5, 1000};  // no word of the set
  SetMatchCounts counts = set.Match(kPresent, scratch, holding);
  EXPECT_TRUE(holding.empty());
  EXPECT_EQ(counts.candidates, 0u);
  EXPECT_FALSE(set.AnyHolds(kPresent, scratch));
  EXPECT_FALSE(set.AnyHolds({}, scratch));
}

TEST(ConditionSetTest, WordIdsPastTheSetChangeNothing) {
  ConditionSet set = SubscriptionSet();
  SetScratch scratch;
  Ids holding;
  // WordCount() is the first id past the end, since ids are dense from 0, and 0xFFFFFFFF lies far
  // beyond it. "spam" comes last to show that the unknown ids before it don't stop the matching.
  const std::vector<WordId> kPresent = {static_cast<WordId>(set.WordCount()),
                                        0xFFFFFFFFu, *set.FindWord("spam")};
  set.Match(kPresent, scratch, holding);
  EXPECT_EQ(holding, Ids{30});
}

// Conditions are candidates only through the words they are indexed by.
TEST(ConditionSetTest, OnlyConditionsOfPresentIndexWordsAreEvaluated) {
  // Condition 3 holds on an empty text and is reported there with 0 candidates, so a held
  // condition need not have been evaluated. It becomes a candidate only when "spam" is present,
  // which makes it false: the last case has three candidates, 1, 2 and 3, of which 1 and 2 hold.
  // With "the" and "a" both present, condition 2 is reached by two words but counted once.
  ConditionSet set;
  set.Add("zebrafish and the", 1);  // indexed by the longer required word
  set.Add("the or a", 2);           // no required word: by both
  set.Add("not spam", 3);           // true with no word: by its word
  set.Add("the and not the", 4);    // never true: never a candidate
  const struct {
    std::vector<std::string> present;
    std::size_t candidates;
    Ids holding;
  } kCases[] = {
      {{}, 0, {3}},
      {{"the"}, 1, {2, 3}},
      {{"the", "a", "the"}, 1, {2, 3}},
      {{"zebrafish"}, 1, {3}},
      {{"zebrafish", "the", "spam"}, 3, {1, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    SetMatchCounts counts;
    EXPECT_EQ(Holding(set, c.present, &counts), c.holding);
    EXPECT_EQ(counts.candidates, c.candidates);
  }
}

// Without a required word, a condition false with no word present is
// indexed by the words whose presence can make it true; held with no word
// present, by all its words.
TEST(ConditionSetTest,
     ConditionsWithoutRequiredWordsAreIndexedByWordsThatMakeThemTrue) {
  // "emu" can only make condition 1 false, so it is no index word: alone it causes no evaluation,
  // and with "dog" it is looked at only because "dog" made the condition a candidate. Both words
  // of condition 2 are index words, although together they make it false. Condition 3 holds with
  // no word present, so both its words lead to it.
  ConditionSet set;
  set.Add("(cat or dog) and not emu", 1);
  set.Add("(ant and not bee) or (not ant and bee)", 2);  // either, not both
  set.Add("not (gnu and yak)", 3);
  const struct {
    const char* word;
    bool index;
  } kWords[] = {{"cat", true}, {"dog", true}, {"emu", false}, {"ant", true},
                {"bee", true}, {"gnu", true}, {"yak", true}};
  for (const auto& w : kWords) {
    SCOPED_TRACE(w.word);
    EXPECT_EQ(set.IsIndexWord(*set.FindWord(w.word)), w.index);
  }
  const struct {
    std::vector<std::string> present;
    std::size_t candidates;
    Ids holding;
  } kCases[] = {
      {{"emu"}, 0, {3}},           {{"emu", "dog"}, 1, {3}},
      {{"dog"}, 1, {1, 3}},        {{"ant", "bee"}, 1, {3}},
      {{"bee", "gnu"}, 2, {2, 3}}, {{"gnu", "yak"}, 1, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    SetMatchCounts counts;
    EXPECT_EQ(Holding(set, c.present, &counts), c.holding);
    EXPECT_EQ(counts.candidates, c.candidates);
  }
}

TEST(ConditionSetTest, FrequenciesChooseTheRarestRequiredWord) {
  ConditionSet set;
  set.Add("zebrafish and the and cat", 1);
  // With a single word present, the number of candidates is the number of conditions indexed by
  // that word, which makes the choice of index word visible from outside.
  auto candidatesOn = [&](const std::string& word) {
    SetMatchCounts counts;
    Holding(set, {word}, &counts);
    return counts.candidates;
  };
  // Without frequencies: the longest word.
  EXPECT_EQ(candidatesOn("zebrafish"), 1u);
  EXPECT_EQ(candidatesOn("the"), 0u);

  // One entry for each word so far, placed by word id. With 500, 900 and 20, condition 1 moves
  // from "zebrafish" to "cat".
  std::vector<std::uint64_t> frequencies(3);
  frequencies[*set.FindWord("zebrafish")] = 500;
  frequencies[*set.FindWord("the")] = 900;
  frequencies[*set.FindWord("cat")] = 20;
  set.SetWordFrequencies(frequencies);
  EXPECT_EQ(candidatesOn("cat"), 1u);
  EXPECT_EQ(candidatesOn("zebrafish"), 0u);

  // A word with no frequency counts as the most common; among equal
  // frequencies the longer word is taken.
  set.Add("cat and newt", 2);
  set.Add("zebrafish and emu", 3);
  SetMatchCounts counts;
  EXPECT_EQ(Holding(set, {"cat", "newt"}, &counts), (Ids{2}));
  EXPECT_EQ(counts.candidates, 2u);  // 1 and 2, both by "cat"
  // With all five words equal, length decides: conditions 1 and 3 go to "zebrafish", condition 2
  // to "newt" as it is longer than "cat", and nothing is left on "cat".
  set.SetWordFrequencies(std::vector<std::uint64_t>{7, 7, 7, 7, 7});
  EXPECT_EQ(candidatesOn("zebrafish"), 2u);  // 1 and 3
  EXPECT_EQ(candidatesOn("newt"), 1u);
  EXPECT_EQ(candidatesOn("cat"), 0u);
}

// A word many conditions share indexes none of them once the counts are
// given as frequencies.
TEST(ConditionSetTest, ConditionsPerWordCountEachConditionOnce) {
  // Condition 3 has "cat" twice but adds one to its count, and a word under "not" counts like any
  // other, so "cat" gets 3 and "zebrafish" 2.
  ConditionSet set;
  set.Add("zebrafish and cat", 1);
  set.Add("cat and not (emu or zebrafish)", 2);
  set.Add("dog and (cat or (cat and emu))", 3);
  set.Add("cat or", 4);  // refused: counts nothing
  std::vector<std::uint64_t> counts = set.ConditionsPerWord();
  ASSERT_EQ(counts.size(), set.WordCount());
  const std::pair<const char*, std::uint64_t> kCounts[] = {
      {"zebrafish", 2}, {"cat", 3}, {"emu", 2}, {"dog", 1}};
  for (const auto& [word, count] : kCounts) {
    EXPECT_EQ(counts[*set.FindWord(word)], count) << word;
  }
  // The counts have one entry for each word, in id order, so they can be passed on unchanged.
  // Condition 1 then goes to "zebrafish" (2 against 3 for "cat") and condition 3 to "dog" (1).
  set.SetWordFrequencies(counts);
  auto candidatesOn = [&](const std::string& word) {
    SetMatchCounts counts;
    Holding(set, {word}, &counts);
    return counts.candidates;
  };
  EXPECT_EQ(candidatesOn("zebrafish"), 1u);
  EXPECT_EQ(candidatesOn("cat"), 1u);  // condition 2: its only required word
  EXPECT_EQ(candidatesOn("dog"), 1u);
}

// Conditions typed by a user, and the same trees over a larger vocabulary:
// the canonical text with its letters replaced by words.
std::string Relabelled(const oracle::Generated& generated, std::mt19937& random,
                       int vocabulary) {
  std::string canonical = oracle::RenderCanonical(generated.tree);
  std::vector<std::string> words;
  std::set<int> used;
  // Draws a different number for each word of the tree, since two letters mapped to one word would
  // change the meaning of the condition. `vocabulary` must be at least the tree's word count, or
  // the loop never ends.
  while (static_cast<int>(words.size()) < generated.tree.wordCount) {
    int word = static_cast<int>(random() % vocabulary);
    if (used.insert(word).second) words.push_back("w" + std::to_string(word));
  }
  std::string out;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    // Only a letter with a space or an end of the text on both sides stands for a word; the
    // letters inside an operator such as "and" have neighbours and are copied. A lone "b" becomes
    // words[0], a lone "d" words[2].
    bool alone = (i == 0 || canonical[i - 1] == ' ') &&
                 (i + 1 == canonical.size() || canonical[i + 1] == ' ');
    char c = canonical[i];
    out += alone && c >= 'b' && c <= 'm' ? words[c - 'b'] : std::string(1, c);
  }
  return out;
}

// The engine is prepared with the same text that was added to the set under `id`, so it can give
// the expected answer without the set's index.
struct Reference {
  ConditionId id;
  ConditionEngine engine;
};

// Every condition alone, through the engine's word test.
Ids ReferenceHolding(const std::vector<Reference>& references,
                     const std::set<std::string>& present) {
  // The ids come out in the order of `references`, which is the order of addition, so the result
  // can be compared with that of Match without sorting.
  Ids holding;
  for (const Reference& r : references) {
    bool holds = r.engine.Evaluate([&](std::string_view word) {
      return present.count(std::string(word)) != 0;
    });
    if (holds) holding.push_back(r.id);
  }
  return holding;
}

// Grows a set and a list of separately prepared engines side by side, then compares their answers
// on random texts. `references_` and `texts_` must gain one entry for each condition the set
// accepts, in the same order; a condition added to `set_` alone would make every later comparison
// unreliable.
class ConditionSetDifferentialTest : public ::testing::Test {
 protected:
  // Adds a random condition of one of several kinds to the set and, when the
  // engine takes it, to the references.
  void AddGenerated() {
    // The id is used up even when the condition is refused, so ids rise with gaps. The set and the
    // engine must agree on whether to accept the text.
    Reference reference{nextId_++, {}};
    std::string condition = NextCondition();
    bool accepted = set_.Add(condition, reference.id);
    ASSERT_EQ(reference.engine.Prepare(condition), accepted) << condition;
    if (!accepted) return;
    references_.push_back(reference);
    texts_.push_back(condition);
  }

  std::string NextCondition() {
    // Repeats an accepted text about one time in ten, so that equal conditions with different ids
    // occur. Nothing can be repeated until a first condition has been accepted.
    if (!texts_.empty() && random_() % 10 == 0) {  // a duplicate
      return texts_[random_() % texts_.size()];
    }
    oracle::Generated generated =
        oracle::Generate(random_, 1 + static_cast<int>(random_() % kNodeLimit),
                         2 + static_cast<int>(random_() % 15));
    // The negation gives conditions that tend to hold with no word present. The "w1" case requires
    // a word both absent and present, so it is never true whatever was generated. Three of the
    // eight cases spread the tree over the words w0 to w59, which gives the set a larger
    // vocabulary while conditions still share words.
    switch (random_() % 8) {
      case 0:
        return "not (" + generated.condition + ")";
      case 1:
        return "(" + generated.condition + ") and not w1 and w1";
      case 2:
        return generated.condition + " (";  // refused
      case 3:
      case 4:
        return generated.condition;
      default:
        return Relabelled(generated, random_, 60);
    }
  }

  // Draws up to seven words from the set; repeats collapse, so there may be fewer. The loop
  // condition also avoids a remainder by zero while the set has no words. "no such word" is
  // dropped by IdsOf but stays visible to the reference engines.
  std::set<std::string> RandomPresent() {
    std::set<std::string> present;
    std::size_t count = random_() % 8;
    for (std::size_t i = 0; i < count && set_.WordCount() > 0; ++i) {
      present.emplace(set_.Word(random_() % set_.WordCount()));
    }
    if (random_() % 4 == 0) present.insert("no such word");
    return present;
  }

  void CheckAgainstReferences(int lines) {
    SetScratch scratch;
    for (int line = 0; line < lines; ++line) {
      std::set<std::string> present = RandomPresent();
      std::vector<std::string> words(present.begin(), present.end());
      std::vector<WordId> ids = IdsOf(set_, words);
      // `ids` arrives in the sorted order of the words. Shuffling it, and repeating an id in about
      // a third of the lines that have any, checks that the result depends only on which words are
      // present.
      std::shuffle(ids.begin(), ids.end(), random_);
      if (!ids.empty() && random_() % 3 == 0) ids.push_back(ids[0]);
      Ids holding;
      SetMatchCounts counts = set_.Match(ids, scratch, holding);
      Ids expected = ReferenceHolding(references_, present);
      ASSERT_EQ(holding, expected) << ::testing::PrintToString(words);
      ASSERT_EQ(set_.AnyHolds(ids, scratch), !expected.empty());
      // Holds only if a condition reached through several present words is counted once.
      ASSERT_LE(counts.candidates, set_.ConditionCount());
      CheckAskingForWords(ids, expected, scratch);
    }
  }

  // Given only the index words among `ids`, the set asks for the others it
  // needs, never for an index word and never twice, and gets `expected`; a
  // text with no index word has the outcome of a text with no word.
  void CheckAskingForWords(const std::vector<WordId>& ids, const Ids& expected,
                           SetScratch& scratch) {
    // Splits the text as a caller would who looks up index words first and tests for others only
    // on demand.
    std::vector<WordId> indexWords;
    for (WordId id : ids) {
      if (set_.IsIndexWord(id)) indexWords.push_back(id);
    }
    std::vector<int> asked(set_.WordCount(), 0);
    // Answers from the full `ids`, so the set learns of a present word that is not an index word
    // only by asking. `asked` has one counter for each word id, and a second question about the
    // same word within a call fails the check.
    auto isPresent = [&](WordId id) {
      EXPECT_FALSE(set_.IsIndexWord(id)) << set_.Word(id);
      EXPECT_EQ(++asked[id], 1) << set_.Word(id);
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    Ids holding;
    set_.Match(indexWords, isPresent, scratch,
               [&](ConditionId id) { holding.push_back(id); });
    ASSERT_EQ(holding, expected);
    // AnyHolds is a separate call and may ask for the same words again, so the counters start
    // over.
    asked.assign(asked.size(), 0);
    ASSERT_EQ(set_.AnyHolds(indexWords, isPresent, scratch), !expected.empty());
    // Without an index word there are no candidates, so the result must be that of an empty text,
    // even if other words of the set are present.
    if (indexWords.empty()) {
      Ids withNoWord;
      set_.Match({}, scratch, withNoWord);
      ASSERT_EQ(expected, withNoWord);
    }
  }

  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937 random_{20261222};
  ConditionSet set_;
  std::vector<Reference> references_;
  std::vector<std::string> texts_;  // of the references
  ConditionId nextId_ = 1;
};

TEST_F(ConditionSetDifferentialTest, MatchesEveryConditionEvaluatedAlone) {
  // The set is not rebuilt between sizes: each step adds to the conditions already there, so
  // matching is also checked on a set that grew after it was used. Refused conditions don't count
  // towards the size.
  for (int size : {1, 5, 40, 300}) {
    SCOPED_TRACE(size);
    while (static_cast<int>(set_.ConditionCount()) < size) AddGenerated();
    CheckAgainstReferences(400);
  }
  // Makes sure that the random conditions really included never-true and refused ones; otherwise
  // the comparison above would pass without covering them.
  EXPECT_GT(set_.NeverTrueCount(), 0u);
  EXPECT_FALSE(set_.Refusals().empty());
}

// In a large set few conditions hold on most lines, and many on some: both
// ways of putting the results in order are taken.
TEST_F(ConditionSetDifferentialTest, LargeSetsReportInOrderOfAddition) {
  // Every fifth condition is random, 300 in all, and the other 1200 each have a "bg" word of their
  // own, such as "bg8 and not w1". Such a condition holds only if its own word is among the few
  // that RandomPresent draws, which keeps most results short.
  for (int number = 0; number < 1500; ++number) {
    if (number % 5 == 0) {
      AddGenerated();
      continue;
    }
    Reference reference{nextId_++, {}};
    std::string condition = "bg" + std::to_string(number) + " and not w" +
                            std::to_string(number % 7);
    ASSERT_TRUE(reference.engine.Prepare(condition));
    ASSERT_TRUE(set_.Add(condition, reference.id));
    references_.push_back(reference);
    texts_.push_back(condition);
  }
  CheckAgainstReferences(1000);
}

TEST_F(ConditionSetDifferentialTest, FrequenciesChangeTheIndexNotTheResult) {
  while (set_.ConditionCount() < 200) AddGenerated();
  for (int round = 0; round < 4; ++round) {
    // Rounds 1 to 3 leave the last 3, 6 and 9 words without a frequency. Values from 0 to 4 give
    // many ties, so the choice between equal frequencies is exercised too.
    std::vector<std::uint64_t> frequencies(set_.WordCount() - round * 3);
    for (std::uint64_t& frequency : frequencies) frequency = random_() % 5;
    set_.SetWordFrequencies(frequencies);
    CheckAgainstReferences(200);
    // These conditions are indexed under the frequencies already set, and the words they bring in
    // have none.
    for (int more = 0; more < 20; ++more) AddGenerated();  // new words too
    CheckAgainstReferences(200);
  }
}

TEST_F(ConditionSetDifferentialTest, ThreadsMatchAtOnceWithTheirOwnScratch) {
  while (set_.ConditionCount() < 200) AddGenerated();
  // The lines and expected results are worked out before any thread starts, because the random
  // generator is shared and not synchronised. After that the threads only read the set, `lines`
  // and `expected`.
  std::vector<std::set<std::string>> lines;
  std::vector<Ids> expected;
  for (int line = 0; line < 200; ++line) {
    lines.push_back(RandomPresent());
    expected.push_back(ReferenceHolding(references_, lines.back()));
  }
  std::vector<std::thread> threads;
  // The threads count mismatches here, and the total is checked once after they have joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, so the threads must be joined before `lines`, `expected` and `wrong`
    // go out of scope. Every thread goes through all 200 lines, so the same words are matched at
    // the same time.
    threads.emplace_back([&] {
      SetScratch scratch;
      for (std::size_t line = 0; line < lines.size(); ++line) {
        std::vector<std::string> words(lines[line].begin(), lines[line].end());
        Ids holding;
        set_.Match(IdsOf(set_, words), scratch, holding);
        if (holding != expected[line]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The scratch alternates between a set of one word and one of six, so it must fit itself to the
// set of each call and carry nothing over from the other. At the end "tom" has to reach conditions
// 2 and 3, both added after the scratch was first used with `small`.
TEST(ConditionSetTest, OneScratchServesSetsOfAnySize) {
  ConditionSet small;
  small.Add("a", 1);
  ConditionSet large = SubscriptionSet();
  SetScratch scratch;
  Ids holding;
  for (int round = 0; round < 2; ++round) {
    small.Match(IdsOf(small, {"a"}), scratch, holding);
    EXPECT_EQ(holding, Ids{1});
    large.Match(IdsOf(large, {"mary"}), scratch, holding);
    EXPECT_EQ(holding, (Ids{20, 60}));
    small.Add("b or tom", 2 + round);  // the set grows past the scratch
  }
  small.Match(IdsOf(small, {"tom"}), scratch, holding);
  EXPECT_EQ(holding, (Ids{2, 3}));
}

// A snapshot of what a set shows: words, conditions and the matches of a few
// lines.
std::string Describe(const ConditionSet& set) {
  // The candidate count of each line is included because it shows the index, which may change
  // while the matches stay the same. The lines use "owl" because the tests below add it; in a set
  // without that word IdsOf drops it.
  std::string out;
  for (WordId id = 0; id < set.WordCount(); ++id) {
    out +=
        std::string(set.Word(id)) + "=" + std::string(set.Spelling(id)) + " ";
  }
  out += "| " + std::to_string(set.ConditionCount()) + " " +
         std::to_string(set.NeverTrueCount()) + " " +
         std::to_string(set.Refusals().size()) + " |";
  const std::vector<std::vector<std::string>> kLines = {
      {}, {"mary"}, {"phone", "sue"}, {"spam"}, {"owl", "tom"}, {"owl"}};
  for (const auto& line : kLines) {
    SetMatchCounts counts;
    for (ConditionId id : Holding(set, line, &counts)) {
      out += " " + std::to_string(id);
    }
    out += " (" + std::to_string(counts.candidates) + ") ;";
  }
  return out;
}

TEST(ConditionSetTest, AddThatRunsOutOfMemoryLeavesTheSetAsItWas) {
  // A new required word, a condition true with no word, a mix of a known and a new word, and a
  // refused text, which has to store a refusal.
  const char* const kAdded[] = {"owl and (tom or newt)", "not owl",
                                "mary or newt", "a and"};
  for (const char* added : kAdded) {
    SCOPED_TRACE(added);
    bool succeeded = false;
    // Builds a new set for each attempt and lets one more allocation go through before the
    // failure, until Add finishes without an exception. `succeeded` means just that: for "a and"
    // it becomes true although the condition is refused.
    for (long failAt = 0; !succeeded; ++failAt) {
      ConditionSet set = SubscriptionSet();
      std::string before = Describe(set);
      allocationsBeforeFailure = failAt;
      try {
        set.Add(added, 70);
        succeeded = true;
      } catch (const std::bad_alloc&) {
      }
      // Reset before Describe, whose own allocations must not fail.
      allocationsBeforeFailure = -1;
      if (!succeeded) {
        ASSERT_EQ(Describe(set), before) << failAt;
      }
      // The set to compare with never met a failure. A word left behind by the failed Add would
      // push "emu" to a higher id and show up in the description.
      ConditionSet expected = SubscriptionSet();
      if (succeeded) expected.Add(added, 70);
      set.Add("emu or mary", 80);  // still usable, with a new word
      expected.Add("emu or mary", 80);
      ASSERT_EQ(Describe(set), Describe(expected)) << failAt;
    }
  }
}

TEST(ConditionSetTest, FrequenciesThatRunOutOfMemoryLeaveTheIndexAsItWas) {
  bool succeeded = false;
  for (long failAt = 0; !succeeded; ++failAt) {
    ConditionSet set = SubscriptionSet();
    set.Add("owl and tom", 70);
    std::string before = Describe(set);
    // One entry for each word up to "tom", id 5, whose 0 makes it the rarest. "owl" has id 6 and
    // no entry, so it counts as most common, and condition 70 moves from "owl" to "tom". The
    // matches stay the same; only the candidate count of the "owl" line tells the two indexes
    // apart.
    const std::vector<std::uint64_t> kFrequencies = {1, 1, 1, 1, 1, 0};
    allocationsBeforeFailure = failAt;
    try {
      set.SetWordFrequencies(kFrequencies);  // "owl and tom" by "tom"
      succeeded = true;
    } catch (const std::bad_alloc&) {
    }
    allocationsBeforeFailure = -1;
    // Once it succeeds, "owl" alone makes no candidate any more.
    if (succeeded) {
      ASSERT_NE(Describe(set), before);
    } else {
      ASSERT_EQ(Describe(set), before) << failAt;
    }
  }
}

}  // namespace
}  // namespace condengine
