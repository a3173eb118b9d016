/*
 * Turns the selected and context lines of one file at a time into text in `output_`, in the form
 * the mode asks for. MakePrinter picks the class; Begin then resets the state of the file before,
 * Selected and Context add lines, and End settles whether the file was selected before Finish adds
 * what depends on the whole file. Begin leaves `output_` alone, so the caller has to take or clear
 * it between files. With a write function set, LineDone and PartDone hand the text over earlier,
 * so that it need not pile up until the end.
 */
#include "tools/condgrep/Printers.h"

#include <string>

namespace condgrep {

using condsearch::FileSummary;
using condsearch::ReportedLine;
using condsearch::Target;
using condsearch::WordMatcher;
namespace {

// Each selected line, or with -o each matched word of it, after the file's
// name, the line's number, the column and the byte offset; context lines
// with "-" in place of ":", and "--" between groups of lines that are not
// next to each other. A binary file's lines are not shown, but that it
// matches is.
class LinePrinter : public Printer {
 public:
  // Keeps a reference to the matcher, which has to outlive the printer; the base copies the
  // settings.
  LinePrinter(const PrintSettings& settings, const WordMatcher& matcher)
      : Printer(settings), matcher_(matcher) {}

  bool Selected(const ReportedLine& line) override {
    // A binary line leaves here before anything is counted or printed; Finish then says that the
    // file matches.
    if (line.binary) return false;
    stats_.matches += CountMatches(matcher_, line.text);
    if (settings_.mode == OutputMode::kOnlyMatching) {
      // Each marked range gets an output line and a prefix of its own, so a line with two words
      // gives two. LineDone follows after both, so a write never parts them.
      matcher_.ForEachMarkedRange(
          line.text, [&](std::size_t begin, std::size_t end) {
            Prefix(line, ':', begin);
            Colored(matchColor_, line.text.substr(begin, end - begin));
            output_ += '\n';
          });
    } else {
      Print(line, ':', matchColor_);
    }
    LineDone();
    return true;
  }

  void Context(const ReportedLine& line) override {
    if (line.binary || settings_.mode == OutputMode::kOnlyMatching) return;
    Print(line, '-', contextMatchColor_);
    LineDone();
  }

 private:
  // Forgets the last file's line, so that no "--" goes before the first line of the next one.
  void Start() override { lastNumber_ = 0; }

  void Finish(const FileSummary& summary) override {
    if (summary.binary && selected()) {
      notice_ = *label_ + ": binary file matches";
    }
  }

  void Print(const ReportedLine& line, char separator,
             const std::string& matchColor) {
    if (settings_.context && lastNumber_ != 0 &&
        line.number > lastNumber_ + 1) {
      Colored(separatorColor_, "--");
      output_ += '\n';
    }
    lastNumber_ = line.number;
    Prefix(line, separator, std::string_view::npos);
    if (settings_.color && settings_.markWords) {
      Marked(line.text, matchColor);
    } else {
      output_ += line.text;
    }
    output_ += '\n';
  }

  // The fields before a line; `at` is the start of the match that -o
  // prints, or npos for a whole line.
  void Prefix(const ReportedLine& line, char separator, std::size_t at) {
    Name(separator);
    auto field = [&](const std::string& color, std::size_t value) {
      Colored(color, std::to_string(value));
      Colored(separatorColor_, std::string_view(&separator, 1));
    };
    if (settings_.lineNumbers) field(settings_.palette.lineNumber, line.number);
    // The conditions, like the column below, are given for selected lines alone: the "-" of a
    // context line leaves them out.
    if (settings_.which && separator == ':') {
      Colored(settings_.palette.lineNumber, JoinedNumbers(line.conditions));
      Colored(separatorColor_, std::string_view(&separator, 1));
    }
    // Columns count from 1 and offsets from 0: a match at 7 in a line at offset 100 gives column 8
    // and, with -o, offset 107; for a whole line the offset stays 100.
    if (settings_.column && separator == ':') {
      field(settings_.palette.lineNumber,
            1 + (at != std::string_view::npos ? at : FirstMatch(line.text)));
    }
    if (settings_.byteOffset) {
      field(settings_.palette.byteOffset,
            line.offset + (at != std::string_view::npos ? at : 0));
    }
  }

  // Takes the smallest start, so the order of the ranges does not matter; a line with no marked
  // word gives 0, hence column 1.
  std::size_t FirstMatch(std::string_view text) const {
    std::size_t first = std::string_view::npos;
    matcher_.ForEachMarkedRange(text, [&](std::size_t begin, std::size_t) {
      first = std::min(first, begin);
    });
    return first == std::string_view::npos ? 0 : first;
  }

  // Copies the text between ranges plain and the ranges coloured: "a foo b" with the range 2 to 5
  // adds "a ", the coloured "foo", then " b". The ranges have to rise without overlap, since
  // `begin - done` would otherwise wrap round.
  void Marked(std::string_view text, const std::string& color) {
    std::size_t done = 0;
    matcher_.ForEachMarkedRange(text, [&](std::size_t begin, std::size_t end) {
      output_ += text.substr(done, begin - done);
      Colored(color, text.substr(begin, end - begin));
      done = end;
    });
    output_ += text.substr(done);
  }

  const WordMatcher& matcher_;
  // These copies can be taken from `settings_` because the base is initialised before the members
  // here.
  const std::string matchColor_ = settings_.palette.selectedMatch;
  const std::string contextMatchColor_ = settings_.palette.contextMatch;
  const std::string separatorColor_ = settings_.palette.separator;
  std::size_t lastNumber_ = 0;  // of the last line printed, 0 for none
};

// A count of selected lines, or of matched words, per file.
class CountPrinter : public Printer {
 public:
  CountPrinter(const PrintSettings& settings, const WordMatcher& matcher)
      : Printer(settings), matcher_(matcher) {}
  bool Selected(const ReportedLine& line) override {
    // Only words are added up here; the number of lines comes with the summary.
    stats_.matches += CountMatches(matcher_, line.text);
    return true;
  }

 private:
  void Finish(const FileSummary& summary) override {
    if (settings_.selectedFilesOnly && !selected()) return;
    Name(':');
    // With kCountMatches the figure stays 0 unless `countMatches` is set too, since CountMatches
    // returns 0 without it.
    bool words = settings_.mode == OutputMode::kCountMatches;
    output_ += std::to_string(words ? stats_.matches : summary.selected);
    output_ += '\n';
  }

  const WordMatcher& matcher_;
};

// The file's name when it has a selected line (or, for -L, when not).
class NamePrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const ReportedLine&) override { return false; }

 private:
  void Finish(const FileSummary&) override {
    bool without = settings_.mode == OutputMode::kNamesWithout;
    // kNames skips a file without a selected line, kNamesWithout a file that has one.
    if (selected() == without) return;
    // The NUL asks for the name alone, whatever `showNames` says. Name adds the NUL of -Z itself,
    // so just the line end is left to add.
    Name('\0');
    if (!settings_.nullAfterName) output_ += '\n';
  }
};

// Prints nothing, but selected() still gives the answer after End.
class QuietPrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const ReportedLine&) override { return false; }

 private:
  void Finish(const FileSummary&) override {}
};

}  // namespace

std::string JoinedNumbers(std::span<const std::uint64_t> numbers) {
  std::string joined;
  for (std::uint64_t number : numbers) {
    if (!joined.empty()) joined += ',';
    joined += std::to_string(number);
  }
  return joined;
}

void SearchStats::Add(const SearchStats& other) {
  searches += other.searches;
  searchesWithMatch += other.searchesWithMatch;
  bytesSearched += other.bytesSearched;
  bytesPrinted += other.bytesPrinted;
  matchedLines += other.matchedLines;
  matches += other.matches;
}

void Printer::Begin(const Target& target) {
  // Just a pointer is kept, so the target has to live until End has run.
  label_ = &target.label;
  selected_ = false;
  stats_ = {};
  notice_.clear();
  Start();
}

void Printer::PartDone() {
  if (write_) write_(output_, false);
}

void Printer::LineDone() {
  if (!write_) return;
  // Tested after whole lines, so the output can pass the bound by the last line's text. It comes
  // before `lineBuffered`, so that a full output is passed on as one that must be written.
  if (output_.size() >= kOutputBound) {
    write_(output_, true);
  } else if (settings_.lineBuffered) {
    write_(output_, false);
  }
}

void Printer::End(const FileSummary& summary) {
  // Set before Finish, which reads selected(). `matches` is not set below, as it was added up line
  // by line.
  selected_ = summary.selected > 0 || summary.selectedAsFile;
  Finish(summary);
  stats_.searches = 1;
  stats_.searchesWithMatch = selected_;
  stats_.bytesSearched = summary.bytes;
  stats_.matchedLines = summary.selected;
}

std::size_t Printer::CountMatches(const WordMatcher& matcher,
                                  std::string_view line) {
  // Spares another pass over the line when the figure is not wanted.
  if (!settings_.countMatches) return 0;
  std::size_t count = 0;
  matcher.ForEachMarkedRange(line, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

void Printer::Colored(std::string_view color, std::string_view text) {
  if (!settings_.color) {
    output_ += text;
    return;
  }
  output_ += settings_.palette.Start(color);
  output_ += text;
  output_ += settings_.palette.End();
}

void Printer::Name(char separator) {
  if (separator == '\0') {  // the name alone
    Colored(settings_.palette.fileName, *label_);
    if (settings_.nullAfterName) output_ += '\0';
    return;
  }
  if (!settings_.showNames) return;
  Colored(settings_.palette.fileName, *label_);
  // With -Z the NUL stands in place of the separator, not beside it.
  if (settings_.nullAfterName) {
    output_ += '\0';
  } else {
    Colored(settings_.palette.separator, std::string_view(&separator, 1));
  }
}

std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     const WordMatcher& matcher) {
  // There is no default case, so a compiler can warn of a mode left out; the two line modes leave
  // the switch for LinePrinter.
  switch (settings.mode) {
    case OutputMode::kCount:
    case OutputMode::kCountMatches:
      return std::make_unique<CountPrinter>(settings, matcher);
    case OutputMode::kNames:
    case OutputMode::kNamesWithout:
      return std::make_unique<NamePrinter>(settings);
    case OutputMode::kQuiet:
      return std::make_unique<QuietPrinter>(settings);
    case OutputMode::kJson:
      return MakeJsonPrinter(settings, matcher);
    case OutputMode::kLines:
    case OutputMode::kOnlyMatching:
      break;
  }
  return std::make_unique<LinePrinter>(settings, matcher);
}

}  // namespace condgrep
