// The words an index can narrow a search with: the engine's smallest sets of
// the usable words with which the condition holds, of which every match
// holds one; the condition implies the "or" over them.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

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
  WordSets sets = engine.View().MinimalWordSets(usableWords);
  // The set 0: some text without a usable word satisfies the condition.
  if (sets.empty() || sets[0] == 0) return {};
  if (sets.size() <= maxSets) return {sets.begin(), sets.end()};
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
