// Fuzzes the SQL library: the input is a condition, or a column name, a
// newline and a condition. Every dialect must give an expression exactly
// when the engine accepts the condition and the name is an identifier; the
// SQLite forms, bound and inlined, then run in an in-memory database over
// lines made of the condition's own words and must select what the engine
// selects, under PRAGMA case_sensitive_like = ON (and, in the plain table,
// with a NUL before each word too). Any breach aborts.

#include <condengine/ConditionSql.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "sql/SqlInternal.h"

namespace {

using namespace condengine;
using namespace condengine::sql;

std::string FoldAsEngine(std::string text, bool upper) {
  for (char& c : text) {
    char from = upper ? 'a' : 'A';
    if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
  }
  return text;
}

// Lines from the words that are text (lines must be valid UTF-8 for LIKE):
// each alone, in capitals, inside other text, and each pair, so that the
// condition meets rows where its words are present.
std::vector<std::string> LinesFor(const ConditionEngine& engine) {
  std::vector<std::string> lines = {"", "phone 100% a_b o'neil c:\\dir café"};
  PreparedView view = engine.View();
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    std::string word(view.Word(i));
    if (!IsTextWord(word)) continue;
    lines.push_back(word);
    lines.push_back(FoldAsEngine(word, true));
    lines.push_back("x" + word + "y");
    for (std::size_t j = 0; j < i; ++j) {
      std::string other(view.Word(j));
      if (IsTextWord(other)) lines.push_back(other + " " + word);
    }
  }
  return lines;
}

std::vector<int> EngineRows(const ConditionEngine& engine,
                            const std::vector<std::string>& lines) {
  std::vector<int> rows;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    std::string folded = FoldAsEngine(lines[row], false);
    if (engine.Evaluate([&](std::string_view word) {
          return folded.find(word) != std::string::npos;
        }))
      rows.push_back(static_cast<int>(row));
  }
  return rows;
}

sqlite3* Database() {
  static sqlite3* database = [] {
    sqlite3* opened = nullptr;
    Check(sqlite3_open(":memory:", &opened) == SQLITE_OK, "sqlite opens");
    return opened;
  }();
  return database;
}

void Execute(const std::string& sql) {
  Check(sqlite3_exec(Database(), sql.c_str(), nullptr, nullptr, nullptr) ==
            SQLITE_OK,
        "a statement of the harness runs");
}

void Fill(const std::string& table, const std::vector<std::string>& lines) {
  Execute("DELETE FROM " + table);
  sqlite3_stmt* insert = nullptr;
  std::string sql = "INSERT INTO " + table + "(rowid, line) VALUES (?1, ?2)";
  sqlite3_prepare_v2(Database(), sql.c_str(), -1, &insert, nullptr);
  for (std::size_t row = 0; row < lines.size(); ++row) {
    sqlite3_bind_int(insert, 1, static_cast<int>(row));
    sqlite3_bind_text(insert, 2, lines[row].data(),
                      static_cast<int>(lines[row].size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "a line is inserted");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

std::vector<int> Select(const std::string& table, const std::string& where,
                        const std::vector<SqlParameter>& parameters) {
  sqlite3_stmt* select = nullptr;
  std::string sql =
      "SELECT rowid FROM " + table + " WHERE " + where + " ORDER BY rowid";
  Check(sqlite3_prepare_v2(Database(), sql.c_str(), -1, &select, nullptr) ==
            SQLITE_OK,
        "the expression is valid SQLite");
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    const std::string& value = parameters[index].value;
    int slot = static_cast<int>(index + 1);
    int size = static_cast<int>(value.size());
    if (parameters[index].kind == SqlParameter::Kind::kBlob)
      sqlite3_bind_blob(select, slot, value.data(), size, SQLITE_TRANSIENT);
    else
      sqlite3_bind_text(select, slot, value.data(), size, SQLITE_TRANSIENT);
  }
  std::vector<int> rows;
  int code;
  while ((code = sqlite3_step(select)) == SQLITE_ROW)
    rows.push_back(sqlite3_column_int(select, 0));
  Check(code == SQLITE_DONE, "the expression runs");
  sqlite3_finalize(select);
  return rows;
}

void CheckInSqlite(const ConditionEngine& engine) {
  static bool created = [] {
    Execute("PRAGMA case_sensitive_like = ON");
    Execute("CREATE TABLE lines(line TEXT)");
    Execute(SqliteTrigramTableStatement("grams", "line").value());
    return true;
  }();
  (void)created;
  // FTS5's trigram tokenizer stops at a NUL: only the plain table has them.
  std::vector<std::string> lines = LinesFor(engine);
  std::vector<std::string> withNul = lines;
  for (const std::string& line : lines)
    withNul.push_back(std::string(1, '\0') + FoldAsEngine(line, true));
  struct Form {
    Dialect dialect;
    const char* table;
    const std::vector<std::string>& lines;
  };
  for (const Form& form : {Form{Dialect::kSqlite, "lines", withNul},
                           Form{Dialect::kSqliteTrigram, "grams", lines}}) {
    Fill(form.table, form.lines);
    std::vector<int> expected = EngineRows(engine, form.lines);
    SqlResult<SqlCondition> bound =
        BuildSqlCondition(engine, form.dialect, "line");
    SqlResult<std::string> inlined =
        BuildInlinedSql(engine, form.dialect, "line");
    Check(bound.ok() && inlined.ok(), "an accepted condition gives SQL");
    Check(Select(form.table, bound.value().expression,
                 bound.value().parameters) == expected,
          "bound SQL selects what the engine selects");
    Check(Select(form.table, inlined.value(), {}) == expected,
          "inlined SQL selects what the engine selects");
  }
}

// The rule for a column name, stated apart from the library's own check: one
// to three parts joined by '.', each 1 to 63 bytes (PostgreSQL's limit is per
// identifier) of letters, digits and '_', not starting with a digit.
bool IsColumnName(std::string_view column) {
  constexpr std::string_view kBytes =
      "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::string_view kFirstBytes = kBytes.substr(0, 53);
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= column.size(); ++parts) {
    std::size_t end = std::min(column.find('.', start), column.size());
    std::string_view part = column.substr(start, end - start);
    if (part.empty() || part.size() > 63 ||
        kFirstBytes.find(part[0]) == std::string_view::npos ||
        part.find_first_not_of(kBytes) != std::string_view::npos)
      return false;
    start = end + 1;
  }
  return parts <= 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view column = "line";
  std::size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    column = input.substr(0, newline);
    input.remove_prefix(newline + 1);
  }
  ConditionEngine engine;
  bool usable = engine.Prepare(input);
  bool identifier = IsColumnName(column);
  for (Dialect dialect :
       {Dialect::kSqlite, Dialect::kSqliteTrigram, Dialect::kPostgresql}) {
    SqlResult<SqlCondition> bound = BuildSqlCondition(engine, dialect, column);
    SqlResult<std::string> inlined = BuildInlinedSql(engine, dialect, column);
    Check(bound.ok() == inlined.ok(), "both forms agree");
    if (!usable) {
      Check(!bound.ok() &&
                bound.error().code == SqlErrorCode::kRefusedCondition &&
                bound.error().refusal.reason == engine.Refusal().reason,
            "a refused condition is the engine's refusal");
      continue;
    }
    Check(bound.ok() || !identifier, "a name of identifiers is accepted");
    if (!bound.ok()) {
      Check(bound.error().code == SqlErrorCode::kInvalidIdentifier &&
                bound.error().position >= 1 &&
                bound.error().position <= column.size() + 1,
            "only the column can be wrong, at a byte of it");
      continue;
    }
    Check(identifier, "an accepted column is a name of identifiers");
    std::size_t words = engine.View().WordCount();
    std::size_t count = bound.value().parameters.size();
    Check(count == words ||
              (dialect == Dialect::kSqliteTrigram && count == words + 1),
          "one parameter a word, and the MATCH query");
  }
  if (usable && column == "line") CheckInSqlite(engine);
  return 0;
}
