// A shared library that uses the engine inside: linking the static library
// into it needs position-independent code.
#include <condengine/CondEngine.h>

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
