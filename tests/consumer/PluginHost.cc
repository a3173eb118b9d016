// Calls into the plugin, which uses the engine and the SQL library.
#include <cstdio>

int PluginRequiredWords(const char* condition);
int PluginSqlParameters(const char* condition);

int main() {
  int required = PluginRequiredWords("phone and up and (mary or sue)");
  int refused = PluginRequiredWords("phone and (");
  int parameters = PluginSqlParameters("phone and not (mary or sue)");
  std::printf("%d %d %d\n", required, refused, parameters);
  return required == 2 && refused == -1 && parameters == 3 ? 0 : 1;
}
