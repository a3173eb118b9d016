// The slow reference for whole-file conditions: the module-level engine
// evaluates the condition once for a whole file, with a word test that
// looks for the word in each line of a lowercased copy of the file.

#ifndef CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_
#define CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace condgrep::reference {

struct WholeFileLine {
  std::string text;
  std::size_t number = 0;  // from 1
  bool operator==(const WholeFileLine&) const = default;
};

struct WholeFileAnswer {
  bool selected = false;
  std::vector<WholeFileLine> lines;  // of a selected file, those with a word
  bool operator==(const WholeFileAnswer&) const = default;
};

// REQUIRES: the module-level engine holds the prepared condition.
WholeFileAnswer ReferenceWholeFile(std::string_view data);

}  // namespace condgrep::reference

#endif  // CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_
