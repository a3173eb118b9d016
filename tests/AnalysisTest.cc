/*
 * Checks what the module-level engine works out about a condition: its status, and the words that
 * must be present for it to be true. Most tests prepare a condition and read the shared
 * ConditionStatus, RequiredWord and LastLetter; two go deeper, running EnumerateLetterSets on an
 * EngineState of their own or filling LetterSet by hand. Because the state is shared, the fixture
 * initialises it before each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

// Words are lettered from 'b', so a LastLetter of 'a' means no words and gives an empty text.
std::string RequiredLetters() {
  std::string letters;
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    if (RequiredWord[letter]) letters += letter;
  }
  return letters;
}

struct AnalysisCase {
  std::string_view condition;
  StatusCode status;
  std::string_view required;  // letters whose RequiredWord is true
};

class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCondEngine(); }
};

TEST_F(AnalysisTest, StatusAndRequiredWords) {
  // With five words the answer is exact; the two cases with six stay StatusReady with nothing
  // required, even where "one and not one" can never be true.
  const AnalysisCase cases[] = {
      {"phone", StatusReady, "b"},
      {"phone and (mary or sue)", StatusReady, "b"},
      {"phone and not phone", StatusNeverTrue, "b"},
      {"not phone", StatusReady, ""},
      {"phone or phone", StatusReady, "b"},
      {"tea or coffee", StatusReady, ""},
      {"one and two and three and four and five", StatusReady, "bcdef"},
      {"(a or b) and (a or not b)", StatusReady, "b"},
      {"one and not one and two and three and four and five and six",
       StatusReady, ""},
      {"a and b and c and d and e and f", StatusReady, ""},
      {"a and not a and b and c and d and e", StatusNeverTrue, "bcdef"},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.condition);
    PrepareCondition(Text255(c.condition));
    EXPECT_EQ(ConditionStatus, c.status);
    EXPECT_EQ(RequiredLetters(), c.required);
  }
}

// EnumerateLetterSets settles the requirement of AnalysisLetter alone.
TEST_F(AnalysisTest, EnumerationSettlesOneLetterAtATime) {
  // Both words start as required. "tea" alone satisfies the condition, which clears 'c', the
  // letter under analysis; "coffee" alone would do as well, yet 'b' keeps its mark.
  EngineState engine;
  PrepareCondition(engine, Text255("tea or coffee"), Analysis::kEnumerate);
  engine.RequiredWord.Set('b', true);
  engine.RequiredWord.Set('c', true);
  engine.AnalysisLetter = 'c';
  AnalysisRun run;
  run.analysisText = engine.CanonicalCondition;
  EnumerateLetterSets(engine, run, Text255("a"), 'a');
  EXPECT_TRUE(run.canBeTrue);
  EXPECT_TRUE(engine.RequiredWord['b']);
  EXPECT_FALSE(engine.RequiredWord['c']);
}

// RequiredWord['b'] outlives the refusal while LastLetter returns to 'a', so entries past
// LastLetter are stale and readers must stop there.
TEST_F(AnalysisTest, FailedPreparationKeepsTheEarlierRequiredWords) {
  PrepareCondition(Text255("phone and (mary or sue)"));
  PrepareCondition(Text255("phone and"));
  EXPECT_EQ(ConditionStatus, StatusError);
  EXPECT_EQ(LastLetter, 'a');
  EXPECT_TRUE(RequiredWord['b']);
  EXPECT_FALSE(RequiredWord['c']);
}

TEST_F(AnalysisTest, TheCallersConditionIsNotChanged) {
  Text255 condition("  (Phone) AND mary ");
  Text255 before = condition;
  PrepareCondition(condition);
  EXPECT_EQ(condition, before);
}

TEST_F(AnalysisTest, LetterPresentLooksInTheLetterSet) {
  ModuleState().LetterSet = Text255("acd");
  // Starts as true, so that the first check sees LetterPresent write false.
  bool found = true;
  LetterPresent(Text255("b"), found);
  EXPECT_FALSE(found);
  LetterPresent(Text255("d"), found);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace condengine
