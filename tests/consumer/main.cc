// Prepares and evaluates a condition through the installed public headers,
// and prints the version the headers give.
#include <condengine/CondEngine.h>
#include <condengine/Folding.h>
#include <condengine/Version.h>

#include <cstdio>
#include <string>
#include <string_view>

static_assert(CONDENGINE_VERSION_MAJOR >= 0 && CONDENGINE_VERSION_MINOR >= 0 &&
              CONDENGINE_VERSION_PATCH >= 0);

int main() {
  condengine::ConditionEngine engine;
  if (!engine.Prepare("Phone and (mary or sue)")) return 1;
  // The search below is case-sensitive, so the sentence is lowered; the match also relies on the
  // engine handing over "phone" for the condition's "Phone".
  std::string sentence = condengine::LowerCased("I want to PHONE up Mary");
  bool holds = engine.Evaluate([&](std::string_view word) {
    return sentence.find(word) != std::string_view::npos;
  });
  condengine::WordSets sets = engine.View().MinimalWordSets();
  // Bit i stands for word i in order of appearance: phone 0, mary 1, sue 2. So 0b011 is phone with
  // mary, and 0b101 is phone with sue.
  if (sets.size() != 2 || sets[0] != 0b011 || sets[1] != 0b101) return 1;
  if (engine.View().Spelling(0) != "Phone") return 1;
  condengine::InitCondEngine();
  condengine::PrepareCondition(condengine::Text255("phone and not phone"));
  // The status is shared state, so it is read after the prepare call that sets it.
  bool neverTrue = condengine::ConditionStatus == condengine::StatusNeverTrue;
  std::printf("%s %s %d.%d.%d %s\n", holds ? "true" : "false",
              neverTrue ? "never" : "can", CONDENGINE_VERSION_MAJOR,
              CONDENGINE_VERSION_MINOR, CONDENGINE_VERSION_PATCH,
              CONDENGINE_VERSION_STRING);
  return holds && neverTrue ? 0 : 1;
}
