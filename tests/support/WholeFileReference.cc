#include "tests/support/WholeFileReference.h"

#include <condengine/CondEngine.h>

#include <algorithm>

#include "tools/condgrep/Matcher.h"

namespace condgrep::reference {
namespace {

// The module-level engine's word test is a plain function: the lines it
// looks in are passed beside it.
thread_local std::vector<std::string> currentLines;

bool LineHolds(const std::string& line, std::string_view word) {
  return line.find(word) != std::string::npos;
}

void FileContainsWord(const condengine::Text255& word, bool& found) {
  found = std::any_of(
      currentLines.begin(), currentLines.end(),
      [&](const std::string& line) { return LineHolds(line, word.view()); });
}

}  // namespace

WholeFileAnswer ReferenceWholeFile(std::string_view data) {
  std::vector<std::string> lines;  // as written
  for (std::size_t begin = 0; begin < data.size();) {
    std::size_t end = std::min(data.find('\n', begin), data.size());
    lines.emplace_back(data.substr(begin, end - begin));
    begin = end + 1;
  }
  currentLines.clear();
  for (const std::string& line : lines)
    currentLines.push_back(LowerCased(line));
  WholeFileAnswer answer;
  answer.selected = condengine::EvaluateCondition(FileContainsWord);
  if (!answer.selected) return answer;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (char letter = 'b'; letter <= condengine::LastLetter; ++letter) {
      if (LineHolds(currentLines[i], condengine::WordTable[letter].view())) {
        answer.lines.push_back({lines[i], i + 1});
        break;
      }
    }
  }
  return answer;
}

}  // namespace condgrep::reference
