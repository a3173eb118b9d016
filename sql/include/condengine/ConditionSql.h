// CondEngine SQL: a prepared condition as a SQL boolean expression.
//
// Turns the condition a ConditionEngine has prepared into a boolean
// expression over one text column, so that a database selects exactly the
// rows whose text satisfies the condition as the engine decides it: a word
// is present when it occurs anywhere in the text, with 'A' to 'Z' folded to
// lower case and nothing else folded, whatever the database's locale. The
// expression has the shape of the condition ("and", "or", "not" in the same
// tree) and uses only the engine's public view: words, canonical text,
// required words and the truth table (EvaluateMask).
//
// Dialects, and the index each one uses:
//
//   kSqlite          `instr(lower(line), ?1) > 0`; SQLite's lower() folds
//                    'A' to 'Z' only, as the engine does (as long as the
//                    ICU extension, which replaces it, is not loaded), and
//                    instr() reads the whole text. Not LIKE, which stops at
//                    a NUL in the text and stops folding under PRAGMA
//                    case_sensitive_like = ON: these expressions hold
//                    whatever that pragma says. Any table; no index helps,
//                    so this is a scan.
//   kSqliteTrigram   for an FTS5 table with the trigram tokenizer, made by
//                    SqliteTrigramTableStatement():
//                      CREATE VIRTUAL TABLE lines USING fts5(line,
//                                                   tokenize = 'trigram')
//                    `line MATCH ?4 AND <the kSqlite expression>`: MATCH
//                    narrows through the index with the words every match
//                    needs, as an FTS5 query worked out from the truth table
//                    (`("apple" AND "pear") OR "kiwi"` for `(apple and pear)
//                    or kiwi`), and instr() decides. Words shorter than three
//                    characters cannot use a trigram index and are left to
//                    instr() alone; a condition that some row without any
//                    long word satisfies (`ab or cd`, `not phone`) has no
//                    MATCH. FTS5's trigram tokenizer stops at a NUL, so text
//                    after one is not indexed and a row matched only there
//                    is missed: keep NUL out of such a table's text.
//   kPostgresql      `lower(line COLLATE "C") LIKE $1 ESCAPE E'\\'`: under
//                    the "C" collation lower() folds exactly 'A' to 'Z',
//                    whatever the database's locale, where plain lower()
//                    and ILIKE follow it (a Turkish locale lowers 'I' to
//                    'ı'). A pg_trgm GIN index on that same expression
//                    serves it, made by PostgresqlIndexStatement():
//                      CREATE EXTENSION IF NOT EXISTS pg_trgm;
//                      CREATE INDEX lines_line_trgm ON lines USING gin
//                        (lower(line COLLATE "C") gin_trgm_ops);
//
// Words are bound parameters by default (BuildSqlCondition): the condition's
// text never becomes SQL text. Parameter i + 1 belongs to the word lettered
// 'b' + i (a word used twice reuses its parameter); the MATCH query of
// kSqliteTrigram comes last. BuildInlinedSql writes the same expression with
// the values as quoted literals, for printing or pasting into a console.
// SQLite takes a word as it is; for PostgreSQL's LIKE, '%', '_' and '\' in
// words are escaped. Quotes are doubled (and PostgreSQL literals holding '\'
// are written E'...'), and bytes 128 to 255 pass unchanged.
//
// Names (of the column, table and index) are identifiers, written as given
// unless a part is a keyword of the dialect, in any case: that part is
// quoted so that it names the column and is never read as the keyword
// (`user` is the session's user in PostgreSQL, `current_date` today's date in
// SQLite). SQLite gets [current_date] (in brackets: a name in double quotes
// that no column has is taken as a string there), PostgreSQL "user" in lower
// case, the name it folds the bare word to.
//
// Text: both databases read TEXT as UTF-8 (a SQLite database in UTF-8, a
// PostgreSQL database with encoding UTF8), and the expressions are exact for
// such text. A word that is not valid UTF-8 (a Latin-1 byte, a piece of a
// character) or that holds a NUL byte is compared as bytes of the folded
// UTF-8 text instead, with instr() on BLOBs in SQLite and position() on
// bytea in PostgreSQL; such words cannot use an index. A NULL column gives a
// NULL expression, which WHERE treats as false, also under "not".
//
//   ConditionEngine engine;
//   engine.Prepare("phone and not (mary or sue)");
//   SqlResult<SqlCondition> sql =
//       BuildSqlCondition(engine, Dialect::kSqlite, "line");
//   if (!sql.ok()) return Report(sql.error().message);
//   // sql.value().expression:
//   //   (instr(lower(line), ?1) > 0 AND (NOT (instr(lower(line), ?2) > 0
//   //   OR instr(lower(line), ?3) > 0)))
//   // sql.value().parameters: "phone", "mary", "sue"
//   // "SELECT id FROM lines WHERE " + expression, then bind them in order.
//
// Errors are values (SqlResult): a refused or missing condition and a column
// name that is not an identifier are reported, never spliced in.
//
// Thread safety: every function here only reads its arguments; calls may run
// concurrently, also on one engine, as long as nothing prepares that engine
// meanwhile.

#ifndef CONDENGINE_CONDITIONSQL_H_
#define CONDENGINE_CONDITIONSQL_H_

#include <condengine/CondEngine.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace condengine::sql {

enum class Dialect : std::uint8_t {
  kSqlite,
  kSqliteTrigram,
  kPostgresql,
};

// The dialect named "sqlite", "sqlite-trigram" or "postgresql"; nothing for
// any other name.
std::optional<Dialect> DialectFromName(std::string_view name);

enum class SqlErrorCode : std::uint8_t {
  kNone = 0,
  kNothingPrepared,    // the engine has not prepared a condition
  kRefusedCondition,   // the engine refused its condition: see `refusal`
  kInvalidIdentifier,  // a column, table or index name: see `position`
  kUnknownDialect,     // a value that is none of Dialect's
  kInternal,           // the engine's view could not be read back
};

struct SqlError {
  SqlErrorCode code = SqlErrorCode::kNone;
  // kRefusedCondition: the engine's reason and column.
  condengine::Refusal refusal;
  // kInvalidIdentifier: the 1-based byte of the name that is wrong.
  std::size_t position = 0;
  // For people, such as "unbalanced parentheses at column 11".
  std::string message;
};

// A value, or the error that stands in its place.
template <class T>
class SqlResult {
 public:
  SqlResult(T value) : value_(std::move(value)) {}         // NOLINT
  SqlResult(SqlError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return error_.code == SqlErrorCode::kNone; }
  // REQUIRES: ok().
  const T& value() const { return value_; }
  const SqlError& error() const { return error_; }

 private:
  T value_{};
  SqlError error_;
};

struct SqlParameter {
  enum class Kind : std::uint8_t {
    kText,  // bind as text
    kBlob,  // bind as a BLOB (SQLite only: a word compared as bytes)
  };
  Kind kind = Kind::kText;
  std::string value;

  friend bool operator==(const SqlParameter&, const SqlParameter&) = default;
};

struct SqlCondition {
  // Placeholders ?1, ?2, ... (SQLite) or $1, $2, ... (PostgreSQL).
  std::string expression;
  // parameters[i] is bound to placeholder i + 1.
  std::vector<SqlParameter> parameters;
};

// The expression selecting the rows whose `column` satisfies the condition
// `engine` prepared, with its words as parameters. `column` is an
// identifier (letters, digits and '_', not starting with a digit), possibly
// qualified as table.column or schema.table.column; each part holds 1 to 63
// bytes (PostgreSQL's limit is per identifier, so a qualified name may be
// longer). A part that is a keyword is quoted, as said above. Fails
// with kNothingPrepared or kRefusedCondition when the engine holds no usable
// condition (a condition that can never be true is usable: its expression is
// never true), and with kInvalidIdentifier for the column.
SqlResult<SqlCondition> BuildSqlCondition(const ConditionEngine& engine,
                                          Dialect dialect,
                                          std::string_view column);

// The same expression with every value written as a quoted literal; the same
// errors.
SqlResult<std::string> BuildInlinedSql(const ConditionEngine& engine,
                                       Dialect dialect,
                                       std::string_view column);

// `CREATE VIRTUAL TABLE table USING fts5(column, tokenize = 'trigram')`:
// the table kSqliteTrigram expressions are written for, keywords quoted.
// Fails with kInvalidIdentifier; `column` is a bare identifier here.
SqlResult<std::string> SqliteTrigramTableStatement(std::string_view table,
                                                   std::string_view column);

// The statements that create pg_trgm (if missing) and the GIN index on the
// folded column that kPostgresql expressions use, one statement a line,
// keywords quoted. Fails with kInvalidIdentifier; `index` and `column` are
// bare identifiers.
SqlResult<std::string> PostgresqlIndexStatement(std::string_view table,
                                                std::string_view column,
                                                std::string_view index);

}  // namespace condengine::sql

#endif  // CONDENGINE_CONDITIONSQL_H_
