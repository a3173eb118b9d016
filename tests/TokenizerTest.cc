// The tokeniser: kinds, positions and lengths of tokens, the pairing of
// parentheses and where they are unbalanced.

#include <gtest/gtest.h>

#include <string>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// Each token as kind@start+length; parentheses add >match.
std::string Dump(const TokenizedCondition& tokens) {
  // Indexed by the numeric value of TokenKind, so the order must follow that enumeration.
  static const char* const kKinds[] = {"(", ")", "w", "or", "and", "not", "q"};
  std::string out;
  for (std::size_t i = 0; i < tokens.count; ++i) {
    const Token& token = tokens.tokens[i];
    out += out.empty() ? "" : " ";
    out += kKinds[static_cast<int>(token.kind)];
    out +=
        "@" + std::to_string(token.start) + "+" + std::to_string(token.length);
    if (token.kind == TokenKind::kOpen || token.kind == TokenKind::kClose) {
      // The match is a token index, not a byte position: in "(a)or(b)" token 0 pairs with token 2,
      // although the parenthesis stands at byte 2 only by coincidence.
      out += ">" + std::to_string(token.match);
    }
    if (token.kind == TokenKind::kQuoted) {
      out += "=" + std::string(tokens.Literal(token));
    }
  }
  return out;
}

struct TokenCase {
  std::string_view condition;
  std::string_view tokens;
};

// A tab does not separate words, so "a\tor" is one word of four bytes and its "or" is no operator.
// Operators are recognised in either case, but only as whole words: "orange", "anda" and "NOTE"
// remain words.
TEST(TokenizerTest, CutsAtBlanksAndParenthesesAndKnowsOperators) {
  const TokenCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"phone", "w@0+5"},
      {"Phone AND (mary Or sue)",
       "w@0+5 and@6+3 (@10+1>6 w@11+4 or@16+2 w@19+3 )@22+1>2"},
      {"(a)or(b)", "(@0+1>2 w@1+1 )@2+1>0 or@3+2 (@5+1>6 w@6+1 )@7+1>4"},
      {"orange anda NOTE nOt", "w@0+6 w@7+4 w@12+4 not@17+3"},
      {"a\tor b-or-c", "w@0+4 w@5+6"},
      {"((x))", "(@0+1>4 (@1+1>3 w@2+1 )@3+1>1 )@4+1>0"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.condition);
    TokenizedCondition tokens;
    TokenizeCondition(c.condition, {}, tokens);
    EXPECT_EQ(Dump(tokens), c.tokens);
    EXPECT_EQ(tokens.unbalanced, TokenizedCondition::kNone);
  }
}

TEST(TokenizerTest, LowercasesOnlyCapitalLetters) {
  TokenizedCondition tokens;
  std::string_view condition = "Mary UP\xc4 (Z@[)";
  TokenizeCondition(condition, {}, tokens);
  // Lowercasing keeps the byte count, so token positions apply to both the original and the
  // lowercase text.
  EXPECT_EQ(std::string_view(tokens.lower.data(), condition.size()),
            "mary up\xc4 (z@[)");
  // Span takes the first and last token, both included, and keeps the blank between them, which is
  // how a phrase of several words is read.
  EXPECT_EQ(tokens.Span(0, 1), "mary up\xc4");
}

// Inside quotes, blanks, parentheses and operator words are plain text. The length covers the
// quotes and backslashes, so "a(b" with its quotes counts 5 bytes. A backslash is dropped before a
// quote or another backslash and kept before other characters, as \d shows. A quote also ends the
// word before it without a blank.
TEST(TokenizerTest, QuotedLiteralsAreTokensOfTheirOwn) {
  const TokenCase cases[] = {
      {R"("a(b" or x)", "q@0+5=a(b or@6+2 w@9+1"},
      {R"("A\"B\\C\d"x)", R"(q@0+11=a"b\c\d w@11+1)"},
      {R"(ab"OR")", "w@0+2 q@2+4=or"},
      {R"("a"or"")", "q@0+3=a or@3+2 q@5+2="},
      {R"((not"x"))", R"((@0+1>3 not@1+3 q@4+3=x )@7+1>0)"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.condition);
    TokenizedCondition tokens;
    TokenizeCondition(c.condition, {.quotedLiterals = true}, tokens);
    EXPECT_EQ(Dump(tokens), c.tokens);
    EXPECT_EQ(tokens.unclosedQuote, TokenizedCondition::kNone);
  }
  TokenizedCondition tokens;
  // The escaped quote does not close the literal, so the reported position is that of the opening
  // quote, byte 5.
  TokenizeCondition(R"(a or "b\")", {.quotedLiterals = true}, tokens);
  EXPECT_EQ(tokens.unclosedQuote, 5u);
}

struct UnbalancedCase {
  std::string_view condition;
  std::size_t position;
};

// A closing parenthesis without a partner is reported where it stands, even if an unclosed one
// follows: "(a))(" gives 3. Otherwise the first one left open is reported: "((a) (b" gives 0 and
// not 5, while "(a)(b" gives 3 because the first pair is complete.
TEST(TokenizerTest, FindsTheParenthesisThatUnbalances) {
  const UnbalancedCase cases[] = {
      {"(a", 0},      {"a)", 1},    {"a) or (b", 1},
      {"((a)", 0},    {"(a)(b", 3}, {"(a))(", 3},
      {"((a) (b", 0}, {")(", 0},    {"x (y (z)", 2},
  };
  for (const UnbalancedCase& c : cases) {
    SCOPED_TRACE(c.condition);
    TokenizedCondition tokens;
    TokenizeCondition(c.condition, {}, tokens);
    EXPECT_EQ(tokens.unbalanced, c.position);
  }
}

}  // namespace
}  // namespace condengine
