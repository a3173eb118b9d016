// The top-level operator split. Operators are searched in the rows of the
// operator table: "or" first, so it binds least, then "and", then the prefix
// "not". The first occurrence that a placement rule accepts decides.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// Rows of the operator table that are infix; the last row is the prefix.
constexpr std::size_t kPrefixRow = 2;

constexpr bool IsBoundary(char c) { return c == ' ' || c == '(' || c == ')'; }

struct Occurrence {
  std::size_t start;   // 0-based position of the operator word
  std::size_t length;  // its length
  bool infix;
};

// Applies the placement rules to one occurrence at depth 0. Returns false when
// no rule fits (the letters belong to a longer word).
bool ApplyPlacementRules(EngineState& engine, const Text255& text,
                         const Occurrence& at, SplitKind rowKind,
                         std::size_t offset, Text255& left, Text255& right,
                         SplitKind& kind, PartOffsets& parts) {
  std::size_t n = text.size();
  std::size_t end = at.start + at.length;  // first position after the word
  if (n == at.length) {
    Fail(engine,
         at.infix ? RefusalReason::kMissingLeftOperand
                  : RefusalReason::kMissingRightOperand,
         offset);
    kind = SplitInvalid;
  } else if (at.infix && at.start == 0 && IsBoundary(text[at.length])) {
    Fail(engine, RefusalReason::kMissingLeftOperand, offset);
    kind = SplitInvalid;
  } else if (end == n && IsBoundary(text[at.start - 1])) {
    Fail(engine, RefusalReason::kMissingRightOperand, offset + at.start);
    kind = SplitInvalid;
  } else if (at.infix && at.start > 0 && end < n &&
             IsBoundary(text[at.start - 1]) && IsBoundary(text[end])) {
    kind = rowKind;
    left = text.Piece(1, at.start);
    right = text.Piece(end + 1, n - end);
    parts = {0, end};
  } else if (!at.infix && at.start == 0 && IsBoundary(text[at.length])) {
    kind = SplitNot;
    left = text.Piece(at.length + 1, n - at.length);
    right.Clear();
    parts = {at.length, 0};
  } else {
    return false;
  }
  return true;
}

// Looks for an accepted occurrence of one operator row at depth 0.
void SearchRow(EngineState& engine, const Text255& text, std::size_t row,
               std::size_t offset, Text255& left, Text255& right,
               SplitKind& kind, PartOffsets& parts) {
  std::string_view word = engine.OperatorWord[row];
  std::size_t length = engine.OperatorLength[row];
  std::string_view view = text.view();
  if (view.size() < length || length == 0 || word.size() != length) return;
  int depth = 0;
  for (std::size_t k = 0; k < view.size() && kind == 0; ++k) {
    char c = view[k];
    if (c == ')' || c == '(') {
      depth += (c == '(') ? 1 : -1;
      continue;
    }
    if (depth != 0 || view.substr(k, length) != word) continue;
    Occurrence at{k, length, row != kPrefixRow};
    ApplyPlacementRules(engine, text, at, engine.OperatorKind[row], offset,
                        left, right, kind, parts);
  }
}

// A text without an operator is one word or phrase, unless it holds a
// parenthesis or an infix "not" at its top level.
void CheckWord(EngineState& engine, const Text255& text, std::size_t offset,
               Text255& left, Text255& right, SplitKind& kind) {
  std::string_view view = text.view();
  for (std::size_t j = 0; j < view.size(); ++j) {
    bool parenthesis = view[j] == '(' || view[j] == ')';
    if (parenthesis || view.substr(j, 5) == " not ") {
      Fail(engine,
           parenthesis ? RefusalReason::kOperandsSideBySide
                       : RefusalReason::kNotBetweenOperands,
           offset + j + (parenthesis ? 0 : 1));
      kind = SplitInvalid;
      left.Clear();
      right.Clear();
      return;
    }
  }
  left = text;
  right.Clear();
}

}  // namespace

PartOffsets SplitCondition(EngineState& engine, const Text255& text,
                           Text255& left, Text255& right, SplitKind& kind,
                           std::size_t offset) {
  PartOffsets parts;
  kind = 0;
  for (std::size_t row = 0; row < engine.OperatorWord.size() && kind == 0;
       ++row) {
    SearchRow(engine, text, row, offset, left, right, kind, parts);
  }
  if (kind == 0) {
    kind = SplitWord;
    CheckWord(engine, text, offset, left, right, kind);
  }
  if (kind == SplitInvalid) engine.ConditionStatus = StatusError;
  return parts;
}

void SplitCondition(const Text255& text, Text255& left, Text255& right,
                    SplitKind& kind) {
  SplitCondition(ModuleState(), text, left, right, kind, 0);
}

}  // namespace condengine
