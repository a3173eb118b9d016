// condgrep's command line.

#ifndef CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_
#define CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_

#include <string>
#include <vector>

namespace condgrep {

enum class Color { kAuto, kAlways, kNever };

// The index commands, which take paths and no condition.
enum class IndexCommand { kNone, kUpdate, kStatus, kDrop };

struct Options {
  std::string condition;
  std::vector<std::string> paths;  // none: standard input
  bool count = false;              // -c
  bool lineNumbers = false;        // -n
  bool filesWithMatches = false;   // -l
  bool invert = false;             // -v
  int fileNames = -1;              // -H 1, -h 0, -1 by the number of files
  bool quiet = false;              // -q
  bool text = false;               // -a
  bool followLinks = false;        // -R
  bool explain = false;            // --explain
  bool help = false;
  bool version = false;
  Color color = Color::kAuto;
  unsigned threads = 0;                             // -j; 0: one per core
  IndexCommand indexCommand = IndexCommand::kNone;  // --index, --index-...
  bool noIndex = false;                             // --no-index
  bool staleOk = false;                             // --stale-ok
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty on success
};

ParsedOptions ParseOptions(int argc, const char* const* argv);

extern const char kUsage[];

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_
