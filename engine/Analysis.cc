// Condition preparation and its analysis: can the condition ever be true, and
// which words does every match contain? Two analyses share the compile:
//   - enumeration, for the module-level engine: the canonical text is
//     evaluated on every set of present words, for up to five words only;
//   - exact, for caller-owned engines: one pass over the compiled nodes with
//     bit-parallel truth tables, 2^n rows for n words, up to twelve words.

#include <algorithm>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

void FillOperatorTable(EngineState& engine) {
  for (std::size_t row = 0; row < kOperatorRows.size(); ++row) {
    engine.OperatorWord[row] = kOperatorRows[row].word;
    engine.OperatorKind[row] = kOperatorRows[row].kind;
    engine.OperatorLength[row] =
        static_cast<std::uint8_t>(kOperatorRows[row].word.size());
  }
}

// The enumeration's word-count limit: it is skipped from this letter on.
constexpr char kFirstSkippedLetter = 'g';

void EnumerateAnalysis(EngineState& engine, const Text255& canonical) {
  AnalysisRun run;
  run.analysisText = canonical;
  for (char letter = 'b'; letter <= engine.LastLetter; ++letter) {
    engine.RequiredWord.Set(letter, true);
  }
  for (char letter = 'b'; letter <= engine.LastLetter; ++letter) {
    engine.AnalysisLetter = letter;
    if (engine.LastLetter >= kFirstSkippedLetter) {
      engine.RequiredWord.Set(letter, false);
      run.canBeTrue = true;
    } else {
      EnumerateLetterSets(engine, run, Text255("a"), 'a');
    }
  }
  if (!run.canBeTrue && engine.ConditionStatus != StatusError) {
    engine.ConditionStatus = StatusNeverTrue;
  }
}

// ----- Truth tables ----------------------------------------------------------

using Table = std::array<std::uint64_t, CompiledCondition::kTableWords>;

// Bit r of these is bit i of r, for the six variables inside one table word.
constexpr std::array<std::uint64_t, 6> kLowVariables = {
    0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
    0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};

std::uint64_t VariableWord(std::size_t variable, std::size_t tableWord) {
  if (variable < kLowVariables.size()) return kLowVariables[variable];
  return 0 - ((tableWord >> (variable - kLowVariables.size())) & 1);
}

// Whether the nodes form a tree the truth tables can be built from: children
// before parents, letters within the word count.
bool WellFormed(const CompiledCondition& compiled) {
  if (compiled.nodeCount == 0 || compiled.wordCount > kMaxWords) return false;
  for (std::size_t i = 0; i < compiled.nodeCount; ++i) {
    const CompiledNode& node = compiled.nodes[i];
    bool binary = node.kind == SplitOr || node.kind == SplitAnd;
    if (node.kind == SplitWord && node.letter >= compiled.wordCount) {
      return false;
    }
    if (node.kind != SplitWord &&
        (node.left >= i || (binary && node.right >= i))) {
      return false;
    }
  }
  return true;
}

// Fills `out` with one node's truth table from its operands' tables.
void NodeTable(const CompiledNode& node, const Table& left, const Table& right,
               std::size_t words, Table& out) {
  switch (node.kind) {
    case SplitWord:
      for (std::size_t w = 0; w < words; ++w) {
        out[w] = VariableWord(node.letter, w);
      }
      break;
    case SplitNot:
      for (std::size_t w = 0; w < words; ++w) out[w] = ~left[w];
      break;
    case SplitAnd:
      for (std::size_t w = 0; w < words; ++w) out[w] = left[w] & right[w];
      break;
    default:
      for (std::size_t w = 0; w < words; ++w) out[w] = left[w] | right[w];
      break;
  }
}

// Built for AVX2 too where the processor has it: the loops run 4 words a
// step. Sanitizer builds keep one version, as the runtime picks the version
// before the sanitizers are ready.
#if defined(CONDENGINE_ONE_VERSION_PER_FUNCTION)
#define CONDENGINE_VECTOR_VERSIONS
#else
#define CONDENGINE_VECTOR_VERSIONS \
  __attribute__((target_clones("avx2", "default")))
#endif

CONDENGINE_VECTOR_VERSIONS void BuildTruthTable(CompiledCondition& compiled) {
  if (compiled.nodeCount == 0) return;
  const std::size_t root = compiled.nodeCount - 1u;
  std::size_t rows = std::size_t{1} << compiled.wordCount;
  std::size_t words = rows < 64 ? 1 : rows / 64;
  std::array<Table, kNodeLimit> values;
  for (std::size_t i = 0; i < compiled.nodeCount; ++i) {
    const CompiledNode& node = compiled.nodes[i];
    NodeTable(node, values[node.left], values[node.right], words, values[i]);
  }
  compiled.truthTable = {};
  std::copy_n(values[root].begin(), words, compiled.truthTable.begin());
  if (rows < 64) compiled.truthTable[0] &= (std::uint64_t{1} << rows) - 1;
}

bool RequiredIn(const CompiledCondition& compiled, std::size_t variable) {
  std::size_t words =
      std::max<std::size_t>(1, (std::size_t{1} << compiled.wordCount) / 64);
  for (std::size_t w = 0; w < words; ++w) {
    if (compiled.truthTable[w] & ~VariableWord(variable, w)) return false;
  }
  return true;
}

}  // namespace

void AnalyseCompiled(EngineState& engine) {
  CompiledCondition& compiled = engine.Compiled;
  compiled.usable = WellFormed(compiled);
  if (!compiled.usable) return;
  BuildTruthTable(compiled);
  bool canBeTrue = false;
  for (std::uint64_t word : compiled.truthTable) canBeTrue |= word != 0;
  for (std::size_t q = 0; q < compiled.wordCount; ++q) {
    engine.RequiredWord.Set(static_cast<char>('b' + q),
                            !canBeTrue || RequiredIn(compiled, q));
  }
  if (!canBeTrue) engine.ConditionStatus = StatusNeverTrue;
}

void BeginPreparation(EngineState& engine) {
  engine.ConditionStatus = StatusPreparing;
  FillOperatorTable(engine);
  engine.LastRefusal = {};
  engine.Compiled.nodeCount = 0;
  engine.Compiled.usable = true;
  engine.Compiled.quotedWords = 0;
  engine.Spellings.count = 0;
  engine.LastLetter = 'a';
  engine.NodeCount = 0;
  engine.CanonicalCondition.Clear();
}

void EndPreparation(EngineState& engine) {
  if (engine.ConditionStatus == StatusError) {
    engine.LastLetter = 'a';
    engine.CanonicalCondition.Clear();
    engine.Compiled.usable = false;
    return;
  }
  engine.Compiled.wordCount =
      static_cast<std::uint8_t>(engine.LastLetter - 'a');
}

void PrepareCondition(EngineState& engine, Text255 condition,
                      Analysis analysis) {
  BeginPreparation(engine);
  CompileCondition(engine, condition,
                   static_cast<void (*)(EngineState&)>(AssignWordLetter), 0);
  if (engine.ConditionStatus != StatusError) {
    engine.CanonicalCondition = condition;
  }
  EndPreparation(engine);
  if (engine.ConditionStatus == StatusError) return;
  if (analysis == Analysis::kExact) {
    AnalyseCompiled(engine);
  } else {
    engine.Compiled.usable = false;
    EnumerateAnalysis(engine, condition);
  }
}

void PrepareCondition(Text255 condition) {
  PrepareCondition(ModuleState(), condition, Analysis::kEnumerate);
}

void EnumerateLetterSets(EngineState& engine, AnalysisRun& run, Text255 setText,
                         char lastLetter) {
  char next = static_cast<char>(lastLetter + 1);
  if (next <= engine.LastLetter) {
    EnumerateLetterSets(engine, run, setText, next);
    setText.Append(next);
    EnumerateLetterSets(engine, run, setText, next);
    return;
  }
  engine.LetterSet = setText;
  auto letterPresent = [&engine](const Text255& letter, bool& found) {
    LetterPresent(engine, letter, found);
  };
  if (!EvaluateCanonical(engine, run.analysisText, letterPresent)) return;
  run.canBeTrue = true;
  if (setText.view().find(engine.AnalysisLetter) == std::string_view::npos) {
    engine.RequiredWord.Set(engine.AnalysisLetter, false);
  }
}

void LetterPresent(EngineState& engine, const Text255& letter, bool& found) {
  found = engine.LetterSet.view().find(letter.view()) != std::string_view::npos;
}

void LetterPresent(const Text255& letter, bool& found) {
  LetterPresent(ModuleState(), letter, found);
}

}  // namespace condengine
