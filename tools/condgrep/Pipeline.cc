#include "tools/condgrep/Pipeline.h"

#include <condsearch/Status.h>
#include <condsearch/Walker.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tools/condgrep/BatchQueue.h"

namespace condgrep {

using condprint::FileSeparator;
using condprint::JsonSummary;
using condprint::MakePrinter;
using condprint::OutputMode;
using condprint::Printer;
using condprint::PrintOutput;
using condprint::SearchStats;

using condsearch::DirectoryId;
using condsearch::EntryKind;
using condsearch::FileSummary;
using condsearch::OperandDirectories;
using condsearch::Searcher;
using condsearch::SearchSettings;
using condsearch::Status;
using condsearch::Target;
using condsearch::UseOwnDescriptorTable;
using condsearch::Walk;
using condsearch::WalkDirectory;
using condsearch::WalkEntry;
using condsearch::WholeFileSearcher;
using condsearch::WordMatcher;
namespace {

// What is said of a file on standard error.
struct Said {
  Status problem;      // what stopped the file's search, if anything
  std::string notice;  // not a failure
  std::string once;    // not a failure, said once in the whole search
};

// Kept small: a result waits in its slot until the writer comes to it.
struct FileResult {
  std::string output;     // what is left to write of it
  bool selected = false;  // some line was selected
  SearchStats stats;
  std::unique_ptr<Said> said;  // only when something is to be said

  void Say(Status problem, std::string notice = {}) {
    if (problem.ok() && notice.empty()) return;
    said =
        std::make_unique<Said>(Said{std::move(problem), std::move(notice), {}});
  }

  // Nothing to write or say, and no line selected.
  bool Empty() const { return output.empty() && !selected && !said; }
  // Only something to write.
  bool OutputOnly() const { return !selected && !said; }
};

// What one thread searches with: its searcher and its printer.
class Worker {
 public:
  // The printer writes into `output`; files left unread are counted in
  // `unread`.
  Worker(const PipelineSettings& settings, const WordMatcher& matcher,
         const std::atomic<bool>& cancel, PrintOutput& output,
         std::atomic<std::size_t>& unread)
      : skippable_(settings.skippable),
        unread_(unread),
        output_(output),
        searcher_(matcher, WithCancel(settings.search, cancel)),
        wholeFile_(settings.wholeFiles
                       ? std::make_unique<WholeFileSearcher>(
                             matcher, WithCancel(settings.search, cancel),
                             settings.wholeFileReport)
                       : nullptr),
        printer_(MakePrinter(settings.print, output)),
        ready_(wholeFile_ ? wholeFile_->Init() : searcher_.Init()) {}

  // Whether some file may be left unread.
  bool MayLeaveUnread() const { return static_cast<bool>(skippable_); }

  // Whether `target`, the file `entry` of `directory` (open as `fd`, or
  // -1), is left unread, as the index shows it cannot hold the condition.
  // What the index says of it goes with the next file processed.
  bool Unread(const WalkDirectory& directory, int fd, const WalkEntry& entry,
              const Target& target) {
    if (!skippable_) return false;
    Status notice;
    bool unread = skippable_(directory, fd, entry, target, &notice);
    if (!notice.ok()) indexNotice_ = notice.message();
    return unread;
  }

  // Searches `target`, or with `unread` gives the result of a file without
  // a selected line. Running out of memory on a file is a problem of that
  // file.
  FileResult Process(const Target& target, bool unread) {
    FileResult result;
    try {
      Status problem;
      if (unread) {
        printer_->Begin(target);
        printer_->End(FileSummary{});
        unread_.fetch_add(1, std::memory_order_relaxed);
      } else {
        problem = !ready_.ok() ? ready_.About(target.label)
                  : wholeFile_ ? wholeFile_->Search(target, *printer_)
                               : searcher_.Search(target, *printer_);
      }
      result.selected = problem.ok() && printer_->selected();
      if (problem.ok()) {
        // A file left unread is not counted as searched.
        if (!unread) result.stats = printer_->stats();
        result.Say(Status(), printer_->notice());
      } else {
        result.Say(std::move(problem));
      }
      if (!indexNotice_.empty()) {
        if (!result.said) result.said = std::make_unique<Said>();
        result.said->once = std::move(indexNotice_);
        indexNotice_.clear();
      }
      result.output = std::move(output_.text());
    } catch (const std::bad_alloc&) {
      result = {};
      result.Say(Status::FromErrno(target.label, ENOMEM));
    }
    output_.text() = std::string();
    return result;
  }

 private:
  const decltype(PipelineSettings::skippable)& skippable_;
  std::string indexNotice_;  // to say with the next file's result
  std::atomic<std::size_t>& unread_;
  static SearchSettings WithCancel(SearchSettings settings,
                                   const std::atomic<bool>& cancel) {
    settings.cancel = &cancel;
    return settings;
  }

  PrintOutput& output_;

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
      : settings_(settings),
        start_(Clock::now()),
        groupSeparator_(FileSeparator(settings.print)) {}

  // Output of the file being written, all of it or a piece; with `flush`,
  // written through at once.
  void WriteOutput(const std::string& output, bool flush) {
    std::lock_guard lock(mutex_);
    WriteLocked(output);
    if (flush) FlushLocked();
  }

  // Writes `results` in order, up to the end of the run; returns whether
  // the run can end (as Done).
  bool Add(const std::vector<FileResult>& results) {
    std::lock_guard lock(mutex_);
    for (const FileResult& result : results) {
      if (DoneLocked()) break;
      AddLocked(result);
    }
    return DoneLocked();
  }

  // Whether the run can end: its answer is known, or output cannot be
  // written.
  bool Done() {
    std::lock_guard lock(mutex_);
    return DoneLocked();
  }

  // The figures of the whole search, when asked for, then the outcome;
  // `unread` files were left unread as the index allowed.
  PipelineOutcome Finish(std::size_t unread) {
    std::lock_guard lock(mutex_);
    double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    if (settings_.print.mode == OutputMode::kJson) {
      Write(JsonSummary(totals_, seconds));
    }
    if (settings_.stats) Write(StatsText(seconds, unread));
    return outcome_;
  }

  void Flush() {
    std::lock_guard lock(mutex_);
    FlushLocked();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: mutex_ is held.
  bool DoneLocked() const {
    return (outcome_.selected && settings_.stopAtFirstSelected) ||
           outcome_.writeError != 0;
  }

  // REQUIRES: mutex_ is held.
  void AddLocked(const FileResult& result) {
    WriteLocked(result.output);
    fileStarted_ = false;
    if (const Said* said = result.said.get()) {
      if (!said->once.empty() && !saidOnce_) {
        Complain(said->once);
        saidOnce_ = true;
      }
      if (!said->notice.empty()) Complain(said->notice);
      if (!said->problem.ok()) {
        if (!settings_.quietProblems) Complain(said->problem.message());
        outcome_.failed = true;
      }
    }
    if (settings_.print.lineBuffered) FlushLocked();
    outcome_.selected |= result.selected;
    totals_.Add(result.stats);
  }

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

  std::string StatsText(double seconds, std::size_t unread) const {
    std::string text = "\n";
    auto line = [&](std::size_t value, const char* what) {
      text += std::to_string(value) + " " + what + "\n";
    };
    line(totals_.matches, "matches");
    line(totals_.matchedLines, "lines selected");
    line(totals_.searchesWithMatch, "files with a selected line");
    line(totals_.searches, "files searched");
    if (settings_.skippable) line(unread, "files left unread by the index");
    line(totals_.bytesPrinted, "bytes printed");
    line(totals_.bytesSearched, "bytes searched");
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.6f seconds\n", seconds);
    return text + elapsed;
  }

  const PipelineSettings& settings_;
  const Clock::time_point start_;
  const std::string groupSeparator_;  // between groups of lines of two files
  std::mutex mutex_;
  bool wroteLines_ = false;   // some output was written
  bool fileStarted_ = false;  // of the file being written
  bool saidOnce_ = false;     // a notice to say once was said
  PipelineOutcome outcome_;
  SearchStats totals_;
};

FileResult Problem(Status problem) {
  FileResult result;
  result.Say(std::move(problem));
  return result;
}

using Queue = BatchQueue<WalkDirectory, FileResult>;
using Node = Queue::Node;
using Batch = Queue::Batch;

// The directories a thread has open, kept from one batch to the next: the
// files of a directory it has listed are opened under it, and so are its
// subdirectories.
class OpenDirectories {
 public:
  OpenDirectories() = default;
  OpenDirectories(const OpenDirectories&) = delete;
  OpenDirectories& operator=(const OpenDirectories&) = delete;
  ~OpenDirectories() {
    for (const Opened& opened : opened_) {
      if (opened.fd >= 0) close(opened.fd);
    }
  }

  // The descriptor of `node`, or -1.
  int Of(const Node& node) const {
    for (const Opened& opened : opened_) {
      if (opened.serial == node.serial) return opened.fd;
    }
    return -1;
  }

  // Keeps `fd` as the descriptor of `node`, in place of the oldest.
  void Keep(const Node& node, int fd) {
    Opened& oldest = opened_[next_];
    next_ = (next_ + 1) % kKept;
    if (oldest.fd >= 0) close(oldest.fd);
    oldest = {node.serial, fd};
  }

 private:
  static constexpr std::size_t kKept = 2;
  struct Opened {
    std::uint64_t serial = 0;
    int fd = -1;
  };
  Opened opened_[kKept];
  std::size_t next_ = 0;
};

// One thread's part of the walk: listing directories, and searching the
// files of batches.
class Walking {
 public:
  // `beforeFile` is called before each file is searched.
  Walking(const Walk& walk, bool listed, Queue& queue, Worker& worker,
          std::function<void()> beforeFile)
      : walk_(walk),
        listed_(listed),
        queue_(queue),
        worker_(worker),
        beforeFile_(std::move(beforeFile)) {}

  // Does `batch`; returns the next one.
  Batch Do(Batch batch) {
    const WalkEntry& first = batch.node->directory.entries[batch.begin];
    return first.kind == EntryKind::kDirectory ? List(batch) : Search(batch);
  }

  // The file being searched.
  const Node* node() const { return node_; }
  std::size_t index() const { return index_; }

  // The batches of a node's entries: runs of subdirectories, up to
  // kListedAtOnce each, and runs of other entries between them, up to
  // kBatchEntries each. Entries to skip, or settled already, are in none;
  // those to skip are marked so at once.
  static std::vector<Queue::Range> Batches(Node& node) {
    // A few operands are a batch each: one that blocks (a FIFO) holds back
    // no other.
    std::size_t most = node.directory.operands && node.size <= kSeparateOperands
                           ? 1
                           : SIZE_MAX;
    std::vector<Queue::Range> ranges;
    const std::vector<WalkEntry>& entries = node.directory.entries;
    bool inRun = false, runOfDirectories = false;
    std::size_t runStart = 0, runEnd = 0;
    auto endRun = [&] {
      if (inRun) ranges.emplace_back(runStart, runEnd);
      inRun = false;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EntryKind kind = entries[i].kind;
      if (Queue::Settled(node, i)) {
        endRun();
      } else if (kind == EntryKind::kSkipped) {
        Queue::MarkSkipped(node, i);
      } else {
        bool directories = kind == EntryKind::kDirectory;
        if (inRun &&
            (runOfDirectories != directories ||
             i - runStart >=
                 std::min(directories ? kListedAtOnce : kBatchEntries, most))) {
          endRun();
        }
        if (!inRun) runStart = i, runOfDirectories = directories;
        inRun = true;
        runEnd = i + 1;
      }
    }
    endRun();
    return ranges;
  }

 private:
  static constexpr std::size_t kBatchEntries = 32;
  static constexpr std::size_t kSettledWhileListing = 256;
  static constexpr std::size_t kListedAtOnce = 8;
  static constexpr std::size_t kNoRun = SIZE_MAX;
  static constexpr std::size_t kSeparateOperands = 256;

  // Lists the directories of `batch` one by one (entries between them are
  // skipped). A directory left with nothing to take or to do (every entry
  // skipped, as the index lets most be) is not handed over: its entry is
  // skipped, without the queue's lock.
  Batch List(const Batch& batch) {
    Node& parent = *batch.node;
    const std::vector<WalkEntry>& entries = parent.directory.entries;
    std::size_t last = batch.end - 1;
    while (entries[last].kind != EntryKind::kDirectory) --last;
    for (std::size_t i = batch.begin; i <= last && !queue_.Stopped(); ++i) {
      if (entries[i].kind != EntryKind::kDirectory) continue;
      std::vector<Queue::Range> ranges;
      bool results = false;
      std::unique_ptr<Node> child = ListOne(parent, i, ranges, results);
      if (ranges.empty() && !results && child->opening.empty()) {
        queue_.Skip(parent, i);
      } else if (i == last) {
        return queue_.Listed({&parent, i, batch.end}, std::move(child), ranges);
      } else {
        queue_.Adopt(parent, i, std::move(child), ranges);
      }
    }
    return queue_.Finish(batch);
  }

  // The node of directory entry `index` of `parent`, its batches in
  // `ranges`; `results` tells whether some of its files were settled with
  // something to take.
  std::unique_ptr<Node> ListOne(Node& parent, std::size_t index,
                                std::vector<Queue::Range>& ranges,
                                bool& results) {
    WalkDirectory directory;
    std::vector<Status> problems;
    int fd = -1;
    bool listed = walk_.List(
        parent.directory, index, open_.Of(parent),
        [&](const DirectoryId& id) {
          for (const Node* above = &parent; above; above = above->parent) {
            if (above->directory.id == id) return true;
          }
          return false;
        },
        directory, &fd, problems);
    auto child = queue_.NewNode({&parent, index, index + 1},
                                listed ? directory.entries.size() : 0);
    child->directory = std::move(directory);
    for (Status& problem : problems) {
      child->opening.push_back(Problem(std::move(problem)));
    }
    if (listed) {
      open_.Keep(*child, fd);
      results = SettleUnread(*child, fd);
      ranges = Batches(*child);
    }
    return child;
  }

  // Settles the first files of a directory just listed (open as `fd`) that
  // are left unread, before its node is handed over: with an index, most
  // files of most directories are, and need no batch then. The files to
  // read are left to batches, so that whatever a worker waits for is in the
  // walk; so are those of a long directory past the first
  // kSettledWhileListing, whose subdirectories would wait for them. The
  // output of files left unread one after the other (a count of 0, or a
  // name with -L) is taken as one result, in the first one's slot.
  // Returns whether some file settled has a result to take.
  bool SettleUnread(Node& node, int fd) {
    if (!worker_.MayLeaveUnread()) return false;
    WalkDirectory& directory = node.directory;
    std::size_t files = 0;
    bool results = false;
    FileResult run;
    std::size_t runAt = kNoRun;
    auto endRun = [&] {
      if (runAt == kNoRun) return;
      std::size_t bytes = run.output.capacity();
      queue_.Complete(node, runAt, std::move(run), bytes);
      run = FileResult();
      runAt = kNoRun;
      results = true;
    };
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      const WalkEntry& entry = directory.entries[i];
      if (entry.kind == EntryKind::kSkipped) continue;  // nothing in its place
      if (entry.kind != EntryKind::kFile) {
        endRun();
        continue;
      }
      if (files++ == kSettledWhileListing || queue_.Stopped()) break;
      walk_.Aim(directory, fd, entry, target_);
      target_.operand = directory.operands && !listed_;
      if (!worker_.Unread(directory, fd, entry, target_)) {
        endRun();
        continue;
      }
      FileResult result = worker_.Process(target_, true);
      if (result.Empty()) {
        Queue::MarkSkipped(node, i);
      } else if (runAt != kNoRun && run.OutputOnly() && result.OutputOnly()) {
        run.output += result.output;
        Queue::MarkSkipped(node, i);
      } else {
        endRun();
        run = std::move(result);
        runAt = i;
      }
    }
    endRun();
    return results;
  }

  Batch Search(Batch batch) {
    Node& node = *batch.node;
    WalkDirectory& directory = node.directory;
    int fd = directory.operands ? -1 : open_.Of(node);
    if (fd < 0 && !directory.operands) {
      fd = walk_.Open(directory);
      if (fd >= 0) open_.Keep(node, fd);
    }
    for (std::size_t i = batch.begin; i < batch.end; ++i) {
      WalkEntry& entry = directory.entries[i];
      if (entry.kind == EntryKind::kSkipped) continue;
      if (entry.kind == EntryKind::kUnknown) {
        if (Status looked = walk_.Resolve(directory, fd, entry); !looked.ok()) {
          queue_.Complete(node, i, Problem(std::move(looked)));
          continue;
        }
        if (entry.kind == EntryKind::kSkipped) {
          queue_.Skip(node, i);
          continue;
        }
        if (entry.kind == EntryKind::kDirectory) {
          queue_.Split(batch, i);
          break;
        }
      }
      walk_.Aim(directory, fd, entry, target_);
      target_.operand = directory.operands && !listed_;
      target_.regular |= listed_;
      node_ = &node;
      index_ = i;
      if (beforeFile_) beforeFile_();
      if (queue_.Stopped()) break;
      // The rest is shared with a worker that has nothing to do: a batch of
      // large files, or a FIFO, is not left to one. A file left unread takes
      // too little time for that.
      bool unread = worker_.Unread(directory, fd, entry, target_);
      if (!unread && i + 1 < batch.end && queue_.SomeoneWaits()) {
        queue_.HandOff(batch, i + 1);
      }
      FileResult result = worker_.Process(target_, unread);
      // A file left unread with nothing to print is not handed to the
      // writer: the figures that would count it are those of searches that
      // read every file.
      if (unread && result.Empty()) {
        queue_.Skip(node, i);
        continue;
      }
      std::size_t bytes = result.output.capacity();
      queue_.Complete(node, i, std::move(result), bytes);
    }
    node_ = nullptr;
    return queue_.Finish(batch);
  }

  const Walk& walk_;
  const bool listed_;  // the operands are files a walk found
  Queue& queue_;
  Worker& worker_;
  std::function<void()> beforeFile_;
  OpenDirectories open_;
  Target target_;  // reused from file to file
  const Node* node_ = nullptr;
  std::size_t index_ = 0;
};

// The output of the one thread that walks, searches and writes: written
// whenever the printer says it may be.
class DirectOutput : public PrintOutput {
 public:
  DirectOutput(Writer& writer, std::atomic<bool>& cancelled)
      : writer_(writer), cancelled_(cancelled) {}
  void MayWrite(bool) override {
    writer_.WriteOutput(text(), true);
    Written();
    if (writer_.Done()) cancelled_ = true;
  }

 private:
  Writer& writer_;
  std::atomic<bool>& cancelled_;
};

// The output of a searching thread: written by it once the writer waits
// for the file it searches; until then it collects, up to a bound, and then
// the thread waits.
class InTurnOutput : public PrintOutput {
 public:
  InTurnOutput(Writer& writer, Queue& queue) : writer_(writer), queue_(queue) {}
  void Follow(const Walking& walking) { walking_ = &walking; }
  void MayWrite(bool full) override {
    const Node& node = *walking_->node();
    std::size_t index = walking_->index();
    if (full ? queue_.WaitUntilNext(node, index) : queue_.IsNext(node, index)) {
      writer_.WriteOutput(text(), !full);
      Written();
    } else if (full) {
      Written();  // the run has ended: the output is dropped
    }
  }

 private:
  Writer& writer_;
  Queue& queue_;
  const Walking* walking_ = nullptr;
};

class ParallelSearch {
 public:
  ParallelSearch(const PipelineSettings& settings, const WordMatcher& matcher)
      : settings_(settings),
        matcher_(matcher),
        directories_(settings.walk.operands),
        walk_(settings.walk, directories_),
        writer_(settings) {
    WalkDirectory operands = walk_.Operands();
    if (settings.listed) {
      // Regular files, as the walk that listed them saw them: no look at
      // them first. No file listed: nothing to read, not standard input.
      for (WalkEntry& entry : operands.entries) {
        entry.kind = settings.walk.operands.empty() ? EntryKind::kSkipped
                                                    : EntryKind::kFile;
      }
    }
    auto root = queue_.NewNode({}, operands.entries.size());
    root->directory = std::move(operands);
    std::vector<Queue::Range> ranges = Walking::Batches(*root);
    queue_.Start(std::move(root), ranges);
  }

  PipelineOutcome Run() {
    unsigned threads = FittingThreads(settings_.threads);
    if (threads <= 1 || !Start(threads)) return RunHere();
    // What is written so far is flushed when the next file keeps the writer
    // waiting: a slow file holds back no finished output.
    std::vector<FileResult> results;
    while (queue_.NextResults(results, kPatience, [&] { writer_.Flush(); })) {
      if (writer_.Add(results)) break;
    }
    cancelled_ = true;
    queue_.Stop();
    PipelineOutcome outcome = writer_.Finish(unread_);
    outcome.abandoned = !JoinAll(writer_.Done());
    return outcome;
  }

 private:
  // No more threads than the descriptor limit leaves room for: each keeps
  // up to four open (two directories, a file, and one more while it lists
  // a directory or opens a long path), beside the operands' share.
  static unsigned FittingThreads(unsigned threads) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
      return threads;
    }
    rlim_t spare = limit.rlim_cur - limit.rlim_cur / 8;
    rlim_t fitting =
        spare > kReservedDescriptors ? (spare - kReservedDescriptors) / 4 : 0;
    return static_cast<unsigned>(
        std::max<rlim_t>(1, std::min<rlim_t>(threads, fitting)));
  }

  // Starts as many of `threads` workers as can be had; false if not even
  // one could be.
  bool Start(unsigned threads) {
    for (unsigned i = 0; i < threads && Launch([this] { Work(); }); ++i) {
    }
    return !threads_.empty();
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

  // One thread: walk and search, writing each result as soon as it is
  // done. Output of a file read as it comes is written after each part.
  PipelineOutcome RunHere() {
    DirectOutput output(writer_, cancelled_);
    Worker worker(settings_, matcher_, cancelled_, output, unread_);
    Walking walking(walk_, settings_.listed, queue_, worker,
                    [&] { WriteReady(); });
    queue_.Alone();
    for (Batch batch = queue_.TakeNow(); batch; batch = walking.Do(batch)) {
      WriteReady();
    }
    WriteReady();
    return writer_.Finish(unread_);
  }

  // Writes the results done, in order, up to the first not yet done.
  void WriteReady() {
    std::vector<FileResult>& results = ready_;
    while (!writer_.Done() && queue_.ReadyResults(results)) {
      writer_.Add(results);
    }
    if (writer_.Done()) {
      cancelled_ = true;
      queue_.Stop();
    }
  }

  // A file's output is written by its worker once the writer waits for that
  // file; until then it collects, up to a bound, then the worker waits.
  void Work() {
    UseOwnDescriptorTable();
    {
      InTurnOutput output(writer_, queue_);
      Worker worker(settings_, matcher_, cancelled_, output, unread_);
      Walking walking(walk_, settings_.listed, queue_, worker, nullptr);
      output.Follow(walking);
      for (Batch batch = queue_.Take(); batch; batch = walking.Do(batch)) {
      }
    }
    std::lock_guard lock(runningMutex_);
    --running_;
    threadEnded_.notify_all();
  }

  static constexpr std::size_t kEntriesAhead = 16384;
  // Results done ahead of the writer may weigh this much per searching
  // thread (at least kBytesAhead in all): when most lines are selected, a
  // file the writer waits for holds every other thread back once they are
  // spent, so the room ahead grows with the threads that fill it, up to
  // kMostBytesAhead (-j 64 must not hold a GiB of output). A long file (a
  // 24 MB header scanned for thousands of words keeps a thread for 0.1 s) is
  // waited for: at 4 MiB a thread, printing most lines of a tree with such
  // files took 1.4 times as long.
  static constexpr std::size_t kBytesAhead = std::size_t{8} << 20;
  static constexpr std::size_t kBytesAheadPerThread = std::size_t{16} << 20;
  static constexpr std::size_t kMostBytesAhead = std::size_t{256} << 20;
  static std::size_t BytesAhead(unsigned threads) {
    return std::clamp(kBytesAheadPerThread * threads, kBytesAhead,
                      kMostBytesAhead);
  }
  static constexpr rlim_t kReservedDescriptors = 8;  // standard ones and more
  static constexpr std::chrono::milliseconds kGrace{200};
  static constexpr std::chrono::milliseconds kPatience{50};

  const PipelineSettings& settings_;
  const WordMatcher& matcher_;
  OperandDirectories directories_;  // opened before the threads start
  Walk walk_;
  Writer writer_;
  Queue queue_{kEntriesAhead, BytesAhead(settings_.threads)};
  std::atomic<bool> cancelled_{false};  // the run has ended
  std::atomic<std::size_t> unread_{0};  // files the index let go unread
  std::vector<FileResult> ready_;       // written on this thread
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
