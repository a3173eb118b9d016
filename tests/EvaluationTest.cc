/*
 * Checks what evaluating a prepared condition answers and which words it asks about, in what
 * order. A test prepares a condition, then passes CallRecorder::Test to the evaluator. That
 * function receives no context, so the fixture publishes its own recorder through
 * CallRecorder::Current() before a test body runs. The engine keeps its condition, word table and
 * status in module state, which some tests overwrite directly to set up their starting point.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

using Words = std::vector<std::string>;

struct CallCase {
  std::string_view condition;
  std::set<std::string> present;
  // The exact sequence, repeats included: "phone or phone" expects two calls when the word is
  // absent, but one when it is present.
  Words calls;
  bool result;
};

class EvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCondEngine();
    // CallRecorder::Test dereferences this pointer unchecked, so it must be set before the first
    // evaluation.
    CallRecorder::Current() = &recorder_;
  }
  // The recorder dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { CallRecorder::Current() = nullptr; }

  // Evaluates whatever condition was prepared last. Clearing the calls first means the recorder
  // holds those of the latest evaluation alone.
  bool Evaluate(std::set<std::string> present) {
    recorder_.present = std::move(present);
    recorder_.calls.clear();
    return EvaluateCondition(&CallRecorder::Test);
  }

  CallRecorder recorder_;
};

// In "red and blue or green" with only "green" present, "red" is false, so "blue" is skipped and
// the `or` moves on to "green". With "red" and "blue" present the left side decides, and "green"
// is not asked.
TEST_F(EvaluationTest, CallsTheTestInOrderAndSkipsDecidedOperands) {
  const CallCase cases[] = {
      {"phone and (mary or sue)", {}, {"phone"}, false},
      {"phone and (mary or sue)", {"mary", "sue"}, {"phone"}, false},
      {"phone and (mary or sue)", {"phone"}, {"phone", "mary", "sue"}, false},
      {"phone and (mary or sue)", {"phone", "mary"}, {"phone", "mary"}, true},
      {"phone and (mary or sue)",
       {"phone", "sue"},
       {"phone", "mary", "sue"},
       true},
      {"red and blue or green", {"green"}, {"red", "green"}, true},
      {"red and blue or green", {"red"}, {"red", "blue", "green"}, false},
      {"red and blue or green", {"red", "blue"}, {"red", "blue"}, true},
      {"phone or phone", {}, {"phone", "phone"}, false},
      {"phone or phone", {"phone"}, {"phone"}, true},
      {"not phone", {"phone"}, {"phone"}, false},
      {"not phone", {}, {"phone"}, true},
      {"phone up and mary", {"phone up", "mary"}, {"phone up", "mary"}, true},
      {"Phone", {"phone"}, {"phone"}, true},
      {"phone and not phone", {"phone"}, {"phone", "phone"}, false},
      {"phone and not phone", {}, {"phone"}, false},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.condition);
    PrepareCondition(Text255(c.condition));
    EXPECT_EQ(Evaluate(c.present), c.result);
    EXPECT_EQ(recorder_.calls, c.calls);
  }
}

// Words take letters from 'b' in order of first appearance: phone b, mary c, sue d. Evaluating
// must leave this canonical text as it was, or a second run would differ.
TEST_F(EvaluationTest, RepeatedEvaluationsAgreeAfterTheFirstRewrite) {
  PrepareCondition(Text255("phone and (mary or sue)"));
  EXPECT_TRUE(Evaluate({"phone", "sue"}));
  EXPECT_EQ(ModuleState().CanonicalCondition, "b and( c or d )");
  // A copy, because the next Evaluate clears the recorder's list.
  Words first = recorder_.calls;
  EXPECT_TRUE(Evaluate({"phone", "sue"}));
  EXPECT_EQ(recorder_.calls, first);
  EXPECT_EQ(ModuleState().CanonicalCondition, "b and( c or d )");
  EXPECT_EQ(ConditionStatus, StatusReady);
}

TEST_F(EvaluationTest, FailedPreparationNeverCallsTheTest) {
  PrepareCondition(Text255("phone and"));
  EXPECT_FALSE(Evaluate({"phone"}));
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(EvaluationTest, BeforeAnyPreparationItIsFalseWithoutACall) {
  EngineState fresh;
  // Replaces the whole module state, so no condition from an earlier test remains. The first
  // evaluation turns the idle status into an error, and the second starts from that error.
  ModuleState() = fresh;
  InitCondEngine();
  EXPECT_FALSE(Evaluate({"phone"}));
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(ConditionStatus, StatusError);
  EXPECT_FALSE(Evaluate({"phone"}));
  EXPECT_TRUE(recorder_.calls.empty());
}

// A text that the stripping refuses has no letter: the words left in the
// table from an earlier condition must not be looked up.
TEST_F(EvaluationTest, RefusedTextIsFalseAndNoStaleWordIsLookedUp) {
  PrepareCondition(Text255("phone"));
  ModuleState().ConditionStatus = StatusReady;
  for (std::string_view text : {"", "()", "(b", "   "}) {
    SCOPED_TRACE(text);
    // The refusal in the previous round left StatusError behind, which would hide whether this
    // text sets it.
    ModuleState().ConditionStatus = StatusReady;
    Text255 node(text);
    recorder_.calls.clear();
    EXPECT_FALSE(EvaluateWords(node, &CallRecorder::Test));
    EXPECT_TRUE(recorder_.calls.empty());
    EXPECT_EQ(ConditionStatus, StatusError);
  }
  ModuleState().ConditionStatus = StatusReady;
  // "phone" took the letter b, so k is a well-formed letter with no word behind it.
  Text255 beyond(" k ");
  EXPECT_FALSE(EvaluateWords(beyond, &CallRecorder::Test));
  EXPECT_TRUE(recorder_.calls.empty());
}

// The canonical text is "b or c". The lambda accepts only "c", so the result is true only if the
// test receives the letter and not "mary".
TEST_F(EvaluationTest, EvaluateCanonicalHandsTheTestTheLetter) {
  PrepareCondition(Text255("phone or mary"));
  ModuleState().LetterSet = Text255("ac");
  Text255 text = ModuleState().CanonicalCondition;
  EXPECT_TRUE(EvaluateCanonical(
      text, [](const Text255& letter, bool& found) { found = letter == "c"; }));
}

TEST_F(EvaluationTest, DeepestNestingEvaluates) {
  std::string condition;
  // 23 `not` and one word make 24 nodes, which is the node limit. The odd number of negations
  // inverts the word, so the condition holds when "phone" is absent.
  for (int i = 0; i < 23; ++i) condition += "not ";
  PrepareCondition(Text255(condition + "phone"));
  ASSERT_EQ(ConditionStatus, StatusReady);
  EXPECT_FALSE(Evaluate({"phone"}));
  EXPECT_TRUE(Evaluate({}));
  EXPECT_EQ(recorder_.calls, Words{"phone"});
}

TEST_F(EvaluationTest, NullTestIsFalse) {
  // With a usable condition in place, the false result must come from the null test.
  PrepareCondition(Text255("phone"));
  EXPECT_FALSE(EvaluateCondition(nullptr));
}

}  // namespace
}  // namespace condengine
