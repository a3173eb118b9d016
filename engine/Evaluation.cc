// Evaluation of a prepared condition against the caller's word test.
//
// One walker takes a canonical text apart node by node, with the same
// stripping and split as the compiler, and combines the answers with "or" and
// "and" (which skip their right operand once the left one decides) and "not".
// The two text evaluators differ only at a word: the analysis hands the test
// the letter itself, the caller's evaluation hands it the letter's word.
// Compiled evaluation walks the node tree that the compile recorded instead.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

using WordNodeAnswer = FunctionRef<bool(const Text255& letterText)>;

bool WalkCanonical(EngineState& engine, Text255& text, WordNodeAnswer atWord) {
  if (engine.ConditionStatus == StatusError) return false;
  StripOuterParentheses(engine, text, 0);
  // A refused text has no node to evaluate: the empty text left behind must
  // not be taken for a word.
  if (engine.ConditionStatus == StatusError) return false;
  Text255 left;
  Text255 right;
  SplitKind kind = 0;
  SplitCondition(engine, text, left, right, kind, 0);
  switch (kind) {
    case SplitWord:
      return atWord(left);
    case SplitOr:
      return WalkCanonical(engine, left, atWord) ||
             WalkCanonical(engine, right, atWord);
    case SplitAnd:
      return WalkCanonical(engine, left, atWord) &&
             WalkCanonical(engine, right, atWord);
    case SplitNot:
      return !WalkCanonical(engine, left, atWord);
    default:
      return false;
  }
}

bool AskTest(EngineWordTest test, const Text255& word) {
  bool found = false;
  test(word, found);
  return found;
}

bool WalkCompiled(const EngineState& engine, std::size_t index,
                  FunctionRef<bool(std::string_view)> test) {
  const CompiledNode& node = engine.Compiled.nodes[index];
  switch (node.kind) {
    case SplitWord:
      return test(
          engine.WordTable[static_cast<char>('b' + node.letter)].view());
    case SplitOr:
      return WalkCompiled(engine, node.left, test) ||
             WalkCompiled(engine, node.right, test);
    case SplitAnd:
      return WalkCompiled(engine, node.left, test) &&
             WalkCompiled(engine, node.right, test);
    default:
      return !WalkCompiled(engine, node.left, test);
  }
}

}  // namespace

bool EvaluateCanonical(EngineState& engine, Text255& text,
                       EngineWordTest test) {
  return WalkCanonical(engine, text, [test](const Text255& letterText) {
    return AskTest(test, letterText);
  });
}

bool EvaluateCanonical(Text255& text, WordTest test) {
  if (test == nullptr) return false;
  return EvaluateCanonical(ModuleState(), text, test);
}

bool EvaluateWords(EngineState& engine, Text255& text, EngineWordTest test) {
  return WalkCanonical(engine, text,
                       [&engine, test](const Text255& letterText) {
                         char letter = letterText.empty() ? 'a' : letterText[0];
                         if (letter < 'b' || letter > engine.LastLetter)
                           return false;
                         Text255 word = engine.WordTable[letter];
                         return AskTest(test, word);
                       });
}

bool EvaluateWords(Text255& text, WordTest test) {
  if (test == nullptr) return false;
  return EvaluateWords(ModuleState(), text, test);
}

bool EvaluateCondition(EngineState& engine, EngineWordTest test) {
  if (engine.ConditionStatus == StatusError) return false;
  return EvaluateWords(engine, engine.CanonicalCondition, test);
}

bool EvaluateCondition(WordTest test) {
  if (test == nullptr) return false;
  return EvaluateCondition(ModuleState(), test);
}

bool EvaluateCompiled(const EngineState& engine,
                      FunctionRef<bool(std::string_view word)> test) {
  const CompiledCondition& compiled = engine.Compiled;
  if (!compiled.usable || engine.ConditionStatus == StatusError) return false;
  return WalkCompiled(engine, compiled.nodeCount - 1, test);
}

}  // namespace condengine
