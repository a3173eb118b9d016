#include "tools/condgrep/Pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "tools/condgrep/BatchQueue.h"
#include "tools/condgrep/Status.h"
#include "tools/condgrep/Walker.h"

namespace condgrep {
namespace {

struct FileResult {
  std::string output;
  Status problem;         // what stopped the file's search, if anything
  bool selected = false;  // some line was selected
  SearchStats stats;
  std::string notice;  // for standard error, not a failure
};

// What one thread searches with: its searcher and its printer.
class Worker {
 public:
  Worker(const PipelineSettings& settings, const WordMatcher& matcher)
      : skippable_(settings.skippable),
        searcher_(matcher, settings.search),
        printer_(MakePrinter(settings.print, matcher)),
        ready_(searcher_.Init()) {}

  Printer& printer() { return *printer_; }

  // Searches what the walk found, or passes its problem on.
  FileResult Process(const Found& found) {
    FileResult result;
    if (const Status* problem = std::get_if<Status>(&found)) {
      result.problem = *problem;
      return result;
    }
    const Target& target = std::get<Target>(found);
    if (skippable_ && skippable_(target)) {
      printer_->Begin(target);
      printer_->End(FileSummary{});
    } else {
      result.problem = ready_.ok() ? searcher_.Search(target, *printer_)
                                   : ready_.About(target.label);
    }
    result.selected = result.problem.ok() && printer_->selected();
    if (result.problem.ok()) {
      result.stats = printer_->stats();
      result.notice = printer_->notice();
    }
    result.output = std::move(printer_->output());
    printer_->output().clear();
    return result;
  }

 private:
  const std::function<bool(const Target&)>& skippable_;
  Searcher searcher_;
  std::unique_ptr<Printer> printer_;
  Status ready_;
};

// Writes results in order, keeping what the exit status and the figures at
// the end need.
class Writer {
 public:
  explicit Writer(const PipelineSettings& settings)
      : settings_(settings), start_(Clock::now()) {
    const PrintSettings& print = settings.print;
    if (print.context) {
      groupSeparator_ = print.color
                            ? print.palette.Start(print.palette.separator) +
                                  "--" + std::string(print.palette.End())
                            : "--";
      groupSeparator_ += '\n';
    }
  }

  // Output of the file being written, all of it or a piece.
  void WriteOutput(const std::string& output) {
    if (output.empty()) return;
    // Groups of context lines of different files are kept apart too.
    if (!groupSeparator_.empty() && !fileStarted_ && wroteLines_) {
      Write(groupSeparator_);
    }
    fileStarted_ = wroteLines_ = true;
    Write(output);
    totals_.bytesPrinted += output.size();
  }

  void Add(const FileResult& result) {
    WriteOutput(result.output);
    fileStarted_ = false;
    if (!result.notice.empty()) Complain(result.notice);
    if (!result.problem.ok()) {
      if (!settings_.quietProblems) Complain(result.problem.message());
      outcome_.failed = true;
    }
    if (settings_.print.lineBuffered) std::fflush(stdout);
    outcome_.selected |= result.selected;
    totals_.Add(result.stats);
  }
  static void Complain(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "condgrep: %s\n", message.c_str());
  }
  static void Write(const std::string& output) {
    std::fwrite(output.data(), 1, output.size(), stdout);
  }
  bool Done() const {
    return outcome_.selected && settings_.stopAtFirstSelected;
  }

  // The figures of the whole search, when asked for, then the outcome.
  const PipelineOutcome& Finish() {
    double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    if (settings_.print.mode == OutputMode::kJson) {
      Write(JsonSummary(totals_, seconds));
    }
    if (settings_.stats) Write(StatsText(seconds));
    return outcome_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::string StatsText(double seconds) const {
    std::string text = "\n";
    auto line = [&](std::size_t value, const char* what) {
      text += std::to_string(value) + " " + what + "\n";
    };
    line(totals_.matches, "matches");
    line(totals_.matchedLines, "lines selected");
    line(totals_.searchesWithMatch, "files with a selected line");
    line(totals_.searches, "files searched");
    line(totals_.bytesPrinted, "bytes printed");
    line(totals_.bytesSearched, "bytes searched");
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.6f seconds\n", seconds);
    return text + elapsed;
  }

  const PipelineSettings& settings_;
  const Clock::time_point start_;
  std::string groupSeparator_;  // between groups of lines of two files
  bool wroteLines_ = false;     // some output was written
  bool fileStarted_ = false;    // of the file being written
  PipelineOutcome outcome_;
  SearchStats totals_;
};

class ParallelSearch {
 public:
  ParallelSearch(const PipelineSettings& settings, const WordMatcher& matcher)
      : settings_(settings),
        matcher_(matcher),
        directories_(settings.walk.operands) {}

  PipelineOutcome Run() {
    unsigned threads = settings_.threads;
    if (threads <= 1) return RunHere();
    std::thread finder([this, threads] {
      UseOwnDescriptorTable();
      Find((threads + 3) / 4);
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([this] {
        UseOwnDescriptorTable();
        Work();
      });
    }
    Writer writer(settings_);
    while (!writer.Done()) {
      std::unique_ptr<Queue::Batch> batch = queue_.NextFinished();
      if (!batch) break;
      for (const FileResult& result : batch->results) {
        if (!writer.Done()) writer.Add(result);
      }
    }
    queue_.Stop();
    finder.join();
    for (std::thread& worker : workers) worker.join();
    return writer.Finish();
  }

 private:
  using Queue = BatchQueue<Found, FileResult>;

  // One thread: walk, search and write in turn. Lines of a file read as it
  // comes are written after each part.
  PipelineOutcome RunHere() {
    Worker worker(settings_, matcher_);
    Writer writer(settings_);
    worker.printer().WriteEachPart([&](std::string& output) {
      writer.WriteOutput(output);
      output.clear();
      std::fflush(stdout);
    });
    Walk(settings_.walk, directories_, 0, [&](Found found) {
      writer.Add(worker.Process(found));
      return !writer.Done();
    });
    return writer.Finish();
  }

  // Batches start small, so that a short walk is shared out at once, and
  // grow so that a long one seldom stops at the lock.
  void Find(unsigned helpers) {
    std::vector<Found> files;
    std::size_t batchSize = kFirstBatch;
    Walk(settings_.walk, directories_, helpers, [&](Found found) {
      files.push_back(std::move(found));
      if (files.size() < batchSize) return true;
      batchSize = std::min(batchSize * 2, kBatch);
      return queue_.Push(std::exchange(files, {}));
    });
    queue_.Push(std::move(files));
    queue_.Close();
  }

  void Work() {
    Worker worker(settings_, matcher_);
    while (Queue::Claimed file = queue_.Claim()) {
      while (queue_.Finish(file, worker.Process(file.item()))) {
      }
    }
  }

  static constexpr std::size_t kFirstBatch = 4;
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kBatchesAhead = 32;  // ahead of the output

  const PipelineSettings& settings_;
  const WordMatcher& matcher_;
  OperandDirectories directories_;  // opened before the threads start
  Queue queue_{kBatchesAhead};
};

}  // namespace

PipelineOutcome RunPipeline(const PipelineSettings& settings,
                            const WordMatcher& matcher) {
  return ParallelSearch(settings, matcher).Run();
}

}  // namespace condgrep
