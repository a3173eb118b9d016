// Fuzzes condgrep's whole-file conditions: the input's first line is a
// condition, the rest a file. The searcher must select the file exactly when
// the module-level engine, evaluating the whole file once, says the
// condition holds, and report the same lines with the same numbers and
// offsets, whether the file comes in one part or many, its lines kept or
// read again; counts and decisions alone must agree too, however early
// they stop reading.

#include <condengine/CondEngine.h>
#include <condsearch/Matcher.h>
#include <condsearch/WholeFile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ScanInput.h"
#include "tests/support/WholeFileReference.h"

namespace {

using condsearch::FileSummary;
using condsearch::Status;
using condsearch::Target;
using condsearch::WholeFileReport;
using condsearch::WholeFileSearcher;
using condsearch::reference::WholeFileAnswer;

struct Reading {
  std::size_t partSize;
  std::size_t keptBytes;
};
constexpr Reading kReadings[] = {{1 << 20, 1 << 20}, {16, 1 << 20}, {16, 0}};

// A binary file (a NUL in its head) is selected alike, but its lines are
// not shown unless binary files are read as text; nor are they counted as
// the reference counts them, since a NUL may end a line that fills the
// buffer (a word with a NUL in it could then be cut, so such conditions are
// left out).
void CheckSearch(const condsearch::WordMatcher& matcher, const Target& target,
                 const WholeFileAnswer& reference, bool binary,
                 bool binaryAsText) {
  condsearch::SearchSettings settings;
  settings.lineNumbers = true;
  settings.binaryAsText = binaryAsText;
  WholeFileAnswer expected = reference;
  if (binary && !binaryAsText) expected.lines.clear();
  for (Reading reading : kReadings) {
    for (WholeFileReport report :
         {WholeFileReport::kLines, WholeFileReport::kCount,
          WholeFileReport::kDecision}) {
      WholeFileSearcher searcher(matcher, settings, report, reading.partSize,
                                 reading.keptBytes);
      Check(searcher.Init().ok(), "the searcher gets its scratch space");
      Status status;
      FileSummary summary;
      bool ended = false;
      WholeFileAnswer answer = condsearch::reference::SearchedWholeFile(
          searcher, target, &status, &summary, &ended);
      Check(status.ok() && ended, "the file is searched to its end");
      Check(answer.selected == expected.selected,
            "the file is selected as the engine says");
      if (report == WholeFileReport::kLines) {
        Check(answer == expected, "the lines are the reference's");
      } else {
        Check(answer.lines.empty(), "no line is reported");
      }
      if (report == WholeFileReport::kCount && !(binary && !binaryAsText)) {
        Check(summary.selected == reference.lines.size(),
              "the count is the reference's");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  ScanInput input;
  if (!PrepareScanInput(bytes, size, &input)) return 0;
  std::string_view condition = input.condition;
  std::string_view data = input.data;
  std::unique_ptr<condsearch::WordMatcher>& matcher = input.matcher;

  int fd = memfd_create("condgrep-whole-file-fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "a memory file can be made");
  Check(
      write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
      "the memory file takes the text");
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  WholeFileAnswer reference = condsearch::reference::ReferenceWholeFile(data);
  bool binary = data.substr(0, condsearch::FileReader::kHeadSize).find('\0') !=
                std::string_view::npos;
  for (bool binaryAsText : {false, true}) {
    if (binary && !binaryAsText &&
        condition.find('\0') != std::string_view::npos) {
      continue;
    }
    CheckSearch(*matcher, {path, path}, reference, binary, binaryAsText);
  }
  close(fd);
  return 0;
}
