// Fuzzes condgrep's scan: the input's first line is a condition, the rest the
// text searched. The Hyperscan scan must select exactly the lines that the
// module-level engine selects line by line, both ways round; and the text
// read back through FileReader must come in parts of whole lines that join
// to the text and select, part by part, the same lines as the whole.

#include <condengine/CondEngine.h>
#include <condsearch/FileReader.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ScanInput.h"
#include "tests/support/SearchReference.h"

namespace {

using condsearch::FileReader;
using condsearch::Searcher;
using condsearch::Status;
using condsearch::WordMatcher;
using condsearch::reference::ReferenceLines;
using condsearch::reference::SelectedLines;

// The parts of `data` as FileReader gives them from a file holding it.
std::vector<std::string> PartsOf(std::string_view data, bool* limited) {
  int fd = memfd_create("condgrep-fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "a memory file can be made");
  Check(
      write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
      "the memory file takes the text");
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Small parts and a small limit, so that short inputs meet parts, long
  // lines, the buffer's growth and shrinking, and the limit.
  static FileReader reader(16, 256);
  Check(reader.Open({path, path}, false).ok(), "the file opens");
  std::vector<std::string> parts;
  std::string_view part;
  bool read = true;
  while ((read = reader.Next(&part).ok()) && !part.empty()) {
    parts.emplace_back(part);
  }
  close(fd);
  // A line of up to 256 bytes is read, with its newline; a longer one is
  // refused.
  std::size_t longest = 0;
  for (std::size_t begin = 0; begin < data.size();) {
    std::size_t end = std::min(data.find('\n', begin), data.size());
    longest = std::max(longest, end - begin);
    begin = end + 1;
  }
  Check(read == (longest <= 256), "only a line past the limit fails");
  if (!read) *limited = true;
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  ScanInput input;
  if (!PrepareScanInput(bytes, size, &input)) return 0;
  std::string_view data = input.data;
  std::unique_ptr<condsearch::WordMatcher>& matcher = input.matcher;
  Searcher searcher(*matcher, {});
  Check(searcher.Init().ok(), "the searcher gets its scratch space");
  for (bool invert : {false, true}) {
    Check(SelectedLines(searcher, data, invert) == ReferenceLines(data, invert),
          "the scan selects the lines the engine selects");
  }

  bool limited = false;
  std::vector<std::string> parts = PartsOf(data, &limited);
  if (limited) return 0;
  std::string joined;
  std::vector<std::string> byParts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Check(i + 1 == parts.size() || parts[i].back() == '\n',
          "every part but the last ends a line");
    joined += parts[i];
    for (std::string& line : SelectedLines(searcher, parts[i], false)) {
      byParts.push_back(std::move(line));
    }
  }
  Check(joined == data, "the parts join to the text");
  Check(byParts == SelectedLines(searcher, data, false),
        "parts select what the whole text selects");
  return 0;
}
