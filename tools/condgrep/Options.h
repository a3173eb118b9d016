// condgrep's command line: the options, parsed with getopt_long as grep
// parses them (long options take their value after "=" or as the next
// argument, unambiguous abbreviations work, "--" ends the options, options
// may follow operands), and checked before any search starts.

#ifndef CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_
#define CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_

#include <condsearch/Globs.h>
#include <condsearch/Status.h>
#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace condgrep {

enum class Color { kAuto, kAlways, kNever };
enum class BinaryFiles { kBinary, kText, kWithoutMatch };

// The index commands, which take paths and no condition.
enum class IndexCommand { kNone, kUpdate, kStatus, kDrop };

// A condition as given, with where it came from for messages.
struct ConditionText {
  std::string text;
  std::string file;      // the -f file, or empty
  std::size_t line = 0;  // its line in that file
};

struct Options {
  std::vector<ConditionText> conditions;     // -e, -f, or the first operand
  std::vector<std::string> paths;            // none: "." or standard input
  bool conditionIsOperand = false;           // not given with -e or -f
  std::vector<std::string> optionArguments;  // as given, for hints

  // What is printed.
  bool count = false;              // -c
  bool countMatches = false;       // --count-matches
  bool filesWithMatches = false;   // -l
  bool filesWithoutMatch = false;  // -L
  bool quiet = false;              // -q
  bool onlyMatching = false;       // -o
  bool json = false;               // --json
  bool stats = false;              // --stats
  bool which = false;              // --which
  std::string sql;                 // --sql: the dialect, or empty
  std::string sqlColumn = "line";  // --column=NAME
  bool explain = false;            // --explain
  bool help = false;
  bool version = false;
  // How lines are printed.
  bool lineNumbers = false;    // -n
  bool byteOffset = false;     // -b
  bool column = false;         // --column
  bool nullAfterName = false;  // -Z
  bool lineBuffered = false;   // --line-buffered
  int fileNames = -1;          // -H 1, -h 0, -1 by the operands
  std::size_t after = 0;       // -A, -C
  std::size_t before = 0;      // -B, -C
  Color color = Color::kAuto;
  bool noMessages = false;  // -s
  // Which lines are selected.
  bool invert = false;                  // -v
  bool caseSensitive = false;           // --case-sensitive; -i is the default
  bool wordRegexp = false;              // -w
  bool lineRegexp = false;              // -x
  std::optional<std::size_t> maxCount;  // -m
  bool wholeFiles = false;              // --files
  BinaryFiles binaryFiles = BinaryFiles::kBinary;
  // Which files are searched.
  bool followLinks = false;  // -R
  std::vector<condsearch::FileGlob>
      fileGlobs;                        // --include, --exclude, in order
  std::vector<std::string> excludeDir;  // --exclude-dir
  bool noIgnore = false;                // --no-ignore, -u
  bool hidden = false;                  // --hidden, -uu
  unsigned threads = 0;                 // -j; 0: by the cores
  // Which files are searched, as ripgrep users select them.
  struct TypeChoice {
    std::string name;
    bool negated = false;  // -T
  };
  struct PathGlob {
    std::string pattern;
    bool caseless = false;  // --iglob
  };
  std::vector<TypeChoice> types;      // -t, -T, in order
  std::vector<std::string> typeAdds;  // --type-add
  bool typeList = false;              // --type-list
  std::vector<PathGlob> pathGlobs;    // -g, --iglob, in order
  std::size_t maxDepth = SIZE_MAX;    // --max-depth
  std::string completionShell;        // --generate-completions
  // The index.
  IndexCommand indexCommand = IndexCommand::kNone;  // --index, --index-...
  bool noIndex = false;                             // --no-index
  bool staleOk = false;                             // --stale-ok
};

// Parses the command line. A failure names the option or value at fault.
condsearch::Status ParseOptions(int argc, char* const* argv, Options* options);

extern const char kUsage[];

// The option table, for the shell completions: the long options, the short
// option letters (getopt's string, a ':' after a letter that takes a value)
// and whether a long option is left out of --help and the completions.
std::span<const option> LongOptions();
std::string_view ShortOptions();
bool IsHidden(const option& longOption);
// The values an option takes, when they are few (-t, --color, ...); none
// for an option of any value.
std::vector<std::string> OptionValues(int id);

// The arguments of a configuration file (CONDGREP_CONFIG_PATH): one a line,
// blanks around it dropped, empty lines and those starting with '#' skipped.
condsearch::Status ReadConfigArguments(const std::string& path,
                                       std::vector<std::string>* arguments);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_OPTIONS_H_
