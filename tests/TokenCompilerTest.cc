// The one-pass preparation against the text-by-text stages: on every input
// both must leave the same status, refusal and column, canonical text,
// letters, analysis and compiled condition; and a condition without a quote
// must prepare the same with quoted literals.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/ConditionOracle.h"
#include "tests/support/PreparationText.h"

namespace condengine {
namespace {

void ExpectSameBothWays(std::string_view condition) {
  SCOPED_TRACE(std::string("condition [") + std::string(condition) + "]");
  BothPreparations both = PrepareBothWays(condition);
  ASSERT_EQ(both.byTokens, both.byText);
  if (condition.find('"') != std::string_view::npos) return;
  EngineState quoted;
  PrepareFromTokens(quoted, condition, {.quotedLiterals = true});
  ASSERT_EQ(PreparationText(quoted), both.byTokens);
}

std::string Repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(TokenCompilerTest, EdgeCasesPrepareAsTheTextStagesDo) {
  const std::string cases[] = {
      // Accepted: strips, phrases, words that hold operator letters.
      "phone",
      " ( A ) ",
      "((phone))",
      "phone and (mary or sue)",
      "phone  up and MARY",
      "(a)or(b)",
      "not(a)",
      "not not a",
      "anda and b",
      "for or b",
      "a-or-b",
      "orange or candy or cannot",
      "x and (b or not x)",
      "a\tor b",
      "a or\tb",
      "\xc4or b",
      "(((a)) and ((b)))",
      // Refused, with the reason and column each stage gives.
      "",
      "   ",
      "()",
      "( )",
      "(())",
      "(( ))",
      "a and ()",
      "a and ( )",
      "(a or b",
      "a) or (b",
      "((a)",
      "(a)(b",
      ")(",
      "or",
      "and",
      "not",
      "or a",
      "a or",
      "a or or b",
      "or a or b",
      "a not",
      "a and not",
      "a not b",
      "a not(b)",
      "(a)not b",
      "a (b)",
      "(a) b",
      "a b (c) not d",
      "a not b (c)",
      "not",
      "a and or b",
      "(a and) or b",
      "(not) or b",
      // The node limit: 24 nodes compile, the 25th is refused where it is.
      "a" + Repeated(" and a", 11),
      "a" + Repeated(" and a", 12),
      Repeated("not ", 23) + "a",
      Repeated("not ", 24) + "a",
      Repeated("a or ", 11) + "not a",
      Repeated("a or ", 11) + "not not a",
      Repeated("  not", 23) + "  ( a )",
      // Lengths up to the full 255 bytes.
      std::string(255, 'x'),
      "(" + std::string(253, 'x') + ")",
      Repeated("(", 127) + "a" + Repeated(")", 127),
      Repeated("(", 128) + Repeated(")", 127),
      "a or " + std::string(250, ' '),
      std::string(254, ' ') + "a",
  };
  for (const std::string& condition : cases) ExpectSameBothWays(condition);
}

TEST(TokenCompilerTest, GeneratedConditionsPrepareAsTheTextStagesDo) {
  std::mt19937 random(1812);
  for (int round = 0; round < 4000; ++round) {
    int maxNodes = round % 2 ? kNodeLimit : kNodeLimit + 6;
    ExpectSameBothWays(
        oracle::Generate(random, maxNodes, 2 + round % 15).condition);
  }
}

// Random bytes from a few that matter to the syntax, and random runs of
// tokens, with or without blanks between them.
TEST(TokenCompilerTest, ArbitraryTextPreparesAsTheTextStagesDo) {
  std::mt19937 random(77);
  const std::string bytes = "ab ()ornt dAN\t\"\xe9";
  const std::string pieces[] = {"a", "b", "or",     "and",  "not", "OR", "Not",
                                "(", ")", "orange", "nota", "x-y", "()", "  "};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 60);
    bool byPiece = round % 2;
    for (int i = 0; i < length && text.size() < 255; ++i) {
      if (byPiece) {
        text += pieces[random() % std::size(pieces)];
        if (random() % 3) text += ' ';
      } else {
        text += bytes[random() % bytes.size()];
      }
    }
    ExpectSameBothWays(std::string_view(text).substr(0, 255));
  }
}

}  // namespace
}  // namespace condengine
