#include "tools/condgrep/Pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "tools/condgrep/BatchQueue.h"
#include "tools/condgrep/Status.h"
#include "tools/condgrep/Walker.h"

namespace condgrep {
namespace {

struct FileResult {
  std::string output;     // what is left to write of it
  Status problem;         // what stopped the file's search, if anything
  bool selected = false;  // some line was selected
  SearchStats stats;
  std::string notice;  // for standard error, not a failure
};

// What one thread searches with: its searcher and its printer.
class Worker {
 public:
  Worker(const PipelineSettings& settings, const WordMatcher& matcher,
         const std::atomic<bool>& cancel)
      : skippable_(settings.skippable),
        searcher_(matcher, WithCancel(settings.search, cancel)),
        wholeFile_(settings.wholeFiles
                       ? std::make_unique<WholeFileSearcher>(
                             matcher, WithCancel(settings.search, cancel),
                             settings.wholeFileReport)
                       : nullptr),
        printer_(MakePrinter(settings.print, matcher)),
        ready_(wholeFile_ ? wholeFile_->Init() : searcher_.Init()) {}

  Printer& printer() { return *printer_; }

  // Searches what the walk found, or passes its problem on. Running out of
  // memory on a file is a problem of that file.
  FileResult Process(const Found& found) {
    FileResult result;
    if (const Status* problem = std::get_if<Status>(&found)) {
      result.problem = *problem;
      return result;
    }
    const Target& target = std::get<Target>(found);
    try {
      if (skippable_ && skippable_(target)) {
        printer_->Begin(target);
        printer_->End(FileSummary{});
      } else {
        result.problem = !ready_.ok() ? ready_.About(target.label)
                         : wholeFile_ ? wholeFile_->Search(target, *printer_)
                                      : searcher_.Search(target, *printer_);
      }
      result.selected = result.problem.ok() && printer_->selected();
      if (result.problem.ok()) {
        result.stats = printer_->stats();
        result.notice = printer_->notice();
      }
      result.output = std::move(printer_->output());
    } catch (const std::bad_alloc&) {
      result = {};
      result.problem = Status::FromErrno(target.label, ENOMEM);
    }
    printer_->output() = std::string();
    return result;
  }

 private:
  const std::function<bool(const Target&)>& skippable_;
  static SearchSettings WithCancel(SearchSettings settings,
                                   const std::atomic<bool>& cancel) {
    settings.cancel = &cancel;
    return settings;
  }

  Searcher searcher_;
  std::unique_ptr<WholeFileSearcher> wholeFile_;  // with --files
  std::unique_ptr<Printer> printer_;
  Status ready_;
};

// Writes results in order, keeping what the exit status and the figures at
// the end need. A file's output may come in pieces, written by the thread
// that searches it while the writer waits for it; a lock keeps the two
// apart.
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

  // Output of the file being written, all of it or a piece; with `flush`,
  // written through at once.
  void WriteOutput(const std::string& output, bool flush) {
    std::lock_guard lock(mutex_);
    WriteLocked(output);
    if (flush) FlushLocked();
  }

  void Add(const FileResult& result) {
    std::lock_guard lock(mutex_);
    WriteLocked(result.output);
    fileStarted_ = false;
    if (!result.notice.empty()) Complain(result.notice);
    if (!result.problem.ok()) {
      if (!settings_.quietProblems) Complain(result.problem.message());
      outcome_.failed = true;
    }
    if (settings_.print.lineBuffered) FlushLocked();
    outcome_.selected |= result.selected;
    totals_.Add(result.stats);
  }

  // Whether the run can end: its answer is known, or output cannot be
  // written.
  bool Done() {
    std::lock_guard lock(mutex_);
    return (outcome_.selected && settings_.stopAtFirstSelected) ||
           outcome_.writeError != 0;
  }

  // The figures of the whole search, when asked for, then the outcome.
  PipelineOutcome Finish() {
    std::lock_guard lock(mutex_);
    double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    if (settings_.print.mode == OutputMode::kJson) {
      Write(JsonSummary(totals_, seconds));
    }
    if (settings_.stats) Write(StatsText(seconds));
    return outcome_;
  }

  void Flush() {
    std::lock_guard lock(mutex_);
    FlushLocked();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: mutex_ is held.
  void WriteLocked(const std::string& output) {
    if (output.empty()) return;
    // Groups of context lines of different files are kept apart too.
    if (!groupSeparator_.empty() && !fileStarted_ && wroteLines_) {
      Write(groupSeparator_);
    }
    fileStarted_ = wroteLines_ = true;
    Write(output);
    totals_.bytesPrinted += output.size();
  }

  // Writes to standard output; after the first failure, nothing more.
  void Write(std::string_view output) {
    if (outcome_.writeError != 0 || output.empty()) return;
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size()) {
      outcome_.writeError = errno != 0 ? errno : EIO;
    }
  }

  // REQUIRES: mutex_ is held.
  void FlushLocked() {
    if (outcome_.writeError == 0 && std::fflush(stdout) != 0) {
      outcome_.writeError = errno != 0 ? errno : EIO;
    }
  }

  static void Complain(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "condgrep: %s\n", message.c_str());
  }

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
  std::mutex mutex_;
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
        directories_(settings.walk.operands),
        writer_(settings) {}

  PipelineOutcome Run() {
    unsigned threads = settings_.threads;
    if (threads <= 1 || !Start(threads)) return RunHere();
    // What is written so far is flushed when the next file keeps the writer
    // waiting: a slow file holds back no finished output.
    FileResult result;
    while (!writer_.Done() &&
           queue_.NextResult(&result, kPatience, [&] { writer_.Flush(); })) {
      writer_.Add(result);
    }
    cancelled_ = true;
    queue_.Stop();
    PipelineOutcome outcome = writer_.Finish();
    outcome.abandoned = !JoinAll(writer_.Done());
    return outcome;
  }

 private:
  using Queue = BatchQueue<Found, FileResult>;

  // Starts the finder and as many of `threads` workers as can be had;
  // false if not even one worker could be, with nothing left running.
  bool Start(unsigned threads) {
    if (!Launch([this, threads] { Find((threads + 3) / 4); })) return false;
    for (unsigned i = 0; i < threads && Launch([this] { Work(); }); ++i) {
    }
    if (threads_.size() > 1) return true;
    queue_.Stop();
    JoinAll(false);
    standardInputMet_ = false;
    return false;
  }

  // Starts a thread running `body`; false if the system has none to give.
  template <typename Body>
  bool Launch(Body body) {
    {
      std::lock_guard lock(runningMutex_);
      ++running_;
    }
    try {
      threads_.emplace_back(body);
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(runningMutex_);
      --running_;
      return false;
    }
  }

  // Waits for every thread to end. Once the run's answer is known, a thread
  // that does not end soon (blocked opening a FIFO, say) is left behind: the
  // caller then ends the process without waiting for it.
  bool JoinAll(bool mayLeave) {
    std::unique_lock lock(runningMutex_);
    auto ended = [&] { return running_ == 0; };
    if (mayLeave && !threadEnded_.wait_for(lock, kGrace, ended)) {
      for (std::thread& thread : threads_) thread.detach();
      return false;
    }
    threadEnded_.wait(lock, ended);
    lock.unlock();
    for (std::thread& thread : threads_) thread.join();
    return true;
  }

  // Runs `body` as one of the pipeline's threads.
  template <typename Body>
  void AsThread(Body body) {
    UseOwnDescriptorTable();
    body();
    std::lock_guard lock(runningMutex_);
    --running_;
    threadEnded_.notify_all();
  }

  // One thread: walk, search and write in turn. Output of a file read as it
  // comes is written after each part.
  PipelineOutcome RunHere() {
    Worker worker(settings_, matcher_, cancelled_);
    worker.printer().WriteThrough([&](std::string& output, bool) {
      writer_.WriteOutput(output, true);
      output.clear();
      if (writer_.Done()) cancelled_ = true;
    });
    Walk(settings_.walk, directories_, 0, [&](Found found) {
      MarkRepeatedInput(found);
      writer_.Add(worker.Process(found));
      return !writer_.Done();
    });
    return writer_.Finish();
  }

  // Batches start small, so that a short walk is shared out at once, and
  // grow so that a long one seldom stops at the lock.
  void Find(unsigned helpers) {
    AsThread([&] {
      std::vector<Found> files;
      std::size_t batchSize = kFirstBatch;
      try {
        Walk(settings_.walk, directories_, helpers, [&](Found found) {
          MarkRepeatedInput(found);
          files.push_back(std::move(found));
          if (files.size() < batchSize) return true;
          batchSize = std::min(batchSize * 2, kBatch);
          return queue_.Push(std::exchange(files, {}));
        });
      } catch (const std::bad_alloc&) {
        files.emplace_back(Status::FromErrno("cannot go on walking", ENOMEM));
      }
      queue_.Push(std::move(files));
      queue_.Close();
    });
  }

  // Standard input is read once: named again, it is at its end.
  void MarkRepeatedInput(Found& found) {
    Target* target = std::get_if<Target>(&found);
    if (target == nullptr || target->path != "-") return;
    target->alreadyRead = standardInputMet_;
    standardInputMet_ = true;
  }

  // A file's output is written by its worker once the writer waits for that
  // file; until then it collects, up to a bound, then the worker waits.
  void Work() {
    AsThread([&] {
      Worker worker(settings_, matcher_, cancelled_);
      Queue::Claimed file;
      worker.printer().WriteThrough([&](std::string& output, bool full) {
        if (full ? queue_.WaitUntilNext(file) : queue_.IsNext(file)) {
          writer_.WriteOutput(output, !full);
          output.clear();
        } else if (full) {
          output.clear();  // the run has ended
        }
      });
      while ((file = queue_.Claim())) {
        while (queue_.Finish(file, worker.Process(file.item()))) {
        }
      }
    });
  }

  static constexpr std::size_t kFirstBatch = 4;
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kBatchesAhead = 32;  // ahead of the output
  static constexpr std::chrono::milliseconds kGrace{200};
  static constexpr std::chrono::milliseconds kPatience{50};

  const PipelineSettings& settings_;
  const WordMatcher& matcher_;
  OperandDirectories directories_;  // opened before the threads start
  Writer writer_;
  Queue queue_{kBatchesAhead};
  std::atomic<bool> cancelled_{false};  // the run has ended
  bool standardInputMet_ = false;       // by the walk
  std::vector<std::thread> threads_;
  std::mutex runningMutex_;
  std::condition_variable threadEnded_;
  unsigned running_ = 0;  // threads started and not yet ended
};

}  // namespace

PipelineOutcome RunPipeline(const PipelineSettings& settings,
                            const WordMatcher& matcher) {
  auto search = std::make_unique<ParallelSearch>(settings, matcher);
  PipelineOutcome outcome = search->Run();
  // Threads left behind may still use the search until the process ends.
  if (outcome.abandoned) search.release();
  return outcome;
}

}  // namespace condgrep
