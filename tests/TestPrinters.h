// Shared test helpers: printing texts and a word test that records its calls.

#ifndef CONDENGINE_TESTS_TESTPRINTERS_H_
#define CONDENGINE_TESTS_TESTPRINTERS_H_

#include <condengine/CondEngine.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace condengine {

inline void PrintTo(const Text255& text, std::ostream* out) {
  *out << "\"" << text.view() << "\"";
}

}  // namespace condengine

// A module-level WordTest has no context, so the recorder it reports to is a
// global the test sets up.
struct CallRecorder {
  std::set<std::string> present;
  std::vector<std::string> calls;

  static CallRecorder*& Current() {
    static CallRecorder* current = nullptr;
    return current;
  }
  static void Test(const condengine::Text255& word, bool& found) {
    CallRecorder& self = *Current();
    self.calls.emplace_back(word.view());
    found = self.present.count(std::string(word.view())) > 0;
  }
};

#endif  // CONDENGINE_TESTS_TESTPRINTERS_H_
