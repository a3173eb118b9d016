#include "tools/condgrep/Printers.h"

#include <string>

namespace condgrep {
namespace {

// grep's default colours.
constexpr std::string_view kMatchColor = "\x1b[01;31m\x1b[K";
constexpr std::string_view kFileColor = "\x1b[35m\x1b[K";
constexpr std::string_view kLineColor = "\x1b[32m\x1b[K";
constexpr std::string_view kSeparatorColor = "\x1b[36m\x1b[K";
constexpr std::string_view kColorEnd = "\x1b[m\x1b[K";

// Each selected line, after the file's name and the line's number; a binary
// file's lines are not shown, but that it matches is.
class LinePrinter : public Printer {
 public:
  LinePrinter(const PrintSettings& settings, const WordMatcher& matcher)
      : Printer(settings), matcher_(matcher) {}

  bool Selected(const SelectedLine& line) override {
    if (line.binary) return false;
    Name(true);
    if (settings_.lineNumbers) {
      Colored(kLineColor, std::to_string(line.number));
      Colored(kSeparatorColor, ":");
    }
    if (settings_.color && settings_.markWords) {
      Marked(line.text);
    } else {
      output_ += line.text;
    }
    output_ += '\n';
    return true;
  }

 private:
  void Finish(const FileSummary& summary) override {
    if (summary.binary && summary.selected > 0) {
      output_ += "condgrep: " + *label_ + ": binary file matches\n";
    }
  }

  void Marked(std::string_view text) {
    std::size_t done = 0;
    for (auto [begin, end] : matcher_.WordRanges(text)) {
      output_ += text.substr(done, begin - done);
      Colored(kMatchColor, text.substr(begin, end - begin));
      done = end;
    }
    output_ += text.substr(done);
  }

  const WordMatcher& matcher_;
};

class CountPrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const SelectedLine&) override { return true; }

 private:
  void Finish(const FileSummary& summary) override {
    Name(true);
    output_ += std::to_string(summary.selected) + "\n";
  }
};

class NamePrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const SelectedLine&) override { return false; }

 private:
  void Finish(const FileSummary& summary) override {
    if (summary.selected == 0) return;
    Name(false);
    output_ += "\n";
  }
};

class QuietPrinter : public Printer {
 public:
  using Printer::Printer;
  bool Selected(const SelectedLine&) override { return false; }

 private:
  void Finish(const FileSummary&) override {}
};

}  // namespace

void Printer::Begin(const Target& target) {
  label_ = &target.label;
  selected_ = false;
}

void Printer::PartDone() {
  if (onPart_) onPart_(output_);
}

void Printer::End(const FileSummary& summary) {
  selected_ = summary.selected > 0;
  Finish(summary);
}

void Printer::Colored(std::string_view color, std::string_view text) {
  if (settings_.color) output_ += color;
  output_ += text;
  if (settings_.color) output_ += kColorEnd;
}

void Printer::Name(bool separator) {
  if (!settings_.showNames && separator) return;
  Colored(kFileColor, *label_);
  if (separator) Colored(kSeparatorColor, ":");
}

std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     const WordMatcher& matcher) {
  switch (settings.mode) {
    case OutputMode::kCount:
      return std::make_unique<CountPrinter>(settings);
    case OutputMode::kNames:
      return std::make_unique<NamePrinter>(settings);
    case OutputMode::kQuiet:
      return std::make_unique<QuietPrinter>(settings);
    case OutputMode::kLines:
      break;
  }
  return std::make_unique<LinePrinter>(settings, matcher);
}

}  // namespace condgrep
