// Identifiers: which names are accepted, and how a name is written in each
// dialect so that it means the column it names and never a keyword.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsIdentifierByte(char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9');
}

// PostgreSQL's limit (NAMEDATALEN - 1), for each part of a qualified name.
constexpr std::size_t kMaxIdentifierPart = 63;

SqlError IdentifierError(std::string_view name, std::size_t position,
                         std::string_view what, std::string_view why) {
  SqlError error;
  error.code = SqlErrorCode::kInvalidIdentifier;
  error.position = position;
  error.message = std::string(what) +
                  " is not an identifier: " + std::string(why) + " at byte " +
                  std::to_string(position);
  if (name.empty()) error.message = std::string(what) + " is empty";
  return error;
}

// Every keyword of SQLite 3.40 (as sqlite3_keyword_name() lists them), in lower
// case. A keyword that SQLite would also take as a name is quoted all the
// same: the rules for that differ from keyword to keyword and by context.
// clang-format off
constexpr std::string_view kSqliteKeywords[] = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyze",
    "and", "as", "asc", "attach", "autoincrement", "before", "begin", "between",
    "by", "cascade", "case", "cast", "check", "collate", "column", "commit",
    "conflict", "constraint", "create", "cross", "current", "current_date",
    "current_time", "current_timestamp", "database", "default", "deferrable",
    "deferred", "delete", "desc", "detach", "distinct", "do", "drop", "each",
    "else", "end", "escape", "except", "exclude", "exclusive", "exists",
    "explain", "fail", "filter", "first", "following", "for", "foreign", "from",
    "full", "generated", "glob", "group", "groups", "having", "if", "ignore",
    "immediate", "in", "index", "indexed", "initially", "inner", "insert",
    "instead", "intersect", "into", "is", "isnull", "join", "key", "last",
    "left", "like", "limit", "match", "materialized", "natural", "no", "not",
    "nothing", "notnull", "null", "nulls", "of", "offset", "on", "or", "order",
    "others", "outer", "over", "partition", "plan", "pragma", "preceding",
    "primary", "query", "raise", "range", "recursive", "references", "regexp",
    "reindex", "release", "rename", "replace", "restrict", "returning", "right",
    "rollback", "row", "rows", "savepoint", "select", "set", "table", "temp",
    "temporary", "then", "ties", "to", "transaction", "trigger", "unbounded",
    "union", "unique", "update", "using", "vacuum", "values", "view", "virtual",
    "when", "where", "window", "with", "without"
};
// clang-format on

// PostgreSQL's keywords that cannot stand as a bare column name everywhere
// (pg_get_keywords() with a catcode other than 'U': reserved, type or
// function names, column names that are no function or type), those of
// versions 15 to 17. Quoting a lower-case name that is no keyword changes
// nothing in PostgreSQL, so a word too many here costs only the quotes.
// clang-format off
constexpr std::string_view kPostgresqlKeywords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc",
    "asymmetric", "authorization", "between", "bigint", "binary", "bit",
    "boolean", "both", "case", "cast", "char", "character", "check", "coalesce",
    "collate", "collation", "column", "concurrently", "constraint", "create",
    "cross", "current_catalog", "current_date", "current_role",
    "current_schema", "current_time", "current_timestamp", "current_user",
    "dec", "decimal", "default", "deferrable", "desc", "distinct", "do", "else",
    "end", "except", "exists", "extract", "false", "fetch", "float", "for",
    "foreign", "freeze", "from", "full", "grant", "greatest", "group",
    "grouping", "having", "ilike", "in", "initially", "inner", "inout", "int",
    "integer", "intersect", "interval", "into", "is", "isnull", "join", "json",
    "json_array", "json_arrayagg", "json_exists", "json_object",
    "json_objectagg", "json_query", "json_scalar", "json_serialize",
    "json_table", "json_value", "lateral", "leading", "least", "left", "like",
    "limit", "localtime", "localtimestamp", "merge_action", "national",
    "natural", "nchar", "none", "normalize", "not", "notnull", "null", "nullif",
    "numeric", "offset", "on", "only", "or", "order", "out", "outer",
    "overlaps", "overlay", "placing", "position", "precision", "primary",
    "real", "references", "returning", "right", "row", "select", "session_user",
    "setof", "similar", "smallint", "some", "substring", "symmetric",
    "system_user", "table", "tablesample", "then", "time", "timestamp", "to",
    "trailing", "treat", "trim", "true", "union", "unique", "user", "using",
    "values", "varchar", "variadic", "verbose", "when", "where", "window",
    "with", "xmlattributes", "xmlconcat", "xmlelement", "xmlexists",
    "xmlforest", "xmlnamespaces", "xmlparse", "xmlpi", "xmlroot",
    "xmlserialize", "xmltable"
};
// clang-format on

static_assert(std::ranges::is_sorted(kSqliteKeywords));
static_assert(std::ranges::is_sorted(kPostgresqlKeywords));

struct NameStyle {
  std::span<const std::string_view> keywords;
  char open, close;
  // Write a quoted keyword in lower case: PostgreSQL folds a name that is
  // not quoted to lower case, so that is the name it would have meant.
  bool lowerQuoted;
};

// SQLite: brackets, not double quotes, which SQLite takes as a string when
// no column has the name.
constexpr NameStyle kSqliteStyle = {kSqliteKeywords, '[', ']', false};
constexpr NameStyle kPostgresqlStyle = {kPostgresqlKeywords, '"', '"', true};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool IsKeyword(std::string_view part,
               std::span<const std::string_view> keywords) {
  std::array<char, kMaxIdentifierPart> lower{};
  if (part.size() > lower.size()) return false;
  std::ranges::transform(part, lower.begin(), Lower);
  return std::ranges::binary_search(
      keywords, std::string_view(lower.data(), part.size()));
}

}  // namespace

SqlError CheckIdentifier(std::string_view name, std::size_t maxParts,
                         std::string_view what) {
  std::size_t parts = 1;
  std::size_t partStart = 0;
  for (std::size_t index = 0; index <= name.size(); ++index) {
    bool partEnds = index == name.size() || name[index] == '.';
    if (partEnds) {
      if (index == partStart)
        return IdentifierError(name, index + 1, what, "an empty part");
      if (index - partStart > kMaxIdentifierPart)
        return IdentifierError(name, partStart + kMaxIdentifierPart + 1, what,
                               "a part longer than 63 bytes");
      if (index < name.size() && ++parts > maxParts)
        return IdentifierError(name, index + 1, what, "too many parts");
      partStart = index + 1;
      continue;
    }
    bool fits = index == partStart ? IsIdentifierStart(name[index])
                                   : IsIdentifierByte(name[index]);
    if (!fits)
      return IdentifierError(name, index + 1, what,
                             index == partStart && IsIdentifierByte(name[index])
                                 ? "a part starting with a digit"
                                 : "a byte other than a letter, digit or '_'");
  }
  return {};
}

std::string SqlName(std::string_view name, Dialect dialect) {
  const NameStyle& style =
      dialect == Dialect::kPostgresql ? kPostgresqlStyle : kSqliteStyle;
  std::string written;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('.', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (start != 0) written += '.';
    if (!IsKeyword(part, style.keywords)) {
      written += part;
    } else {
      written += style.open;
      for (char c : part) written += style.lowerQuoted ? Lower(c) : c;
      written += style.close;
    }
    start = end + 1;
  }
  return written;
}

}  // namespace condengine::sql
