#include <condprint/Printers.h>

#include <string>

namespace condprint {

using condsearch::FileSummary;
using condsearch::ReportedLine;
using condsearch::Target;
namespace {

// Each selected line, or with -o each matched word of it, after the file's
// name, the line's number, the column and the byte offset; context lines
// with "-" in place of ":", and "--" between groups of lines that are not
// next to each other. A binary file's lines are not shown, but that it
// matches is. A line's matches come in batches: a line is finished with its
// last batch.
class LinePrinter : public Printer {
 public:
  using Printer::Printer;

  bool Selected(const ReportedLine& line) override {
    if (line.binary) return false;
    StartLine(line, ':', settings_.markSelected, matchColor_);
    return true;
  }

  void Context(const ReportedLine& line) override {
    if (line.binary || settings_.mode == OutputMode::kOnlyMatching) return;
    StartLine(line, '-', settings_.markContext, contextMatchColor_);
  }

  void MoreMatches(const ReportedLine& line) override {
    if (line.binary || lineColor_ == nullptr) return;
    Matches(line);
  }

  void ContextBreak() override {
    if (!separator_.empty()) output_ += separator_;
  }

 private:
  void Finish(const FileSummary& summary) override {
    if (summary.binary && selected()) {
      notice_ = *label_ + ": binary file matches";
    }
  }

  void Start() override { headed_ = false; }

  void StartLine(const ReportedLine& line, char separator, bool marked,
                 const std::string& matchColor) {
    lineSeparator_ = separator;
    lineMarked_ = marked;
    lineColor_ = &matchColor;
    done_ = 0;
    lineMatches_ = 0;
    omitted_ = settings_.maxColumns > 0 &&
               line.text.size() > settings_.maxColumns &&
               settings_.mode != OutputMode::kOnlyMatching;
    if (settings_.mode != OutputMode::kOnlyMatching && !PerMatch(line)) {
      Prefix(line, separator, std::string_view::npos);
    }
    Matches(line);
  }

  // Whether the line is printed once for each of its matches (--vimgrep).
  bool PerMatch(const ReportedLine& line) const {
    return settings_.vimgrep && lineSeparator_ == ':' &&
           (!line.matches.empty() || lineMatches_ > 0);
  }

  // A batch of the line's matches; the end of the line after the last.
  void Matches(const ReportedLine& line) {
    if (lineSeparator_ == ':') CountMatches(line);
    bool perMatch = PerMatch(line);
    std::size_t before = lineMatches_;
    lineMatches_ += line.matches.size();
    if (settings_.mode == OutputMode::kOnlyMatching) {
      for (condsearch::MatchRange range : line.matches) {
        Prefix(line, ':', range.begin);
        Colored(*lineColor_,
                line.text.substr(range.begin, range.end - range.begin));
        output_ += '\n';
        out_.Bound();
      }
    } else if (perMatch) {
      // The count of an omitted line is known when it came in one batch.
      bool counted = before == 0 && !line.moreMatches;
      for (condsearch::MatchRange range : line.matches) {
        Prefix(line, ':', range.begin);
        if (omitted_) {
          Omitted(counted ? line.matches.size() : 0);
        } else {
          output_ += line.text;
        }
        output_ += '\n';
        out_.Bound();
      }
    } else if (omitted_) {
      // Only counted.
    } else if (settings_.color && lineMarked_) {
      for (condsearch::MatchRange range : line.matches) {
        output_ += line.text.substr(done_, range.begin - done_);
        Colored(*lineColor_,
                line.text.substr(range.begin, range.end - range.begin));
        done_ = range.end;
        out_.Bound();
      }
    }
    if (line.moreMatches) return;
    if (settings_.mode != OutputMode::kOnlyMatching && !perMatch) {
      if (omitted_) {
        Omitted(lineMatches_);
      } else {
        output_ += line.text.substr(done_);
      }
      output_ += '\n';
    }
    lineColor_ = nullptr;
    LineDone();
  }

  // ripgrep's notice in place of a line over --max-columns; `matches` of it
  // when they are known.
  void Omitted(std::size_t matches) {
    if (lineSeparator_ != ':') {
      output_ += "[Omitted long context line]";
    } else if (matches == 0) {
      output_ += "[Omitted long matching line]";
    } else {
      output_ +=
          "[Omitted long line with " + std::to_string(matches) + " matches]";
    }
  }

  // The fields before a line; `at` is the start of the match that -o
  // prints, or npos for a whole line.
  void Prefix(const ReportedLine& line, char separator, std::size_t at) {
    if (!settings_.heading) {
      Name(separator);
    } else if (!headed_) {  // the name once, above the file's first line
      Colored(settings_.palette.fileName, *label_);
      output_ += '\n';
      headed_ = true;
    }
    auto field = [&](const std::string& color, std::size_t value) {
      Colored(color, std::to_string(value));
      Colored(separatorColor_, std::string_view(&separator, 1));
    };
    if (settings_.lineNumbers) field(settings_.palette.lineNumber, line.number);
    if (settings_.which && separator == ':') {
      Colored(settings_.palette.lineNumber, JoinedNumbers(line.conditions));
      Colored(separatorColor_, std::string_view(&separator, 1));
    }
    if (settings_.column && separator == ':') {
      std::size_t first = line.matches.empty() ? 0 : line.matches[0].begin;
      field(settings_.palette.lineNumber,
            1 + (at != std::string_view::npos ? at : first));
    }
    if (settings_.byteOffset) {
      field(settings_.palette.byteOffset,
            line.offset + (at != std::string_view::npos ? at : 0));
    }
  }

  const std::string matchColor_ = settings_.palette.selectedMatch;
  const std::string contextMatchColor_ = settings_.palette.contextMatch;
  const std::string separatorColor_ = settings_.palette.separator;
  const std::string separator_ = settings_.mode == OutputMode::kLines
                                     ? GroupSeparator(settings_)
                                     : std::string();
  // Of the line being printed: its separator, the colour of its matches
  // (null between lines), and how much of its text is printed.
  char lineSeparator_ = ':';
  bool lineMarked_ = false;
  std::size_t lineMatches_ = 0;  // its matches so far
  bool omitted_ = false;         // longer than --max-columns
  bool headed_ = false;          // the file's heading is printed
  const std::string* lineColor_ = nullptr;
  std::size_t done_ = 0;
};

// A count of selected lines, or of matched words, per file.
class CountPrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const ReportedLine& line) override {
    CountMatches(line);
    return true;
  }
  void MoreMatches(const ReportedLine& line) override { CountMatches(line); }

 private:
  void Finish(const FileSummary& summary) override {
    if (settings_.selectedFilesOnly && !selected()) return;
    Name(':');
    bool words = settings_.mode == OutputMode::kCountMatches;
    output_ += std::to_string(words ? stats_.matches : summary.selected);
    output_ += '\n';
  }
};

// The file's name when it has a selected line (or, for -L, when not).
class NamePrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const ReportedLine&) override { return false; }

 private:
  void Finish(const FileSummary&) override {
    bool without = settings_.mode == OutputMode::kNamesWithout;
    if (selected() == without) return;
    Name('\0');
    if (!settings_.nullAfterName) output_ += '\n';
  }
};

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
  label_ = &target.label;
  target_ = &target;
  selected_ = false;
  uncounted_ = false;
  stats_ = {};
  notice_.clear();
  startWritten_ = out_.written();
  startSize_ = output_.size();
  Start();
}

void Printer::PartDone() { out_.MayWrite(false); }

void Printer::LineDone() {
  if (output_.size() >= PrintOutput::kBound) {
    out_.MayWrite(true);
  } else if (settings_.lineBuffered) {
    out_.MayWrite(false);
  }
}

std::size_t Printer::PrintedOfFile() const {
  return out_.written() - startWritten_ + output_.size() - startSize_;
}

void Printer::End(const FileSummary& summary) {
  selected_ = summary.selected > 0 || summary.selectedAsFile;
  stats_.searches = 1;
  stats_.searchesWithMatch = selected_;
  stats_.bytesSearched = summary.bytes;
  stats_.matchedLines = summary.selected;
  Finish(summary);
  if (uncounted_) {
    selected_ = false;
    stats_ = {};
  }
}

condsearch::MatchReport MatchesNeeded(const PrintSettings& settings) {
  using condsearch::MatchReport;
  bool lines = settings.mode == OutputMode::kLines;
  bool marked = lines && settings.color;
  if (marked && settings.markContext && settings.context) {
    return MatchReport::kSelectedAndContext;
  }
  bool needed = (marked && settings.markSelected) ||
                (lines && (settings.column || settings.vimgrep)) ||
                settings.mode == OutputMode::kOnlyMatching ||
                settings.mode == OutputMode::kJson || settings.countMatches;
  return needed ? MatchReport::kSelected : MatchReport::kNone;
}

std::string FileSeparator(const PrintSettings& settings) {
  bool headings =
      settings.heading && (settings.mode == OutputMode::kLines ||
                           settings.mode == OutputMode::kOnlyMatching);
  return headings ? "\n" : GroupSeparator(settings);
}

std::string GroupSeparator(const PrintSettings& settings) {
  // JSON Lines hold nothing but JSON.
  bool groups = settings.context && settings.mode == OutputMode::kLines;
  if (!groups) return {};
  std::string separator =
      settings.color ? settings.palette.Start(settings.palette.separator) +
                           "--" + std::string(settings.palette.End())
                     : "--";
  return separator + '\n';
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
  if (settings_.nullAfterName) {
    output_ += '\0';
  } else {
    Colored(settings_.palette.separator, std::string_view(&separator, 1));
  }
}

std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     PrintOutput& output) {
  switch (settings.mode) {
    case OutputMode::kCount:
    case OutputMode::kCountMatches:
      return std::make_unique<CountPrinter>(settings, output);
    case OutputMode::kNames:
    case OutputMode::kNamesWithout:
      return std::make_unique<NamePrinter>(settings, output);
    case OutputMode::kQuiet:
      return std::make_unique<QuietPrinter>(settings, output);
    case OutputMode::kJson:
      return MakeJsonPrinter(settings, output);
    case OutputMode::kLines:
    case OutputMode::kOnlyMatching:
      break;
  }
  return std::make_unique<LinePrinter>(settings, output);
}

}  // namespace condprint
