/*
 * Gives two answers for a whole-file condition, to be compared: what a searcher reports to a
 * recording sink, and what the module-level engine decides with a plain substring test. The
 * reference fills a thread-local list of lowercased lines, evaluates the condition once over it,
 * then collects the lines that hold a word. The list must be filled before evaluation, since the
 * word test receives only the word.
 */
#include "tests/support/WholeFileReference.h"

#include <condengine/CondEngine.h>
#include <condengine/Folding.h>
#include <condsearch/Matcher.h>

#include <algorithm>

namespace condsearch::reference {
namespace {

// The module-level engine's word test is a plain function: the lines it
// looks in are passed beside it.
thread_local std::vector<std::string> currentLines;

bool LineHolds(const std::string& line, std::string_view word) {
  return line.find(word) != std::string::npos;
}

// Different words may be found in different lines, but a word cannot match across a line break.
void FileContainsWord(const condengine::Text255& word, bool& found) {
  found = std::any_of(
      currentLines.begin(), currentLines.end(),
      [&](const std::string& line) { return LineHolds(line, word.view()); });
}

// Records what a search reports, in the order the sink is told it.
class RecordingSink : public Sink {
 public:
  explicit RecordingSink(std::size_t stopAfter) : stopAfter_(stopAfter) {}
  void Begin(const Target&) override { begun_ = true; }
  bool Selected(const ReportedLine& line) override {
    // One call before Begin or after End clears this for good.
    inOrder_ &= begun_ && !ended_;
    answer_.lines.push_back({std::string(line.text), line.number, line.offset});
    // The line is stored before the count is checked, so with a limit of 2 the second line is kept
    // and then stops the search.
    return answer_.lines.size() < stopAfter_;
  }
  void End(const FileSummary& summary) override {
    inOrder_ &= begun_ && !ended_;
    summary_ = summary;
    answer_.selected = summary.selectedAsFile;
    ended_ = true;
  }

  const WholeFileAnswer& answer() const { return answer_; }
  const FileSummary& summary() const { return summary_; }
  bool EndedInOrder() const { return ended_ && inOrder_; }

 private:
  const std::size_t stopAfter_;
  WholeFileAnswer answer_;
  FileSummary summary_;
  bool begun_ = false;
  bool ended_ = false;
  bool inOrder_ = true;
};

}  // namespace

WholeFileAnswer SearchedWholeFile(WholeFileSearcher& searcher,
                                  const Target& target, Status* status,
                                  FileSummary* summary, bool* ended,
                                  std::size_t stopAfter) {
  RecordingSink sink(stopAfter);
  *status = searcher.Search(target, sink);
  *summary = sink.summary();
  *ended = sink.EndedInOrder();
  return sink.answer();
}

WholeFileAnswer ReferenceWholeFile(std::string_view data) {
  std::vector<std::string> lines;  // as written
  std::vector<std::size_t> offsets;
  for (std::size_t begin = 0; begin < data.size();) {
    // A final newline adds no empty line: "a\nb\n" gives offsets 0 and 2, then begin reaches the
    // size, 4.
    std::size_t end = std::min(data.find('\n', begin), data.size());
    lines.emplace_back(data.substr(begin, end - begin));
    offsets.push_back(begin);
    begin = end + 1;
  }
  // The list outlives the call, so lines of an earlier file must go first.
  currentLines.clear();
  for (const std::string& line : lines)
    currentLines.push_back(condengine::LowerCased(line));
  WholeFileAnswer answer;
  answer.selected = condengine::EvaluateCondition(FileContainsWord);
  if (!answer.selected) return answer;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line is reported once, however many words it holds. A file selected by a negation may have
    // no such line.
    for (char letter = 'b'; letter <= condengine::LastLetter; ++letter) {
      if (LineHolds(currentLines[i], condengine::WordTable[letter].view())) {
        answer.lines.push_back({lines[i], i + 1, offsets[i]});
        break;
      }
    }
  }
  return answer;
}

}  // namespace condsearch::reference
