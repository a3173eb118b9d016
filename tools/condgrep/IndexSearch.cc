/*
 * Runs the index commands, and builds the filter that tells a search which files it may leave
 * unread. ForSearch opens the index, maps each operand to its real path and prepares the narrowing
 * for the conditions; a null result means that every file is read. Skippable then turns a path of
 * the walk into an absolute one with AbsolutePath and asks the narrowing for its verdict. Whatever
 * is in doubt there, such as an unmapped path or a failed status call, counts as not skippable, so
 * doubt costs a read and not a missed line.
 */
#include "tools/condgrep/IndexSearch.h"

#include <condindex/Index.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/condgrep/Driver.h"

namespace condgrep {
namespace {

void Say(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

// Hands the operands and thread count to the library and prints its report. On failure only the
// message appears, as the report is then not used.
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
  // Both sides must be in seconds before they are subtracted, so the stored nanoseconds are
  // divided first, dropping the fraction.
  long long age = (static_cast<long long>(std::time(nullptr)) -
                   summary.updatedAtNs / 1000000000);
  std::printf("updated: %lld seconds ago\n", age);
  std::printf("size: %llu bytes, %zu trigrams\n",
              static_cast<unsigned long long>(summary.indexBytes),
              summary.trigrams);
  return kExitMatched;
}

// Resolves links, "." and ".." through the file system, so the path must exist; if it cannot be
// resolved the result is empty. With a null buffer realpath allocates the string, which has to be
// freed here once copied.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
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

IndexFilter::~IndexFilter() = default;

std::unique_ptr<IndexFilter> IndexFilter::ForSearch(
    const Options& options, const condengine::ConditionEngine& engine) {
  // Statistics and JSON tell of every file read, -v selects lines without
  // the words, and --files reports on whole files: those read every file.
  if (options.noIndex || options.invert || options.stats || options.json ||
      options.wholeFiles || options.paths.empty()) {
    return {};
  }
  std::unique_ptr<IndexFilter> filter(new IndexFilter);
  // The index must be open before the roots can be asked for and the narrowing built on it.
  condindex::Status status = condindex::Index::Open(
      condindex::DefaultIndexDirectory(), &filter->index_);
  if (!status.ok()) {
    // No index, or none this user may read, is no news; a damaged or
    // foreign one is.
    if (status.code() == condindex::Status::Code::kCorrupt ||
        status.code() == condindex::Status::Code::kVersion) {
      Say(status.message() + "; searching without it");
    }
    return {};
  }
  bool underTree = false;
  // The loop does not stop at the first operand under a tree, because operands_ needs all that can
  // be resolved: AbsolutePath maps the walk's paths through it. Standard input and operands that
  // do not resolve are left out, so their files are never skipped.
  for (const std::string& operand : options.paths) {
    std::string real = RealPath(operand);
    if (real.empty() || operand == "-") continue;
    underTree |= !filter->index_->RootOf(real).empty();
    filter->operands_.emplace_back(operand, real);
  }
  // No operand lies in an indexed tree, so the narrowing would be built for nothing.
  if (!underTree) return {};
  filter->narrowing_ =
      std::make_unique<condindex::Narrowing>(*filter->index_, engine);
  if (!filter->narrowing_->status().ok()) {
    Say(filter->narrowing_->status().message() + "; searching without it");
    return {};
  }
  filter->checkStatus_ = !options.staleOk;
  if (options.staleOk) {
    Say("--stale-ok: files changed since the index was last updated may be "
        "missed");
  }
  return filter;
}

// Swaps the operand a path starts with for that operand's real path; the rest is appended as the
// walk gave it. With operand "src" and real path "/home/src", "src/a.c" becomes "/home/src/a.c".
// The first operand that fits wins, and a path under none gives an empty string.
std::string IndexFilter::AbsolutePath(const std::string& path) const {
  for (const auto& [operand, real] : operands_) {
    if (path.compare(0, operand.size(), operand) != 0) continue;
    std::string_view rest = std::string_view(path).substr(operand.size());
    if (rest.empty()) return real;
    // The operand must end at a path separator: "src" is a prefix of "src2/a.c" too, but the rest
    // "2/a.c" shows another directory.
    if (rest[0] == '/' || operand.back() == '/') {
      while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
      // A real path of "/" is dropped here, or the result would start with two slashes.
      return (real == "/" ? "" : real) + "/" + std::string(rest);
    }
  }
  return {};
}

bool IndexFilter::Skippable(const Target& target) const {
  std::string absolute = AbsolutePath(target.path);
  if (absolute.empty()) return false;
  if (!checkStatus_) {
    return narrowing_->Check(absolute, nullptr) == condindex::Verdict::kSkip;
  }
  // The file's present status goes to the narrowing along with its path. It is looked up relative
  // to the target's base directory, and flag 0 follows a symbolic link to the file it names. If
  // the call fails the file is not skipped, which leaves the search to deal with it.
  struct stat now;
  if (fstatat(target.base, target.path.c_str() + target.relative, &now, 0) !=
      0) {
    return false;
  }
  return narrowing_->Check(absolute, &now) == condindex::Verdict::kSkip;
}

}  // namespace condgrep
