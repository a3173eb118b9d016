/*
 * Carries a run from the options to the exit status: the condition is prepared and made into a
 * pattern, files are found and searched, and their results are written in file order. FileSearch
 * turns one file into a FileResult. ParallelSearch either does everything on the calling thread,
 * or has a finder push batches of files to a queue, workers claim and finish them, and the calling
 * thread write them. The outcome is kept by the writing thread alone, while each searching thread
 * has its own Scratch and FileReader. A quiet run stops early, at its first selected line.
 */
#include "tools/condgrep/Run.h"

#include <condengine/CondEngine.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/condgrep/BatchQueue.h"
#include "tools/condgrep/Files.h"
#include "tools/condgrep/Search.h"

#ifndef CONDENGINE_VERSION
#define CONDENGINE_VERSION "unknown"
#endif

namespace condgrep {
namespace {

// grep's default colours.
constexpr std::string_view kMatchColor = "\x1b[01;31m\x1b[K";
constexpr std::string_view kFileColor = "\x1b[35m\x1b[K";
constexpr std::string_view kLineColor = "\x1b[32m\x1b[K";
constexpr std::string_view kSeparatorColor = "\x1b[36m\x1b[K";
// Ends each of the colours above, so one constant serves them all.
constexpr std::string_view kColorEnd = "\x1b[m\x1b[K";

// For what is said before the search and after it. Problems of single files travel in a FileResult
// instead, so that they come out in file order.
void Complain(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

// What one file, or one part of a pipe, adds to the run. Output and errors are kept apart because
// they go to different streams.
struct FileResult {
  std::string output;
  std::string errors;
  bool selected = false;  // some line was selected
  bool failed = false;
};

FileResult Problem(const std::string& message) {
  FileResult result;
  result.errors = "condgrep: " + message + "\n";
  result.failed = true;
  return result;
}

// Formats the results of one file.
class FileSearch {
 public:
  // Search changes no member, so the workers share one FileSearch; what changes comes in with
  // `scratch` and `reader`. The options and the pattern are kept by reference and have to outlive
  // it.
  FileSearch(const Options& options, const Pattern& pattern, bool showNames,
             bool color)
      : options_(options),
        pattern_(pattern),
        showNames_(showNames),
        color_(color) {}

  // `onPart` is called after each part of a file that is not a regular file
  // (a pipe, a terminal) with the result so far, which it may take: lines
  // typed or piped in can then be written as they come.
  FileResult Search(const Target& target, Scratch& scratch, FileReader& reader,
                    condengine::FunctionRef<void(FileResult&)> onPart) {
    FileResult result;
    // A target that went wrong while being found brings its message along, and so is reported in
    // its place among the files.
    if (!target.problem.empty()) return Problem(target.problem);
    std::string error;
    if (!reader.Open(target, !options_.text, &error)) {
      return Failed(target, error);
    }
    bool binary = false;
    std::size_t selected = 0;
    std::size_t lineNumber = 1;  // of the line at `counted`
    bool stopped = false;
    while (!stopped) {
      std::string_view part;
      if (!reader.Next(&part, &error)) return Failed(target, error, result);
      if (part.empty()) break;
      // Known from the first part on, but a pipe may turn out to be binary
      // later in its head.
      binary = !options_.text && reader.HeadHasNul();
      bool linesWanted = !options_.quiet && !options_.count &&
                         !options_.filesWithMatches && !binary;
      // One selected line settles the answer when just a yes, a name or the binary notice is
      // wanted; a count that is to be printed needs them all, even in a binary file.
      bool stopAtFirst = options_.quiet || options_.filesWithMatches ||
                         (binary && !options_.count);
      const char* counted = part.data();
      selected += SearchBuffer(
          pattern_, scratch, part, options_.invert, [&](std::string_view line) {
            if (linesWanted) {
              if (options_.lineNumbers) {
                // Counts the line ends since the last counted place, not from the start of the
                // part, so that many selected lines do not mean many passes over the same bytes.
                lineNumber += std::count(counted, line.data(), '\n');
                counted = line.data();
              }
              AppendLine(result.output, target.label, lineNumber, line);
            }
            // Both loops have to end: the returned false is for the search of this part, `stopped`
            // for the reading of further ones.
            stopped = stopAtFirst;
            return !stopAtFirst;
          });
      if (options_.lineNumbers) {
        lineNumber += std::count(counted, part.data() + part.size(), '\n');
      }
      if (!reader.IsRegular()) onPart(result);
    }
    // Taken from the local count, as `onPart` may have taken and emptied the result.
    result.selected = selected > 0;
    if (options_.quiet) return result;
    // A count of 0 is printed as well. This case comes before the binary notice, so a binary file
    // is counted rather than announced.
    if (options_.count) {
      AppendName(result.output, target.label, true);
      result.output += std::to_string(selected) + "\n";
    } else if (options_.filesWithMatches && result.selected) {
      AppendName(result.output, target.label, false);
      result.output += "\n";
    } else if (binary && result.selected) {
      result.output += "condgrep: " + target.label + ": binary file matches\n";
    }
    return result;
  }

 private:
  // A file that could not be read to its end: the lines found before the
  // failure are kept.
  static FileResult Failed(const Target& target, const std::string& error,
                           FileResult result = {}) {
    FileResult problem = Problem(target.label + ": " + error);
    problem.output = std::move(result.output);
    return problem;
  }

  void Colored(std::string& out, std::string_view color,
               std::string_view text) const {
    if (color_) out += color;
    out += text;
    if (color_) out += kColorEnd;
  }

  void AppendName(std::string& out, const std::string& label,
                  bool separator) const {
    // `separator` marks a name used as a prefix, which goes when names are off; a name that is
    // itself the answer is written regardless.
    if (!showNames_ && separator) return;
    Colored(out, kFileColor, label);
    if (separator) Colored(out, kSeparatorColor, ":");
  }

  void AppendLine(std::string& out, const std::string& label,
                  std::size_t lineNumber, std::string_view line) const {
    AppendName(out, label, true);
    if (options_.lineNumbers) {
      Colored(out, kLineColor, std::to_string(lineNumber));
      Colored(out, kSeparatorColor, ":");
    }
    // With `invert` the lines shown are those where the condition does not hold, so their words
    // are not marked.
    if (!color_ || options_.invert) {
      out += line;
    } else {
      std::size_t done = 0;
      for (auto [begin, end] : WordRanges(pattern_, line)) {
        out += line.substr(done, begin - done);
        Colored(out, kMatchColor, line.substr(begin, end - begin));
        done = end;
      }
      out += line.substr(done);
    }
    out += '\n';
  }

  const Options& options_;
  const Pattern& pattern_;
  bool showNames_;
  bool color_;
};

// Finds the files on one thread, searches them on several and writes the
// results in file order, all at once: the search of the first files starts
// while later directories are still being read.
class ParallelSearch {
 public:
  ParallelSearch(const Options& options, FileSearch& search,
                 const Pattern& pattern)
      : options_(options),
        search_(search),
        pattern_(pattern),
        directories_(options.paths) {}

  // Returns whether some line was selected and whether anything failed.
  std::pair<bool, bool> Run(unsigned threads) {
    if (threads <= 1) return RunHere();
    std::thread finder([this, threads] {
      // Comes first in the thread, before it opens anything itself; the workers below do the same.
      UseOwnDescriptorTable();
      // One helper for every four searching threads, rounded up: 4 threads give 1, 5 give 2.
      Find((threads + 3) / 4);
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([this] {
        UseOwnDescriptorTable();
        Work();
      });
    }
    Outcome outcome;
    while (!outcome.Done(options_)) {
      std::unique_ptr<Queue::Batch> batch = queue_.NextFinished();
      if (!batch) break;
      for (const FileResult& result : batch->results) {
        // A batch can hold more results after the one that settled a quiet run; they are dropped.
        if (!outcome.Done(options_)) outcome.Add(result);
      }
    }
    // Has to come before the joins: a quiet run can leave the loop while the finder and the
    // workers are still busy, and join waits for them to return.
    queue_.Stop();
    finder.join();
    for (std::thread& worker : workers) worker.join();
    return {outcome.selected, outcome.failed};
  }

 private:
  using Queue = BatchQueue<Target, FileResult>;

  // The writer takes a file's results whole, in file order.
  static void KeepAll(FileResult&) {}

  // Needs no lock, since one thread alone adds to it: the one that called Run.
  struct Outcome {
    bool selected = false;
    bool failed = false;
    void Add(const FileResult& result) {
      std::fwrite(result.output.data(), 1, result.output.size(), stdout);
      if (!result.errors.empty()) {
        // Standard output is fully buffered, so without this flush a message could appear ahead of
        // results that were written before it.
        std::fflush(stdout);
        std::fputs(result.errors.c_str(), stderr);
      }
      selected |= result.selected;
      failed |= result.failed;
    }
    bool Done(const Options& options) const {
      return selected && options.quiet;
    }
  };

  // One thread: find, search and write in turn.
  std::pair<bool, bool> RunHere() {
    Scratch scratch(pattern_);
    FileReader reader;
    Outcome outcome;
    ExpandPaths(
        options_.paths, directories_, options_.followLinks, 0,
        [&](Target target) {
          // Empties the partial result once it is written, or the same lines would come out again
          // with the final one. The flush lets lines from a pipe be seen as they come instead of
          // when the buffer fills.
          auto writeSoFar = [&](FileResult& partial) {
            outcome.Add(partial);
            partial = {};
            std::fflush(stdout);
          };
          outcome.Add(search_.Search(target, scratch, reader, writeSoFar));
          return !outcome.Done(options_);
        });
    return {outcome.selected, outcome.failed};
  }

  // Batches start small, so that a short walk is shared out at once, and
  // grow so that a long one seldom stops at the lock.
  void Find(unsigned helpers) {
    std::vector<Target> files;
    std::size_t batchSize = kFirstBatch;
    ExpandPaths(options_.paths, directories_, options_.followLinks, helpers,
                [&](Target target) {
                  files.push_back(std::move(target));
                  if (files.size() < batchSize) return true;
                  // Batches hold 4 files, then 8, 16, 32, and from there on 64.
                  batchSize = std::min(batchSize * 2, kBatch);
                  // The exchange leaves an empty list for the next batch; what Push returns is
                  // passed on to the walk as its sign to go on or not.
                  return queue_.Push(std::exchange(files, {}));
                });
    // The last files may not fill a batch, so what is left is pushed before the queue is closed.
    queue_.Push(std::move(files));
    queue_.Close();
  }

  void Work() {
    Scratch scratch(pattern_);
    FileReader reader;
    while (Queue::Claimed file = queue_.Claim()) {
      // The condition does all the work: it searches the claim's current item and hands over the
      // result, and goes round with the same claim while Finish returns true. After that a new
      // claim is asked for.
      while (queue_.Finish(
          file, search_.Search(file.item(), scratch, reader, KeepAll))) {
      }
    }
  }

  static constexpr std::size_t kFirstBatch = 4;
  static constexpr std::size_t kBatch = 64;
  // With full batches this comes to 32 times 64, or 2048 files.
  static constexpr std::size_t kBatchesAhead = 32;  // ahead of the output

  const Options& options_;
  FileSearch& search_;
  const Pattern& pattern_;
  OperandDirectories directories_;  // opened before the threads start
  Queue queue_{kBatchesAhead};
};

// Searching threads when -j is not given: a quarter of the cores is left to
// the threads that walk the directories and write the output.
unsigned DefaultThreads() {
  // hardware_concurrency may return 0 when the number is not known; with at least 1 here, the
  // unsigned subtraction below cannot wrap.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // 8 cores give 8 - 2 - 1 = 5 threads, 4 give 2, and 1 gives 0, which is raised to 1.
  return std::max(1u, cores - cores / 4 - 1);
}

void PrintRefusal(const std::string& condition,
                  const condengine::Refusal& refusal) {
  Complain(std::string("cannot use the condition: ") + refusal.Message());
  // The caret goes under the refused column, counted from 1: column 5 pads with 4 spaces after the
  // indent. The padding is held at 0 or more because printf takes a negative width as left
  // alignment.
  std::fprintf(stderr, "  %s\n  %*s^\n", condition.c_str(),
               std::max(0, refusal.column - 1), "");
}

void Explain(const condengine::ConditionEngine& engine) {
  condengine::PreparedView view = engine.View();
  // Printed by length, so the text need not end in a NUL; the precision has to be an int, hence
  // the cast.
  std::printf("canonical form: %.*s\n",
              static_cast<int>(view.CanonicalText().size()),
              view.CanonicalText().data());
  std::printf("words:\n");
  std::string required;
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    std::string word(view.Word(i));
    // Words are lettered from "b" on: the first is b, the second c.
    std::printf("  %c  %s\n", static_cast<char>('b' + i), word.c_str());
    // A condition that can never be true has no match, so no word is listed as part of every
    // match.
    if (view.IsRequired(i) && !view.NeverTrue()) {
      required += (required.empty() ? "" : ", ") + word;
    }
  }
  std::printf("every match contains: %s\n",
              required.empty() ? "(no word)" : required.c_str());
  std::printf("can be true: %s\n", view.NeverTrue() ? "no" : "yes");
}

}  // namespace

int Run(const Options& options) {
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitMatched;
  }
  if (options.version) {
    std::printf("condgrep %s\n", CONDENGINE_VERSION);
    return kExitMatched;
  }
  // A condition of 255 bytes still passes; one of 256 is refused before the engine sees it.
  if (options.condition.size() > condengine::Text255::kCapacity) {
    Complain("the condition is longer than 255 bytes");
    return kExitTrouble;
  }
  condengine::ConditionEngine engine;
  if (!engine.Prepare(options.condition)) {
    PrintRefusal(options.condition, engine.Refusal());
    return kExitTrouble;
  }
  // Needs the prepared condition alone, so it returns before a pattern is made or a file is
  // touched.
  if (options.explain) {
    Explain(engine);
    return kExitMatched;
  }
  std::string error;
  std::unique_ptr<Pattern> pattern = Pattern::Create(engine, &error);
  if (!pattern) {
    Complain(error);
    return kExitTrouble;
  }
  // 1 forces names on and -1 decides by the operands: names are shown for several paths or for one
  // directory, not for a single file or for no path at all. Any other value leaves them off.
  bool showNames =
      options.fileNames == 1 ||
      (options.fileNames == -1 &&
       (options.paths.size() > 1 ||
        (options.paths.size() == 1 && IsDirectory(options.paths[0]))));
  bool color = options.color == Color::kAlways ||
               (options.color == Color::kAuto && isatty(STDOUT_FILENO));
  FileSearch search(options, *pattern, showNames, color);
  unsigned threads = options.threads ? options.threads : DefaultThreads();
  // A single file, or no path, gives nothing to share out, so one thread is used whatever number
  // was asked for.
  bool single = options.paths.size() <= 1 &&
                (options.paths.empty() || !IsDirectory(options.paths[0]));
  // Static because stdout goes on using the buffer after this function returns, up to the flush at
  // exit. setvbuf has to come before the first output to the stream, which holds as the branches
  // that print earlier have returned.
  static char outputBuffer[1 << 20];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  auto [selected, failed] =
      ParallelSearch(options, search, *pattern).Run(single ? 1 : threads);
  // The flush shows a failure of the last write, ferror one of an earlier write that the flush
  // alone would not tell of.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain(std::string("write error: ") + std::strerror(errno));
    return kExitTrouble;
  }
  // In a quiet run a selected line outweighs a failure elsewhere; otherwise a failure decides the
  // status even when lines were selected.
  if (selected && options.quiet) return kExitMatched;
  if (failed) return kExitTrouble;
  return selected ? kExitMatched : kExitNoMatch;
}

}  // namespace condgrep
