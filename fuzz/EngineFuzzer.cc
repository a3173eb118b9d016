// Fuzzes the engine: the input, cut to 255 bytes as Text255 does, is prepared
// by the module-level engine and by a ConditionEngine, and evaluated with word
// tests derived from the input. Every invariant is checked against the
// independent oracle, and the one-pass preparation against the text-by-text
// stages. The input is prepared once more with quoted literals: without a
// quote it must prepare as without the option; with quotes, an accepted
// condition is checked against the oracle and must read back from its words
// written quoted. Any breach aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/EngineInternal.h"
#include "fuzz/FuzzCheck.h"
#include "tests/support/ConditionOracle.h"
#include "tests/support/PreparationText.h"

namespace {

using namespace condengine;

// Bit i stands for the word lettered 'b' + i. TestByMask receives only a word and its result, so
// the mask of the current round reaches it through this variable.
std::uint32_t presentWords = 0;
// Word index of each test made through TestByMask, in call order, -1 for a word not in WordTable.
// It only grows, so it must be cleared before each evaluation whose calls are compared.
std::vector<int> moduleCalls;

// Searches the module-level WordTable from 'b' to LastLetter. After an error LastLetter is 'a', so
// the loop does not run and the result is -1.
int LetterIndexOf(const Text255& word) {
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    if (WordTable[letter] == word) return letter - 'b';
  }
  return -1;
}

// The index is checked before the shift because shifting by -1 is undefined; an unknown word is
// logged and counts as absent.
void TestByMask(const Text255& word, bool& found) {
  int index = LetterIndexOf(word);
  moduleCalls.push_back(index);
  found = index >= 0 && ((presentWords >> index) & 1);
}

// Reads the module-level state directly, so that engine must still hold the outcome for the same
// text that `engine` was given.
void CheckRefused(const ConditionEngine& engine, std::size_t length) {
  Check(LastLetter == 'a', "LastLetter is 'a' after an error");
  Check(ModuleState().CanonicalCondition.empty(),
        "no canonical text after an error");
  moduleCalls.clear();
  Check(!EvaluateCondition(TestByMask), "an error evaluates to false");
  Check(moduleCalls.empty(), "no word test after an error");
  Check(engine.Status() == StatusError, "both engines refuse alike");
  Check(engine.Refusal().reason != RefusalReason::kNone,
        "a refusal has a reason");
  // Columns count from 1, and the one just past the end is allowed: for the 7 characters of `mary
  // or`, 1 to 8 pass.
  Check(engine.Refusal().column >= 1 && engine.Refusal().column <= length + 1,
        "a refusal's column lies within the condition");
}

// Takes the oracle's tree of the canonical text as the reference, then compares both engines with
// it: first the analysis, then evaluation under four sets of present words.
void CheckAccepted(const ConditionEngine& engine, std::uint32_t seed) {
  const Text255 canonical = ModuleState().CanonicalCondition;
  Check(LastLetter >= 'b' && LastLetter <= kMaxLastLetter,
        "LastLetter within 'b' to 'm'");
  Check(canonical.size() <= kMaxCanonicalLength,
        "canonical text within 141 characters");
  std::optional<oracle::Tree> tree = oracle::ParseCanonical(canonical.view());
  Check(tree.has_value(), "the canonical text is in canonical form");
  // Letters start at 'b', so three distinct words end at 'd', and 'd' - 'a' is 3.
  Check(tree->wordCount == LastLetter - 'a', "one letter per distinct word");
  Check(engine.View().CanonicalText() == canonical.view(),
        "both engines compile alike");

  // A separate state keeps the module-level results intact for the checks that follow.
  EngineState recompiled;
  PrepareCondition(recompiled, canonical, Analysis::kEnumerate);
  Check(recompiled.CanonicalCondition == canonical,
        "a canonical text recompiles to itself");

  oracle::Answer answer = oracle::Analyse(*tree);
  Check(engine.View().NeverTrue() == !answer.canBeTrue,
        "exact analysis: never true");
  for (int i = 0; i < tree->wordCount; ++i) {
    char letter = static_cast<char>('b' + i);
    // When no row is true, no true row lacks the word, so every word counts as required.
    bool required = !answer.canBeTrue || answer.required[i];
    Check(engine.View().IsRequired(i) == required,
          "exact analysis: required words");
    if (tree->wordCount <= 5) {
      Check(RequiredWord[letter] == required, "enumeration: required words");
    } else {
      Check(!RequiredWord[letter], "six or more words: none required");
    }
  }
  // The module-level status reports a contradiction only up to five words. Beyond that it must
  // stay StatusReady, even where the exact analysis of `engine` says never true.
  if (tree->wordCount <= 5) {
    Check((ConditionStatus == StatusNeverTrue) == !answer.canBeTrue,
          "enumeration: never true");
  } else {
    Check(ConditionStatus == StatusReady, "six or more words: ready");
  }

  for (std::uint32_t round = 0; round < 4; ++round) {
    // Unsigned arithmetic wraps, and the mask drops bits that name no word. With seed 0 and three
    // words, the four rounds give 0, 7, 6 and 5.
    presentWords = seed * 2654435761u + round * 40503u;
    presentWords &= (1u << tree->wordCount) - 1;
    std::vector<int> expectedCalls;
    bool expected = oracle::Evaluate(*tree, presentWords, &expectedCalls);
    moduleCalls.clear();
    Check(EvaluateCondition(TestByMask) == expected,
          "evaluation equals the truth table");
    // Comparing whole call lists also catches a skipped, repeated or reordered word test that
    // leaves the result unchanged.
    Check(moduleCalls == expectedCalls,
          "word tests in the order of the condition");
    Check(engine.EvaluateMask(presentWords) == expected, "mask evaluation");
    std::vector<int> compiledCalls;
    bool compiled = engine.Evaluate([&](std::string_view word) {
      int index = -1;
      for (std::size_t i = 0; i < engine.View().WordCount(); ++i) {
        if (engine.View().Word(i) == word) index = static_cast<int>(i);
      }
      compiledCalls.push_back(index);
      return index >= 0 && ((presentWords >> index) & 1);
    });
    Check(compiled == expected && compiledCalls == expectedCalls,
          "compiled evaluation");
  }
}

// With quoted literals: the same preparation for a condition without quotes,
// and for any other the oracle's analysis and the read-back of its words.
void CheckQuoted(std::string_view condition, const std::string& withoutQuotes) {
  // Both engines are reused across inputs, so each Prepare here also runs over the state left by
  // an earlier condition.
  static ConditionEngine* quoted = new ConditionEngine;
  static ConditionEngine* again = new ConditionEngine;
  constexpr PrepareOptions kQuoted{.quotedLiterals = true};
  if (condition.find('"') == std::string_view::npos) {
    EngineState state;
    PrepareFromTokens(state, condition, kQuoted);
    Check(PreparationText(state) == withoutQuotes,
          "without quotes, quoted literals change nothing");
    return;
  }
  if (!quoted->Prepare(condition, kQuoted)) {
    Check(quoted->Refusal().reason != RefusalReason::kNone &&
              quoted->Refusal().column >= 1 &&
              quoted->Refusal().column <= condition.size() + 1,
          "a quoted refusal has a reason and a column within the condition");
    return;
  }
  PreparedView view = quoted->View();
  std::optional<oracle::Tree> tree =
      oracle::ParseCanonical(view.CanonicalText());
  Check(tree.has_value() &&
            static_cast<std::size_t>(tree->wordCount) == view.WordCount(),
        "quoted: the canonical text is in canonical form");
  oracle::Answer answer = oracle::Analyse(*tree);
  Check(view.NeverTrue() == !answer.canBeTrue, "quoted: never true");
  for (int i = 0; i < tree->wordCount; ++i) {
    Check(view.IsRequired(i) == (!answer.canBeTrue || answer.required[i]),
          "quoted: required words");
    Check(LowerCased(view.Spelling(i)) == view.Word(i),
          "quoted: a word is its spelling lowercased");
  }
  // Previous set; requiring each to be larger also rules out duplicates.
  std::uint32_t last = 0;
  WordSets sets = view.MinimalWordSets();
  for (std::size_t i = 0; i < sets.size(); ++i) {
    Check(oracle::Evaluate(*tree, sets[i]) && (i == 0 || sets[i] > last),
          "minimal word sets hold, in increasing order");
    // Drops one word at a time, lowest bit first: for set 6 it tests 4, then 2. The empty set has
    // no word to drop, so the loop does not run.
    for (std::uint32_t bits = sets[i]; bits != 0; bits &= bits - 1) {
      Check(!quoted->CanHold(sets[i] & ~(bits & (~bits + 1))),
            "minimal word sets: no set one word smaller can hold");
    }
    last = sets[i];
  }
  // `not spam` holds only with no word present, so its list must contain the mask 0 and not be
  // empty.
  Check(sets.empty() == !answer.canBeTrue,
        "minimal word sets: none when never true");
  std::string rewritten = WithQuotedWords(view);
  // Quotes lengthen the text, so a condition near the limit may no longer fit in a Text255 and
  // cannot be read back whole.
  if (rewritten.size() > Text255::kCapacity) return;
  Check(again->Prepare(rewritten, kQuoted) &&
            again->View().CanonicalText() == view.CanonicalText(),
        "words written quoted read back to the same canonical text");
  // Canonical text names words by letter only, so equal canonical texts do not prove that the
  // words agree.
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    Check(again->View().Word(i) == view.Word(i) && again->View().IsQuoted(i),
          "words written quoted read back as the same words");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The first byte only picks the present words and is not part of the condition; an empty input
  // gives seed 0 and an empty condition.
  std::uint32_t seed = 0;
  if (size >= 1) {
    seed = data[0];
    ++data;
    --size;
  }
  Text255 condition(
      std::string_view(reinterpret_cast<const char*>(data), size));
  static ConditionEngine* engine = new ConditionEngine;
  // The module-level engine is prepared here, but its globals are read only at the end, so the
  // steps between must leave it alone.
  InitCondEngine();
  PrepareCondition(condition);
  bool usable = engine->Prepare(condition.view());
  BothPreparations both = PrepareBothWays(condition.view());
  Check(both.byTokens == both.byText,
        "the one-pass preparation equals the text-by-text stages");
  CheckQuoted(condition.view(), both.byTokens);
  StatusCode status = ConditionStatus;
  Check(status == StatusReady || status == StatusError ||
            status == StatusNeverTrue,
        "status after PrepareCondition");
  // A condition that can never be true, such as `mary and not mary`, is accepted, so only
  // StatusError counts as a refusal.
  Check(usable == (status != StatusError), "both engines accept or refuse");
  if (status == StatusError) {
    CheckRefused(*engine, condition.size());
  } else {
    CheckAccepted(*engine, seed);
  }
  return 0;
}
