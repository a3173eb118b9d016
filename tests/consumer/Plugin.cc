// A shared library that uses the engine and the SQL library inside: linking
// the static libraries into it needs position-independent code.
#include <condengine/CondEngine.h>
#include <condengine/ConditionSql.h>

#include <string_view>

__attribute__((visibility("default"))) int PluginRequiredWords(
    const char* condition) {
  condengine::ConditionEngine engine;
  if (!engine.Prepare(condition)) return -1;
  int required = 0;
  for (std::size_t i = 0; i < engine.View().WordCount(); ++i)
    required += engine.View().IsRequired(i);
  return required;
}

__attribute__((visibility("default"))) int PluginSqlParameters(
    const char* condition) {
  condengine::ConditionEngine engine;
  if (!engine.Prepare(condition)) return -1;
  auto sql = condengine::sql::BuildSqlCondition(
      engine, condengine::sql::Dialect::kSqlite, "line");
  return sql.ok() ? static_cast<int>(sql.value().parameters.size()) : -1;
}
