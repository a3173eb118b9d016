// Benchmarks of condition sets: matching one line against sets of 1 to 10,000
// conditions, and, as the baseline, evaluating every condition alone.
//
// The vocabulary has a Zipf-like frequency (the word of rank r is drawn with
// probability proportional to 1 / (r + 1)); its words grow longer with rank,
// as in text. Lines are ten words drawn with those frequencies. Conditions mix
// common and rare words, with and without required words, and a few are true
// with no word present. The time of one iteration is the time of one line:
// the present words' ids are found beforehand, as a caller's matcher would.
// Counters: conditions evaluated (candidates) and held per line. A set is
// given the words' own frequencies, none, or the number of conditions that
// hold each word; *Asking*: given a line's index words only, and asked about
// the others, as condgrep matches.

#include <benchmark/benchmark.h>
#include <condengine/ConditionSet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace condengine;
using WordId = ConditionSet::WordId;

constexpr int kVocabulary = 30000;
constexpr int kLines = 4096;  // a power of two
constexpr int kWordsPerLine = 10;

// "q" and the rank in base 26: longer words for rarer ranks.
std::string WordOfRank(int rank) {
  std::string word = "q";
  do {
    word += static_cast<char>('a' + rank % 26);
    rank /= 26;
  } while (rank > 0);
  return word;
}

int RankOfWord(std::string_view word) {
  int rank = 0;
  for (std::size_t i = word.size() - 1; i > 0; --i) {
    rank = rank * 26 + (word[i] - 'a');
  }
  return rank;
}

std::discrete_distribution<int> ZipfRanks() {
  std::vector<double> weights(kVocabulary);
  for (int rank = 0; rank < kVocabulary; ++rank)
    weights[rank] = 1.0 / (rank + 1);
  return {weights.begin(), weights.end()};
}

// Ranks of the words of each line.
const std::vector<std::vector<int>>& LineRanks() {
  static const std::vector<std::vector<int>> lines = [] {
    std::mt19937 random(1);
    std::discrete_distribution<int> zipf = ZipfRanks();
    std::vector<std::vector<int>> out(kLines);
    for (std::vector<int>& line : out) {
      for (int i = 0; i < kWordsPerLine; ++i) line.push_back(zipf(random));
    }
    return out;
  }();
  return lines;
}

// Condition shapes; each letter is a word. About one in fifty conditions is
// true with no word present.
const char* const kShapes[] = {
    "A and B",
    "A and (B or C)",
    "A and not B",
    "A or B",
    "(A or B) and (C or D)",
    "A and B and C",
    "A",
    "A and (B or not C)",
    "A or B or C",
    "not A and not B",
};

// A third of the words by frequency (mostly common), the rest uniformly among
// the ranks from 100 on (rare).
std::string MixedCondition(std::mt19937& random) {
  static std::discrete_distribution<int> zipf = ZipfRanks();
  std::uniform_int_distribution<int> rare(100, kVocabulary - 1);
  std::string shape = kShapes[random() % std::size(kShapes)];
  if (shape[0] == 'n' && random() % 5 != 0) shape = kShapes[random() % 3];
  std::string out;
  for (char c : shape) {
    bool letter = c >= 'A' && c <= 'D';
    int rank = random() % 3 == 0 ? zipf(random) : rare(random);
    out += letter ? WordOfRank(rank) : std::string(1, c);
  }
  return out;
}

// Ten conditions over common words; the rest are indexed by words that no
// line holds (ranks past the vocabulary), so they are never candidates.
std::string BackgroundCondition(std::mt19937& random, int number) {
  std::uniform_int_distribution<int> common(0, 50);
  if (number < 10) {
    return WordOfRank(common(random)) + " and (" + WordOfRank(common(random)) +
           " or " + WordOfRank(common(random)) + ")";
  }
  int absent = kVocabulary + static_cast<int>(random() % 100000);
  return WordOfRank(absent) + " and " + WordOfRank(common(random));
}

enum class Family { kMixed, kBackground };
// The frequencies the set is given: none (the longest word indexes), the
// words' own, or the number of conditions holding each word.
enum class Frequencies { kNone, kText, kConditionCounts };

struct Workload {
  ConditionSet set;
  std::vector<std::unique_ptr<ConditionEngine>> engines;  // the same, alone
  std::vector<std::vector<WordId>> engineWords;  // set ids of their words
  std::vector<std::vector<WordId>> lines;        // set ids of present words
  std::vector<std::vector<WordId>> indexWords;   // those that index
};

void FindLineWords(Workload& w) {
  for (const std::vector<int>& ranks : LineRanks()) {
    std::vector<WordId> ids;
    for (int rank : ranks) {
      if (std::optional<WordId> id = w.set.FindWord(WordOfRank(rank))) {
        ids.push_back(*id);
      }
    }
    w.lines.push_back(ids);
  }
  for (const std::vector<WordId>& ids : w.lines) {
    std::vector<WordId>& index = w.indexWords.emplace_back();
    for (WordId id : ids) {
      if (w.set.IsIndexWord(id)) index.push_back(id);
    }
  }
}

// The caller's frequencies: the Zipf weights of the words' ranks.
void GiveFrequencies(Workload& w) {
  std::vector<std::uint64_t> frequencies(w.set.WordCount());
  for (WordId id = 0; id < w.set.WordCount(); ++id) {
    frequencies[id] = 1000000000u / (RankOfWord(w.set.Word(id)) + 1);
  }
  w.set.SetWordFrequencies(frequencies);
}

const Workload& GetWorkload(Family family, int size,
                            Frequencies frequencies = Frequencies::kText) {
  static std::map<std::tuple<Family, int, Frequencies>,
                  std::unique_ptr<Workload>>
      cache;
  auto& slot = cache[{family, size, frequencies}];
  if (slot) return *slot;
  slot = std::make_unique<Workload>();
  Workload& w = *slot;
  std::mt19937 random(static_cast<unsigned>(size));
  for (int number = 0; static_cast<int>(w.set.ConditionCount()) < size;
       ++number) {
    std::string condition = family == Family::kMixed
                                ? MixedCondition(random)
                                : BackgroundCondition(random, number);
    auto engine = std::make_unique<ConditionEngine>();
    if (!engine->Prepare(condition)) continue;
    w.set.Add(*engine, static_cast<ConditionId>(number));
    std::vector<WordId> words;
    for (std::size_t i = 0; i < engine->View().WordCount(); ++i) {
      words.push_back(*w.set.FindWord(engine->View().Word(i)));
    }
    w.engines.push_back(std::move(engine));
    w.engineWords.push_back(words);
  }
  if (frequencies == Frequencies::kText) GiveFrequencies(w);
  if (frequencies == Frequencies::kConditionCounts) {
    w.set.SetWordFrequencies(w.set.ConditionsPerWord());
  }
  FindLineWords(w);
  return w;
}

void ReportPerLine(benchmark::State& state, std::size_t candidates,
                   std::size_t holding) {
  using benchmark::Counter;
  state.counters["candidates"] =
      Counter(static_cast<double>(candidates), Counter::kAvgIterations);
  state.counters["holding"] =
      Counter(static_cast<double>(holding), Counter::kAvgIterations);
}

void BM_SetMatch(benchmark::State& state, Family family,
                 Frequencies frequencies) {
  const Workload& w =
      GetWorkload(family, static_cast<int>(state.range(0)), frequencies);
  SetScratch scratch;
  std::size_t line = 0, candidates = 0, holding = 0;
  for (auto _ : state) {
    SetMatchCounts counts =
        w.set.Match(w.lines[line++ & (kLines - 1)], scratch,
                    [](ConditionId id) { benchmark::DoNotOptimize(id); });
    candidates += counts.candidates;
    holding += counts.holding;
  }
  ReportPerLine(state, candidates, holding);
}

// Given the index words of a line only, and asked about the others.
void BM_SetMatchAsking(benchmark::State& state) {
  const Workload& w =
      GetWorkload(Family::kMixed, static_cast<int>(state.range(0)));
  SetScratch scratch;
  std::vector<bool> present(w.set.WordCount());
  std::size_t line = 0, candidates = 0, holding = 0;
  for (auto _ : state) {
    std::size_t number = line++ & (kLines - 1);
    for (WordId id : w.lines[number]) present[id] = true;
    SetMatchCounts counts = w.set.Match(
        w.indexWords[number], [&](WordId id) { return bool{present[id]}; },
        scratch, [](ConditionId id) { benchmark::DoNotOptimize(id); });
    for (WordId id : w.lines[number]) present[id] = false;
    candidates += counts.candidates;
    holding += counts.holding;
  }
  ReportPerLine(state, candidates, holding);
}

void BM_SetAnyHolds(benchmark::State& state) {
  const Workload& w =
      GetWorkload(Family::kMixed, static_cast<int>(state.range(0)));
  SetScratch scratch;
  std::size_t line = 0, holding = 0;
  for (auto _ : state) {
    bool any = w.set.AnyHolds(w.lines[line++ & (kLines - 1)], scratch);
    holding += any;
  }
  state.counters["lines_held"] = benchmark::Counter(
      static_cast<double>(holding), benchmark::Counter::kAvgIterations);
}

// Every condition evaluated on every line, with one table lookup each.
void BM_EachConditionAlone(benchmark::State& state, Family family) {
  const Workload& w = GetWorkload(family, static_cast<int>(state.range(0)));
  std::vector<bool> present(w.set.WordCount());
  std::size_t line = 0, holding = 0;
  for (auto _ : state) {
    const std::vector<WordId>& words = w.lines[line++ & (kLines - 1)];
    for (WordId id : words) present[id] = true;
    for (std::size_t c = 0; c < w.engines.size(); ++c) {
      std::uint32_t mask = 0;
      for (std::size_t i = 0; i < w.engineWords[c].size(); ++i) {
        mask |= std::uint32_t{present[w.engineWords[c][i]]} << i;
      }
      holding += w.engines[c]->EvaluateMask(mask);
    }
    for (WordId id : words) present[id] = false;
  }
  ReportPerLine(state, w.engines.size() * state.iterations(), holding);
}

void BM_SetBuild(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<std::string> conditions;
  while (static_cast<int>(conditions.size()) < state.range(0)) {
    conditions.push_back(MixedCondition(random));
  }
  for (auto _ : state) {
    ConditionSet set;
    for (std::size_t i = 0; i < conditions.size(); ++i)
      set.Add(conditions[i], i);
    benchmark::DoNotOptimize(set.WordCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SetSizes(benchmark::internal::Benchmark* b) {
  for (int size : {1, 100, 1000, 10000}) b->Arg(size);
}

BENCHMARK_CAPTURE(BM_SetMatch, Mixed, Family::kMixed, Frequencies::kText)
    ->Apply(SetSizes);
BENCHMARK_CAPTURE(BM_SetMatch, MixedNoFrequencies, Family::kMixed,
                  Frequencies::kNone)
    ->Apply(SetSizes);
BENCHMARK_CAPTURE(BM_SetMatch, MixedConditionCounts, Family::kMixed,
                  Frequencies::kConditionCounts)
    ->Apply(SetSizes);
BENCHMARK_CAPTURE(BM_SetMatch, Background, Family::kBackground,
                  Frequencies::kText)
    ->Apply(SetSizes);
BENCHMARK(BM_SetMatchAsking)->Apply(SetSizes);
BENCHMARK(BM_SetAnyHolds)->Apply(SetSizes);
BENCHMARK_CAPTURE(BM_EachConditionAlone, Mixed, Family::kMixed)
    ->Apply(SetSizes);
BENCHMARK_CAPTURE(BM_EachConditionAlone, Background, Family::kBackground)
    ->Apply(SetSizes);
BENCHMARK(BM_SetBuild)->Apply(SetSizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
