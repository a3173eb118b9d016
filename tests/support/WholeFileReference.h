// The slow reference for whole-file conditions: the module-level engine
// evaluates the condition once for a whole file, with a word test that
// looks for the word in each line of a lowercased copy of the file.

#ifndef CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_
#define CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_

#include <condsearch/WholeFile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace condsearch::reference {

struct WholeFileLine {
  std::string text;
  std::size_t number = 0;  // from 1
  std::size_t offset = 0;  // of its first byte in the file
  bool operator==(const WholeFileLine&) const = default;
};

struct WholeFileAnswer {
  bool selected = false;
  std::vector<WholeFileLine> lines;  // of a selected file, those with a word
  bool operator==(const WholeFileAnswer&) const = default;
};

// REQUIRES: the module-level engine holds the prepared condition.
WholeFileAnswer ReferenceWholeFile(std::string_view data);

// What `searcher` reports of `target`: whether it is selected, and the lines
// reported, of which the sink takes `stopAfter` at most. `*summary` is what
// End was given; `*ended` whether it was, after Begin and the lines.
WholeFileAnswer SearchedWholeFile(WholeFileSearcher& searcher,
                                  const Target& target, Status* status,
                                  FileSummary* summary, bool* ended,
                                  std::size_t stopAfter = SIZE_MAX);

}  // namespace condsearch::reference

#endif  // CONDENGINE_TESTS_SUPPORT_WHOLEFILEREFERENCE_H_
