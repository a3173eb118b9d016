// The printers: sinks that turn a file's selected lines into condgrep's
// output — the lines with their context, the matched words alone, counts,
// file names, or JSON Lines — with grep's colours. Each printer collects one
// file's output at a time, for the pipeline to write, and the figures of the
// search that --stats and the JSON summary report.
//
// Thread safety: one printer per thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_
#define CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_

#include <condsearch/Matcher.h>
#include <condsearch/Sink.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tools/condgrep/Colors.h"

namespace condgrep {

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
  bool markWords = true;       // mark the condition's words in lines
  bool countMatches = false;   // count matched words for the figures
  bool context = false;        // lines of context are shown, in groups
  bool which = false;          // the numbers of the conditions that hold
  // Counts only of the files selected as a whole (--files).
  bool selectedFilesOnly = false;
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

class Printer : public condsearch::Sink {
 public:
  explicit Printer(const PrintSettings& settings) : settings_(settings) {}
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
  // The output of the file so far, which the caller may take.
  std::string& output() { return output_; }
  // The most output a file collects before it must be written. A worker
  // whose file is not yet the one written waits there, so the bound is
  // what lets files that select most of their lines be searched at once.
  static constexpr std::size_t kOutputBound = std::size_t{1} << 22;

  // Has `write` called with the output so far, which it may write and
  // clear: after each part of a file read as it comes and, with
  // --line-buffered, after each line, with `full` false (write if you can);
  // once the output reaches kOutputBound, with `full` true (write, or wait
  // until you can).
  void WriteThrough(std::function<void(std::string& output, bool full)> write) {
    write_ = std::move(write);
  }

 protected:
  // What the kind of printer does at the start and at the end of a file.
  virtual void Start() {}
  virtual void Finish(const condsearch::FileSummary& summary) = 0;
  // After each line printed.
  void LineDone();
  // The number of matched words and phrases in `line`, when counted.
  std::size_t CountMatches(const condsearch::WordMatcher& matcher,
                           std::string_view line);

  // `text` in `color` when colours are on.
  void Colored(std::string_view color, std::string_view text);
  // The file's name, and with `separator` the separator after it: ":" (or
  // `separator`), or a NUL with -Z; then only when names are shown.
  void Name(char separator);

  const PrintSettings settings_;
  const std::string* label_ = nullptr;
  std::string output_;
  SearchStats stats_;
  std::string notice_;

 private:
  bool selected_ = false;
  std::function<void(std::string&, bool)> write_;
};

// "1,3" for the numbers 1 and 3.
std::string JoinedNumbers(std::span<const std::uint64_t> numbers);

// The printer for `settings`.
std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     const condsearch::WordMatcher& matcher);

// The JSON Lines printer, and the summary that ends its output.
std::unique_ptr<Printer> MakeJsonPrinter(
    const PrintSettings& settings, const condsearch::WordMatcher& matcher);
std::string JsonSummary(const SearchStats& stats, double seconds);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_
