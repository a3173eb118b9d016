// The one-pass preparation of caller-owned engines: the condition is
// tokenised once, and every node of it is a range of those tokens. A node is
// stripped of enclosing pairs by moving the range's ends, split by a walk over
// its top-level tokens that steps over parenthesised groups, and written to
// the canonical text as it is reached, in the order the text is read. Nothing
// is copied but the distinct words.
//
// The rules are those of the text-by-text stages (Parentheses.cc, Split.cc,
// Compiler.cc), seen through tokens: every node starts and ends at a token,
// so an operator the split accepts is always a whole atom, and the placement
// rules depend only on whether it is the node's first or last token.

#include <algorithm>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// With at most 24 nodes, no compiled text can reach 255 characters and no
// condition can run out of letters.
static_assert(kMaxCanonicalLength <= Text255::kCapacity);
static_assert(kMaxWords < 25);

// The tokens [first, last) of a node.
struct TokenRange {
  std::size_t first;
  std::size_t last;

  bool empty() const { return first == last; }
  std::size_t size() const { return last - first; }
};

// Where a node splits: its kind and, for "or" and "and", the operator token.
struct NodeSplit {
  SplitKind kind;
  std::size_t at;
};

constexpr std::string_view kInfixText[] = {"or", "and"};

class TokenCompiler {
 public:
  TokenCompiler(EngineState& engine, const TokenizedCondition& condition)
      : engine_(engine), condition_(condition) {}

  // Compiles the whole condition; false when it is refused, with the refusal
  // recorded.
  bool CompileAll() {
    if (condition_.unclosedQuote != TokenizedCondition::kNone) {
      return Refuse(RefusalReason::kUnclosedQuote, condition_.unclosedQuote);
    }
    if (condition_.unbalanced != TokenizedCondition::kNone) {
      return Refuse(RefusalReason::kUnbalancedParentheses,
                    condition_.unbalanced);
    }
    std::uint8_t root = 0;
    return Compile({0, condition_.count}, root);
  }

 private:
  const Token& At(std::size_t index) const { return condition_.tokens[index]; }

  bool Refuse(RefusalReason reason, std::size_t position) {
    Fail(engine_, reason, position);
    return false;
  }

  bool Compile(TokenRange range, std::uint8_t& index) {
    if (++engine_.NodeCount > kNodeLimit) {
      return Refuse(RefusalReason::kTooManyNodes, At(range.first).start);
    }
    NodeSplit split{};
    if (!Strip(range) || !Split(range, split)) return false;
    CompiledNode node{split.kind, 0, 0, 0};
    Text255& canonical = engine_.CanonicalCondition;
    switch (split.kind) {
      case SplitWord:
        if (!CompileWord(range, node.letter)) return false;
        canonical.Append(' ');
        canonical.Append(static_cast<char>('b' + node.letter));
        canonical.Append(' ');
        break;
      case SplitNot:
        canonical.Append("(not ");
        if (!Compile({range.first + 1, range.last}, node.left)) return false;
        canonical.Append(')');
        break;
      default:
        canonical.Append('(');
        if (!Compile({range.first, split.at}, node.left)) return false;
        canonical.Append(kInfixText[split.kind == SplitAnd]);
        if (!Compile({split.at + 1, range.last}, node.right)) return false;
        canonical.Append(')');
    }
    CompiledCondition& compiled = engine_.Compiled;
    index = compiled.nodeCount;
    compiled.nodes[compiled.nodeCount++] = node;
    return true;
  }

  // Removes every pair of parentheses that encloses the whole range. Only the
  // whole condition can be empty without a stripped pair: every operand
  // holds a token, so the refusal then points at the condition's start.
  bool Strip(TokenRange& range) {
    bool strippedPair = false;
    std::size_t pairAt = 0;
    for (;;) {
      if (range.empty()) {
        return Refuse(strippedPair ? RefusalReason::kEmptyParentheses
                                   : RefusalReason::kNothingToSearchFor,
                      pairAt);
      }
      const Token& open = At(range.first);
      if (open.kind != TokenKind::kOpen || open.match != range.last - 1) {
        return true;
      }
      if (range.size() == 2) {
        return Refuse(RefusalReason::kEmptyParentheses, open.start);
      }
      strippedPair = true;
      pairAt = open.start;
      ++range.first;
      --range.last;
    }
  }

  // The split at the node's top level: its first "or", else its first "and",
  // else a "not" at its start; a "not" at its end is refused, and so is a
  // word with a parenthesis or an infix "not" in it.
  bool Split(TokenRange range, NodeSplit& split) {
    std::size_t firstAnd = range.last;
    for (std::size_t i = range.first; i < range.last; ++i) {
      TokenKind kind = At(i).kind;
      if (kind == TokenKind::kOpen) {
        i = At(i).match;  // an operator inside parentheses is not at this level
      } else if (kind == TokenKind::kOr) {
        return PlaceInfix(range, i, SplitOr, split);
      } else if (kind == TokenKind::kAnd && firstAnd == range.last) {
        firstAnd = i;
      }
    }
    if (firstAnd != range.last) {
      return PlaceInfix(range, firstAnd, SplitAnd, split);
    }
    const Token& first = At(range.first);
    const Token& last = At(range.last - 1);
    if (first.kind == TokenKind::kNot) {
      if (range.size() == 1) {
        return Refuse(RefusalReason::kMissingRightOperand, first.start);
      }
      split = {SplitNot, range.first};
      return true;
    }
    if (last.kind == TokenKind::kNot) {
      return Refuse(RefusalReason::kMissingRightOperand, last.start);
    }
    split = {SplitWord, range.first};
    return CheckWord(range);
  }

  bool PlaceInfix(TokenRange range, std::size_t at, SplitKind kind,
                  NodeSplit& split) {
    if (at == range.first) {
      return Refuse(RefusalReason::kMissingLeftOperand, At(at).start);
    }
    if (at == range.last - 1) {
      return Refuse(RefusalReason::kMissingRightOperand, At(at).start);
    }
    split = {kind, at};
    return true;
  }

  // Whether the byte at `position` stands between operands: a blank, or a
  // quote with quoted literals.
  bool Separates(std::size_t position) const {
    char c = condition_.lower[position];
    return c == ' ' || (condition_.quotedLiterals && c == '"');
  }

  // A word or phrase holds no parenthesis and no "not" between operands, and
  // a quoted literal stands alone. Such a "not" is never the node's first or
  // last token, so the bytes on both sides lie within the condition.
  bool CheckWord(TokenRange range) {
    for (std::size_t i = range.first; i < range.last; ++i) {
      const Token& token = At(i);
      if (token.kind == TokenKind::kOpen || token.kind == TokenKind::kClose) {
        return Refuse(RefusalReason::kOperandsSideBySide, token.start);
      }
      if (token.kind == TokenKind::kNot && Separates(token.start - 1u) &&
          Separates(token.start + 3u)) {
        return Refuse(RefusalReason::kNotBetweenOperands, token.start);
      }
      if (i > range.first && (token.kind == TokenKind::kQuoted ||
                              At(i - 1).kind == TokenKind::kQuoted)) {
        return Refuse(RefusalReason::kOperandsSideBySide, token.start);
      }
    }
    return true;
  }

  // A checked word node: one quoted literal, or a phrase of plain atoms.
  bool CompileWord(TokenRange range, std::uint8_t& letter) {
    const Token& first = At(range.first);
    if (first.kind != TokenKind::kQuoted) {
      letter =
          AssignLetter(condition_.Span(range.first, range.last - 1), range);
      return true;
    }
    std::string_view word = condition_.Literal(first);
    if (word.empty()) return Refuse(RefusalReason::kEmptyQuotes, first.start);
    letter = AssignLetter(word, range);
    engine_.Compiled.quotedWords |= static_cast<std::uint16_t>(1u << letter);
    return true;
  }

  // Gives `word`, the word node `range`, the letter it has, or the next one if
  // it is new. Returns 0 for 'b', 1 for 'c', ...
  std::uint8_t AssignLetter(std::string_view word, TokenRange range) {
    char found = 'b';
    while (found <= engine_.LastLetter && engine_.WordTable[found] != word) {
      ++found;
    }
    if (found > engine_.LastLetter) {
      engine_.LastLetter = found;
      engine_.WordTable.Set(found, Text255(word));
      RecordSpelling(range);
    }
    return static_cast<std::uint8_t>(found - 'b');
  }

  // Records where the newest word, the word node `range`, is spelled: where
  // its first token starts in the condition, which PrepareFromTokens copied;
  // a quoted literal, unescaped, within its quotes.
  void RecordSpelling(TokenRange range) {
    const Token& first = At(range.first);
    WordSpellings& spellings = engine_.Spellings;
    std::size_t start = first.start;
    if (first.kind == TokenKind::kQuoted) {
      std::string_view spelled = condition_.SpelledLiteral(first);
      std::copy_n(spelled.data(), spelled.size(),
                  spellings.bytes.data() + ++start);
    }
    spellings.start[spellings.count++] = static_cast<std::uint8_t>(start);
  }

  EngineState& engine_;
  const TokenizedCondition& condition_;
};

}  // namespace

void PrepareFromTokens(EngineState& engine, std::string_view condition,
                       PrepareOptions options) {
  TokenizedCondition tokens;
  TokenizeCondition(condition, options, tokens);
  BeginPreparation(engine);
  std::copy_n(condition.data(), condition.size(),
              engine.Spellings.bytes.data());
  if (TokenCompiler(engine, tokens).CompileAll()) {
    engine.ConditionStatus = StatusReady;
  }
  EndPreparation(engine);
  if (engine.ConditionStatus == StatusError) return;
  AnalyseCompiled(engine);
}

}  // namespace condengine
