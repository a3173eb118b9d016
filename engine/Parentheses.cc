// The parenthesis check and outer-pair stripping that every node of a
// condition goes through before it is split at its top-level operator.

#include <cstring>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// The 0-based position that makes `text` unbalanced, or npos if it is
// balanced: the first ")" with no open "(" before it, else the leftmost "("
// that is never closed.
std::size_t FindUnbalancedParenthesis(const Text255& text) {
  std::string_view view = text.view();
  if (std::memchr(view.data(), '(', view.size()) == nullptr &&
      std::memchr(view.data(), ')', view.size()) == nullptr) {
    return std::string_view::npos;
  }
  int depth = 0;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i] == '(') ++depth;
    if (view[i] == ')' && --depth < 0) return i;
  }
  if (depth == 0) return std::string_view::npos;
  std::size_t unclosed = std::string_view::npos;
  int closers = 0;
  for (std::size_t i = view.size(); i-- > 0;) {
    if (view[i] == ')') ++closers;
    if (view[i] == '(' && closers-- == 0) {
      closers = 0;
      unclosed = i;
    }
  }
  return unclosed;
}

// Whether the "(" at the start of a balanced text closes at its very end.
bool OnePairEncloses(const Text255& text) {
  if (text[0] != '(') return false;
  int depth = 0;
  std::size_t last = text.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (depth == 0) return false;
  }
  return true;
}

std::size_t LeadingBlanks(const Text255& text) {
  std::size_t count = 0;
  while (count < text.size() && text[count] == ' ') ++count;
  return count;
}

}  // namespace

std::size_t StripOuterParentheses(EngineState& engine, Text255& text,
                                  std::size_t offset) {
  if (text.empty()) {
    Fail(engine, RefusalReason::kNothingToSearchFor, offset);
    return offset;
  }
  std::size_t unbalanced = FindUnbalancedParenthesis(text);
  if (unbalanced != std::string_view::npos) {
    text.Clear();
    Fail(engine, RefusalReason::kUnbalancedParentheses, offset + unbalanced);
    return offset;
  }
  bool strippedPair = false;
  std::size_t pairOffset = offset;
  for (;;) {
    offset += LeadingBlanks(text);
    NormalizeCondition(text);
    if (text == "()") {
      text.Clear();
      Fail(engine, RefusalReason::kEmptyParentheses, offset);
      break;
    }
    if (text.empty()) {
      Fail(engine,
           strippedPair ? RefusalReason::kEmptyParentheses
                        : RefusalReason::kNothingToSearchFor,
           pairOffset);
      break;
    }
    if (text.size() == 1 || !OnePairEncloses(text)) break;
    text = text.Piece(2, text.size() - 2);
    strippedPair = true;
    pairOffset = offset;
    offset += 1;
  }
  return offset;
}

void StripOuterParentheses(Text255& text) {
  StripOuterParentheses(ModuleState(), text, 0);
}

}  // namespace condengine
