// The printers: sinks that turn a file's selected lines into condgrep's
// output — the lines themselves, a count, or the file's name — with grep's
// colours. Each printer collects one file's output at a time, for the
// pipeline to write.
//
// Thread safety: one printer per thread.

#ifndef CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_
#define CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/condgrep/Matcher.h"
#include "tools/condgrep/Sink.h"

namespace condgrep {

enum class OutputMode {
  kLines,  // the selected lines
  kCount,  // a count of selected lines per file
  kNames,  // the names of files with a selected line
  kQuiet,  // nothing
};

struct PrintSettings {
  OutputMode mode = OutputMode::kLines;
  bool showNames = false;    // the file's name before each line or count
  bool lineNumbers = false;  // the line number before each line
  bool color = false;        // grep's colours
  bool markWords = true;     // mark the condition's words in lines
};

class Printer : public Sink {
 public:
  explicit Printer(const PrintSettings& settings) : settings_(settings) {}
  void Begin(const Target& target) final;
  void PartDone() final;
  void End(const FileSummary& summary) final;

  // Whether the last file had a selected line.
  bool selected() const { return selected_; }
  // The output of the file so far, which the caller may take.
  std::string& output() { return output_; }
  // Has `onPart` called with the output so far after each part of a file
  // read as it comes, so that it can be written at once.
  void WriteEachPart(std::function<void(std::string&)> onPart) {
    onPart_ = std::move(onPart);
  }

 protected:
  // What the kind of printer adds at the end of a file.
  virtual void Finish(const FileSummary& summary) = 0;

  // `text` in `color` when colours are on.
  void Colored(std::string_view color, std::string_view text);
  // The file's name, and with `separator` a ":" after it (then only when
  // names are shown).
  void Name(bool separator);

  const PrintSettings settings_;
  const std::string* label_ = nullptr;
  std::string output_;

 private:
  bool selected_ = false;
  std::function<void(std::string&)> onPart_;
};

// The printer for `settings`.
std::unique_ptr<Printer> MakePrinter(const PrintSettings& settings,
                                     const WordMatcher& matcher);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_PRINTERS_H_
