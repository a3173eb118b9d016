// Calls into the plugin, which uses the engine.
#include <cstdio>

int PluginRequiredWords(const char* condition);

int main() {
  int required = PluginRequiredWords("phone and up and (mary or sue)");
  int refused = PluginRequiredWords("phone and (");
  std::printf("%d %d\n", required, refused);
  return required == 2 && refused == -1 ? 0 : 1;
}
