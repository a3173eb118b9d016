// The dialects: how a word becomes a test on the column, how values are
// bound or written, and the statements that make the tables and indexes the
// expressions are written for.

#include <condengine/ConditionSql.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

// In templates, {c} stands for the column expression and {v} for a value.
struct DialectRules {
  Dialect dialect;
  std::string_view name;
  std::string_view columnExpression;  // {c} here is the column itself
  std::string_view textWordTest;      // {v}: the word, or its LIKE pattern
  std::string_view byteWordTest;      // {v}: the word's bytes
  bool likePatterns;                  // text words travel as LIKE patterns
  char placeholder;
  bool bytesAsHex;  // bytes travel as hexadecimal text, not as a BLOB
  bool narrowsWithMatch;
};

// Under the "C" collation lower() changes 'A' to 'Z' only, whatever the
// database's locale; translate() with an A-Z map would fold alike, about 40
// times slower.
constexpr std::string_view kPostgresqlFolded = "lower({c} COLLATE \"C\")";

// Not LIKE, which stops at a NUL in the text and stops folding under PRAGMA
// case_sensitive_like: instr() and lower() take the text's every byte, and
// lower() folds 'A' to 'Z' only (unless the ICU extension replaces it).
constexpr std::string_view kSqliteTextTest = "instr(lower({c}), {v}) > 0";
constexpr std::string_view kSqliteByteTest =
    "instr(CAST(lower({c}) AS BLOB), CAST({v} AS BLOB)) > 0";

constexpr std::array<DialectRules, 3> kDialects = {{
    {Dialect::kSqlite, "sqlite", "{c}", kSqliteTextTest, kSqliteByteTest, false,
     '?', false, false},
    {Dialect::kSqliteTrigram, "sqlite-trigram", "{c}", kSqliteTextTest,
     kSqliteByteTest, false, '?', false, true},
    {Dialect::kPostgresql, "postgresql", kPostgresqlFolded,
     "{c} LIKE {v} ESCAPE E'\\\\'",
     "position(decode({v}, 'hex') IN convert_to({c}, 'UTF8')) > 0", true, '$',
     true, false},
}};

const DialectRules* RulesOf(Dialect dialect) {
  for (const DialectRules& rules : kDialects) {
    if (rules.dialect == dialect) return &rules;
  }
  return nullptr;
}

// Narrowing past this many sets of words costs the index more than it saves.
constexpr std::size_t kMaxMatchSets = 32;
// A trigram index holds sequences of three characters.
constexpr std::size_t kTrigramLength = 3;

SqlError ErrorOf(SqlErrorCode code, std::string message) {
  SqlError error;
  error.code = code;
  error.message = std::move(message);
  return error;
}

SqlError ConditionError(const ConditionEngine& engine) {
  if (engine.Status() == StatusReady || engine.Status() == StatusNeverTrue)
    return {};
  if (engine.Status() == StatusIdle)
    return ErrorOf(SqlErrorCode::kNothingPrepared,
                   "no condition has been prepared");
  const condengine::Refusal& refusal = engine.Refusal();
  std::string message = std::string("condition refused: ") + refusal.Message();
  if (refusal.column != 0)
    message += " at column " + std::to_string(refusal.column);
  SqlError error = ErrorOf(SqlErrorCode::kRefusedCondition, message);
  error.refusal = refusal;
  return error;
}

// Writes `pattern` with {c} and {v} replaced.
template <class WriteValue>
void Expand(std::string_view pattern, std::string_view column,
            WriteValue writeValue, std::string& out) {
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    std::string_view rest = pattern.substr(index);
    if (rest.starts_with("{c}")) {
      out += column;
    } else if (rest.starts_with("{v}")) {
      writeValue();
    } else {
      out += pattern[index];
      continue;
    }
    index += 2;
  }
}

// Builds one expression, with values bound or inlined.
class ExpressionBuilder {
 public:
  ExpressionBuilder(const DialectRules& rules, std::string_view column,
                    bool inlined, std::size_t slots)
      : rules_(rules), inlined_(inlined), parameters_(slots) {
    Expand(
        rules.columnExpression, column, [] {}, columnExpression_);
  }

  void WriteWordTest(std::size_t slot, std::string_view word) {
    bool text = IsTextWord(word);
    Expand(
        text ? rules_.textWordTest : rules_.byteWordTest, columnExpression_,
        [&] { WriteValue(slot, WordValue(word, text)); }, expression_);
  }

  void WriteMatch(std::size_t slot, std::string_view column,
                  std::string query) {
    expression_ += column;
    expression_ += " MATCH ";
    WriteValue(slot, {SqlParameter::Kind::kText, std::move(query)});
    expression_ += " AND ";
  }

  std::string& expression() { return expression_; }
  SqlCondition Take() {
    return {std::move(expression_), std::move(parameters_)};
  }

 private:
  void WriteValue(std::size_t slot, SqlParameter value) {
    if (inlined_) {
      expression_ += Literal(value);
      return;
    }
    expression_ += rules_.placeholder;
    expression_ += std::to_string(slot + 1);
    parameters_[slot] = std::move(value);
  }

  // A text word is looked for as text, any other word as bytes.
  SqlParameter WordValue(std::string_view word, bool text) const {
    if (text && rules_.likePatterns)
      return {SqlParameter::Kind::kText, LikeContainsPattern(word)};
    if (text) return {SqlParameter::Kind::kText, std::string(word)};
    if (rules_.bytesAsHex) return {SqlParameter::Kind::kText, HexDigits(word)};
    return {SqlParameter::Kind::kBlob, std::string(word)};
  }

  std::string Literal(const SqlParameter& value) const {
    if (value.kind == SqlParameter::Kind::kBlob)
      return QuoteSqliteBlob(value.value);
    if (rules_.dialect == Dialect::kPostgresql)
      return QuotePostgresqlLiteral(value.value);
    return QuoteStandardLiteral(value.value);
  }

  const DialectRules& rules_;
  bool inlined_;
  std::string columnExpression_;
  std::string expression_;
  std::vector<SqlParameter> parameters_;
};

std::vector<std::string_view> WordsOf(const ConditionEngine& engine) {
  PreparedView view = engine.View();
  std::vector<std::string_view> words;
  for (std::size_t word = 0; word < view.WordCount(); ++word)
    words.push_back(view.Word(word));
  return words;
}

// The words a trigram index can look up: text of three characters or more.
std::uint32_t TrigramWords(const std::vector<std::string_view>& words) {
  std::uint32_t usable = 0;
  for (std::size_t word = 0; word < words.size(); ++word) {
    if (IsTextWord(words[word]) &&
        CharacterCount(words[word]) >= kTrigramLength)
      usable |= std::uint32_t{1} << word;
  }
  return usable;
}

SqlResult<SqlCondition> Build(const ConditionEngine& engine, Dialect dialect,
                              std::string_view column, bool inlined) {
  if (SqlError error = ConditionError(engine);
      error.code != SqlErrorCode::kNone)
    return error;
  if (SqlError error = CheckIdentifier(column, 3, "column name");
      error.code != SqlErrorCode::kNone)
    return error;
  const DialectRules* rules = RulesOf(dialect);
  if (rules == nullptr)
    return ErrorOf(SqlErrorCode::kUnknownDialect, "unknown SQL dialect");
  std::string name = SqlName(column, dialect);
  std::vector<std::string_view> words = WordsOf(engine);
  std::vector<std::uint32_t> matchSets;
  if (rules->narrowsWithMatch)
    matchSets = NecessaryWordSets(engine, TrigramWords(words), kMaxMatchSets);
  std::size_t matchSlot = words.size();
  ExpressionBuilder builder(*rules, name, inlined,
                            words.size() + !matchSets.empty());
  if (!matchSets.empty())
    builder.WriteMatch(matchSlot, name, Fts5Query(matchSets, words));
  bool read = WriteCanonicalAsSql(
      engine.View().CanonicalText(), words.size(),
      [&](std::size_t word) { builder.WriteWordTest(word, words[word]); },
      builder.expression());
  if (!read)
    return ErrorOf(SqlErrorCode::kInternal,
                   "the prepared condition could not be read back");
  return builder.Take();
}

}  // namespace

std::optional<Dialect> DialectFromName(std::string_view name) {
  for (const DialectRules& rules : kDialects) {
    if (rules.name == name) return rules.dialect;
  }
  return std::nullopt;
}

SqlResult<SqlCondition> BuildSqlCondition(const ConditionEngine& engine,
                                          Dialect dialect,
                                          std::string_view column) {
  return Build(engine, dialect, column, false);
}

SqlResult<std::string> BuildInlinedSql(const ConditionEngine& engine,
                                       Dialect dialect,
                                       std::string_view column) {
  SqlResult<SqlCondition> built = Build(engine, dialect, column, true);
  if (!built.ok()) return built.error();
  return built.value().expression;
}

SqlResult<std::string> SqliteTrigramTableStatement(std::string_view table,
                                                   std::string_view column) {
  if (SqlError error = CheckIdentifier(table, 2, "table name");
      error.code != SqlErrorCode::kNone)
    return error;
  if (SqlError error = CheckIdentifier(column, 1, "column name");
      error.code != SqlErrorCode::kNone)
    return error;
  return "CREATE VIRTUAL TABLE " + SqlName(table, Dialect::kSqlite) +
         " USING fts5(" + SqlName(column, Dialect::kSqlite) +
         ", tokenize = 'trigram')";
}

SqlResult<std::string> PostgresqlIndexStatement(std::string_view table,
                                                std::string_view column,
                                                std::string_view index) {
  struct Name {
    std::string_view name;
    std::size_t maxParts;
    std::string_view what;
  };
  for (const Name& name :
       {Name{table, 2, "table name"}, Name{column, 1, "column name"},
        Name{index, 1, "index name"}}) {
    SqlError error = CheckIdentifier(name.name, name.maxParts, name.what);
    if (error.code != SqlErrorCode::kNone) return error;
  }
  std::string folded;
  Expand(
      kPostgresqlFolded, SqlName(column, Dialect::kPostgresql), [] {}, folded);
  return "CREATE EXTENSION IF NOT EXISTS pg_trgm;\nCREATE INDEX " +
         SqlName(index, Dialect::kPostgresql) + " ON " +
         SqlName(table, Dialect::kPostgresql) + " USING gin (" + folded +
         " gin_trgm_ops);";
}

}  // namespace condengine::sql
