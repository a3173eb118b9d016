// The tokeniser of the one-pass preparation: one walk over the condition
// lowercases it, cuts it into parentheses, atoms and (when asked for) quoted
// literals, tells operators from words, pairs every parenthesis with its
// match and finds where the parentheses are unbalanced, if they are. Also the
// writer of quoted literals, the tokeniser's inverse.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

constexpr char kQuote = '"';
constexpr char kEscape = '\\';

constexpr bool IsBoundary(char c) { return c == ' ' || c == '(' || c == ')'; }

constexpr bool IsEscaped(char c) { return c == kQuote || c == kEscape; }

// The bytes that end an atom: the boundaries, and with quoted literals the
// quote.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet AtomEnds(bool quotedLiterals) {
  ByteSet ends{};
  for (unsigned c = 0; c < 256; ++c) {
    ends[c] = IsBoundary(static_cast<char>(c)) ||
              (quotedLiterals && static_cast<char>(c) == kQuote);
  }
  return ends;
}
constexpr ByteSet kPlainAtomEnds = AtomEnds(false);
constexpr ByteSet kQuotedAtomEnds = AtomEnds(true);

// The token kind of an operator row.
constexpr TokenKind OperatorToken(SplitKind kind) {
  switch (kind) {
    case SplitOr:
      return TokenKind::kOr;
    case SplitAnd:
      return TokenKind::kAnd;
    default:
      return TokenKind::kNot;
  }
}

// Compares the atom with each operator word letter by letter, lowercasing
// the atom's bytes as it goes: reading back the lowercased copy just written
// would stall on the stores.
TokenKind AtomKind(std::string_view atom) {
  for (const OperatorRow& row : kOperatorRows) {
    if (atom.size() != row.word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < atom.size(); ++i) {
      same &= LowerCaseByte(atom[i]) == row.word[i];
    }
    if (same) return OperatorToken(row.kind);
  }
  return TokenKind::kWord;
}

// Pairs each parenthesis with its match as the tokens come.
class ParenthesisPairs {
 public:
  void Open(std::size_t index) { open_[depth_++] = index; }

  // Returns the index of the matching "(", or kNone for a stray ")".
  std::size_t Close(std::size_t position) {
    if (depth_ == 0) {
      if (stray_ == TokenizedCondition::kNone) stray_ = position;
      return TokenizedCondition::kNone;
    }
    return open_[--depth_];
  }

  std::size_t Unbalanced(const TokenizedCondition& out) const {
    if (stray_ != TokenizedCondition::kNone) return stray_;
    if (depth_ == 0) return TokenizedCondition::kNone;
    return out.tokens[open_[0]].start;  // the leftmost never closed
  }

 private:
  std::array<std::size_t, Text255::kCapacity> open_;
  std::size_t depth_ = 0;
  std::size_t stray_ = TokenizedCondition::kNone;
};

// Reads the literal whose opening quote is at `open` into out.literals, from
// `used` on. Returns the position after its closing quote, or kNone if it has
// none.
std::size_t ReadLiteral(std::string_view condition, std::size_t open,
                        TokenizedCondition& out, std::size_t& used,
                        Token& token) {
  token.kind = TokenKind::kQuoted;
  token.literal = static_cast<std::uint8_t>(used);
  for (std::size_t i = open + 1; i < condition.size(); ++i) {
    char c = condition[i];
    out.lower[i] = c;
    if (c == kQuote) {
      token.length = static_cast<std::uint8_t>(i + 1 - open);
      token.literalLength = static_cast<std::uint8_t>(used - token.literal);
      return i + 1;
    }
    if (c == kEscape && i + 1 < condition.size() &&
        IsEscaped(condition[i + 1])) {
      c = condition[++i];
      out.lower[i] = c;
    }
    out.spelledLiterals[used] = c;
    out.literals[used++] = LowerCaseByte(c);
  }
  return TokenizedCondition::kNone;
}

}  // namespace

void TokenizeCondition(std::string_view condition, PrepareOptions options,
                       TokenizedCondition& out) {
  const std::size_t n = condition.size();
  const bool quoted = options.quotedLiterals;
  out.count = 0;
  out.length = n;
  out.quotedLiterals = quoted;
  out.unclosedQuote = TokenizedCondition::kNone;
  const ByteSet& atomEnds = quoted ? kQuotedAtomEnds : kPlainAtomEnds;
  std::size_t literalsUsed = 0;
  ParenthesisPairs pairs;
  for (std::size_t i = 0; i < n;) {
    char c = condition[i];
    out.lower[i] = c;
    if (c == ' ') {
      ++i;
      continue;
    }
    std::size_t index = out.count++;
    Token& token = out.tokens[index];
    token.start = static_cast<std::uint8_t>(i);
    token.length = 1;
    if (quoted && c == kQuote) {
      i = ReadLiteral(condition, i, out, literalsUsed, token);
      if (i == TokenizedCondition::kNone) {
        out.unclosedQuote = token.start;
        break;
      }
      continue;
    }
    if (c == '(') {
      token.kind = TokenKind::kOpen;
      pairs.Open(index);
      ++i;
      continue;
    }
    if (c == ')') {
      token.kind = TokenKind::kClose;
      std::size_t match = pairs.Close(i);
      if (match != TokenizedCondition::kNone) {
        token.match = static_cast<std::uint8_t>(match);
        out.tokens[match].match = static_cast<std::uint8_t>(index);
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    for (; end < n && !atomEnds[static_cast<unsigned char>(condition[end])];
         ++end) {
      out.lower[end] = LowerCaseByte(condition[end]);
    }
    token.length = static_cast<std::uint8_t>(end - i);
    token.kind = AtomKind(condition.substr(i, end - i));
    i = end;
  }
  out.unbalanced = pairs.Unbalanced(out);
}

std::size_t QuoteWord(std::string_view word, char* out, std::size_t capacity) {
  std::size_t length = 0;
  auto put = [&](char c) {
    if (length < capacity) out[length] = c;
    ++length;
  };
  put(kQuote);
  for (char c : word) {
    if (IsEscaped(c)) put(kEscape);
    put(c);
  }
  put(kQuote);
  return length;
}

}  // namespace condengine
