#include "tools/condgrep/Searcher.h"

#include <algorithm>

namespace condgrep {
namespace {

using condengine::FunctionRef;

// Large buffers are scanned in pieces the matcher's 32-bit lengths can take,
// each ending at a line end.
constexpr std::size_t kMaxScan = std::size_t{1} << 30;

// Calls `select` for every line of data[begin, limit); false if stopped.
bool SelectEachLine(std::string_view data, std::size_t begin, std::size_t limit,
                    FunctionRef<bool(Line)> select) {
  LineIterator lines(data, begin, limit);
  for (Line line; lines.Next(&line);) {
    if (!select(line)) return false;
  }
  return true;
}

}  // namespace

std::size_t Searcher::SearchPiece(
    std::string_view data, bool invert,
    FunctionRef<bool(std::string_view)> onSelected, bool* stopped) {
  const condengine::ConditionEngine& engine = matcher_.engine();
  std::size_t selected = 0;
  auto select = [&](Line line) {
    ++selected;
    return onSelected(TextOf(data, line));
  };
  auto decide = [&](Line line, std::uint32_t mask) {
    return engine.EvaluateMask(mask) == invert || select(line);
  };
  bool selectLinesWithoutWords = engine.EvaluateMask(0) != invert;
  std::size_t resume = 0;
  ScanEnd end;
  if (!selectLinesWithoutWords) {
    // Only lines holding a word can be selected; without inversion, only
    // lines holding the required word can match.
    Narrowing narrowing = matcher_.HasRequiredWord() && !invert
                              ? Narrowing::kRequiredWord
                              : Narrowing::kAnyWord;
    end = matcher_.ScanLines(scratch_, data, narrowing, decide, &resume);
  } else {
    std::size_t next = 0;  // the first line not yet decided
    end = matcher_.ScanLines(
        scratch_, data, Narrowing::kAnyWord,
        [&](Line line, std::uint32_t mask) {
          if (!SelectEachLine(data, next, line.begin, select)) return false;
          next = line.end + 1;
          return decide(line, mask);
        },
        &resume);
    if (end == ScanEnd::kDone) {
      end = SelectEachLine(data, next, data.size(), select) ? ScanEnd::kDone
                                                            : ScanEnd::kStopped;
    }
  }
  if (end == ScanEnd::kFailed) {
    // The lines the matcher left undecided are decided without it.
    end = SelectEachLine(data, resume, data.size(),
                         [&](Line line) {
                           return decide(line,
                                         matcher_.MaskOf(TextOf(data, line)));
                         })
              ? ScanEnd::kDone
              : ScanEnd::kStopped;
  }
  *stopped = end == ScanEnd::kStopped;
  return selected;
}

std::size_t Searcher::SearchBuffer(
    std::string_view data, bool invert,
    FunctionRef<bool(std::string_view line)> onSelected) {
  std::size_t selected = 0;
  bool stopped = false;
  while (!data.empty() && !stopped) {
    std::size_t length = data.size();
    if (length > kMaxScan) {
      const void* newline = memrchr(data.data(), '\n', kMaxScan);
      length = newline ? static_cast<const char*>(newline) - data.data() + 1
                       : kMaxScan;
    }
    selected +=
        SearchPiece(data.substr(0, length), invert, onSelected, &stopped);
    data.remove_prefix(length);
  }
  return selected;
}

Status Searcher::Search(const Target& target, Sink& sink) {
  if (Status opened = reader_.Open(target, !settings_.binaryAsText);
      !opened.ok()) {
    return opened.About(target.label);
  }
  sink.Begin(target);
  FileSummary summary;
  std::size_t lineNumber = 1;  // of the line at `counted`
  bool stopped = false;
  while (!stopped) {
    std::string_view part;
    if (Status read = reader_.Next(&part); !read.ok()) {
      return read.About(target.label);
    }
    if (part.empty()) break;
    // Known from the first part on, but a pipe may turn out to be binary
    // later in its head.
    summary.binary = !settings_.binaryAsText && reader_.HeadHasNul();
    const char* counted = part.data();
    summary.selected +=
        SearchBuffer(part, settings_.invert, [&](std::string_view line) {
          SelectedLine selected{line, 0, summary.binary};
          if (settings_.lineNumbers) {
            lineNumber += std::count(counted, line.data(), '\n');
            counted = line.data();
            selected.number = lineNumber;
          }
          stopped = !sink.Selected(selected);
          return !stopped;
        });
    if (settings_.lineNumbers) {
      lineNumber += std::count(counted, part.data() + part.size(), '\n');
    }
    if (!reader_.IsRegular()) sink.PartDone();
  }
  sink.End(summary);
  return Status();
}

}  // namespace condgrep
