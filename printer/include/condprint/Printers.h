// The printers: sinks that turn a file's selected lines into condgrep's
// output — the lines with their context, the matched words alone, counts,
// file names, or JSON Lines — with grep's colours. Each printer collects one
// file's output at a time, for the pipeline to write, and the figures of the
// search that --stats and the JSON summary report.
//
// Thread safety: one printer per thread.

#ifndef CONDENGINE_PRINTER_PRINTERS_H_
#define CONDENGINE_PRINTER_PRINTERS_H_

#include <condprint/Colors.h>
#include <condsearch/Sink.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace condprint {

enum class OutputMode {
  kLines,         // the selected lines, with context when asked for
  kOnlyMatching,  // each matched word or phrase of a selected line
  kCount,         // a count of selected lines per file
  kCountMatches,  // a count of matched words and phrases per file
  kNames,         // the names of files with a selected line
  kNamesWithout,  // the names of files without one
  kQuiet,         // nothing
  kJson,          // JSON Lines: begin, match and context, end
};

struct PrintSettings {
  OutputMode mode = OutputMode::kLines;
  bool showNames = false;      // the file's name before each line or count
  bool lineNumbers = false;    // the line number before each line
  bool byteOffset = false;     // the byte offset before each line
  bool column = false;         // the column of the line's first match
  bool nullAfterName = false;  // a NUL after a file's name
  bool lineBuffered = false;   // every line written at once
  bool color = false;          // mark with `palette`
  // Mark the condition's words in selected lines, and in context lines
  // (grep marks those only with -v).
  bool markSelected = true;
  bool markContext = false;
  bool countMatches = false;  // count matched words for the figures
  bool context = false;       // lines of context are shown, in groups
  bool which = false;         // the numbers of the conditions that hold
  // Counts only of the files selected as a whole (--files).
  bool selectedFilesOnly = false;
  // Output as ripgrep prints it: a notice in place of a line longer than
  // this (0: none); a line per match, as FILE:LINE:COLUMN:TEXT; the file's
  // name above its lines rather than on each.
  std::size_t maxColumns = 0;
  bool vimgrep = false;
  bool heading = false;
  Palette palette;
};

// The figures of a search, per file and added up.
struct SearchStats {
  std::size_t searches = 0;
  std::size_t searchesWithMatch = 0;
  std::size_t bytesSearched = 0;
  std::size_t bytesPrinted = 0;
  std::size_t matchedLines = 0;
  std::size_t matches = 0;  // words and phrases matched, when counted
  void Add(const SearchStats& other);
};

// Where a printer puts a file's output. The pipeline owns it and decides
// when what is collected is written and where; a printer only appends to
// text() and says where the output so far may be written.
class PrintOutput {
 public:
  virtual ~PrintOutput() = default;
  // The most output a file collects before it must be written. A worker
  // whose file is not yet the one written waits there, so the bound is
  // what lets files that select most of their lines be searched at once.
  static constexpr std::size_t kBound = std::size_t{1} << 22;

  // What is collected of the file so far; printers append to it, and the
  // owner may clear it once written.
  std::string& text() { return text_; }
  // Bytes cleared from text() once written, over the whole run.
  std::size_t written() const { return written_; }

  // A point where the output so far may be written: after each part of a
  // file read as it comes and, with --line-buffered, after each line
  // (`full` false: write if you can); once text() reaches kBound (`full`
  // true: write, or wait until you can).
  virtual void MayWrite(bool full) = 0;
  // Writes if text() has reached kBound.
  void Bound() {
    if (text_.size() >= kBound) MayWrite(true);
  }

 protected:
  // For the owner: text() is written; it is cleared.
  void Written() {
    written_ += text_.size();
    text_.clear();
  }

 private:
  std::string text_;
  std::size_t written_ = 0;
};

class Printer : public condsearch::Sink {
 public:
  Printer(const PrintSettings& settings, PrintOutput& output)
      : settings_(settings), output_(output.text()), out_(output) {}
  void Begin(const condsearch::Target& target) final;
  void PartDone() final;
  void End(const condsearch::FileSummary& summary) final;

  // Whether the last file had a selected line, or was selected as a whole.
  bool selected() const { return selected_; }
  // The figures of the last file.
  const SearchStats& stats() const { return stats_; }
  // What is to be said of the last file on standard error, if anything
  // ("binary file matches").
  const std::string& notice() const { return notice_; }

 protected:
  // What the kind of printer does at the start and at the end of a file.
  virtual void Start() {}
  virtual void Finish(const condsearch::FileSummary& summary) = 0;
  // After each line printed.
  void LineDone();
  // The bytes printed for the file so far.
  std::size_t PrintedOfFile() const;
  // From Finish: the file is neither counted in the figures nor taken to be
  // selected.
  void Uncounted() { uncounted_ = true; }
  // The file was named as an operand, not found by the walk.
  bool operand() const { return target_->operand; }
  const condsearch::Target& target() const { return *target_; }
  // Counts the matches of a batch, when counted.
  void CountMatches(const condsearch::ReportedLine& line) {
    if (settings_.countMatches) stats_.matches += line.matches.size();
  }

  // `text` in `color` when colours are on.
  void Colored(std::string_view color, std::string_view text);
  // The file's name, and with `separator` the separator after it: ":" (or
  // `separator`), or a NUL with -Z; then only when names are shown.
  void Name(char separator);

  const PrintSettings settings_;
  const std::string* label_ = nullptr;
  std::string& output_;  // out_.text()
  PrintOutput& out_;
  SearchStats stats_;
  std::string notice_;

 private:
  const condsearch::Target* target_ = nullptr;
  bool selected_ = false;
  bool uncounted_ = false;
  std::size_t startWritten_ = 0;  // out_.written() when the file began
  std::size_t startSize_ = 0;     // output_.size() then
};

// "1,3" for the numbers 1 and 3.
std::string JoinedNumbers(std::span<const std::uint64_t> numbers);

// Which lines the printer for `settings` needs the matches of.
condsearch::MatchReport MatchesNeeded(const PrintSettings& settings);

// The line between groups of lines that are not next to each other ("--",
// coloured as a separator), within a file; empty when the output has no
// groups.
std::string GroupSeparator(const PrintSettings& settings);
// What parts the output of two files: the group separator, or an empty
// line under headings; empty for nothing.
std::string FileSeparator(const PrintSettings& settings);

// The printer for `settings`, writing into `output`.
std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     PrintOutput& output);

// The JSON Lines printer, and the summary that ends its output.
std::unique_ptr<Printer> MakeJsonPrinter(const PrintSettings& settings,
                                         PrintOutput& output);
std::string JsonSummary(const SearchStats& stats, double seconds);

}  // namespace condprint

#endif  // CONDENGINE_PRINTER_PRINTERS_H_
