// Benchmarks of preparation and evaluation: the module-level engine, the
// caller-owned engine's exact analysis and compiled evaluation, and Xapian's
// query parser on the same conditions as a peer.

#include <benchmark/benchmark.h>
#include <condengine/CondEngine.h>
#include <xapian.h>

#include <string>

#include "demo/Dialogue.h"

namespace {

using namespace condengine;

// Runs each benchmark function on each condition of one shared table, so the ways of preparing and
// evaluating can be compared case by case. Registration happens while static variables are
// initialized, before the main of BENCHMARK_MAIN runs what was registered. The module-level
// benchmarks keep the prepared condition in shared state and so prepare their own first; the
// ConditionEngine ones hold a local engine. Setup stays outside the timed loops.
struct BenchCondition {
  const char* name;
  const char* condition;
  const char* xapian;  // the same condition in Xapian's query syntax
};

// The node counts in the names are operands plus operators: 12 operands, 11 and/or and one not
// make 24. Both spellings of a condition must change together, or the peer parses something else;
// the 23 nots are odd in number, so they reduce to a single NOT.
const BenchCondition kConditions[] = {
    {"OneWord", "phone", "phone"},
    {"PhoneMarySue", "phone and (mary or sue)", "phone AND (mary OR sue)"},
    {"FiveWords24Nodes",
     "alpha and beta or gamma and delta or epsilon and alpha or beta and gamma "
     "or delta and epsilon or alpha and not beta",
     "alpha AND beta OR gamma AND delta OR epsilon AND alpha OR beta AND gamma "
     "OR delta AND epsilon OR alpha AND NOT beta"},
    {"TwelveWords23Nodes",
     "one and two or three and four or five and six or seven and eight or nine "
     "and ten or eleven and twelve",
     "one AND two OR three AND four OR five AND six OR seven AND eight OR nine "
     "AND ten OR eleven AND twelve"},
    {"TwentyThreeNots",
     "not not not not not not not not not not not not not not not not not not "
     "not not not not not phone",
     "NOT phone"},
};

// 126 characters, as the demonstration's console allows.
const char kSentence[] =
    "I want to phone up Mary tonight, or Sue, or maybe Tom and Alpha with Beta "
    "and Gamma; one two three four five six seven eight!!";
// sizeof also counts the terminating NUL, hence the 1 taken off.
static_assert(sizeof(kSentence) - 1 == 126);

// Ignores the word, so the timing holds the engine's own work and hardly any word test.
void ConstantTest(const Text255&, bool& found) { found = true; }

void BM_ModulePrepare(benchmark::State& state, const BenchCondition& c) {
  InitCondEngine();
  Text255 condition(c.condition);
  for (auto _ : state) {
    PrepareCondition(condition);
    // The outcome is read from ConditionStatus, since the call itself hands nothing back here.
    benchmark::DoNotOptimize(ConditionStatus);
  }
}

void BM_ModuleEvaluateConstant(benchmark::State& state,
                               const BenchCondition& c) {
  InitCondEngine();
  PrepareCondition(Text255(c.condition));
  for (auto _ : state)
    benchmark::DoNotOptimize(EvaluateCondition(ConstantTest));
}

void BM_ModuleEvaluateSentence(benchmark::State& state,
                               const BenchCondition& c) {
  InitCondEngine();
  PrepareCondition(Text255(c.condition));
  // The word test receives only a word, so the sentence must be set before the loop.
  demo::SetSentenceCopy(Text255(kSentence));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvaluateCondition(demo::SentenceContainsWord));
  }
}

void BM_EnginePrepareExact(benchmark::State& state, const BenchCondition& c) {
  ConditionEngine engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.Prepare(c.condition));
  state.counters["engine_bytes"] = sizeof(ConditionEngine);
}

void BM_EngineEvaluateConstant(benchmark::State& state,
                               const BenchCondition& c) {
  ConditionEngine engine;
  // SkipWithError does not leave the function; it makes the timed loop below run zero iterations.
  if (!engine.Prepare(c.condition)) state.SkipWithError("refused");
  auto test = [](std::string_view) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(engine.Evaluate(test));
}

void BM_EngineEvaluateSentence(benchmark::State& state,
                               const BenchCondition& c) {
  ConditionEngine engine;
  if (!engine.Prepare(c.condition)) state.SkipWithError("refused");
  demo::SetSentenceCopy(Text255(kSentence));
  auto test = [](std::string_view word) {
    bool found = false;
    // Adapts the out-parameter test to one that returns bool; building the Text255 is part of the
    // measured time.
    demo::SentenceContainsWord(Text255(word), found);
    return found;
  };
  for (auto _ : state) benchmark::DoNotOptimize(engine.Evaluate(test));
}

void BM_EngineEvaluateMask(benchmark::State& state, const BenchCondition& c) {
  ConditionEngine engine;
  if (!engine.Prepare(c.condition)) state.SkipWithError("refused");
  std::uint32_t mask = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.EvaluateMask(mask));
    // Steps a linear congruential generator modulo 2^32, so the masks vary cheaply. From 0 the
    // next mask is 1013904223; the lowest bit flips each time.
    mask = mask * 1664525u + 1013904223u;
  }
}

void BM_XapianParse(benchmark::State& state, const BenchCondition& c) {
  Xapian::QueryParser parser;
  // Without FLAG_PURE_NOT the parser would reject "NOT phone", which has nothing on its left.
  unsigned flags =
      Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_PURE_NOT;
  for (auto _ : state) {
    Xapian::Query query = parser.parse_query(c.xapian, flags);
    benchmark::DoNotOptimize(query);
  }
}

template <class Function>
void RegisterForAll(const char* name, Function function) {
  for (const BenchCondition& c : kConditions) {
    // Yields names such as "ModulePrepare/OneWord", which a benchmark filter can select.
    benchmark::RegisterBenchmark((std::string(name) + "/" + c.name).c_str(),
                                 function, c);
  }
}

// The value only gives the lambda an initializer to run in.
const bool kRegistered = [] {
  RegisterForAll("ModulePrepare", BM_ModulePrepare);
  RegisterForAll("ModuleEvaluateConstant", BM_ModuleEvaluateConstant);
  RegisterForAll("ModuleEvaluateSentence", BM_ModuleEvaluateSentence);
  RegisterForAll("EnginePrepareExact", BM_EnginePrepareExact);
  RegisterForAll("EngineEvaluateConstant", BM_EngineEvaluateConstant);
  RegisterForAll("EngineEvaluateSentence", BM_EngineEvaluateSentence);
  RegisterForAll("EngineEvaluateMask", BM_EngineEvaluateMask);
  RegisterForAll("XapianParse", BM_XapianParse);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
