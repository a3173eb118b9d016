#include "tools/condgrep/Options.h"

#include <array>
#include <charconv>
#include <string_view>

namespace condgrep {

const char kUsage[] =
    "Usage: condgrep [OPTION]... CONDITION [PATH]...\n"
    "Print the lines of each PATH that satisfy CONDITION.\n"
    "\n"
    "CONDITION is built from words, \"and\", \"or\", \"not\" and parentheses,\n"
    "as in 'phone and (mary or sue)'. A word or phrase matches anywhere in a\n"
    "line, and the letters A to Z match either case. A directory is searched\n"
    "recursively; with no PATH, or PATH -, standard input is read.\n"
    "\n"
    "  -c, --count               print only a count of selected lines per "
    "file\n"
    "  -n, --line-number         print the line number with each line\n"
    "  -l, --files-with-matches  print only the names of files with a match\n"
    "  -v, --invert-match        select the lines that do not satisfy "
    "CONDITION\n"
    "  -H, --with-filename       print the file name with each match\n"
    "  -h, --no-filename         never print file names\n"
    "  -q, --quiet               print nothing; exit 0 at the first match\n"
    "  -a, --text                search binary files as text\n"
    "  -R, --dereference-recursive  follow all symbolic links\n"
    "  -j, --threads=N           search files on N threads (default: most "
    "cores)\n"
    "      --color=WHEN          mark matched words: auto, always or never\n"
    "      --explain             describe CONDITION and exit\n"
    "      --no-index            read every file, without the index\n"
    "      --stale-ok            trust the index without checking for files\n"
    "                            changed since its last update\n"
    "      --help                print this help and exit\n"
    "      --version             print the version and exit\n"
    "\n"
    "Index commands (the index is in $CONDGREP_INDEX, else "
    "~/.cache/condgrep):\n"
    "  condgrep --index [PATH]...  index the trees PATH, or update the index\n"
    "  condgrep --index-status     show the indexed trees and the index's "
    "size\n"
    "  condgrep --index-drop       remove the index\n"
    "\n"
    "Exit status: 0 if a line was selected, 1 if none was, 2 on an error\n"
    "(0 with -q once a line is selected, even after an error).\n";

namespace {

struct Flag {
  char shortName;
  std::string_view longName;
  bool Options::*field;
};

constexpr std::array<Flag, 10> kFlags = {{
    {'c', "count", &Options::count},
    {'n', "line-number", &Options::lineNumbers},
    {'l', "files-with-matches", &Options::filesWithMatches},
    {'v', "invert-match", &Options::invert},
    {'q', "quiet", &Options::quiet},
    {'a', "text", &Options::text},
    {'R', "dereference-recursive", &Options::followLinks},
    {'\0', "explain", &Options::explain},
    {'\0', "no-index", &Options::noIndex},
    {'\0', "stale-ok", &Options::staleOk},
}};

struct IndexCommandName {
  std::string_view longName;
  IndexCommand command;
};

constexpr std::array<IndexCommandName, 3> kIndexCommands = {{
    {"index", IndexCommand::kUpdate},
    {"index-status", IndexCommand::kStatus},
    {"index-drop", IndexCommand::kDrop},
}};

bool SetIndexCommand(std::string_view name, Options& options) {
  for (const IndexCommandName& entry : kIndexCommands) {
    if (entry.longName == name) {
      options.indexCommand = entry.command;
      return true;
    }
  }
  return false;
}

bool SetThreads(std::string_view value, Options& options) {
  unsigned threads = 0;
  auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), threads);
  if (error != std::errc() || end != value.data() + value.size() ||
      threads == 0 || threads > 1024) {
    return false;
  }
  options.threads = threads;
  return true;
}

bool SetColor(std::string_view value, Options& options) {
  if (value == "auto") {
    options.color = Color::kAuto;
  } else if (value == "always") {
    options.color = Color::kAlways;
  } else if (value == "never") {
    options.color = Color::kNever;
  } else {
    return false;
  }
  return true;
}

class Parser {
 public:
  Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  ParsedOptions Parse() {
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (index_ = 1; index_ < argc_ && result_.error.empty(); ++index_) {
      std::string_view arg = argv_[index_];
      if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
        operands.emplace_back(arg);
      } else if (arg == "--") {
        optionsEnded = true;
      } else if (arg.substr(0, 2) == "--") {
        Long(arg.substr(2));
      } else {
        Shorts(arg.substr(1));
      }
    }
    Options& options = result_.options;
    if (result_.error.empty() && !options.help && !options.version) {
      if (options.indexCommand != IndexCommand::kNone) {
        options.paths = std::move(operands);
      } else if (operands.empty()) {
        result_.error = "no condition given";
      } else {
        options.condition = operands.front();
        options.paths.assign(operands.begin() + 1, operands.end());
      }
    }
    return result_;
  }

 private:
  void Long(std::string_view name) {
    Options& options = result_.options;
    std::string_view value;
    std::size_t equals = name.find('=');
    bool hasValue = equals != std::string_view::npos;
    if (hasValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    for (const Flag& flag : kFlags) {
      if (flag.longName == name && !hasValue) {
        options.*flag.field = true;
        return;
      }
    }
    if (!hasValue && SetIndexCommand(name, options)) return;
    if (name == "help" && !hasValue) {
      options.help = true;
    } else if (name == "version" && !hasValue) {
      options.version = true;
    } else if (name == "with-filename" && !hasValue) {
      options.fileNames = 1;
    } else if (name == "no-filename" && !hasValue) {
      options.fileNames = 0;
    } else if (name == "color" || name == "colour") {
      if (!SetColor(hasValue ? value : "auto", options)) {
        result_.error = "invalid --color value '" + std::string(value) + "'";
      }
    } else if (name == "threads" && hasValue) {
      if (!SetThreads(value, options)) {
        result_.error = "invalid thread count '" + std::string(value) + "'";
      }
    } else {
      result_.error = "unknown option '--" + std::string(name) + "'";
    }
  }

  void Shorts(std::string_view letters) {
    Options& options = result_.options;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      char letter = letters[i];
      if (letter == 'H' || letter == 'h') {
        options.fileNames = letter == 'H' ? 1 : 0;
        continue;
      }
      if (letter == 'j') {
        std::string_view value = letters.substr(i + 1);
        if (value.empty() && index_ + 1 < argc_) value = argv_[++index_];
        if (!SetThreads(value, options)) {
          result_.error = "invalid thread count '" + std::string(value) + "'";
        }
        return;
      }
      bool known = false;
      for (const Flag& flag : kFlags) {
        if (flag.shortName == letter) {
          options.*flag.field = true;
          known = true;
        }
      }
      if (!known) {
        result_.error = std::string("unknown option '-") + letter + "'";
        return;
      }
    }
  }

  int argc_;
  const char* const* argv_;
  int index_ = 1;
  ParsedOptions result_;
};

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv) {
  return Parser(argc, argv).Parse();
}

}  // namespace condgrep
