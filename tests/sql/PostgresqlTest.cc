// The PostgreSQL expressions run in a real server (tests/sql/
// with_postgresql.sh starts one and passes its socket folder): with words
// bound and inlined, every row's result equals the engine's, in a database
// whose locale folds more than 'A' to 'Z', and in columns named by keywords;
// and on a table large enough, the planner serves a condition through the
// pg_trgm index on the folded column.

#include <condengine/ConditionSql.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sql/GeneratedCases.h"

namespace condengine::sql {
namespace {

using namespace condengine::sql::testing;

// Each test starts with an empty lines table made by SetUp. InsertLines fills it and keeps a copy
// in lines_. ExpectSameRows hands that copy to the shared checker, which works out the expected
// rows from it, along with a callback into Select that fetches the actual ones. So the queried
// table and lines_ must hold the same text under the same ids; the keyword test, which builds its
// own tables, sets lines_ by hand. Run and Execute report a failed statement without ending the
// test.
struct ConnectionCloser {
  // libpq hands back a connection object even when connecting fails, and that one needs PQfinish
  // too.
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

// The leading :: is needed: inside condengine::sql a plain testing means condengine::sql::testing,
// not gtest's namespace.
class PostgresqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("CONDENGINE_PGHOST");
    const char* user = std::getenv("CONDENGINE_PGUSER");
    // A skip in SetUp also keeps the test body from running, so no test touches the null
    // connection_.
    if (host == nullptr || user == nullptr)
      GTEST_SKIP() << "no server: run through tests/sql/with_postgresql.sh";
    // Keys and values are matched by position, and both arrays end in a null pointer.
    const char* keys[] = {"host", "user", "dbname", nullptr};
    const char* values[] = {host, user, "postgres", nullptr};
    connection_.reset(PQconnectdbParams(keys, values, 0));
    ASSERT_EQ(PQstatus(connection_.get()), CONNECTION_OK)
        << PQerrorMessage(connection_.get());
    // Hides the notices that IF NOT EXISTS and IF EXISTS raise when there is nothing to do.
    Execute("SET client_min_messages = warning");
    Execute("CREATE EXTENSION IF NOT EXISTS pg_trgm");
    // Tables outlive the connection, so one left by an earlier test has to go first; its indexes
    // go with it, which frees their names.
    Execute("DROP TABLE IF EXISTS lines");
    Execute("CREATE TABLE lines(id integer PRIMARY KEY, line text)");
  }

  // Sends a single statement. The pointers in values refer to the caller's strings, which stay
  // alive until the call returns. A failed statement still yields a result, one with no rows.
  Result Run(const std::string& sql,
             const std::vector<SqlParameter>& parameters = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const SqlParameter& parameter : parameters) {
      EXPECT_EQ(parameter.kind, SqlParameter::Kind::kText);
      values.push_back(parameter.value.c_str());
      lengths.push_back(static_cast<int>(parameter.value.size()));
    }
    // Without parameter types the server infers them, so the id "0" sent as text becomes an
    // integer. Without formats the values count as text, which libpq reads up to the NUL whatever
    // the lengths say.
    Result result(PQexecParams(connection_.get(), sql.c_str(),
                               static_cast<int>(values.size()), nullptr,
                               values.data(), lengths.data(), nullptr, 0));
    ExecStatusType status = PQresultStatus(result.get());
    // INSERT ends in PGRES_COMMAND_OK, SELECT and EXPLAIN in PGRES_TUPLES_OK.
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(connection_.get());
    return result;
  }

  // Any number of statements, without parameters.
  void Execute(const std::string& sql) {
    Result result(PQexec(connection_.get(), sql.c_str()));
    EXPECT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(connection_.get());
  }

  // The index of a line becomes its id, the numbering EngineRows uses. A second call in one test
  // would clash with the primary key, as ids start at 0 again.
  void InsertLines(const std::vector<std::string>& lines) {
    lines_ = lines;
    for (std::size_t index = 0; index < lines.size(); ++index)
      Run("INSERT INTO lines VALUES ($1, $2)",
          {{SqlParameter::Kind::kText, std::to_string(index)},
           {SqlParameter::Kind::kText, lines[index]}});
  }

  // Ids the expression selects from `table`, in order.
  std::vector<std::size_t> Select(const std::string& table,
                                  const std::string& expression,
                                  const std::vector<SqlParameter>& parameters) {
    // The checker compares the vectors element by element and EngineRows counts upwards, so the
    // order is part of the result.
    Result result =
        Run("SELECT id FROM " + table + " WHERE " + expression + " ORDER BY id",
            parameters);
    std::vector<std::size_t> ids;
    for (int row = 0; row < PQntuples(result.get()); ++row)
      ids.push_back(std::stoul(PQgetvalue(result.get(), row, 0)));
    return ids;
  }

  void ExpectSameRows(const std::string& condition,
                      const std::string& table = "lines",
                      std::string_view column = "line") {
    // Qualified because the member of the same name hides the shared function.
    testing::ExpectSameRows(
        condition, Dialect::kPostgresql, lines_,
        [&](const std::string& expression,
            const std::vector<SqlParameter>& parameters) {
          return Select(table, expression, parameters);
        },
        column);
  }

  Connection connection_;
  std::vector<std::string> lines_;
};

TEST_F(PostgresqlTest, GeneratedConditionsSelectWhatTheEngineSelects) {
  InsertLines(GenerateLines(400, 17));
  for (const std::string& condition : GenerateConditions(300, 6, 23))
    ExpectSameRows(condition);
}

TEST_F(PostgresqlTest, SpecialBytesInWordsAreTakenLiterally) {
  InsertLines(SpecialLines());
  for (const SpecialCase& c : SpecialCases()) {
    // Compares the engine with the rows written by hand first, so that a wrong expectation is not
    // blamed on the SQL. For example, 100% must select row 0, "100% sure", but not row 1, "1000
    // sure", which an unescaped % would let in.
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition)) << c.condition;
    ASSERT_EQ(EngineRows(engine, lines_), c.rows) << c.condition;
    ExpectSameRows(c.condition);
  }
}

// The same holds whatever standard_conforming_strings says, since literals
// with a backslash are written E'...'.
TEST_F(PostgresqlTest, InlinedLiteralsReadTheSameWithoutStandardStrings) {
  InsertLines(SpecialLines());
  // With this off, a backslash in a plain '...' literal starts an escape. The setting belongs to
  // the connection, which ends with the test.
  Execute("SET standard_conforming_strings = off");
  Execute("SET escape_string_warning = off");
  for (const char* condition : {"c:\\dir", "\\", "o'neil", "100%"})
    ExpectSameRows(condition);
}

// Every keyword the server knows (pg_get_keywords()), as given, in capitals
// and qualified, names the column it is given as; and the index statement
// takes keywords as names too.
TEST_F(PostgresqlTest, KeywordsAsNamesNameTheColumn) {
  Result words = Run("SELECT word FROM pg_get_keywords() ORDER BY word");
  std::vector<std::string> keywords;
  for (int row = 0; row < PQntuples(words.get()); ++row)
    keywords.emplace_back(PQgetvalue(words.get(), row, 0));
  // Keeps the loops below from passing with nothing to check.
  ASSERT_GT(keywords.size(), 400u);
  std::string columns;
  std::string phones;
  std::string others;
  for (const std::string& keyword : keywords) {
    // Row 0 holds phone in every keyword column and row 1 holds other, so one pair of lines_
    // serves whichever column is named.
    columns += ", \"" + keyword + "\" text";
    phones += ", 'phone'";
    others += ", 'other'";
  }
  Execute("DROP TABLE IF EXISTS keywords");
  Execute("CREATE TABLE keywords(id integer PRIMARY KEY" + columns + ")");
  Execute("INSERT INTO keywords VALUES (0" + phones + "), (1" + others + ")");
  lines_ = {"phone", "other"};
  for (const std::string& keyword : keywords) {
    std::string upper = keyword;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    for (const std::string& column : {keyword, upper, "keywords." + keyword}) {
      // Both conditions are needed: a bare user, read as the session's user name, would give the
      // same answer for both rows.
      ExpectSameRows("phone", "keywords", column);
      ExpectSameRows("not phone", "keywords", column);
    }
  }

  Execute("DROP TABLE IF EXISTS \"order\"");
  Execute("CREATE TABLE \"order\"(id integer PRIMARY KEY, \"user\" text)");
  Execute("INSERT INTO \"order\" VALUES (0, 'phone'), (1, 'other')");
  SqlResult<std::string> index =
      PostgresqlIndexStatement("order", "user", "check");
  ASSERT_TRUE(index.ok());
  Execute(index.value());
  // Select pastes the table name as it stands, so it comes quoted; the column goes through the
  // builder, which has to do the quoting.
  ExpectSameRows("phone", "\"order\"", "user");
}

// 60,000 rows, a few of them with rare words: the planner serves selective
// conditions through the GIN index on the folded column, and the rows it
// finds are the engine's, escaped wildcards included.
TEST_F(PostgresqlTest, TrigramIndexServesTheFoldedColumn) {
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < 60000; ++index) {
    // Multiplied before the remainder is taken, so index 13 gives 102947 % 100003 = 2944. The
    // numbers differ from row to row.
    std::string line = "entry " + std::to_string(index * 7919 % 100003) +
                       " phone call to Mary";
    if (index % 997 == 0) line += " ZEBRA crossing";
    if (index % 1499 == 0) line += " quokka";
    if (index % 2003 == 0) line += " 50%_Off";
    // Near misses for 50%_off: "50x_off" would match if % were a wildcard, "50%xoff" if _ were
    // one.
    if (index % 2011 == 0) line += " 50x_off 50%xoff";
    lines.push_back(line);
  }
  // One transaction spares a commit for each of the 60,000 inserts.
  Execute("BEGIN");
  InsertLines(lines);
  Execute("COMMIT");
  SqlResult<std::string> index =
      PostgresqlIndexStatement("lines", "line", "lines_line_trgm");
  ASSERT_TRUE(index.ok());
  Execute(index.value());
  // Gives the planner statistics on the filled table, from which it can tell that the rare words
  // select few rows.
  Execute("ANALYZE lines");
  for (const char* condition :
       {"zebra", "zebra and not quokka", "quokka or zebra crossing",
        "Quokka and (mary or sue)", "50%_off and not quokka"}) {
    SCOPED_TRACE(condition);
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(condition));
    SqlResult<SqlCondition> sql =
        BuildSqlCondition(engine, Dialect::kPostgresql, "line");
    ASSERT_TRUE(sql.ok());
    Result plan =
        Run("EXPLAIN SELECT id FROM lines WHERE " + sql.value().expression,
            sql.value().parameters);
    std::string text;
    for (int row = 0; row < PQntuples(plan.get()); ++row)
      text += std::string(PQgetvalue(plan.get(), row, 0)) + "\n";
    // GIN indexes are read through bitmap scans only, so this line in the plan shows the index at
    // work. The plan says nothing about the rows, which are checked next.
    EXPECT_NE(text.find("Bitmap Index Scan on lines_line_trgm"),
              std::string::npos)
        << text;
    ExpectSameRows(condition);
  }
}

}  // namespace
}  // namespace condengine::sql
