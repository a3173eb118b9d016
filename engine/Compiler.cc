// The condition compiler: rewrites a condition, node by node, into its
// canonical text, in which every word is a blank, its letter and a blank and
// every "and", "or" and "not" node carries one pair of parentheses:
// `phone and (mary or sue)` becomes `( b and( c or d ))`. Alongside, each
// compiled node is appended to engine.Compiled, children before parents.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

// What a node adds around its compiled operands, by split kind.
struct CanonicalShape {
  std::string_view open;
  std::string_view middle;
  std::string_view close;
};

constexpr CanonicalShape ShapeOf(SplitKind kind) {
  switch (kind) {
    case SplitOr:
      return {"(", "or", ")"};
    case SplitAnd:
      return {"(", "and", ")"};
    case SplitNot:
      return {"(not ", "", ")"};
    default:
      return {" ", "", " "};
  }
}
static_assert(ShapeOf(SplitAnd).open.size() + ShapeOf(SplitAnd).middle.size() +
                  ShapeOf(SplitAnd).close.size() ==
              5);
static_assert(ShapeOf(SplitNot).open.size() + ShapeOf(SplitNot).close.size() ==
              6);

void ErrorEnding(EngineState& engine, Text255& node) {
  node.Clear();
  engine.LastLetter = 'a';
  engine.CanonicalCondition.Clear();
}

// Appends a compiled node; the compile never makes more than NodeLimit.
std::uint8_t AppendNode(EngineState& engine, CompiledNode node) {
  CompiledCondition& compiled = engine.Compiled;
  if (compiled.nodeCount >= compiled.nodes.size()) {
    compiled.usable = false;
    return 0;
  }
  compiled.nodes[compiled.nodeCount] = node;
  return compiled.nodeCount++;
}

// Rewrites `node` from its compiled operands. Returns false, with StatusError
// set and the node unrewritten, when the result would pass 255 characters.
bool RewriteNode(EngineState& engine, Text255& node, SplitKind kind,
                 const Text255& left, const Text255& right,
                 std::size_t offset) {
  CanonicalShape shape = ShapeOf(kind);
  const Text255& first = (kind == SplitWord) ? node : left;
  const Text255& second =
      (kind == SplitOr || kind == SplitAnd) ? right : Text255();
  std::size_t length = shape.open.size() + first.size() + shape.middle.size() +
                       second.size() + shape.close.size();
  if (length > Text255::kCapacity) {
    Fail(engine, RefusalReason::kTooLong, offset);
    return false;
  }
  if (kind == SplitWord) {
    char letter = node[0];
    node.Assign(shape.open);
    node.Append(letter);
  } else {
    node.Assign(shape.open);
    node.Append(first);
    node.Append(shape.middle);
    node.Append(second);
  }
  node.Append(shape.close);
  return true;
}

}  // namespace

std::uint8_t CompileCondition(EngineState& engine, Text255& node,
                              EngineWordCallback callback, std::size_t offset) {
  if (++engine.NodeCount > engine.NodeLimit) {
    std::size_t blanks = node.view().find_first_not_of(' ');
    Fail(engine, RefusalReason::kTooManyNodes,
         offset + (blanks == std::string_view::npos ? 0 : blanks));
  }
  if (engine.ConditionStatus == StatusError) ErrorEnding(engine, node);
  engine.ConditionStatus = StatusReady;

  offset = StripOuterParentheses(engine, node, offset);
  if (engine.ConditionStatus == StatusError) {
    ErrorEnding(engine, node);
    return 0;
  }
  Text255 left;
  Text255 right;
  SplitKind kind = 0;
  PartOffsets parts = SplitCondition(engine, node, left, right, kind, offset);
  CompiledNode compiled{kind, 0, 0, 0};
  switch (kind) {
    case SplitOr:
    case SplitAnd:
      compiled.left =
          CompileCondition(engine, left, callback, offset + parts.left);
      if (engine.ConditionStatus != StatusError) {
        compiled.right =
            CompileCondition(engine, right, callback, offset + parts.right);
      }
      break;
    case SplitNot:
      compiled.left =
          CompileCondition(engine, left, callback, offset + parts.left);
      break;
    case SplitWord:
      engine.CurrentWord = left;
      callback(engine);
      node = engine.CurrentWord;
      if (node.size() > 1) {
        Fail(engine, RefusalReason::kTooManyWords, offset);
      } else if (node.size() == 1 && node[0] >= 'b' && node[0] <= 'z') {
        compiled.letter = static_cast<std::uint8_t>(node[0] - 'b');
      } else {
        engine.Compiled.usable = false;  // a callback other than the engine's
      }
      break;
    default:  // SplitInvalid: the split has set StatusError
      break;
  }
  if (engine.ConditionStatus == StatusError) {
    ErrorEnding(engine, node);
    return 0;
  }
  if (!RewriteNode(engine, node, kind, left, right, offset)) return 0;
  return AppendNode(engine, compiled);
}

void CompileCondition(Text255& node, CompileWordCallback callback) {
  EngineState& engine = ModuleState();
  if (callback == nullptr) callback = [] { AssignWordLetter(); };
  CompileCondition(
      engine, node, [callback](EngineState&) { callback(); }, 0);
}

void AssignWordLetter(EngineState& engine) {
  for (char letter = 'b'; letter <= engine.LastLetter; ++letter) {
    if (engine.WordTable[letter] == engine.CurrentWord) {
      engine.CurrentWord = Text255(std::string_view(&letter, 1));
      return;
    }
  }
  if (engine.LastLetter >= 'z') {
    Fail(engine, RefusalReason::kTooManyWords, 0);
    engine.CurrentWord.Clear();
    engine.LastLetter = 'a';
    engine.CanonicalCondition.Clear();
    return;
  }
  ++engine.LastLetter;
  engine.WordTable.Set(engine.LastLetter, engine.CurrentWord);
  engine.CurrentWord = Text255(std::string_view(&engine.LastLetter, 1));
}

void AssignWordLetter() { AssignWordLetter(ModuleState()); }

}  // namespace condengine
