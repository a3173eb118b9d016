// The SQL library without a database: errors, names, the printed form, the
// pieces it is built from and the narrowing worked out from the truth table.
// SqliteTest and PostgresqlTest run the expressions in the databases.

#include <condengine/ConditionSql.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

using namespace std::string_view_literals;

// EXPECT rather than ASSERT, because ASSERT returns void and this function returns the engine. A
// refused condition is reported here and the caller goes on with that engine.
ConditionEngine Prepared(std::string_view condition) {
  ConditionEngine engine;
  EXPECT_TRUE(engine.Prepare(condition)) << condition;
  return engine;
}

// The dialects the loops below go through. The list is kept by hand, so a new dialect is not
// tested by them until it is added here.
constexpr Dialect kAllDialects[] = {Dialect::kSqlite, Dialect::kSqliteTrigram,
                                    Dialect::kPostgresql};

// Two ways to have no condition: an engine never given one, and an engine that refused the one it
// was given. Each has its own error code, and the second also carries the engine's refusal.
TEST(ConditionSqlTest, EngineWithoutAUsableConditionIsAnError) {
  ConditionEngine idle;
  ConditionEngine refused;
  ASSERT_FALSE(refused.Prepare("phone and (mary"));
  for (Dialect dialect : kAllDialects) {
    SqlResult<SqlCondition> none = BuildSqlCondition(idle, dialect, "line");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, SqlErrorCode::kNothingPrepared);

    SqlResult<std::string> bad = BuildInlinedSql(refused, dialect, "line");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, SqlErrorCode::kRefusedCondition);
    EXPECT_EQ(bad.error().refusal.reason,
              RefusalReason::kUnbalancedParentheses);
    // Compared with the engine's own column, not a fixed number: the point is that the SQL library
    // passes the refusal on unchanged.
    EXPECT_EQ(bad.error().refusal.column, refused.Refusal().column);
    EXPECT_EQ(bad.error().message,
              "condition refused: unbalanced parentheses at column " +
                  std::to_string(refused.Refusal().column));
  }
}

TEST(ConditionSqlTest, UnknownDialectIsAnError) {
  // A cast can give an enum class a value that none of its names has. The condition and the column
  // are both good, so the dialect alone is left to be refused.
  auto unknown = static_cast<Dialect>(7);
  SqlResult<std::string> sql = BuildInlinedSql(Prepared("phone"), unknown, "l");
  ASSERT_FALSE(sql.ok());
  EXPECT_EQ(sql.error().code, SqlErrorCode::kUnknownDialect);
}

TEST(ConditionSqlTest, NeverTrueConditionStillGivesAnExpression) {
  // The condition is written term by term, not simplified to a constant, although no line can
  // satisfy it.
  SqlResult<std::string> sql =
      BuildInlinedSql(Prepared("phone and not phone"), Dialect::kSqlite, "l");
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(sql.value(),
            "(instr(lower(l), 'phone') > 0 AND (NOT instr(lower(l), 'phone') "
            "> 0))");
}

TEST(ConditionSqlTest, ColumnMustBeAnIdentifier) {
  // The longest part a name may have; one byte more is refused.
  const std::string kPart63(63, 'p');
  struct Case {
    // A string that owns its bytes: one case holds a NUL in the middle and others are joined at
    // run time.
    std::string column;
    std::size_t position;  // 0: accepted
  };
  // Positions count bytes from 1 and name the first one that cannot stand. "li ne" fails at its
  // blank, 3; "a.b.c.d" at its third dot, 6, since three parts are the most allowed. A name that
  // ends too early points just past its end: "" gives 1 and "line." gives 6. In the last case the
  // 64th byte of the second part is refused, after the 6 bytes of "lines.": 6 + 64 = 70.
  const Case cases[] = {
      {"line", 0},
      {"_Line9", 0},
      {"lines.line", 0},
      {"public.lines.line", 0},
      {"", 1},
      {"9line", 1},
      {"li ne", 3},
      {"line;DROP TABLE lines", 5},
      {"line'", 5},
      {"\"line\"", 1},
      {"line--", 5},
      {"lines..line", 7},
      {"line.", 6},
      {".line", 1},
      {"a.b.c.d", 6},
      {"lin\xc3\xa9", 4},
      {std::string("li\0ne", 5), 3},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk", 0},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", 64},
      // The limit is per part: 45 + 1 + 26 bytes, and 63 bytes thrice.
      {"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv."
       "vvvvvvvvvvvvvvvvvvvvvvvvvv",
       0},
      {kPart63 + "." + kPart63 + "." + kPart63, 0},
      {"lines." + kPart63 + "x", 70},
  };
  ConditionEngine engine = Prepared("phone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    for (Dialect dialect : kAllDialects) {
      SqlResult<SqlCondition> sql =
          BuildSqlCondition(engine, dialect, c.column);
      ASSERT_EQ(sql.ok(), c.position == 0) << sql.error().message;
      if (c.position == 0) continue;
      EXPECT_EQ(sql.error().code, SqlErrorCode::kInvalidIdentifier);
      EXPECT_EQ(sql.error().position, c.position) << sql.error().message;
      // The printed form must refuse the same names, since there too the column goes into the SQL
      // as text.
      EXPECT_FALSE(BuildInlinedSql(engine, dialect, c.column).ok());
    }
  }
}

// A name that is no keyword is written as given; a keyword is quoted so that
// it names the column: in brackets for SQLite (where "x" can be a string),
// in double quotes and lower case for PostgreSQL (which folds the bare word).
TEST(ConditionSqlTest, KeywordsInNamesAreQuoted) {
  struct Case {
    std::string_view name;
    std::string_view sqlite;
    std::string_view postgresql;
  };
  // The two databases have different keywords: "user" is quoted for PostgreSQL alone, "key" for
  // SQLite alone. Each part of a dotted name is judged by itself, whatever its case, and as a
  // whole word, so "current_dates" stays bare.
  const Case cases[] = {
      {"line", "line", "line"},
      {"Body", "Body", "Body"},
      {"users.line", "users.line", "users.line"},
      {"user", "user", "\"user\""},
      {"USER", "USER", "\"user\""},
      {"t.User", "t.User", "t.\"user\""},
      {"current_date", "[current_date]", "\"current_date\""},
      {"Current_Date", "[Current_Date]", "\"current_date\""},
      {"order.select.from", "[order].[select].[from]",
       "\"order\".\"select\".\"from\""},
      {"key", "[key]", "key"},
      {"system_user", "system_user", "\"system_user\""},
      {"current_dates", "current_dates", "current_dates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(SqlName(c.name, Dialect::kSqlite), c.sqlite);
    EXPECT_EQ(SqlName(c.name, Dialect::kSqliteTrigram), c.sqlite);
    EXPECT_EQ(SqlName(c.name, Dialect::kPostgresql), c.postgresql);
  }
  EXPECT_EQ(
      BuildInlinedSql(Prepared("phone"), Dialect::kSqlite, "t.Current_Date")
          .value(),
      "instr(lower(t.[Current_Date]), 'phone') > 0");
  // The column is written twice in this dialect, before MATCH and inside lower(), and must be
  // quoted in both places.
  EXPECT_EQ(
      BuildSqlCondition(Prepared("phone"), Dialect::kSqliteTrigram, "Match")
          .value()
          .expression,
      "[Match] MATCH ?2 AND instr(lower([Match]), ?1) > 0");
  // Table, column and index name are each a keyword here, so each must be quoted on its own.
  EXPECT_EQ(PostgresqlIndexStatement("order", "User", "check").value(),
            "CREATE EXTENSION IF NOT EXISTS pg_trgm;\nCREATE INDEX \"check\" "
            "ON \"order\" USING gin (lower(\"user\" COLLATE \"C\") "
            "gin_trgm_ops);");
}

// The printed forms, as condgrep --sql shows them: each must paste into the
// database's console as it is.
TEST(ConditionSqlTest, InlinedFormQuotesEveryValue) {
  struct Case {
    std::string_view condition;
    Dialect dialect;
    std::string_view sql;
  };
  const Case cases[] = {
      {"phone and not (mary or sue)", Dialect::kSqlite,
       "(instr(lower(line), 'phone') > 0 AND (NOT (instr(lower(line), 'mary') "
       "> 0 OR instr(lower(line), 'sue') > 0)))"},
      {"O'Neil or 100% or a_b or c:\\dir", Dialect::kSqlite,
       "(instr(lower(line), 'o''neil') > 0 OR (instr(lower(line), '100%') > 0 "
       "OR (instr(lower(line), 'a_b') > 0 OR instr(lower(line), 'c:\\dir') > "
       "0)))"},
      {"caf\xe9", Dialect::kSqlite,
       "instr(CAST(lower(line) AS BLOB), CAST(X'636166e9' AS BLOB)) > 0"},
      {"phone and \"hi\" and ab", Dialect::kSqliteTrigram,
       "line MATCH '\"phone\" AND \"\"\"hi\"\"\"' AND (instr(lower(line), "
       "'phone') > 0 AND (instr(lower(line), '\"hi\"') > 0 AND "
       "instr(lower(line), 'ab') > 0))"},
      {"Mary's", Dialect::kPostgresql,
       "lower(line COLLATE \"C\") LIKE '%mary''s%' ESCAPE E'\\\\'"},
      {"50% and not c:\\", Dialect::kPostgresql,
       "(lower(line COLLATE \"C\") LIKE E'%50\\\\%%' ESCAPE E'\\\\' AND "
       "(NOT lower(line COLLATE \"C\") LIKE E'%c:\\\\\\\\%' ESCAPE "
       "E'\\\\'))"},
      {"\xc3", Dialect::kPostgresql,
       "position(decode('c3', 'hex') IN convert_to(lower(line COLLATE "
       "\"C\"), 'UTF8')) > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition));
    SqlResult<std::string> sql =
        BuildInlinedSql(Prepared(c.condition), c.dialect, "line");
    ASSERT_TRUE(sql.ok());
    EXPECT_EQ(sql.value(), c.sql);
  }
}

TEST(ConditionSqlTest, WordsAreParametersNumberedByLetter) {
  // Four words are written but "mary" comes twice, so there are three parameters: both places use
  // ?1. The last word is Latin-1, not UTF-8, and so takes the blob path.
  ConditionEngine engine = Prepared("mary or sue's or (mary and caf\xe9)");
  SqlResult<SqlCondition> sqlite =
      BuildSqlCondition(engine, Dialect::kSqlite, "t.line");
  ASSERT_TRUE(sqlite.ok());
  EXPECT_EQ(sqlite.value().expression,
            "(instr(lower(t.line), ?1) > 0 OR (instr(lower(t.line), ?2) > 0 OR "
            "(instr(lower(t.line), ?1) > 0 AND instr(CAST(lower(t.line) AS "
            "BLOB), CAST(?3 AS BLOB)) > 0)))");
  using Kind = SqlParameter::Kind;
  // The quote in "sue's" is not doubled: a bound value is never read as SQL.
  EXPECT_EQ(sqlite.value().parameters,
            (std::vector<SqlParameter>{{Kind::kText, "mary"},
                                       {Kind::kText, "sue's"},
                                       {Kind::kBlob, "caf\xe9"}}));

  SqlResult<SqlCondition> postgresql =
      BuildSqlCondition(engine, Dialect::kPostgresql, "line");
  ASSERT_TRUE(postgresql.ok());
  // Here the values carry the LIKE wildcards, and the word that is not UTF-8 travels as hex text,
  // which the expression must turn back into bytes with decode.
  EXPECT_EQ(postgresql.value().parameters,
            (std::vector<SqlParameter>{{Kind::kText, "%mary%"},
                                       {Kind::kText, "%sue's%"},
                                       {Kind::kText, "636166e9"}}));
  EXPECT_NE(postgresql.value().expression.find("decode($3, 'hex')"),
            std::string::npos);

  SqlResult<SqlCondition> trigram = BuildSqlCondition(
      Prepared("phone and mary"), Dialect::kSqliteTrigram, "line");
  ASSERT_TRUE(trigram.ok());
  // The MATCH query is numbered after the words, so two words make it ?3, although it stands first
  // in the expression. Its value is therefore the last parameter.
  EXPECT_EQ(trigram.value().expression.substr(0, 21), "line MATCH ?3 AND (in");
  EXPECT_EQ(trigram.value().parameters.back().value, "\"phone\" AND \"mary\"");
}

TEST(ConditionSqlTest, TableAndIndexStatements) {
  SqlResult<std::string> fts =
      SqliteTrigramTableStatement("main.lines", "line");
  ASSERT_TRUE(fts.ok());
  EXPECT_EQ(fts.value(),
            "CREATE VIRTUAL TABLE main.lines USING fts5(line, tokenize = "
            "'trigram')");
  SqlResult<std::string> index =
      PostgresqlIndexStatement("lines", "line", "lines_line_trgm");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index.value(),
            "CREATE EXTENSION IF NOT EXISTS pg_trgm;\n"
            "CREATE INDEX lines_line_trgm ON lines USING gin (lower(line "
            "COLLATE \"C\") gin_trgm_ops);");
  // The index must be on the very expression the conditions use.
  SqlResult<std::string> condition =
      BuildInlinedSql(Prepared("phone"), Dialect::kPostgresql, "line");
  ASSERT_TRUE(condition.ok());
  // Cuts the condition down to its left side, lower(line COLLATE "C"). PostgreSQL uses an index on
  // an expression only where the query has that same expression, so a change to the folding on one
  // side alone must fail here.
  std::string folded =
      condition.value().substr(0, condition.value().find(" LIKE"));
  EXPECT_NE(index.value().find("(" + folded + " gin_trgm_ops)"),
            std::string::npos);

  // The column of a new table cannot be qualified, so the dot itself, byte 2, is refused.
  EXPECT_EQ(SqliteTrigramTableStatement("lines", "a.line").error().position,
            2u);
  EXPECT_EQ(SqliteTrigramTableStatement("x;y", "line").error().position, 2u);
  EXPECT_EQ(PostgresqlIndexStatement("lines", "line", "i x").error().code,
            SqlErrorCode::kInvalidIdentifier);
  // A table may have a schema before it but nothing more: the second dot, byte 4, is refused.
  EXPECT_EQ(PostgresqlIndexStatement("a.b.c", "line", "i").error().position,
            4u);
}

// Built under ThreadSanitizer too: several threads on one engine at once.
TEST(ConditionSqlTest, ConcurrentCallsOnOneEngineAgree) {
  ConditionEngine engine =
      Prepared("(apple and pear) or not (kiwi or caf\xe9)");
  // Worked out before any thread starts, in the order of kAllDialects, so that the threads can
  // look up the answer by the same index.
  std::vector<std::string> expected;
  for (Dialect dialect : kAllDialects)
    expected.push_back(BuildInlinedSql(engine, dialect, "line").value());
  // One counter for each thread, so the counting itself shares nothing. The vector has its full
  // size from the start, which keeps the references the threads hold valid.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int& count : mismatches) {
    threads.emplace_back([&engine, &expected, &count] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t index = 0; index < std::size(kAllDialects); ++index)
          count +=
              BuildInlinedSql(engine, kAllDialects[index], "line").value() !=
              expected[index];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ConditionSqlTest, DialectNames) {
  EXPECT_EQ(DialectFromName("sqlite"), Dialect::kSqlite);
  EXPECT_EQ(DialectFromName("sqlite-trigram"), Dialect::kSqliteTrigram);
  EXPECT_EQ(DialectFromName("postgresql"), Dialect::kPostgresql);
  // Names must match exactly: neither case nor a trailing blank is forgiven.
  for (std::string_view name : {"", "SQLite", "postgres", "sqlite "})
    EXPECT_FALSE(DialectFromName(name).has_value()) << name;
}

TEST(SqlTextTest, TextWordsAreValidUtf8WithoutNul) {
  struct Case {
    std::string_view word;
    bool text;
  };
  // The accepted cases include the edges of the valid ranges: U+D7FF is the last before the
  // surrogates and U+10FFFF the last of all. The word with a NUL is well-formed UTF-8 but is still
  // not text; its sv suffix keeps the bytes after the NUL.
  const Case cases[] = {
      {"phone", true},
      {"caf\xc3\xa9", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      {"\xf0\x9f\x99\x82", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xed\x9f\xbf", true},      // U+D7FF
      {"a\0b"sv, false},
      {"caf\xe9", false},           // Latin-1
      {"\xc3", false},              // cut short
      {"\xa9", false},              // continuation alone
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsTextWord(c.word), c.text) << HexDigits(c.word);
  // Characters are counted, not bytes: 5 bytes make 4 here, and 6 bytes make 2 below.
  EXPECT_EQ(CharacterCount("caf\xc3\xa9"), 4u);
  EXPECT_EQ(CharacterCount("\xe6\x97\xa5\xe6\x9c\xac"), 2u);
}

TEST(SqlTextTest, Literals) {
  // Only %, _ and the backslash are escaped. The quote is left alone, as quoting the literal is a
  // separate step.
  EXPECT_EQ(LikeContainsPattern("a%b_c\\d'e"), "%a\\%b\\_c\\\\d'e%");
  EXPECT_EQ(QuoteStandardLiteral("o'ne''il\\"), "'o''ne''''il\\'");
  EXPECT_EQ(QuotePostgresqlLiteral("o'neil"), "'o''neil'");
  // A backslash is what brings in the E'' form, where it must be doubled; without one the plain
  // literal above is enough.
  EXPECT_EQ(QuotePostgresqlLiteral("c:\\d'"), "E'c:\\\\d'''");
  EXPECT_EQ(QuoteSqliteBlob("\x00\xff\x7f"sv), "X'00ff7f'");
}

TEST(SqlCanonicalTest, MalformedCanonicalTextIsRefused) {
  // With two words the letters allowed are b and c, so " a " and " d " are out of range. A word
  // has a blank on each side, which makes two after "not": "(not b )" has one too few. Redundant
  // parentheses, as in "(( b ))", are refused as well.
  const std::string_view texts[] = {
      "",         " b",     " d ",          "( b and c", "( b xor c )",
      "(not b )", " b  b ", "( b and c ))", "(( b ))",   " a ",
  };
  for (std::string_view text : texts) {
    std::string out;
    EXPECT_FALSE(WriteCanonicalAsSql(
        text, 2, [](std::size_t) {}, out))
        << text;
  }
  std::string out;
  std::vector<std::size_t> words;
  // The callback gets the word's number, counted from 0, and must write the word into the output
  // itself. It is called for each occurrence in order, so the repeated b comes as 0 again.
  ASSERT_TRUE(WriteCanonicalAsSql(
      "(( b or(not  c ))and b )", 2,
      [&](std::size_t word) {
        words.push_back(word);
        out += static_cast<char>('b' + word);
      },
      out));
  EXPECT_EQ(out, "((b OR (NOT c)) AND b)");
  EXPECT_EQ(words, (std::vector<std::size_t>{0, 1, 0}));
}

// Bit i of a set: the word lettered 'b' + i.
TEST(SqlNarrowingTest, NecessaryWordSetsFromTheTruthTable) {
  struct Case {
    std::string_view condition;
    // The words a set may use; the others are dropped from the sets.
    std::uint32_t usable;
    std::vector<std::uint32_t> sets;
  };
  // A line that satisfies the condition holds all the words of at least one set. With kiwi
  // unusable (0b0111), banana alone stands for the second pair, giving {0b0011, 0b0100}. With pear
  // unusable (0b101), {apple} takes in {apple, kiwi}, so one set is left. No sets means no
  // narrowing, as for "apple or not pear", which a line with neither word satisfies.
  const Case cases[] = {
      {"phone", 0b1, {0b1}},
      {"phone", 0b0, {}},
      {"(apple and pear) or (banana and kiwi)", 0b1111, {0b0011, 0b1100}},
      {"(apple and pear) or (banana and kiwi)", 0b0101, {0b0001, 0b0100}},
      {"(apple and pear) or (banana and kiwi)", 0b0111, {0b0011, 0b0100}},
      {"apple and (pear or kiwi)", 0b111, {0b011, 0b101}},
      {"apple and (pear or kiwi)", 0b101, {0b001}},
      {"apple or not pear", 0b11, {}},
      {"not apple", 0b1, {}},
      {"apple and not apple", 0b1, {}},
      {"apple and not pear", 0b11, {0b01}},
      {"(a or b) and (a or c)", 0b111, {0b001, 0b110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition));
    EXPECT_EQ(NecessaryWordSets(Prepared(c.condition), c.usable, 32), c.sets);
  }
  // Past the cap the required words stand for the sets, or nothing.
  ConditionEngine engine = Prepared("a and (b or c)");
  // Two sets, {a, b} and {a, c}, are more than the cap of 1. What they share, a, is still required
  // and stands for both.
  EXPECT_EQ(NecessaryWordSets(engine, 0b111, 1),
            (std::vector<std::uint32_t>{0b001}));
  // The two sets share no word, so nothing can stand for them.
  EXPECT_EQ(NecessaryWordSets(Prepared("(a and b) or (c and d)"), 0b1111, 1),
            std::vector<std::uint32_t>{});
}

TEST(SqlNarrowingTest, Fts5QueryQuotesEveryWord) {
  std::vector<std::string_view> words = {"phone", "say \"hi\"", "o'neil"};
  // The bits pick from `words` by position. Parentheses come in only when a set of several words
  // is joined to another set by OR; a quote inside a word is doubled.
  EXPECT_EQ(Fts5Query({0b001}, words), "\"phone\"");
  EXPECT_EQ(Fts5Query({0b011}, words), "\"phone\" AND \"say \"\"hi\"\"\"");
  EXPECT_EQ(Fts5Query({0b011, 0b100}, words),
            "(\"phone\" AND \"say \"\"hi\"\"\") OR \"o'neil\"");
}

}  // namespace
}  // namespace condengine::sql
