#include "tests/sql/GeneratedCases.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace condengine::sql::testing {
namespace {

using namespace std::string_view_literals;

// Pieces of lines. Case variants, LIKE's special characters, quotes of both
// kinds, backslashes and letters beyond ASCII, some of which fold in other
// systems ('É', 'I' under a Turkish locale, 'ß').
constexpr std::string_view kLinePieces[] = {
    "phone", "Phone",  "PHONE",     "up",         "mary",     "Mary",
    "sue",   "SUE",    "candy",     "100%",       "1000",     "a_b",
    "axb",   "o'neil", "oneil",     "say \"hi\"", "c:\\dir",  "c:dir",
    "\\",    "%",      "_",         "café",       "CAFÉ",     "École",
    "école", "straße", "STRASSE",   "Istanbul",   "ıstanbul", "日本語",
    "🙂",  "naïve",  "e\xcc\x81", "x",          "ab",       "'",
    "\"",    "50%off", "mary-sue",  "ph",         "on",       "é",
};

// Words of conditions, besides words of random bytes: pieces and parts of
// pieces, phrases with one and several blanks, wildcards on their own, and
// words that are not valid UTF-8 (a lone lead byte, a lone continuation byte, a
// Latin-1 'é') or that hold a NUL, which only a comparison as bytes gets right.
constexpr std::string_view kConditionWords[] = {
    "phone",  "PHONE",    "Phone up", "phone  up", "mary",    "MARY",
    "sue",    "candy",    "100%",     "%",         "_",       "a_b",
    "o'neil", "'",        "\"hi\"",   "\"",        "c:\\dir", "\\",
    "café",   "CAFÉ",     "é",        "É",         "école",   "straße",
    "ss",     "istanbul", "ıstanbul", "日本",      "🙂",    "naïve",
    "ab",     "x",        "on",       "ph",        "50%off",  "mary-sue",
    "\xc3",   "\xa9",     "\xe9",     "\xcc\x81",  "a\0b"sv,  "%off",
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  std::size_t Below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  template <class T, std::size_t N>
  std::string_view Pick(const T (&pieces)[N]) {
    return pieces[Below(N)];
  }

  std::string Line() {
    std::string line(Below(3), ' ');
    std::size_t pieces = 1 + Below(7);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      if (piece > 0) line.append(1 + Below(3), ' ');
      line += Pick(kLinePieces);
    }
    return line;
  }

  // A condition of `words` word occurrences in parentheses as needed.
  std::string Condition(std::size_t words) {
    if (words == 1) return Word();
    std::string text;
    if (Below(4) == 0) text = "not ";
    if (Below(5) == 0) return text + "(" + Condition(words) + ")";
    std::size_t left = 1 + Below(words - 1);
    static constexpr std::string_view kOperators[] = {" and ", " or ", " AND ",
                                                      " Or "};
    text += "(" + Condition(left) + ")";
    text += Pick(kOperators);
    if (Below(3) == 0) text += "not ";
    return text + "(" + Condition(words - left) + ")";
  }

 private:
  // A few bytes of any value but blanks and parentheses, most of them from
  // the lines so that such words can match.
  std::string RandomBytesWord() {
    static constexpr std::string_view kCommon = "aeiouxyzAEOUX%_'\"\\\xc3\xa9";
    std::string word;
    for (std::size_t length = 1 + Below(4); word.size() < length;) {
      char byte = Below(3) == 0 ? static_cast<char>(Below(256))
                                : kCommon[Below(kCommon.size())];
      if (byte != ' ' && byte != '(' && byte != ')') word += byte;
    }
    return word;
  }

  std::string Word() {
    if (Below(6) == 0) return RandomBytesWord();
    std::string word(Pick(kConditionWords));
    if (Below(4) == 0) {
      for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return word;
  }

  std::mt19937 random_;
};

}  // namespace

std::vector<std::string> GenerateLines(std::size_t count, std::uint32_t seed) {
  Generator generator(seed);
  std::vector<std::string> lines;
  while (lines.size() < count) lines.push_back(generator.Line());
  return lines;
}

std::vector<std::string> GenerateConditions(std::size_t count,
                                            std::size_t maxWords,
                                            std::uint32_t seed) {
  Generator generator(seed);
  std::vector<std::string> conditions;
  ConditionEngine engine;
  while (conditions.size() < count) {
    std::string condition = generator.Condition(1 + generator.Below(maxWords));
    if (engine.Prepare(condition)) conditions.push_back(condition);
  }
  return conditions;
}

std::vector<std::string> SpecialLines() {
  return {"100% sure", "1000 sure", "a_b",       "axb",        "c:\\dir",
          "c:dir",     "o'neil",    "oneil",     "say \"hi\"", "CAFÉ",
          "café",      "Istanbul",  "phone  up", "phone up"};
}

std::vector<SpecialCase> SpecialCases() {
  return {
      {"100%", {0}},   {"a_b", {2}},       {"c:\\dir", {4}},
      {"\\", {4}},     {"o'neil", {6}},    {"'", {6}},
      {"\"hi\"", {8}}, {"é", {10}},        {"É", {9}},
      {"CAFé", {10}},  {"istanbul", {11}}, {"phone  up", {12}},
      {"%", {0}},      {"_", {2}},         {"\xc3", {9, 10}},
      {"\xa9", {10}},  {"\xe9", {}},       {"sure and not 100%", {1}},
  };
}

std::vector<std::size_t> EngineRows(const ConditionEngine& engine,
                                    const std::vector<std::string>& lines) {
  std::vector<std::size_t> rows;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    std::string folded = lines[row];
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool selected = engine.Evaluate([&](std::string_view word) {
      return folded.find(word) != std::string::npos;
    });
    if (selected) rows.push_back(row);
  }
  return rows;
}

void ExpectSameRows(const std::string& condition, Dialect dialect,
                    const std::vector<std::string>& lines,
                    const SelectRows& select, std::string_view column) {
  SCOPED_TRACE("condition: " + condition + ", column: " + std::string(column));
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare(condition));
  SqlResult<SqlCondition> bound = BuildSqlCondition(engine, dialect, column);
  SqlResult<std::string> inlined = BuildInlinedSql(engine, dialect, column);
  ASSERT_TRUE(bound.ok() && inlined.ok());
  std::vector<std::size_t> expected = EngineRows(engine, lines);
  EXPECT_EQ(select(bound.value().expression, bound.value().parameters),
            expected)
      << bound.value().expression;
  EXPECT_EQ(select(inlined.value(), {}), expected) << inlined.value();
}

}  // namespace condengine::sql::testing
