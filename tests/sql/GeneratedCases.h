// Generated lines and conditions for checking SQL against the engine: lines
// of ASCII and non-ASCII letters, quotes, '%', '_', backslashes and runs of
// blanks, and conditions over words that hit those on purpose, including
// words that are not valid UTF-8.

#ifndef CONDENGINE_TESTS_SQL_GENERATEDCASES_H_
#define CONDENGINE_TESTS_SQL_GENERATEDCASES_H_

#include <condengine/CondEngine.h>
#include <condengine/ConditionSql.h>

#include <cstdint>
#include <functional>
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

// The indices of the lines the engine selects: each word is looked for as a
// substring of the line with 'A' to 'Z' lowercased.
std::vector<std::size_t> EngineRows(const ConditionEngine& engine,
                                    const std::vector<std::string>& lines);

// Runs `expression` with `parameters` bound in a WHERE clause and returns the
// row ids it selects, in increasing order.
using SelectRows = std::function<std::vector<std::size_t>(
    const std::string& expression,
    const std::vector<SqlParameter>& parameters)>;

// Expects both forms of `condition` in `dialect`, bound and inlined, over
// `column`, to select through `select` the rows the engine selects from
// `lines` (row id i holding lines[i]).
void ExpectSameRows(const std::string& condition, Dialect dialect,
                    const std::vector<std::string>& lines,
                    const SelectRows& select, std::string_view column = "line");

}  // namespace condengine::sql::testing

#endif  // CONDENGINE_TESTS_SQL_GENERATEDCASES_H_
