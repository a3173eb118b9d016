#include "tests/support/SearchReference.h"

#include <condengine/CondEngine.h>
#include <condengine/Folding.h>
#include <condsearch/Matcher.h>

#include <algorithm>

namespace condsearch::reference {
namespace {

// The module-level engine's word test is a plain function: the line it
// looks in is passed beside it.
thread_local std::string currentLine;

void LineContainsWord(const condengine::Text255& word, bool& found) {
  found = currentLine.find(word.view()) != std::string::npos;
}

}  // namespace

std::vector<std::string> SelectedLines(Searcher& searcher,
                                       std::string_view data, bool invert) {
  std::vector<std::string> lines;
  searcher.SearchBuffer(data, invert, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string> ReferenceLines(std::string_view data, bool invert) {
  std::vector<std::string> lines;
  // Lines found plainly, without the searcher's line iterator.
  for (std::size_t begin = 0; begin < data.size();) {
    std::size_t end = std::min(data.find('\n', begin), data.size());
    std::string_view line = data.substr(begin, end - begin);
    currentLine = condengine::LowerCased(line);
    if (condengine::EvaluateCondition(LineContainsWord) != invert) {
      lines.emplace_back(line);
    }
    begin = end + 1;
  }
  return lines;
}

}  // namespace condsearch::reference
