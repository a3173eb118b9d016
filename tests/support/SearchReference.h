// condgrep's scan as a list of lines, and the slow reference it is checked
// against: every line evaluated on its own by the module-level engine, with
// the engine's word test over a lowercased copy of the line.

#ifndef CONDENGINE_TESTS_SUPPORT_SEARCHREFERENCE_H_
#define CONDENGINE_TESTS_SUPPORT_SEARCHREFERENCE_H_

#include <condsearch/Searcher.h>

#include <string>
#include <string_view>
#include <vector>

namespace condsearch::reference {

// The lines of `data` that `searcher` selects, in order.
std::vector<std::string> SelectedLines(Searcher& searcher,
                                       std::string_view data, bool invert);

// The lines of `data` that the module-level engine selects, in order.
// REQUIRES: the module-level engine holds the prepared condition.
std::vector<std::string> ReferenceLines(std::string_view data, bool invert);

}  // namespace condsearch::reference

#endif  // CONDENGINE_TESTS_SUPPORT_SEARCHREFERENCE_H_
