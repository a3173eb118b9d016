// Generated lines and conditions for checking SQL against the engine: lines
// of ASCII and non-ASCII letters, quotes, '%', '_', backslashes and runs of
// blanks, and conditions over words that hit those on purpose, including
// words that are not valid UTF-8.

#ifndef CONDENGINE_TESTS_SQL_GENERATEDCASES_H_
#define CONDENGINE_TESTS_SQL_GENERATEDCASES_H_

#include <condengine/CondEngine.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace condengine::sql::testing {

// `count` lines of valid UTF-8 without NUL, the same for the same seed.
std::vector<std::string> GenerateLines(std::size_t count, std::uint32_t seed);

// `count` conditions the engine accepts, of up to `maxWords` word
// occurrences, the same for the same seed.
std::vector<std::string> GenerateConditions(std::size_t count,
                                            std::size_t maxWords,
                                            std::uint32_t seed);

// Lines that a word with a special byte must not be confused with, and
// conditions with the lines (indices into SpecialLines) that they select.
struct SpecialCase {
  const char* condition;
  std::vector<std::size_t> rows;
};
std::vector<std::string> SpecialLines();
std::vector<SpecialCase> SpecialCases();

// What the engine decides for `line`: each word is looked for as a substring
// of the line with 'A' to 'Z' lowercased.
bool EngineSelects(const ConditionEngine& engine, std::string_view line);

}  // namespace condengine::sql::testing

#endif  // CONDENGINE_TESTS_SQL_GENERATEDCASES_H_
