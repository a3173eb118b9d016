// Internal to the condition engine: not installed, not for callers. Users of
// the engine include <condengine/CondEngine.h> instead.
//
// The routines of the pipeline, each in two forms: one that works on a given
// EngineState (the implementation, shared by the module-level engine and by
// ConditionEngine) and, where callers of the module-level engine's pipeline
// need it (the tests), one that works on the module-level state.

#ifndef CONDENGINE_ENGINEINTERNAL_H_
#define CONDENGINE_ENGINEINTERNAL_H_

#include <condengine/CondEngine.h>
#include <condengine/Folding.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace condengine {

// The module-level engine's record.
EngineState& ModuleState();

// Sets StatusError and, if this preparation has not recorded one yet, the
// refusal's reason and the 0-based offset in the condition where it was found.
void Fail(EngineState& engine, RefusalReason reason, std::size_t offset);

// ----- Parentheses -----------------------------------------------------------
// Rejects an empty or unbalanced text, normalises it and removes every pair of
// parentheses that encloses all of it. On success the status is unchanged; on
// failure the text is empty and the status is StatusError. `offset` is where
// the text stands in the condition; the result is where it stands afterwards.
std::size_t StripOuterParentheses(EngineState& engine, Text255& text,
                                  std::size_t offset);
void StripOuterParentheses(Text255& text);

// ----- Split -----------------------------------------------------------------
// Where the parts of a split begin within the text that was split.
struct PartOffsets {
  std::size_t left = 0;
  std::size_t right = 0;
};

// Says what a stripped text is at its top level and cuts out its operands.
// `offset` is where the text stands in the condition, for diagnostics.
PartOffsets SplitCondition(EngineState& engine, const Text255& text,
                           Text255& left, Text255& right, SplitKind& kind,
                           std::size_t offset);
void SplitCondition(const Text255& text, Text255& left, Text255& right,
                    SplitKind& kind);

// ----- Compiler --------------------------------------------------------------
// Called at each word node with the word in CurrentWord; leaves what stands
// for the word in the canonical text (one character) in CurrentWord.
using EngineWordCallback = FunctionRef<void(EngineState&)>;
using CompileWordCallback = void (*)();

// Compiles one node text in place into its canonical text. Returns the index
// of the node in engine.Compiled.nodes (meaningful only on success).
std::uint8_t CompileCondition(EngineState& engine, Text255& node,
                              EngineWordCallback callback, std::size_t offset);
void CompileCondition(Text255& node, CompileWordCallback callback);

// Gives the word in CurrentWord its letter, adding it to WordTable if new.
void AssignWordLetter(EngineState& engine);
void AssignWordLetter();

// ----- Analysis --------------------------------------------------------------
enum class Analysis { kEnumerate, kExact };

// The start of every preparation: the status is StatusPreparing, the
// operator table is filled, and no refusal, letter, node or canonical text is
// left from the last one.
void BeginPreparation(EngineState& engine);

// The end of a compile: after a refusal, LastLetter is 'a', the canonical text
// is empty and the compiled condition unusable; otherwise the word count is
// recorded for the analysis.
void EndPreparation(EngineState& engine);

// Compiles `condition` and analyses it: kEnumerate tries every letter set for
// up to five words and skips six or more; kExact works out the truth table of
// the compiled condition for every accepted condition.
void PrepareCondition(EngineState& engine, Text255 condition,
                      Analysis analysis);

// The working values of one enumerating analysis.
struct AnalysisRun {
  Text255 analysisText;
  bool canBeTrue = false;
};

// Completes every letter set that extends `setText` past `lastLetter`, and
// evaluates the condition on each complete one.
void EnumerateLetterSets(EngineState& engine, AnalysisRun& run, Text255 setText,
                         char lastLetter);

// The analysis's word test: whether `letter` occurs in LetterSet.
void LetterPresent(EngineState& engine, const Text255& letter, bool& found);
void LetterPresent(const Text255& letter, bool& found);

// The operator rows, in the order the split searches them.
struct OperatorRow {
  std::string_view word;
  SplitKind kind;
};
inline constexpr std::array<OperatorRow, 3> kOperatorRows = {{
    {"or", SplitOr},
    {"and", SplitAnd},
    {"not", SplitNot},
}};

// Fills engine.Compiled.truthTable from engine.Compiled.nodes and, on an
// accepted condition, the status and RequiredWord from it.
void AnalyseCompiled(EngineState& engine);

// ----- Tokens ----------------------------------------------------------------
// The one-pass preparation of caller-owned engines. The condition is cut once
// into tokens: parentheses, and atoms, the maximal runs of bytes other than
// the blank and the parentheses. An atom that is "or", "and" or "not" in any
// letter case is an operator; any other atom is a piece of a word or phrase.
// The compiler then works on ranges of tokens, and reaches exactly the results
// of the text-by-text stages above, refusals and their columns included.
// With quoted literals, a quote also ends an atom, and "..." is a token of
// its own, a quoted word.

enum class TokenKind : std::uint8_t {
  kOpen,
  kClose,
  kWord,
  kOr,
  kAnd,
  kNot,
  kQuoted
};

// Left uninitialised until the tokeniser writes it: a preparation fills only
// the tokens its condition has.
struct Token {
  TokenKind kind;
  std::uint8_t start;    // 0-based position of its first byte
  std::uint8_t length;   // its bytes in the condition
  std::uint8_t match;    // parentheses: index of the matching one
  std::uint8_t literal;  // quoted words: where the word starts in literals
  std::uint8_t literalLength;
};

struct TokenizedCondition {
  static constexpr std::size_t kNone = Text255::kCapacity;

  std::array<Token, Text255::kCapacity> tokens;
  std::size_t count = 0;
  std::size_t length = 0;                      // bytes in the condition
  std::array<char, Text255::kCapacity> lower;  // the condition, lowercased
  // The position that makes the parentheses unbalanced, or kNone: the first
  // ")" with no open "(" before it, else the leftmost "(" never closed.
  std::size_t unbalanced = kNone;
  bool quotedLiterals = false;
  // The opening quote of a literal that is never closed, or kNone.
  std::size_t unclosedQuote = kNone;
  // The quoted words, unescaped and lowercased, one after another; and the
  // same unescaped only, as spelled.
  std::array<char, Text255::kCapacity> literals;
  std::array<char, Text255::kCapacity> spelledLiterals;

  // The word of a quoted token, and its spelling.
  std::string_view Literal(const Token& token) const {
    return {literals.data() + token.literal, token.literalLength};
  }
  std::string_view SpelledLiteral(const Token& token) const {
    return {spelledLiterals.data() + token.literal, token.literalLength};
  }

  // The condition's lowercased bytes from token `first` to token `last`.
  std::string_view Span(std::size_t first, std::size_t last) const {
    std::size_t from = tokens[first].start;
    std::size_t to = tokens[last].start + std::size_t{tokens[last].length};
    return {lower.data() + from, to - from};
  }
};

// REQUIRES: condition.size() <= 255.
void TokenizeCondition(std::string_view condition, PrepareOptions options,
                       TokenizedCondition& out);

// Prepares `condition` from its tokens, with the exact analysis. Without
// quoted literals: the same status, refusal, canonical text, letters and
// analysis as PrepareCondition(engine, condition, Analysis::kExact).
// REQUIRES: condition.size() <= 255.
void PrepareFromTokens(EngineState& engine, std::string_view condition,
                       PrepareOptions options = {});

// ----- Evaluation ------------------------------------------------------------
using EngineWordTest = FunctionRef<void(const Text255& word, bool& found)>;

// Evaluates a canonical text in place, handing `test` the letters themselves.
bool EvaluateCanonical(EngineState& engine, Text255& text, EngineWordTest test);
bool EvaluateCanonical(Text255& text, WordTest test);

// Evaluates a canonical text in place, handing `test` each letter's word.
bool EvaluateWords(EngineState& engine, Text255& text, EngineWordTest test);
bool EvaluateWords(Text255& text, WordTest test);

bool EvaluateCondition(EngineState& engine, EngineWordTest test);

// Evaluates engine.Compiled with `test`, in the same calls as EvaluateWords.
bool EvaluateCompiled(const EngineState& engine,
                      FunctionRef<bool(std::string_view word)> test);

}  // namespace condengine

#endif  // CONDENGINE_ENGINEINTERNAL_H_
