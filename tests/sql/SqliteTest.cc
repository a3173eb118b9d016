// The SQLite expressions run in SQLite itself, in memory: over a plain table
// and over an FTS5 trigram table narrowed with MATCH, with words bound and
// with words inlined, every row's result equals the engine's; also under
// PRAGMA case_sensitive_like, over text holding NUL, and in columns named by
// keywords.

#include <condengine/ConditionSql.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sql/GeneratedCases.h"

namespace condengine::sql {
namespace {

using namespace condengine::sql::testing;

// SetUp gives each test its own database with a plain table, lines, and an FTS5 trigram table,
// grams. InsertLines writes the same rows to both and keeps them in lines_, from which the shared
// checker derives the expected rows, while Select supplies the actual ones through a callback. The
// caller of ExpectSameRows has to pair the dialect with a fitting table, kSqliteTrigram with an
// FTS5 one. Tests that fill tables by hand must keep lines_ in step, unless a difference is the
// point, as with the NULL rows.
struct DatabaseCloser {
  // sqlite3_close refuses while statements are open. The Statement objects are locals of the
  // methods that use them, so they are finalized before the fixture closes the database.
  void operator()(sqlite3* database) const { sqlite3_close(database); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &database), SQLITE_OK);
    database_.reset(database);
    Execute("CREATE TABLE lines(id INTEGER PRIMARY KEY, line TEXT)");
    SqlResult<std::string> fts = SqliteTrigramTableStatement("grams", "line");
    ASSERT_TRUE(fts.ok()) << fts.error().message;
    Execute(fts.value());
  }

  void Execute(const std::string& sql) {
    char* message = nullptr;
    int code =
        sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &message);
    // The message is copied and freed before the assertion, which returns from the method when it
    // fails. It leaves only Execute: a calling test goes on to its next statement.
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(code, SQLITE_OK) << sql << ": " << text;
  }

  // Returns a null Statement when the SQL does not compile, so callers test it before use.
  Statement Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(database_.get(), sql.c_str(), -1, &statement,
                                  nullptr);
    EXPECT_EQ(code, SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(database_.get());
    return Statement(statement);
  }

  void InsertLines(const std::vector<std::string>& lines) {
    lines_ = lines;
    for (const char* table : {"lines", "grams"}) {
      // The id column of lines is an INTEGER PRIMARY KEY and thus another name for rowid, so the
      // same INSERT and the same SELECT fit both tables.
      Statement insert = Prepare(std::string("INSERT INTO ") + table +
                                 "(rowid, line) VALUES (?1, ?2)");
      ASSERT_TRUE(insert);
      for (std::size_t index = 0; index < lines.size(); ++index) {
        sqlite3_bind_int64(insert.get(), 1, static_cast<sqlite3_int64>(index));
        // The explicit length carries text past a NUL, which the NUL test relies on.
        sqlite3_bind_text(insert.get(), 2, lines[index].data(),
                          static_cast<int>(lines[index].size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
        // A statement that has been stepped takes no new bindings until it is reset.
        sqlite3_reset(insert.get());
      }
    }
  }

  // Row ids the expression selects from `table`, in order.
  std::vector<std::size_t> Select(const std::string& table,
                                  const std::string& expression,
                                  const std::vector<SqlParameter>& parameters) {
    Statement select = Prepare("SELECT rowid FROM " + table + " WHERE " +
                               expression + " ORDER BY rowid");
    std::vector<std::size_t> rows;
    if (!select) return rows;
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      const SqlParameter& parameter = parameters[index];
      // SQLite numbers parameters from 1.
      int slot = static_cast<int>(index + 1);
      int size = static_cast<int>(parameter.value.size());
      // The kind chosen by the builder must survive the binding, since SQLite never takes a text
      // and a blob as equal, even with the same bytes.
      if (parameter.kind == SqlParameter::Kind::kBlob) {
        sqlite3_bind_blob(select.get(), slot, parameter.value.data(), size,
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(select.get(), slot, parameter.value.data(), size,
                          SQLITE_TRANSIENT);
      }
    }
    // The loop ends on an error as well as at the last row. Checking the final code keeps a query
    // that broke off from passing as a short result.
    int code;
    while ((code = sqlite3_step(select.get())) == SQLITE_ROW)
      rows.push_back(
          static_cast<std::size_t>(sqlite3_column_int64(select.get(), 0)));
    EXPECT_EQ(code, SQLITE_DONE) << sqlite3_errmsg(database_.get());
    return rows;
  }

  // Checks both forms of `dialect` on `column` of `table` against the
  // engine.
  void ExpectSameRows(const std::string& condition, Dialect dialect,
                      const std::string& table,
                      std::string_view column = "line") {
    // Names the table in failure messages; the shared checker adds the condition and the column.
    SCOPED_TRACE("table " + table);
    testing::ExpectSameRows(
        condition, dialect, lines_,
        [&](const std::string& expression,
            const std::vector<SqlParameter>& parameters) {
          return Select(table, expression, parameters);
        },
        column);
  }

  // Returns the steps of the plan run together in one string, good for searching only. It is empty
  // when the statement does not compile.
  std::string QueryPlan(const std::string& expression,
                        const std::vector<SqlParameter>& parameters) {
    Statement explain = Prepare(
        "EXPLAIN QUERY PLAN SELECT rowid FROM grams "
        "WHERE " +
        expression);
    std::string plan;
    if (!explain) return plan;
    for (std::size_t index = 0; index < parameters.size(); ++index)
      sqlite3_bind_text(explain.get(), static_cast<int>(index + 1),
                        parameters[index].value.data(),
                        static_cast<int>(parameters[index].value.size()),
                        SQLITE_TRANSIENT);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
    while (sqlite3_step(explain.get()) == SQLITE_ROW)
      plan +=
          reinterpret_cast<const char*>(sqlite3_column_text(explain.get(), 3));
    return plan;
  }

  Database database_;
  std::vector<std::string> lines_;
};

TEST_F(SqliteTest, GeneratedConditionsSelectWhatTheEngineSelects) {
  InsertLines(GenerateLines(400, 17));
  for (const std::string& condition : GenerateConditions(300, 6, 23)) {
    ExpectSameRows(condition, Dialect::kSqlite, "lines");
    ExpectSameRows(condition, Dialect::kSqliteTrigram, "grams");
  }
}

TEST_F(SqliteTest, SpecialBytesInWordsAreTakenLiterally) {
  InsertLines(SpecialLines());
  for (const SpecialCase& c : SpecialCases()) {
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition)) << c.condition;
    // Checks the engine against the rows written by hand before the SQL is compared with the
    // engine. For example, the byte C3 begins both 'É' and 'é' and selects rows 9 and 10, while A9
    // ends only 'é' and selects row 10.
    ASSERT_EQ(EngineRows(engine, lines_), c.rows) << c.condition;
    ExpectSameRows(c.condition, Dialect::kSqlite, "lines");
    ExpectSameRows(c.condition, Dialect::kSqliteTrigram, "grams");
  }
}

// Narrowing holds words of three characters or more that every match needs
// one group of; what remains is left to LIKE, and the rows stay the same.
TEST_F(SqliteTest, TrigramTableNarrowsThroughItsIndexWhenItCan) {
  InsertLines(GenerateLines(400, 5));
  struct Case {
    const char* condition;
    bool narrows;
  };
  // In "(phone and ab) or (candy and x)" either side brings a long enough word, so every match has
  // phone or candy. In "ab or phone" a line with ab alone matches, so requiring phone would lose
  // rows.
  const Case cases[] = {
      {"phone", true},
      {"phone and not mary", true},
      {"(phone and ab) or (candy and x)", true},
      {"ab and phone", true},
      {"ab or phone", false},
      {"not phone", false},
      {"é and ab", false},
      {"日本 and ab", false},  // two characters in six bytes
      {"café and ab", true},   // four characters in five bytes
      {"naïve", true},
      {"\xc3 and x", false},
      {"phone and not phone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition));
    SqlResult<SqlCondition> sql =
        BuildSqlCondition(engine, Dialect::kSqliteTrigram, "line");
    ASSERT_TRUE(sql.ok());
    std::string plan =
        QueryPlan(sql.value().expression, sql.value().parameters);
    // ':M' in the plan is taken as the sign of a MATCH. The comparison works both ways: a
    // condition marked false must not show it either.
    EXPECT_EQ(plan.find(":M") != std::string::npos, c.narrows) << plan;
    ExpectSameRows(c.condition, Dialect::kSqliteTrigram, "grams");
  }
}

// A NULL text is no text: neither a condition nor its negation selects it,
// in every form of a word.
TEST_F(SqliteTest, NullColumnIsSelectedByNothing) {
  // Row 7 is added to the tables but not to lines_, so an expression that selects it returns an id
  // the engine's rows lack. "not phone" is the telling case: its expected result is empty.
  InsertLines({"phone"});
  Execute("INSERT INTO lines(rowid, line) VALUES (7, NULL)");
  Execute("INSERT INTO grams(rowid, line) VALUES (7, NULL)");
  for (const char* condition : {"phone", "not phone", "not caf\xe9"}) {
    ExpectSameRows(condition, Dialect::kSqlite, "lines");
    ExpectSameRows(condition, Dialect::kSqliteTrigram, "grams");
  }
}

// LIKE stops folding under case_sensitive_like; the expressions do not.
TEST_F(SqliteTest, CaseSensitiveLikeChangesNothing) {
  std::vector<std::string> lines = GenerateLines(200, 29);
  lines.insert(lines.end(), {"PHONE", "x PHONE Mary", "CAF\xc3\xa9 SUE"});
  InsertLines(lines);
  std::vector<std::string> conditions = GenerateConditions(100, 6, 31);
  conditions.insert(conditions.end(),
                    {"phone", "phone and mary", "caf\xc3\xa9 and not sue"});
  for (const char* pragma : {"ON", "OFF"}) {
    SCOPED_TRACE(std::string("case_sensitive_like = ") + pragma);
    // Select compiles its statement on every call, so the queries below are all prepared under the
    // setting just made.
    Execute(std::string("PRAGMA case_sensitive_like = ") + pragma);
    for (const std::string& condition : conditions) {
      ExpectSameRows(condition, Dialect::kSqlite, "lines");
      ExpectSameRows(condition, Dialect::kSqliteTrigram, "grams");
    }
  }
}

// LIKE stops at a NUL in the text; the expressions read on. (FTS5's trigram
// tokenizer stops there too, so a trigram table's rows are only checked
// without one.)
TEST_F(SqliteTest, NulInTextIsReadPast) {
  using namespace std::string_literals;
  // The s suffix keeps the full length, where a plain literal would end at its first NUL. The
  // condition phone has to select rows 0, 1 and 4; a search that stopped at the NUL would find
  // only row 4.
  InsertLines({"a\0phone"s, "x\0\0PHONE Mary"s, "CAF\xc3\xa9\0sue"s, "\0"s,
               "phone"s, "\0caf\xe9"s});
  for (const char* condition :
       {"phone", "phone and mary", "not phone", "caf\xc3\xa9 and sue",
        "sue or not mary", "caf\xe9"})
    ExpectSameRows(condition, Dialect::kSqlite, "lines");
}

// Every SQLite keyword, in capitals, in lower case and qualified, names the
// column it is given as, in every form; and the trigram table's statement
// takes keywords as names too.
TEST_F(SqliteTest, KeywordsAsNamesNameTheColumn) {
  std::vector<std::string> keywords;
  for (int index = 0; index < sqlite3_keyword_count(); ++index) {
    const char* name = nullptr;
    int size = 0;
    ASSERT_EQ(sqlite3_keyword_name(index, &name, &size), SQLITE_OK);
    // The name is not NUL-terminated, so it must be copied by its size.
    keywords.emplace_back(name, static_cast<std::size_t>(size));
  }
  // Without this a short or empty list would let the test pass with little checked.
  ASSERT_GT(keywords.size(), 100u);
  std::string columns;
  std::string phones;
  std::string others;
  for (const std::string& keyword : keywords) {
    columns += ", \"" + keyword + "\" TEXT";
    phones += ", 'phone'";
    others += ", 'other'";
  }
  Execute("CREATE TABLE keywords(id INTEGER PRIMARY KEY" + columns + ")");
  Execute("INSERT INTO keywords VALUES (0" + phones + "), (1" + others + ")");
  // Matches the two rows inserted above, since InsertLines is not used for this table.
  lines_ = {"phone", "other"};
  for (const std::string& keyword : keywords) {
    std::string lower = keyword;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    for (const std::string& column : {keyword, lower, "keywords." + keyword}) {
      // The pair of conditions shows that the name reached the column: read as a value, a bare
      // null would select neither row for either condition, instead of row 0 for the first and row
      // 1 for the second.
      ExpectSameRows("phone", Dialect::kSqlite, "keywords", column);
      ExpectSameRows("not phone", Dialect::kSqlite, "keywords", column);
    }
  }

  SqlResult<std::string> fts =
      SqliteTrigramTableStatement("order", "current_date");
  ASSERT_TRUE(fts.ok());
  // Pins the exact text, brackets included, because both names are keywords.
  EXPECT_EQ(fts.value(),
            "CREATE VIRTUAL TABLE [order] USING fts5([current_date], "
            "tokenize = 'trigram')");
  Execute(fts.value());
  Execute(
      "INSERT INTO [order](rowid, [current_date]) VALUES (0, 'phone'), "
      "(1, 'other')");
  // The table comes in brackets as Select pastes it unchanged, while the column is given bare for
  // the builder to quote. The next check gives it qualified, so both parts of the name need
  // quoting.
  ExpectSameRows("phone", Dialect::kSqliteTrigram, "[order]", "current_date");
  ExpectSameRows("not phone", Dialect::kSqliteTrigram, "[order]",
                 "order.current_date");
}

}  // namespace
}  // namespace condengine::sql
