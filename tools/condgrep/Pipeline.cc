#include "tools/condgrep/Pipeline.h"

#include <algorithm>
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

// Writes results in order, keeping what the exit status needs.
class Writer {
 public:
  explicit Writer(bool stopAtFirstSelected)
      : stopAtFirstSelected_(stopAtFirstSelected) {}

  void Add(const FileResult& result) {
    Write(result.output);
    if (!result.problem.ok()) {
      std::fflush(stdout);
      std::fprintf(stderr, "condgrep: %s\n", result.problem.message().c_str());
      outcome_.failed = true;
    }
    outcome_.selected |= result.selected;
  }
  static void Write(const std::string& output) {
    std::fwrite(output.data(), 1, output.size(), stdout);
  }
  bool Done() const { return outcome_.selected && stopAtFirstSelected_; }
  const PipelineOutcome& outcome() const { return outcome_; }

 private:
  const bool stopAtFirstSelected_;
  PipelineOutcome outcome_;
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
    Writer writer(settings_.stopAtFirstSelected);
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
    return writer.outcome();
  }

 private:
  using Queue = BatchQueue<Found, FileResult>;

  // One thread: walk, search and write in turn. Lines of a file read as it
  // comes are written after each part.
  PipelineOutcome RunHere() {
    Worker worker(settings_, matcher_);
    worker.printer().WriteEachPart([](std::string& output) {
      Writer::Write(output);
      output.clear();
      std::fflush(stdout);
    });
    Writer writer(settings_.stopAtFirstSelected);
    Walk(settings_.walk, directories_, 0, [&](Found found) {
      writer.Add(worker.Process(found));
      return !writer.Done();
    });
    return writer.outcome();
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
