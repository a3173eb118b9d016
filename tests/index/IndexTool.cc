// A small front end to the index library, for trying it by hand and for
// making the fuzz target's seed files:
//
//   index_tool update INDEX_DIR [ROOT]...   build or bring up to date
//   index_tool status INDEX_DIR
//   index_tool drop INDEX_DIR
//   index_tool files INDEX_DIR CONDITION ROOT
//       prints, in name order, each regular file under ROOT that a search
//       must read ("read PATH") or may skip ("skip PATH")

#include <condindex/Index.h>
#include <condindex/Update.h>
#include <condsearch/IndexUpdate.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Messages go to stderr so that stdout carries just the results. The returned 2 becomes the
// process exit code, the same one a usage error gives.
int Fail(const condindex::Status& status) {
  std::fprintf(stderr, "index_tool: %s\n", status.message().c_str());
  return 2;
}

// An empty root list is accepted and passed on as an empty addRoots. Only a status that is not ok
// changes the exit code; warnings are printed and the run still returns 0.
int Update(const std::string& directory, std::vector<std::string> roots) {
  condindex::UpdateOptions options;
  options.addRoots = std::move(roots);
  options.onWarning = [](const std::string& message) {
    std::fprintf(stderr, "index_tool: %s\n", message.c_str());
  };
  condindex::UpdateReport report;
  condindex::Status status =
      condsearch::UpdateIndex(directory, options, &report);
  if (!status.ok()) return Fail(status);
  std::printf("read %zu kept %zu gone %zu direct %zu bytes %llu\n",
              report.filesRead, report.filesKept, report.filesGone,
              report.filesDirect,
              static_cast<unsigned long long>(report.bytesRead));
  return 0;
}

int Status(const std::string& directory) {
  std::unique_ptr<condindex::Index> index;
  condindex::Status status = condindex::Index::Open(directory, &index);
  if (!status.ok()) return Fail(status);
  condindex::IndexSummary summary = index->Summary();
  for (const std::string& root : summary.roots) {
    std::printf("root %s\n", root.c_str());
  }
  std::printf("files %zu direct %zu bytes %llu trigrams %zu size %llu\n",
              summary.files, summary.directFiles,
              static_cast<unsigned long long>(summary.bytes), summary.trigrams,
              static_cast<unsigned long long>(summary.indexBytes));
  return 0;
}

// The condition is prepared before the index is opened, so a refused condition is reported even
// when the index cannot be opened.
int Files(const std::string& directory, const std::string& condition,
          const std::string& root) {
  condengine::ConditionEngine engine;
  if (!engine.Prepare(condition)) {
    std::fprintf(stderr, "index_tool: %s\n", engine.Refusal().Message());
    return 2;
  }
  std::unique_ptr<condindex::Index> index;
  condindex::Status status = condindex::Index::Open(directory, &index);
  if (!status.ok()) return Fail(status);
  // Declared after the index and the engine it is built from, so it is destroyed before either of
  // them.
  condindex::Narrowing narrowing(*index, engine);
  if (!narrowing.status().ok()) return Fail(narrowing.status());
  std::vector<std::string> paths;
  std::error_code error;
  // Makes the root absolute and resolves symbolic links in it, so the paths found below it are
  // absolute too, even for a relative ROOT. A root that does not exist fails here.
  std::string absolute = std::filesystem::canonical(root, error).string();
  if (error)
    return Fail(condindex::Status::Error(condindex::Status::Code::kNotFound,
                                         root + ": " + error.message()));
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(absolute, error)) {
    // is_regular_file() follows links, so a link to a regular file would pass without the second
    // test.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      paths.push_back(entry.path().string());
    }
  }
  // Directory iteration has no specified order. Whole paths are compared byte by byte, so "/r/a-b"
  // comes before "/r/a/b", as '-' sorts below '/'.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    struct stat now;
    // A file removed since the walk gets no output line and does not fail the run.
    if (lstat(path.c_str(), &now) != 0) continue;
    // Any verdict other than kSkip is printed as "read".
    bool skip = narrowing.Check(path, &now) == condindex::Verdict::kSkip;
    std::printf("%s %s\n", skip ? "skip" : "read", path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // With exactly two arguments begin() + 2 equals end(), giving no roots; "update idx a b" gives
  // the roots a and b.
  if (args.size() >= 2 && args[0] == "update") {
    return Update(args[1], {args.begin() + 2, args.end()});
  }
  if (args.size() == 2 && args[0] == "status") return Status(args[1]);
  if (args.size() == 2 && args[0] == "drop") {
    condindex::Status status = condindex::DropIndex(args[1]);
    return status.ok() ? 0 : Fail(status);
  }
  if (args.size() == 4 && args[0] == "files") {
    return Files(args[1], args[2], args[3]);
  }
  // A known command with the wrong number of arguments also ends here, such as "status" with two
  // directories.
  std::fputs("usage: index_tool update|status|drop|files ...\n", stderr);
  return 2;
}
