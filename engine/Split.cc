// The top-level operator split. The operator rows are searched in order: "or"
// first, so it binds least, then "and", then the prefix "not". Within a row
// the first occurrence at depth 0 that a placement rule accepts decides, and
// a later row counts only when no earlier row had such an occurrence. One
// walk over the text finds the first accepted occurrence of every row.

#include <array>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// The last row of the operator table is the prefix operator; the others are
// infix.
constexpr std::size_t kPrefixRow = 2;
constexpr std::size_t kRows = 3;

constexpr bool IsBoundary(char c) { return c == ' ' || c == '(' || c == ')'; }

// What the placement rules make of one occurrence; kind 0 when none fits.
struct Placement {
  SplitKind kind = 0;
  RefusalReason reason = RefusalReason::kNone;
  std::uint8_t where = 0;   // 0-based position the refusal points at
  std::uint8_t start = 0;   // 0-based position of the operator word
  std::uint8_t length = 0;  // its length
};
static_assert(Text255::kCapacity <= 255, "positions fit in a byte");

Placement Place(std::string_view text, std::size_t start, std::size_t length,
                bool infix, SplitKind rowKind) {
  std::size_t n = text.size();
  std::size_t end = start + length;  // first position after the word
  auto byte = [](std::size_t value) {
    return static_cast<std::uint8_t>(value);
  };
  Placement placement{0, RefusalReason::kNone, byte(start), byte(start),
                      byte(length)};
  if (n == length) {
    placement.kind = SplitInvalid;
    placement.reason = infix ? RefusalReason::kMissingLeftOperand
                             : RefusalReason::kMissingRightOperand;
  } else if (infix && start == 0 && IsBoundary(text[length])) {
    placement.kind = SplitInvalid;
    placement.reason = RefusalReason::kMissingLeftOperand;
  } else if (end == n && IsBoundary(text[start - 1])) {
    placement.kind = SplitInvalid;
    placement.reason = RefusalReason::kMissingRightOperand;
  } else if (infix && start > 0 && end < n && IsBoundary(text[start - 1]) &&
             IsBoundary(text[end])) {
    placement.kind = rowKind;
  } else if (!infix && start == 0 && IsBoundary(text[length])) {
    placement.kind = SplitNot;
  }
  return placement;
}

// The first accepted occurrence of the earliest row that has one.
Placement FindOperator(const EngineState& engine, std::string_view text) {
  std::array<char, kRows> first{};  // first letters of the usable rows
  for (std::size_t row = 0; row < kRows; ++row) {
    std::string_view word = engine.OperatorWord[row];
    bool usable = !word.empty() && word.size() == engine.OperatorLength[row];
    first[row] = usable ? word[0] : '(';  // "(" never starts a candidate
  }
  std::array<Placement, kRows> found{};
  int depth = 0;
  // Every placement rule wants the word at the start of the text or right
  // after a boundary character, so no other position can be accepted.
  bool afterBoundary = true;
  for (std::size_t k = 0; k < text.size() && found[0].kind == 0; ++k) {
    char c = text[k];
    if (c == '(' || c == ')') {
      depth += (c == '(') ? 1 : -1;
      afterBoundary = true;
      continue;
    }
    bool candidate = afterBoundary && depth == 0 &&
                     (c == first[0] || c == first[1] || c == first[2]);
    afterBoundary = c == ' ';
    if (!candidate) continue;
    for (std::size_t row = 0; row < kRows; ++row) {
      std::string_view word = engine.OperatorWord[row];
      if (found[row].kind != 0 || c != first[row] ||
          text.substr(k, word.size()) != word) {
        continue;
      }
      found[row] = Place(text, k, word.size(), row != kPrefixRow,
                         engine.OperatorKind[row]);
    }
  }
  for (const Placement& placement : found) {
    if (placement.kind != 0) return placement;
  }
  return {};
}

// A text without an operator is one word or phrase, unless it holds a
// parenthesis or an infix "not" at its top level.
Placement CheckWord(std::string_view text) {
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (text[j] == '(' || text[j] == ')') {
      return {SplitInvalid, RefusalReason::kOperandsSideBySide,
              static_cast<std::uint8_t>(j), 0, 0};
    }
    if (text[j] == ' ' && text.substr(j, 5) == " not ") {
      return {SplitInvalid, RefusalReason::kNotBetweenOperands,
              static_cast<std::uint8_t>(j + 1), 0, 0};
    }
  }
  return {SplitWord, RefusalReason::kNone, 0, 0, 0};
}

}  // namespace

PartOffsets SplitCondition(EngineState& engine, const Text255& text,
                           Text255& left, Text255& right, SplitKind& kind,
                           std::size_t offset) {
  if (&left == &text || &right == &text) {  // parts written over the text
    Text255 copy = text;
    return SplitCondition(engine, copy, left, right, kind, offset);
  }
  std::string_view view = text.view();
  Placement placement = FindOperator(engine, view);
  bool wordCheck = placement.kind == 0;
  if (wordCheck) placement = CheckWord(view);
  kind = placement.kind;
  PartOffsets parts;
  switch (kind) {
    case SplitInvalid:
      Fail(engine, placement.reason, offset + placement.where);
      if (wordCheck) {
        left.Clear();
        right.Clear();
      }
      break;
    case SplitWord:
      left = text;
      right.Clear();
      break;
    case SplitNot:
      parts.left = placement.length;
      left.Assign(view.substr(placement.length));
      right.Clear();
      break;
    default: {
      std::size_t end = placement.start + placement.length;
      parts = {0, end};
      left.Assign(view.substr(0, placement.start));
      right.Assign(view.substr(end));
    }
  }
  return parts;
}

void SplitCondition(const Text255& text, Text255& left, Text255& right,
                    SplitKind& kind) {
  SplitCondition(ModuleState(), text, left, right, kind, 0);
}

}  // namespace condengine
