/*
 * Checks SplitCondition, which cuts one level of a condition in two: at the first `or` outside
 * parentheses, else at the first `and`, else after a leading `not`; a text with none of these is a
 * single word. The pieces keep their blanks, since trimming is not part of the split. A refusal
 * gives SplitInvalid and sets StatusError in the module state shared by the cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

// Differs from an empty expectation, which means the routine did write the text and left it empty.
constexpr const char* kUnwritten = "-";

struct SplitCase {
  std::string_view text;
  SplitKind kind;
  std::string_view left;  // kUnwritten: the routine must not write it
  std::string_view right;
};

class SplitConditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCondEngine();
    PrepareCondition(Text255("x"));  // fills the operator table
  }
};

// `or` is looked for first because it binds loosest: "a and b or c" gives "a and b " and " c", and
// "not a or b" splits at the `or`. Blanks and parentheses delimit an operator, so "(a)or(b)"
// splits while "a-or-b" and "orange" stay words. "a and not" still splits here; its right piece is
// refused when split in turn, as the "not" row shows. A missing operand leaves both outputs alone,
// whereas "a not b" or "a (b)" empties them.
TEST_F(SplitConditionTest, WorkedExamples) {
  const SplitCase cases[] = {
      {"a or b and c", SplitOr, "a ", " b and c"},
      {"a and b or c", SplitOr, "a and b ", " c"},
      {"a and b and c", SplitAnd, "a ", " b and c"},
      {"a and (b or c)", SplitAnd, "a ", " (b or c)"},
      {"(a) and (b)", SplitAnd, "(a) ", " (b)"},
      {"(a)or(b)", SplitOr, "(a)", "(b)"},
      {"not a", SplitNot, " a", ""},
      {"not(a)", SplitNot, "(a)", ""},
      {"not a or b", SplitOr, "not a ", " b"},
      {"not not a", SplitNot, " not a", ""},
      {"a and not b", SplitAnd, "a ", " not b"},
      {"anda or b", SplitOr, "anda ", " b"},
      {"anda and b", SplitAnd, "anda ", " b"},
      {"for or b", SplitOr, "for ", " b"},
      {"a and not", SplitAnd, "a ", " not"},
      {"a", SplitWord, "a", ""},
      {"a b", SplitWord, "a b", ""},
      {"orange", SplitWord, "orange", ""},
      {"cannot", SplitWord, "cannot", ""},
      {"a orb", SplitWord, "a orb", ""},
      {"a-or-b", SplitWord, "a-or-b", ""},
      {"", SplitWord, "", ""},
      {"or", SplitInvalid, kUnwritten, kUnwritten},
      {"and", SplitInvalid, kUnwritten, kUnwritten},
      {"not", SplitInvalid, kUnwritten, kUnwritten},
      {"or a", SplitInvalid, kUnwritten, kUnwritten},
      {"and b", SplitInvalid, kUnwritten, kUnwritten},
      {"or a or b", SplitInvalid, kUnwritten, kUnwritten},
      {"a or", SplitInvalid, kUnwritten, kUnwritten},
      {"a and", SplitInvalid, kUnwritten, kUnwritten},
      {"a not", SplitInvalid, kUnwritten, kUnwritten},
      {"a and b or", SplitInvalid, kUnwritten, kUnwritten},
      {"a not b", SplitInvalid, "", ""},
      {"a (b)", SplitInvalid, "", ""},
      {"(a) b", SplitInvalid, "", ""},
      {"(a or b)", SplitInvalid, "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    ModuleState().ConditionStatus = StatusReady;
    // Filled with a text that no case produces, so an output the routine skipped can be told from
    // one it emptied.
    Text255 left("untouched");
    Text255 right("untouched");
    SplitKind kind = 0;
    SplitCondition(Text255(c.text), left, right, kind);
    EXPECT_EQ(kind, c.kind);
    bool unwritten = c.left == kUnwritten;
    EXPECT_EQ(left, unwritten ? "untouched" : c.left);
    EXPECT_EQ(right, unwritten ? "untouched" : c.right);
    EXPECT_EQ(ConditionStatus,
              kind == SplitInvalid ? StatusError : StatusReady);
  }
}

// A word that fills the whole Text255 must arrive in `left` without losing a byte.
TEST_F(SplitConditionTest, FullLengthWordIsOneWord) {
  std::string word(255, 'q');
  Text255 left, right;
  SplitKind kind = 0;
  SplitCondition(Text255(word), left, right, kind);
  EXPECT_EQ(kind, SplitWord);
  EXPECT_EQ(left, word);
}

// The `or` would win over the `and` if it were not enclosed, so this split shows that enclosed
// operators are passed over.
TEST_F(SplitConditionTest, NoOperatorInsideParenthesesAtThisLevel) {
  Text255 left, right;
  SplitKind kind = 0;
  SplitCondition(Text255("(a or b) and c"), left, right, kind);
  EXPECT_EQ(kind, SplitAnd);
  EXPECT_EQ(left, "(a or b) ");
  EXPECT_EQ(right, " c");
}

}  // namespace
}  // namespace condengine
