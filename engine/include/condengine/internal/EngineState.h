// Internal to CondEngine: the working state of a prepared condition.
//
// Not for callers. <condengine/CondEngine.h> includes it, because a
// ConditionEngine holds this state by value, and it is installed with that
// header for this reason only: include <condengine/CondEngine.h> and use what
// it declares. Nothing here is part of the interface, and any of it may change.

#ifndef CONDENGINE_INTERNAL_ENGINESTATE_H_
#define CONDENGINE_INTERNAL_ENGINESTATE_H_

#ifndef CONDENGINE_CONDENGINE_H_
#error "include <condengine/CondEngine.h>, not its internal headers"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace condengine {

// What a condition text is at its top level.
using SplitKind = std::uint8_t;
inline constexpr SplitKind SplitNot = 1;
inline constexpr SplitKind SplitOr = 2;
inline constexpr SplitKind SplitAnd = 3;
inline constexpr SplitKind SplitWord = 4;
inline constexpr SplitKind SplitInvalid = 5;

// A node of a compiled condition; the nodes of a condition are kept children
// before parents, the root last.
struct CompiledNode {
  SplitKind kind = SplitWord;
  std::uint8_t letter = 0;  // word nodes: 0 for 'b', 1 for 'c', ...
  std::uint8_t left = 0;    // operand node indices
  std::uint8_t right = 0;
};

// A prepared condition compiled to a node tree and to its truth table over
// the present words (bit i of a row index: the word lettered 'b' + i).
struct CompiledCondition {
  static constexpr std::size_t kRows = std::size_t{1} << kMaxWords;
  static constexpr std::size_t kTableWords = kRows / 64;

  std::array<CompiledNode, kNodeLimit> nodes{};
  std::uint8_t nodeCount = 0;
  std::uint8_t wordCount = 0;
  bool usable = false;
  std::uint16_t quotedWords = 0;  // bit i: word i was written quoted
  std::array<std::uint64_t, kTableWords> truthTable{};
};

// The words of a condition as first written, letter case kept and quoted
// literals unescaped: word i is the WordTable entry's length of bytes from
// start[i]. The bytes are the condition as given, each first-written quoted
// literal unescaped in place (it only shortens, so it stays within its
// quotes). Only the one-pass preparation records them; `count` is 0 after
// the others.
struct WordSpellings {
  std::array<char, Text255::kCapacity> bytes{};
  std::array<std::uint8_t, kMaxWords> start{};
  std::uint8_t count = 0;
};

// One record holds everything one prepared condition needs; the module-level
// engine is one such record and a ConditionEngine another. The fields are the
// engine's to write: callers read them through the references and accessors of
// <condengine/CondEngine.h>.
struct EngineState {
  StatusCode ConditionStatus = StatusIdle;
  std::uint8_t NodeLimit = kNodeLimit;
  std::uint8_t NodeCount = 0;
  char LastLetter = 'a';
  char AnalysisLetter = 'a';
  std::array<std::string_view, 3> OperatorWord = {"or", "and", "not"};
  std::array<SplitKind, 3> OperatorKind = {SplitOr, SplitAnd, SplitNot};
  std::array<std::uint8_t, 3> OperatorLength = {2, 3, 3};
  LetterArray<Text255> WordTable;
  LetterArray<bool> RequiredWord;
  Text255 LetterSet;
  Text255 CurrentWord;
  Text255 CanonicalCondition;
  Refusal LastRefusal;
  CompiledCondition Compiled;
  WordSpellings Spellings;
};

}  // namespace condengine

#endif  // CONDENGINE_INTERNAL_ENGINESTATE_H_
