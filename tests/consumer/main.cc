// Prepares and evaluates a condition through the installed public header.
#include <condengine/CondEngine.h>

#include <cstdio>
#include <string_view>

int main() {
  condengine::ConditionEngine engine;
  if (!engine.Prepare("phone and (mary or sue)")) return 1;
  std::string_view sentence = "i want to phone up mary tonight";
  bool holds = engine.Evaluate([&](std::string_view word) {
    return sentence.find(word) != std::string_view::npos;
  });
  condengine::InitCondEngine();
  condengine::PrepareCondition(condengine::Text255("phone and not phone"));
  bool neverTrue = condengine::ConditionStatus == condengine::StatusNeverTrue;
  std::printf("%s %s\n", holds ? "true" : "false", neverTrue ? "never" : "can");
  return holds && neverTrue ? 0 : 1;
}
