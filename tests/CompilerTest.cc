/*
 * Checks how a condition is compiled into canonical text, where a letter from 'b' on stands for
 * each distinct word and each operator is wrapped in parentheses with its operands. Most tests
 * prepare a condition, then read CanonicalCondition, NodeCount, LastLetter and WordTable from the
 * shared module state, which the fixture initialises first. The last two tests call
 * CompileCondition and AssignWordLetter directly, to reach failures at the level of a single word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

std::vector<std::string> WordsByLetter() {
  std::vector<std::string> words;
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    words.emplace_back(WordTable[letter].view());
  }
  return words;
}

// `nodes` counts operators and word occurrences, not distinct words: "mary or sue or mary" has 3
// words and 2 operators, so 5 nodes, but only the letters 'b' and 'c'.
struct CompileCase {
  std::string_view condition;
  int nodes;
  std::string_view canonical;
  char lastLetter;
  std::vector<std::string> words;
};

class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCondEngine(); }
};

TEST_F(CompilerTest, CanonicalTextsWordsAndNodeCounts) {
  // "and" binds tighter than "or", and a chain of one operator groups to the right. In the last
  // case the word "b" gets the letter 'c', because "x" came first: letters follow first
  // appearance, not spelling.
  const CompileCase cases[] = {
      {"phone", 1, " b ", 'b', {"phone"}},
      {"((phone))", 1, " b ", 'b', {"phone"}},
      {"phone and (mary or sue)",
       5,
       "( b and( c or d ))",
       'd',
       {"phone", "mary", "sue"}},
      {"phone and mary or sue",
       5,
       "(( b and c )or d )",
       'd',
       {"phone", "mary", "sue"}},
      {"mary or sue or mary", 5, "( b or( c or b ))", 'c', {"mary", "sue"}},
      {"phone and not mary", 4, "( b and(not  c ))", 'c', {"phone", "mary"}},
      {"(not phone) and mary", 4, "((not  b )and c )", 'c', {"phone", "mary"}},
      {"not (mary and sue)", 4, "(not ( b and c ))", 'c', {"mary", "sue"}},
      {"not not phone", 3, "(not (not  b ))", 'b', {"phone"}},
      {"Mary or MARY", 3, "( b or b )", 'b', {"mary"}},
      {"phone up and mary", 3, "( b and c )", 'c', {"phone up", "mary"}},
      {"x and (b or not x)", 6, "( b and( c or(not  b )))", 'c', {"x", "b"}},
  };
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.condition);
    PrepareCondition(Text255(c.condition));
    EXPECT_NE(ConditionStatus, StatusError);
    EXPECT_EQ(ModuleState().CanonicalCondition, c.canonical);
    EXPECT_EQ(ModuleState().NodeCount, c.nodes);
    EXPECT_EQ(LastLetter, c.lastLetter);
    EXPECT_EQ(WordsByLetter(), c.words);
  }
}

// `lastPrefix` goes before the last word only: Joined(3, " or ", "not ") gives "w0 or w1 or not
// w2".
std::string Joined(int words, std::string_view separator,
                   std::string_view lastPrefix = "") {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += separator;
    if (i == words - 1) text += lastPrefix;
    text += "w" + std::to_string(i);
  }
  return text;
}

std::string Nots(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "not ";
  return text + "phone";
}

struct LimitCase {
  std::string name;
  std::string condition;
  bool compiles;
  char lastLetter;
};

TEST_F(CompilerTest, TheNodeLimitCountsNodesNotDepth) {
  // 24 nodes pass and 25 do not. 12 words need 11 operators, 23 nodes; one "not" more makes 24, a
  // second 25. 13 words need 12 operators, again 25. 23 nots and their word make 24.
  const LimitCase cases[] = {
      {"12 words by and", Joined(12, " and "), true, 'm'},
      {"12 words by or", Joined(12, " or "), true, 'm'},
      {"13 words", Joined(13, " and "), false, 'a'},
      {"11 or, not, 12th", Joined(12, " or ", "not "), true, 'm'},
      {"11 or, not not, 12th", Joined(12, " or ", "not not "), false, 'a'},
      {"23 nots", Nots(23), true, 'b'},
      {"24 nots", Nots(24), false, 'a'},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareCondition(Text255(c.condition));
    EXPECT_EQ(ConditionStatus != StatusError, c.compiles);
    EXPECT_EQ(LastLetter, c.lastLetter);
    if (!c.compiles) {
      EXPECT_TRUE(ModuleState().CanonicalCondition.empty());
    }
  }
}

// Each "(not " takes 5 characters and its ')' one more, the word " b " takes 3: 23 * 6 + 3 = 141,
// which must equal kMaxCanonicalLength.
TEST_F(CompilerTest, TwentyThreeNotsCompileTo141Characters) {
  PrepareCondition(Text255(Nots(23)));
  std::string expected;
  for (int i = 0; i < 23; ++i) expected += "(not ";
  expected += " b ";
  expected += std::string(23, ')');
  EXPECT_EQ(ModuleState().CanonicalCondition, expected);
  EXPECT_EQ(expected.size(), kMaxCanonicalLength);
  EXPECT_EQ(ModuleState().NodeCount, 24);
}

TEST_F(CompilerTest, RefusalsLeaveNoWordsAndNoCanonicalText) {
  for (std::string_view condition :
       {"", "()", "(a", "a and", "or a", "phone not mary", "a (b)", "   "}) {
    SCOPED_TRACE(condition);
    // An accepted condition comes first, so that a word or canonical text left over from it would
    // show after the refusal.
    PrepareCondition(Text255("before"));
    PrepareCondition(Text255(condition));
    EXPECT_EQ(ConditionStatus, StatusError);
    EXPECT_EQ(LastLetter, 'a');
    EXPECT_TRUE(ModuleState().CanonicalCondition.empty());
  }
}

// The letters in a canonical text are read as words the second time. They appear in the order they
// were given out, so the word "b" gets the letter 'b' again, and so on.
TEST_F(CompilerTest, RecompilingACanonicalTextGivesItselfWithTheSameLetters) {
  for (std::string_view condition :
       {"phone and (mary or sue)", "x and (b or not x)", "not not phone"}) {
    SCOPED_TRACE(condition);
    PrepareCondition(Text255(condition));
    Text255 canonical = ModuleState().CanonicalCondition;
    PrepareCondition(canonical);
    EXPECT_EQ(ModuleState().CanonicalCondition, canonical);
    for (char letter = 'b'; letter <= LastLetter; ++letter) {
      EXPECT_EQ(WordTable[letter], std::string(1, letter));
    }
  }
}

// A callback that breaks the one-character contract is refused.
TEST_F(CompilerTest, CallbackLeavingLongerTextIsAnError) {
  // CompileCondition is called without PrepareCondition, so the status and node count it works
  // from are set by hand.
  ModuleState().ConditionStatus = StatusPreparing;
  ModuleState().NodeCount = 0;
  Text255 node("phone");
  CompileCondition(node, [] { ModuleState().CurrentWord = Text255("xy"); });
  EXPECT_EQ(ConditionStatus, StatusError);
  EXPECT_TRUE(node.empty());
}

// The 25 letters 'b' to 'z' are used up by w0 to w24. A known word still finds its letter (w3 is
// 'e'), while w25 is a 26th word: the status becomes an error, and LastLetter falls back to 'a',
// which drops the words already lettered.
TEST_F(CompilerTest, AssignWordLetterReusesLettersAndStopsAtZ) {
  EngineState engine;
  engine.LastLetter = 'a';
  for (int i = 0; i < 25; ++i) {
    engine.CurrentWord = Text255("w" + std::to_string(i));
    AssignWordLetter(engine);
    EXPECT_EQ(engine.CurrentWord, std::string(1, static_cast<char>('b' + i)));
  }
  engine.CurrentWord = Text255("w3");
  AssignWordLetter(engine);
  EXPECT_EQ(engine.CurrentWord, "e");
  engine.CurrentWord = Text255("w25");
  AssignWordLetter(engine);
  EXPECT_EQ(engine.ConditionStatus, StatusError);
  EXPECT_TRUE(engine.CurrentWord.empty());
  EXPECT_EQ(engine.LastLetter, 'a');
}

}  // namespace
}  // namespace condengine
