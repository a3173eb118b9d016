// Internal to the SQL library: the pieces its dialects are built from, apart
// so that tests can reach them. Users include <condengine/ConditionSql.h>.

#ifndef CONDENGINE_SQL_SQLINTERNAL_H_
#define CONDENGINE_SQL_SQLINTERNAL_H_

#include <condengine/CondEngine.h>
#include <condengine/ConditionSql.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace condengine::sql {

// ---------------------------------------------------------------------------
// Texts and literals (Literals.cc).

// Whether `word` is valid UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF) without a NUL byte: a word the databases' text operations
// handle exactly. Other words are compared as bytes.
bool IsTextWord(std::string_view word);

// The number of characters of a valid UTF-8 text.
std::size_t CharacterCount(std::string_view text);

// `%word%`, with '%', '_' and '\' in the word preceded by '\'.
std::string LikeContainsPattern(std::string_view word);

// The bytes as lowercase hexadecimal digits, two a byte.
std::string HexDigits(std::string_view bytes);

// 'text' with quotes doubled.
std::string QuoteStandardLiteral(std::string_view text);

// As QuoteStandardLiteral, but E'...' with backslashes doubled when the text
// holds one, so that it reads the same whatever standard_conforming_strings.
std::string QuotePostgresqlLiteral(std::string_view text);

// X'hex': a SQLite BLOB literal.
std::string QuoteSqliteBlob(std::string_view bytes);

// ---------------------------------------------------------------------------
// Identifiers (Identifiers.cc).

// A name checked as an identifier of at most `maxParts` parts joined by '.';
// each part letters, digits and '_', not starting with a digit, 1 to 63
// bytes. Returns an error with code kNone when it is one; otherwise
// kInvalidIdentifier with the 1-based position of the first wrong byte.
// `what` names the thing in the message ("column name").
SqlError CheckIdentifier(std::string_view name, std::size_t maxParts,
                         std::string_view what);

// `name`, accepted by CheckIdentifier, as `dialect` is to read it: each part
// as given, unless it is a keyword of the dialect (in any case), which is
// quoted so that it names a column, table or index and is never taken as the
// keyword: [current_date] in SQLite, "user" in PostgreSQL (lowered, the name
// PostgreSQL folds the unquoted word to).
std::string SqlName(std::string_view name, Dialect dialect);

// ---------------------------------------------------------------------------
// The condition's tree (Canonical.cc).

// Writes the canonical text as SQL operators: "(x AND y)", "(x OR y)",
// "(NOT x)", calling `writeWord` with the word's index ('b' is 0) where a
// word stands. False when the text is not a canonical text with words below
// `wordCount`; `out` is then unspecified.
bool WriteCanonicalAsSql(std::string_view canonical, std::size_t wordCount,
                         FunctionRef<void(std::size_t word)> writeWord,
                         std::string& out);

// ---------------------------------------------------------------------------
// Narrowing through an index (Narrowing.cc).

// The sets of words (bit i: the word lettered 'b' + i, taken from
// `usableWords` only) of which every match contains all of at least one: the
// condition implies the "or" of their "and"s. Smallest sets only, in
// increasing order. Empty when nothing narrows: some match needs none of the
// usable words, or the condition is never true. Past `maxSets` sets, the one
// set of usable required words, if there is one, stands for them.
std::vector<std::uint32_t> NecessaryWordSets(const ConditionEngine& engine,
                                             std::uint32_t usableWords,
                                             std::size_t maxSets);

// An FTS5 query matching the "or" of the sets' "and"s, each word a quoted
// string: ("phone" AND "mary") OR "sue". REQUIRES: `sets` not empty, its
// bits below words.size().
std::string Fts5Query(const std::vector<std::uint32_t>& sets,
                      const std::vector<std::string_view>& words);

}  // namespace condengine::sql

#endif  // CONDENGINE_SQL_SQLINTERNAL_H_
