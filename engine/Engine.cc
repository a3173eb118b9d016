// The module-level engine's record and the caller-owned engine's methods.

#include <algorithm>
#include <iterator>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// Holds the record of the module-level engine and implements the engines that callers own. Both
// run the same routines on an EngineState: the module-level one comes from ModuleState(), the
// other is the ConditionEngine's state_. Prepare fills the record that PreparedView reads and
// Evaluate walks, so it has to come first.
constinit EngineState moduleState;

struct ReasonText {
  RefusalReason reason;
  const char* message;
};

constexpr ReasonText kReasonTexts[] = {
    {RefusalReason::kNone, "no error"},
    {RefusalReason::kUnbalancedParentheses, "unbalanced parentheses"},
    {RefusalReason::kEmptyParentheses, "empty parentheses"},
    {RefusalReason::kMissingLeftOperand, "operator without its left operand"},
    {RefusalReason::kMissingRightOperand, "operator without its right operand"},
    {RefusalReason::kOperandsSideBySide,
     "operands side by side with no operator"},
    {RefusalReason::kNotBetweenOperands, "\"not\" between two operands"},
    {RefusalReason::kTooManyNodes, "too many words and operators (at most 24)"},
    {RefusalReason::kNothingToSearchFor, "nothing to search for"},
    {RefusalReason::kTooManyWords, "too many distinct words"},
    {RefusalReason::kTooLong, "condition too long"},
    {RefusalReason::kUnclosedQuote, "quote without its closing quote"},
    {RefusalReason::kEmptyQuotes, "empty quotes"},
};
// Relies on reasons numbered from 0 with kEmptyQuotes last; a new last reason must be named here
// too.
static_assert(std::size(kReasonTexts) ==
              static_cast<std::size_t>(RefusalReason::kEmptyQuotes) + 1);

}  // namespace

EngineState& ModuleState() { return moduleState; }

const StatusCode& ConditionStatus = moduleState.ConditionStatus;
const char& LastLetter = moduleState.LastLetter;
const LetterArray<Text255>& WordTable = moduleState.WordTable;
const LetterArray<bool>& RequiredWord = moduleState.RequiredWord;

// Letters, canonical text and refusal of an earlier preparation stay until BeginPreparation clears
// them.
void InitCondEngine() {
  moduleState.NodeLimit = kNodeLimit;
  moduleState.ConditionStatus = StatusIdle;
}

// Columns count from 1: offset 0 gives column 1, and 254 or more gives 255, which still fits the
// byte.
void Fail(EngineState& engine, RefusalReason reason, std::size_t offset) {
  engine.ConditionStatus = StatusError;
  if (engine.LastRefusal.reason != RefusalReason::kNone) return;
  engine.LastRefusal.reason = reason;
  engine.LastRefusal.column = static_cast<std::uint8_t>(
      std::min<std::size_t>(offset + 1, Text255::kCapacity));
}

const char* Refusal::Message() const {
  for (const ReasonText& entry : kReasonTexts) {
    if (entry.reason == reason) return entry.message;
  }
  return "unknown error";
}

std::string_view PreparedView::CanonicalText() const {
  return state_->CanonicalCondition.view();
}

std::size_t PreparedView::WordCount() const {
  if (state_->ConditionStatus == StatusError) return 0;
  // Words take letters from 'b' on, and 'a' means none: a LastLetter of 'd' gives 3 words.
  return static_cast<std::size_t>(state_->LastLetter - 'a');
}

// WordCount() is 0 after a refusal, so this bound also covers the error status.
std::string_view PreparedView::Word(std::size_t index) const {
  if (index >= WordCount()) return {};
  return state_->WordTable[static_cast<char>('b' + index)].view();
}

bool PreparedView::IsRequired(std::size_t index) const {
  return index < WordCount() &&
         state_->RequiredWord[static_cast<char>('b' + index)];
}

bool PreparedView::IsQuoted(std::size_t index) const {
  return index < WordCount() && ((state_->Compiled.quotedWords >> index) & 1);
}

std::string_view PreparedView::Spelling(std::size_t index) const {
  const WordSpellings& spellings = state_->Spellings;
  if (index >= WordCount() || index >= spellings.count) return Word(index);
  // Only the start is stored; the length comes from the folded word, so both must have the same
  // number of bytes.
  return {spellings.bytes.data() + spellings.start[index], Word(index).size()};
}

bool PreparedView::NeverTrue() const {
  return state_->ConditionStatus == StatusNeverTrue;
}

bool ConditionEngine::Prepare(std::string_view condition,
                              PrepareOptions options) {
  if (condition.size() > Text255::kCapacity) {
    // Refused rather than cut: the cut condition would mean something else.
    PrepareCondition(state_, Text255(), Analysis::kExact);
    // Preparing the empty text has already recorded a refusal, and Fail would keep that one, so
    // the reason is overwritten directly.
    state_.LastRefusal = {RefusalReason::kTooLong,
                          static_cast<std::uint8_t>(Text255::kCapacity)};
    return false;
  }
  PrepareFromTokens(state_, condition, options);
  // A condition that can never be true still counts as prepared; NeverTrue() tells it apart.
  return state_.ConditionStatus != StatusError;
}

bool ConditionEngine::Evaluate(
    FunctionRef<bool(std::string_view word)> test) const {
  // Operands are asked left to right and only while they matter: in "x or y", a true x leaves y
  // untested.
  return EvaluateCompiled(state_, test);
}

}  // namespace condengine
