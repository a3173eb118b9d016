// Turns a condition into SQL with CondEngine::sql, through the installed
// header <condengine/ConditionSql.h>, and prints the expression and its
// parameters, then the error of a refused condition.
#include <condengine/CondEngine.h>
#include <condengine/ConditionSql.h>

#include <cstdio>

using condengine::ConditionEngine;
using condengine::sql::BuildSqlCondition;
using condengine::sql::Dialect;

int main() {
  ConditionEngine engine;
  if (!engine.Prepare("phone and not mary")) return 1;
  auto sql = BuildSqlCondition(engine, Dialect::kSqlite, "line");
  if (!sql.ok()) return 1;
  std::printf("%s", sql.value().expression.c_str());
  for (const condengine::sql::SqlParameter& parameter : sql.value().parameters)
    std::printf(" %s", parameter.value.c_str());
  static_cast<void>(engine.Prepare("phone and (mary"));
  auto refused = BuildSqlCondition(engine, Dialect::kPostgresql, "line");
  std::printf(" | %s\n", refused.error().message.c_str());
  return refused.ok() ? 1 : 0;
}
