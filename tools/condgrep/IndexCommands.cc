#include "tools/condgrep/IndexCommands.h"

#include <condindex/Index.h>
#include <condindex/Update.h>
#include <condsearch/IndexUpdate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/condgrep/ExitStatus.h"

namespace condgrep {
namespace {

void Say(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

// `count` and the noun, "1 file" or "2 files".
std::string Count(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A size for people: "512 bytes", "1.2 GiB".
std::string Size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return Count(bytes, "byte");
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  for (; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// An update's progress on standard error when it is a terminal (nothing
// otherwise): one line, redrawn every kRedraw from the first kRedraw on, so
// that a short update draws nothing; what is said meanwhile goes on lines of
// its own above it.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedraw{200};

  explicit ProgressLine(const condindex::UpdateProgress& progress)
      : progress_(progress) {
    if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { Run(); });
  }
  ~ProgressLine() { Stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Says `message` as condgrep says everything, the line cleared first.
  void Say(const std::string& message) {
    std::lock_guard lock(mutex_);
    ClearLocked();
    condgrep::Say(message);
  }

  // Clears the line for good.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    Clock::time_point start = Clock::now();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; })) {
      DrawLocked(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ClearLocked();
  }

  void DrawLocked(double seconds) {
    std::size_t toRead = progress_.filesToRead.load();
    std::string text;
    if (toRead == 0) {
      text = Count(progress_.filesFound.load(), "file") + " found";
    } else {
      std::uint64_t bytes = progress_.bytesRead.load();
      text = std::to_string(progress_.filesRead.load()) + " of " +
             Count(toRead, "file") + " read, " + Size(bytes) + ", " +
             Size(static_cast<std::uint64_t>(static_cast<double>(bytes) /
                                             std::max(seconds, 0.001))) +
             "/s";
    }
    std::fprintf(stderr, "\rcondgrep: indexing: %s\033[K", text.c_str());
    drawn_ = true;
  }

  void ClearLocked() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

  using Clock = std::chrono::steady_clock;
  const condindex::UpdateProgress& progress_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

int Update(const Options& options, const std::string& directory) {
  condindex::UpdateProgress progress;
  ProgressLine line(progress);
  condindex::UpdateOptions update;
  update.addRoots = options.paths;
  update.threads = options.threads;
  update.settleRecent = true;  // a fresh checkout is indexed at once
  update.progress = &progress;
  update.onWarning = [&line](const std::string& message) { line.Say(message); };
  condindex::UpdateReport report;
  condindex::Status status =
      condsearch::UpdateIndex(directory, update, &report);
  line.Stop();
  if (!status.ok()) {
    Say(status.message());
    return kExitTrouble;
  }
  std::printf(
      "indexed in %s: %s read (%s), %zu unchanged, %zu gone, %zu to "
      "search directly\n",
      directory.c_str(), Count(report.filesRead, "file").c_str(),
      Size(report.bytesRead).c_str(), report.filesKept, report.filesGone,
      report.filesDirect);
  return kExitMatched;
}

// The summary of the index, each checksum and list checked: exit 2 when
// some part is damaged, 1 when there is no index yet.
int ShowStatus(const std::string& directory) {
  std::unique_ptr<condindex::Index> index;
  condindex::Status status =
      condindex::Index::Open(directory, &index, condindex::Checks::kWhenUsed);
  if (status.code() == condindex::Status::Code::kNotFound) {
    Say("no index yet; build one with condgrep --index PATH");
    return kExitNoMatch;
  }
  if (!status.ok()) {
    Say(status.message());
    return kExitTrouble;
  }
  condindex::Status verified = index->Verify();
  condindex::IndexSummary summary = index->Summary();
  std::printf("index: %s\n", directory.c_str());
  for (const std::string& root : summary.roots) {
    std::printf("tree: %s\n", root.c_str());
  }
  std::printf("files: %zu indexed, %zu searched directly\n", summary.files,
              summary.directFiles);
  std::printf("bytes: %s\n", Size(summary.bytes).c_str());
  long long age = (static_cast<long long>(std::time(nullptr)) -
                   summary.updatedAtNs / 1000000000);
  std::printf("updated: %s ago\n", Count(age, "second").c_str());
  std::printf("size: %s, %s\n", Size(summary.indexBytes).c_str(),
              Count(summary.trigrams, "trigram").c_str());
  if (!verified.ok()) {
    std::printf("%s\n", verified.message().c_str());
    Say("the index is damaged; condgrep --index rebuilds it");
    return kExitTrouble;
  }
  return kExitMatched;
}

}  // namespace

int RunIndexCommand(const Options& options) {
  std::string directory = condindex::DefaultIndexDirectory();
  switch (options.indexCommand) {
    case IndexCommand::kUpdate:
      return Update(options, directory);
    case IndexCommand::kStatus:
      return ShowStatus(directory);
    case IndexCommand::kDrop:
      if (condindex::Status status = condindex::DropIndex(directory);
          !status.ok()) {
        Say(status.message());
        return kExitTrouble;
      }
      return kExitMatched;
    case IndexCommand::kNone:
      break;
  }
  return kExitTrouble;
}

}  // namespace condgrep
