/*
 * Runs the index command chosen in the options and turns its outcome into condgrep's exit status.
 * RunIndexCommand works out the index directory once and hands it to Update, ShowStatus or
 * condindex::DropIndex. Figures go to standard output, while warnings and errors go through Say to
 * standard error, which keeps the two apart in a pipe. When a library call fails, its message is
 * printed and kExitTrouble returned.
 */
#include "tools/condgrep/IndexCommands.h"

#include <condindex/Index.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "tools/condgrep/ExitStatus.h"

namespace condgrep {
namespace {

void Say(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

// Takes the operands as roots to add. Say is also the library's warning callback; a failed status
// ends the command before any figures are printed.
int Update(const Options& options, const std::string& directory) {
  condindex::UpdateOptions update;
  update.addRoots = options.paths;
  update.threads = options.threads;
  update.onWarning = Say;
  condindex::UpdateReport report;
  condindex::Status status = condindex::UpdateIndex(directory, update, &report);
  if (!status.ok()) {
    Say(status.message());
    return kExitTrouble;
  }
  std::printf(
      "indexed in %s: %zu files read (%llu bytes), %zu unchanged, %zu gone, "
      "%zu to search directly\n",
      directory.c_str(), report.filesRead,
      static_cast<unsigned long long>(report.bytesRead), report.filesKept,
      report.filesGone, report.filesDirect);
  return kExitMatched;
}

int ShowStatus(const std::string& directory) {
  std::unique_ptr<condindex::Index> index;
  condindex::Status status = condindex::Index::Open(directory, &index);
  if (!status.ok()) {
    Say(status.message());
    return kExitTrouble;
  }
  condindex::IndexSummary summary = index->Summary();
  std::printf("index: %s\n", directory.c_str());
  for (const std::string& root : summary.roots) {
    std::printf("tree: %s\n", root.c_str());
  }
  std::printf("files: %zu indexed, %zu searched directly\n", summary.files,
              summary.directFiles);
  std::printf("bytes: %llu\n", static_cast<unsigned long long>(summary.bytes));
  // The index time is in nanoseconds and is cut to whole seconds first: with 940500000000 stored
  // and the clock at 1000, 940 is taken off and 60 shown.
  long long age = (static_cast<long long>(std::time(nullptr)) -
                   summary.updatedAtNs / 1000000000);
  std::printf("updated: %lld seconds ago\n", age);
  std::printf("size: %llu bytes, %zu trigrams\n",
              static_cast<unsigned long long>(summary.indexBytes),
              summary.trigrams);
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
    // With no command set nothing has been done, so the result is trouble, not success.
    case IndexCommand::kNone:
      break;
  }
  return kExitTrouble;
}

}  // namespace condgrep
