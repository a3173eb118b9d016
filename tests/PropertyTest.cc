// Properties over generated conditions, checked against the independent
// oracle of tests/support.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"
#include "tests/support/ConditionOracle.h"

namespace condengine {
namespace {

// Words are identified by index: bit 0 of `present` and index 0 in `calls` stand for the letter
// 'b', bit 1 and index 1 for 'c', and so on.
struct LetterRecorder {
  std::uint32_t present = 0;
  std::vector<int> calls;
  static LetterRecorder*& Current() {
    static LetterRecorder* current = nullptr;
    return current;
  }
};

// Present when the bit of the word's letter is set in `present`.
void TestByLetter(const Text255& word, bool& found) {
  LetterRecorder& recorder = *LetterRecorder::Current();
  // Stays -1 for a word that is not in the table. The call is still recorded, and the check below
  // then answers false without shifting by a negative count.
  int index = -1;
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    if (WordTable[letter] == word) index = letter - 'b';
  }
  recorder.calls.push_back(index);
  found = index >= 0 && ((recorder.present >> index) & 1);
}

class PropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCondEngine();
    LetterRecorder::Current() = &recorder_;
  }
  void TearDown() override { LetterRecorder::Current() = nullptr; }

  LetterRecorder recorder_;
};

// Each round prepares one generated condition and compares the canonical text, the word table, the
// analysis and the evaluations with the oracle, then prepares the canonical text itself.
TEST_F(PropertyTest,
       GeneratedConditionsCompileAnalyseAndEvaluateLikeTheOracle) {
  // The fixed seed gives the same conditions on each run, so a failing round can be repeated.
  std::mt19937 random(20261222);
  for (int round = 0; round < 3000; ++round) {
    oracle::Generated generated =
        oracle::Generate(random, kNodeLimit, 3 + round % 14);
    SCOPED_TRACE(generated.condition);
    PrepareCondition(Text255(generated.condition));
    ASSERT_TRUE(ConditionStatus == StatusReady ||
                ConditionStatus == StatusNeverTrue);
    // A copy, because the second preparation at the end of the round replaces the module's text.
    Text255 canonical = ModuleState().CanonicalCondition;
    ASSERT_EQ(canonical.view(), oracle::RenderCanonical(generated.tree));
    // Letters start at 'b', so three words end at 'd', and 'a' means no word at all.
    ASSERT_EQ(LastLetter, 'a' + generated.tree.wordCount);
    for (int i = 0; i < generated.tree.wordCount; ++i) {
      EXPECT_EQ(WordTable[static_cast<char>('b' + i)].view(),
                generated.words[i]);
    }

    oracle::Answer answer = oracle::Analyse(generated.tree);
    // The analysis is held to the oracle for up to five words. When the condition can never be
    // true, each word counts as required. With more words the expected outcome is fixed:
    // StatusReady and no required word.
    if (generated.tree.wordCount <= 5) {
      EXPECT_EQ(ConditionStatus == StatusNeverTrue, !answer.canBeTrue);
      for (int i = 0; i < generated.tree.wordCount; ++i) {
        EXPECT_EQ(RequiredWord[static_cast<char>('b' + i)],
                  answer.canBeTrue ? bool(answer.required[i]) : true);
      }
    } else {
      EXPECT_EQ(ConditionStatus, StatusReady);
      for (int i = 0; i < generated.tree.wordCount; ++i) {
        EXPECT_FALSE(RequiredWord[static_cast<char>('b' + i)]);
      }
    }

    std::uint32_t sets = 1u << generated.tree.wordCount;
    // Up to six words, all sets are tried. Beyond that the step limits the work: eight words give
    // 256 / 61 = 4, so 64 of the 256 sets are evaluated.
    std::uint32_t step = sets > 64 ? sets / 61 : 1;
    for (std::uint32_t present = 0; present < sets; present += step) {
      std::vector<int> expectedCalls;
      bool expected = oracle::Evaluate(generated.tree, present, &expectedCalls);
      recorder_.present = present;
      recorder_.calls.clear();
      ASSERT_EQ(EvaluateCondition(TestByLetter), expected) << present;
      ASSERT_EQ(recorder_.calls, expectedCalls) << present;
    }

    // Canonical text must reproduce itself. Its words are already b, c, d in order of first
    // appearance, so each one is assigned its own letter.
    PrepareCondition(canonical);
    ASSERT_EQ(ModuleState().CanonicalCondition, canonical);
    for (char letter = 'b'; letter <= LastLetter; ++letter) {
      EXPECT_EQ(WordTable[letter], std::string(1, letter));
    }
  }
}

TEST_F(PropertyTest, ArbitraryTextLeavesOneOfTheThreeStatuses) {
  std::mt19937 random(7);
  // Holds the letters of the three operators, some capitals, blanks and parentheses, so random
  // texts can form operators and nesting.
  const std::string alphabet = "ab ()ornt dAN";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i)
      text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    PrepareCondition(Text255(text));
    ASSERT_TRUE(ConditionStatus == StatusReady ||
                ConditionStatus == StatusError ||
                ConditionStatus == StatusNeverTrue);
    // A refused text must leave nothing behind: no letters in use and an empty canonical text.
    // Otherwise the canonical text must be one the oracle can parse.
    if (ConditionStatus == StatusError) {
      ASSERT_EQ(LastLetter, 'a');
      ASSERT_TRUE(ModuleState().CanonicalCondition.empty());
    } else {
      ASSERT_TRUE(
          oracle::ParseCanonical(ModuleState().CanonicalCondition.view()));
    }
  }
}

}  // namespace
}  // namespace condengine
