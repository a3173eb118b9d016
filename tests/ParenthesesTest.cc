/*
 * Checks StripOuterParentheses, which rewrites a text in place: it trims blanks, lowercases, and
 * removes the parentheses that enclose the whole text, however many pairs there are. A refused
 * text comes back empty with StatusError. Success leaves the module's status alone, so the tests
 * set a status beforehand and compare it afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

struct StripCase {
  std::string_view input;
  std::string_view expected;
  bool error;
};

class StripOuterParenthesesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCondEngine();
    ModuleState().ConditionStatus = StatusReady;
  }
};

// "(a) and (b)" starts and ends with a parenthesis, but the first one closes after "a", so the two
// are no pair and must stay. In "((a) and (b))" only the outer pair goes.
TEST_F(StripOuterParenthesesTest, WorkedExamples) {
  const StripCase cases[] = {
      {"((a or b))", "a or b", false},
      {"(a) and (b)", "(a) and (b)", false},
      {"((a) and (b))", "(a) and (b)", false},
      {"(a and (b or c))", "a and (b or c)", false},
      {" ( A ) ", "a", false},
      {"A OR B", "a or b", false},
      {"  A or B ", "a or b", false},
      {"(a)(b)", "(a)(b)", false},
      {"x", "x", false},
      {"(a or b", "", true},
      {"a) or (b", "", true},
      {"()", "", true},
      {"( )", "", true},
      {"(())", "", true},
      {"", "", true},
      {"   ", "", true},
      {")(", "", true},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.input);
    // A refused case leaves StatusError, which would make the next accepted case fail.
    ModuleState().ConditionStatus = StatusReady;
    Text255 text(c.input);
    StripOuterParentheses(text);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(ConditionStatus, c.error ? StatusError : StatusReady);
  }
}

TEST_F(StripOuterParenthesesTest, SuccessKeepsWhateverStatusWasThere) {
  for (StatusCode status : {StatusIdle, StatusPreparing, StatusNeverTrue}) {
    ModuleState().ConditionStatus = status;
    Text255 text("(a)");
    StripOuterParentheses(text);
    EXPECT_EQ(text, "a");
    EXPECT_EQ(ConditionStatus, status);
  }
}

TEST_F(StripOuterParenthesesTest, FullLengthTextLosesItsEnclosingPair) {
  // 253 letters and two parentheses fill the 255 bytes of a Text255 exactly.
  std::string inner(253, 'w');
  Text255 text("(" + inner + ")");
  ASSERT_EQ(text.size(), 255u);
  StripOuterParentheses(text);
  EXPECT_EQ(text, inner);
  EXPECT_EQ(ConditionStatus, StatusReady);

  // 127 + 1 + 127 = 255 bytes, the deepest balanced nesting around one letter that fits.
  std::string nested(127, '(');
  nested += 'x';
  nested += std::string(127, ')');
  text = Text255(nested);
  StripOuterParentheses(text);
  EXPECT_EQ(text, "x");
}

}  // namespace
}  // namespace condengine
