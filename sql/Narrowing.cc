// The words an index can narrow a search with, worked out from the truth
// table: for each row of present words that satisfies the condition, the
// usable words of that row must all be present; the condition implies the
// "or" over the smallest such sets.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

bool IsSubset(std::uint32_t part, std::uint32_t whole) {
  return (part & ~whole) == 0;
}

// The sets of `sets` that hold no other set of `sets`. `sets` is sorted by
// size, so a set's subsets come before it.
std::vector<std::uint32_t> SmallestSets(std::vector<std::uint32_t> sets) {
  std::vector<std::uint32_t> smallest;
  for (std::uint32_t set : sets) {
    bool holdsOne =
        std::any_of(smallest.begin(), smallest.end(),
                    [set](std::uint32_t kept) { return IsSubset(kept, set); });
    if (!holdsOne) smallest.push_back(set);
  }
  std::sort(smallest.begin(), smallest.end());
  return smallest;
}

std::uint32_t RequiredWords(const ConditionEngine& engine) {
  PreparedView view = engine.View();
  std::uint32_t required = 0;
  for (std::size_t word = 0; word < view.WordCount(); ++word) {
    if (view.IsRequired(word)) required |= std::uint32_t{1} << word;
  }
  return required;
}

}  // namespace

std::vector<std::uint32_t> NecessaryWordSets(const ConditionEngine& engine,
                                             std::uint32_t usableWords,
                                             std::size_t maxSets) {
  std::size_t wordCount = engine.View().WordCount();
  std::vector<std::uint32_t> sets;
  for (std::uint32_t row = 0; row < (std::uint32_t{1} << wordCount); ++row) {
    if (!engine.EvaluateMask(row)) continue;
    std::uint32_t usable = row & usableWords;
    if (usable == 0) return {};
    sets.push_back(usable);
  }
  std::sort(sets.begin(), sets.end());
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  std::stable_sort(sets.begin(), sets.end(),
                   [](std::uint32_t a, std::uint32_t b) {
                     return std::popcount(a) < std::popcount(b);
                   });
  std::vector<std::uint32_t> smallest = SmallestSets(std::move(sets));
  if (smallest.size() <= maxSets) return smallest;
  std::uint32_t required = RequiredWords(engine) & usableWords;
  if (required == 0) return {};
  return {required};
}

namespace {

std::string Fts5String(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"') quoted += c;
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string Fts5Conjunction(std::uint32_t set,
                            const std::vector<std::string_view>& words) {
  std::string conjunction;
  for (std::size_t word = 0; word < words.size(); ++word) {
    if ((set >> word & 1) == 0) continue;
    if (!conjunction.empty()) conjunction += " AND ";
    conjunction += Fts5String(words[word]);
  }
  return conjunction;
}

}  // namespace

std::string Fts5Query(const std::vector<std::uint32_t>& sets,
                      const std::vector<std::string_view>& words) {
  std::string query;
  for (std::uint32_t set : sets) {
    if (!query.empty()) query += " OR ";
    bool grouped = sets.size() > 1 && std::popcount(set) > 1;
    if (grouped) query += '(';
    query += Fts5Conjunction(set, words);
    if (grouped) query += ')';
  }
  return query;
}

}  // namespace condengine::sql
