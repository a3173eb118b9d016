// Prepares and evaluates a condition through the installed public header, and
// prints the version the headers give.
#include <condengine/CondEngine.h>
#include <condengine/Version.h>

#include <cstdio>
#include <string_view>

static_assert(CONDENGINE_VERSION_MAJOR >= 0 && CONDENGINE_VERSION_MINOR >= 0 &&
              CONDENGINE_VERSION_PATCH >= 0);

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
  std::printf("%s %s %d.%d.%d %s\n", holds ? "true" : "false",
              neverTrue ? "never" : "can", CONDENGINE_VERSION_MAJOR,
              CONDENGINE_VERSION_MINOR, CONDENGINE_VERSION_PATCH,
              CONDENGINE_VERSION_STRING);
  return holds && neverTrue ? 0 : 1;
}
