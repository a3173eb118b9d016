// JSON Lines in ripgrep's shape (condsearch/JsonEvents.h): for each file
// with a selected line a "begin", a "match" per selected line (with its line
// number, byte offset and the stretches its words cover as submatches) and
// a "context" per line of context, then an "end" with the file's figures;
// the run ends with a "summary". A line's submatches are written as their
// batches come.

#include <condprint/Printers.h>
#include <condsearch/JsonEvents.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace condprint {

using condsearch::FileSummary;
using condsearch::MatchRange;
using condsearch::ReportedLine;
namespace json = condsearch::json;
namespace {

json::Stats JsonStatsOf(const SearchStats& stats, double seconds) {
  json::Stats figures;
  figures.seconds = seconds;
  figures.searches = stats.searches;
  figures.searchesWithMatch = stats.searchesWithMatch;
  figures.bytesSearched = stats.bytesSearched;
  figures.bytesPrinted = stats.bytesPrinted;
  figures.matchedLines = stats.matchedLines;
  figures.matches = stats.matches;
  return figures;
}

class JsonPrinter : public Printer {
 public:
  using Printer::Printer;

  // A binary file named as an operand shows its lines, NUL bytes and all,
  // as ripgrep does; one found by the walk shows none.
  bool Selected(const ReportedLine& line) override {
    if (!Shown(line)) return false;
    StartLine(json::kMatch, line, true);
    return true;
  }
  void Context(const ReportedLine& line) override {
    if (Shown(line)) StartLine(json::kContext, line, false);
  }
  void MoreMatches(const ReportedLine& line) override {
    if (inLine_) Submatches(line);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Start() override {
    begun_ = false;
    start_ = Clock::now();
    path_ = target().path == "-" ? "<stdin>" : *label_;
  }

  bool Shown(const ReportedLine& line) const {
    return !line.binary || operand();
  }

  // A file selected as a whole has its begin and end without a line. A
  // binary file found by the walk is skipped: no event, and not counted.
  void Finish(const FileSummary& summary) override {
    if (summary.binary && !operand()) {
      Uncounted();
      return;
    }
    if (summary.selectedAsFile) BeginOnce();
    if (!begun_) return;
    double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    SearchStats stats = stats_;
    stats.bytesPrinted = PrintedOfFile();
    std::optional<std::size_t> binaryOffset;
    if (summary.binary && summary.binaryOffset != SIZE_MAX) {
      binaryOffset = summary.binaryOffset;
    }
    json::AppendEnd(output_, path_, binaryOffset, JsonStatsOf(stats, seconds));
  }

  void BeginOnce() {
    if (begun_) return;
    json::AppendBegin(output_, path_);
    begun_ = true;
  }

  void StartLine(std::string_view type, const ReportedLine& line,
                 bool matches) {
    BeginOnce();
    json::AppendLineStart(output_, type, path_, line,
                          settings_.which && matches);
    inLine_ = true;
    firstSubmatch_ = true;
    Submatches(line);
  }

  // A batch of the line's submatches; the end of the line after the last.
  void Submatches(const ReportedLine& line) {
    for (MatchRange range : line.matches) {
      json::AppendSubmatch(output_, line, range, firstSubmatch_);
      firstSubmatch_ = false;
      ++stats_.matches;
      out_.Bound();
    }
    if (line.moreMatches) return;
    json::AppendLineFinish(output_);
    inLine_ = false;
    LineDone();
  }

  std::string path_;  // as JSON names the file: standard input is <stdin>
  bool begun_ = false;
  bool inLine_ = false;         // a line's submatches are being written
  bool firstSubmatch_ = false;  // none of the line's written yet
  Clock::time_point start_;
};

}  // namespace

std::unique_ptr<Printer> MakeJsonPrinter(const PrintSettings& settings,
                                         PrintOutput& output) {
  return std::make_unique<JsonPrinter>(settings, output);
}

std::string JsonSummary(const SearchStats& stats, double seconds) {
  std::string out;
  json::AppendSummary(out, JsonStatsOf(stats, seconds));
  return out;
}

}  // namespace condprint
