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

#include <cstddef>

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

// Fills engine.Compiled.truthTable from engine.Compiled.nodes and, on an
// accepted condition, the status and RequiredWord from it.
void AnalyseCompiled(EngineState& engine);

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
