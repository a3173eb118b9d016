/*
 * Turns the command line into an Options struct and offers the option tables and their values to
 * the shell completions. ParseOptions resets the struct and runs a Parser, which scans argv with
 * getopt_long, passes each accepted id to Set and each refused one to Refused, and after the scan
 * sorts the operands into condition and paths, settles the context counts and checks --files.
 * kLongOptions and kShortOptions decide what getopt_long accepts; kFlags, kIndexCommands and the
 * switch in Set decide what an id does, so a new option needs an entry on both sides. The first
 * failing Status ends the parse. ReadConfigArguments stands apart: it only collects strings, and
 * nothing here joins them to argv.
 */
#include "tools/condgrep/Options.h"

#include <condengine/CondEngine.h>
#include <condengine/ConditionSql.h>
#include <condsearch/FileTypes.h>
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace condgrep {

using condsearch::Status;

const char kUsage[] =
    "Usage: condgrep [OPTION]... CONDITION [PATH]...\n"
    "  or:  condgrep [OPTION]... -e CONDITION... [PATH]...\n"
    "Print the lines of each PATH that satisfy CONDITION.\n"
    "\n"
    "CONDITION is built from words, \"and\", \"or\", \"not\" and parentheses,\n"
    "as in 'phone and (mary or sue)'. Several words with no operator between\n"
    "them form a phrase, matched as a whole, blanks included; \"...\" is a\n"
    "literal, byte for byte, so that 'malloc(' or 'and' can be searched for\n"
    "(inside, \\\" stands for \" and \\\\ for \\). A word or phrase\n"
    "matches anywhere in a line, also inside a longer word (-w: only between\n"
    "non-word characters; -x: only as the whole line). The letters A to Z\n"
    "match either case, every other byte only itself (--case-sensitive: all\n"
    "bytes exactly). A directory is searched recursively; with no PATH, \".\"\n"
    "is searched, or standard input when it is a pipe or a file; PATH - is\n"
    "standard input. Hidden files and files that .gitignore, .ignore or\n"
    ".git/info/exclude exclude are skipped (-u, -uu to search them).\n"
    "Unlike ripgrep's, --files does not list files: it selects the files in\n"
    "which CONDITION holds (condgrep --files 'a and b' src).\n"
    "\n"
    "Examples:\n"
    "  condgrep -n 'mutex_lock and not mutex_unlock' drivers/\n"
    "  condgrep -w -c 'error or warning' --include='*.log' /var/log\n"
    "\n"
    "Selecting lines:\n"
    "  -e, --regexp=CONDITION    use CONDITION; repeated, a line is selected\n"
    "                            when any of them holds\n"
    "  -f, --file=FILE           take conditions from FILE, one a line\n"
    "  -i, --ignore-case         A to Z match either case (the default)\n"
    "      --case-sensitive      words match exactly, byte for byte\n"
    "  -w, --word-regexp         a word matches only between non-word "
    "characters\n"
    "  -x, --line-regexp         a word matches only as the whole line\n"
    "  -v, --invert-match        select the lines that do not satisfy it\n"
    "  -m, --max-count=N         stop a file after N selected lines\n"
    "  -F, --fixed-strings       taken and ignored: every word is a fixed "
    "string\n"
    "      --files               select the files in which CONDITION holds,\n"
    "                            a word anywhere in a file counting as\n"
    "                            present, and print their lines holding one\n"
    "                            of its words (-m: at most N of them)\n"
    "\n"
    "Output:\n"
    "  -c, --count               print only a count of selected lines per "
    "file\n"
    "      --count-matches       print only a count of matched words per file\n"
    "  -l, --files-with-matches  print only the names of files with a match\n"
    "  -L, --files-without-match print only the names of files without one\n"
    "  -o, --only-matching       print each matched word or phrase, one a "
    "line\n"
    "  -q, --quiet, --silent     print nothing; exit 0 at the first match\n"
    "  -s, --no-messages         do not report unreadable files\n"
    "  -n, --line-number         print the line number with each line\n"
    "  -b, --byte-offset         print the byte offset with each line\n"
    "      --column              print the column of the first match\n"
    "  -H, --with-filename       print the file name with each match\n"
    "  -h, --no-filename         never print file names\n"
    "  -Z, --null                print a NUL byte after each file name\n"
    "  -A, --after-context=N     print N lines after each selected line\n"
    "  -B, --before-context=N    print N lines before each selected line\n"
    "  -C, --context=N           print N lines before and after\n"
    "      --color[=WHEN]        mark matches: auto, always or never\n"
    "                            (GREP_COLORS mt, fn, ln, bn, se; NO_COLOR)\n"
    "      --line-buffered       flush the output after every line\n"
    "      --json                print JSON Lines (begin, match, end, "
    "summary)\n"
    "      --stats               print statistics of the search at the end\n"
    "      --sql=DIALECT         print CONDITION as a SQL expression over a\n"
    "                            column (sqlite, sqlite-trigram, postgresql)\n"
    "      --column=NAME         the column for --sql (default: line)\n"
    "      --which               print the numbers of the conditions that "
    "hold\n"
    "\n"
    "Files:\n"
    "  -a, --text                search binary files as text\n"
    "  -I                        skip binary files\n"
    "      --binary-files=TYPE   binary, text or without-match\n"
    "  -r, --recursive           search directories recursively (the default)\n"
    "  -R, --dereference-recursive  also follow symbolic links\n"
    "      --include=GLOB        search only files whose base name matches "
    "GLOB\n"
    "      --exclude=GLOB        skip files whose base name matches GLOB\n"
    "      --exclude-dir=GLOB    skip directories whose base name matches "
    "GLOB\n"
    "      --no-ignore           do not skip files by ignore files\n"
    "      --hidden              search hidden files and directories\n"
    "  -u, --unrestricted        -u: --no-ignore; -uu: and --hidden\n"
    "  -j, --threads=N           search files on N threads (default: most "
    "cores)\n"
    "\n"
    "Files, as ripgrep selects them:\n"
    "  -t, --type=TYPE           search only files of TYPE (repeated: of any)\n"
    "  -T, --type-not=TYPE       skip files of TYPE\n"
    "      --type-list           print the file types and their globs\n"
    "      --type-add=TYPE:GLOB  add GLOB to TYPE, or TYPE:include:T1,T2,...\n"
    "  -g, --glob=GLOB           search only files GLOB matches, !GLOB: skip "
    "them;\n"
    "                            a GLOB with a / matches the path from the\n"
    "                            current directory; the last one matching "
    "wins\n"
    "      --iglob=GLOB          -g, A to Z matching either case\n"
    "      --max-depth=N         descend at most N directories into PATH\n"
    "      --follow              follow symbolic links (-L is -l's opposite)\n"
    "      --no-config           do not read $CONDGREP_CONFIG_PATH, a file of\n"
    "                            arguments put before these, one a line\n"
    "\n"
    "Index (in $CONDGREP_INDEX, else ~/.cache/condgrep):\n"
    "      --index [PATH]...     index the trees PATH, or update the index\n"
    "      --index-status        show the indexed trees and the index's size\n"
    "      --index-drop          remove the index\n"
    "      --no-index            read every file, without the index\n"
    "      --stale-ok            trust the index without looking for files\n"
    "                            changed since its last update\n"
    "\n"
    "      --explain             describe CONDITION and exit\n"
    "  -V, --version             print the version and exit\n"
    "      --help                print this help and exit\n"
    "\n"
    "Exit status: 0 if a line was selected, 1 if none was, 2 on an error\n"
    "(0 with -q once a line is selected, even after an error).\n";

namespace {

// The options without a one-letter form.
enum LongOnly : int {
  // Starting at 256 keeps these ids clear of the one-letter options, whose id is the character
  // itself. NameOf and Refused rely on that boundary to tell the two kinds apart.
  kCaseSensitive = 256,
  kColumn,
  kCountMatches,
  kLineBuffered,
  kJson,
  kStats,
  kColor,
  kBinaryFiles,
  kInclude,
  kExclude,
  kExcludeDir,
  kNoIgnore,
  kHidden,
  kExplain,
  kNoIndex,
  kStaleOk,
  kIndex,
  kIndexStatus,
  kIndexDrop,
  kHelp,
  kWhich,
  kWholeFiles,
  kSql,
  // ripgrep's file selection, and the configuration.
  kTypeList,
  kTypeAdd,
  kIglob,
  kMaxDepth,
  kFollow,
  kNoConfig,
  kGenerateCompletions,
};

// With a null flag pointer, getopt_long returns the last column as the id. Two names for one
// option (color, colour) share an id and must stand next to each other, because Refused compares a
// candidate only with the one before it; the first of them is the name NameOf uses in messages. An
// optional_argument is taken only after "=", so in "--color never" the word never is an operand.
// The all-null row ends getopt_long's scan and the loops below.
constexpr option kLongOptions[] = {
    {"regexp", required_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"case-sensitive", no_argument, nullptr, kCaseSensitive},
    {"word-regexp", no_argument, nullptr, 'w'},
    {"line-regexp", no_argument, nullptr, 'x'},
    {"invert-match", no_argument, nullptr, 'v'},
    {"max-count", required_argument, nullptr, 'm'},
    {"files", no_argument, nullptr, kWholeFiles},
    {"count", no_argument, nullptr, 'c'},
    {"count-matches", no_argument, nullptr, kCountMatches},
    {"files-with-matches", no_argument, nullptr, 'l'},
    {"files-without-match", no_argument, nullptr, 'L'},
    {"only-matching", no_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 'q'},
    {"no-messages", no_argument, nullptr, 's'},
    {"line-number", no_argument, nullptr, 'n'},
    {"byte-offset", no_argument, nullptr, 'b'},
    {"column", optional_argument, nullptr, kColumn},
    {"with-filename", no_argument, nullptr, 'H'},
    {"no-filename", no_argument, nullptr, 'h'},
    {"null", no_argument, nullptr, 'Z'},
    {"after-context", required_argument, nullptr, 'A'},
    {"before-context", required_argument, nullptr, 'B'},
    {"context", required_argument, nullptr, 'C'},
    {"color", optional_argument, nullptr, kColor},
    {"colour", optional_argument, nullptr, kColor},
    {"line-buffered", no_argument, nullptr, kLineBuffered},
    {"json", no_argument, nullptr, kJson},
    {"stats", no_argument, nullptr, kStats},
    {"text", no_argument, nullptr, 'a'},
    {"binary-files", required_argument, nullptr, kBinaryFiles},
    {"recursive", no_argument, nullptr, 'r'},
    {"dereference-recursive", no_argument, nullptr, 'R'},
    {"include", required_argument, nullptr, kInclude},
    {"exclude", required_argument, nullptr, kExclude},
    {"exclude-dir", required_argument, nullptr, kExcludeDir},
    {"no-ignore", no_argument, nullptr, kNoIgnore},
    {"hidden", no_argument, nullptr, kHidden},
    {"unrestricted", no_argument, nullptr, 'u'},
    {"threads", required_argument, nullptr, 'j'},
    {"explain", no_argument, nullptr, kExplain},
    {"no-index", no_argument, nullptr, kNoIndex},
    {"stale-ok", no_argument, nullptr, kStaleOk},
    {"index", no_argument, nullptr, kIndex},
    {"index-status", no_argument, nullptr, kIndexStatus},
    {"index-drop", no_argument, nullptr, kIndexDrop},
    {"which", no_argument, nullptr, kWhich},
    {"sql", required_argument, nullptr, kSql},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, kHelp},
    // ripgrep's file selection, and the configuration.
    {"type", required_argument, nullptr, 't'},
    {"type-not", required_argument, nullptr, 'T'},
    {"type-list", no_argument, nullptr, kTypeList},
    {"type-add", required_argument, nullptr, kTypeAdd},
    {"glob", required_argument, nullptr, 'g'},
    {"iglob", required_argument, nullptr, kIglob},
    {"max-depth", required_argument, nullptr, kMaxDepth},
    {"follow", no_argument, nullptr, kFollow},
    {"fixed-strings", no_argument, nullptr, 'F'},
    {"no-config", no_argument, nullptr, kNoConfig},
    {"generate-completions", required_argument, nullptr, kGenerateCompletions},
    {nullptr, 0, nullptr, 0},
};

// Short options; the leading ":" makes a missing value its own answer.
constexpr char kShortOptions[] =
    ":e:f:iwxvm:clLoqsnbHhZA:B:C:aIrRuj:V"
    "t:T:g:F";

// The options that only switch something on.
struct Flag {
  // An id as getopt_long returns it: a letter or a LongOnly value.
  int id;
  // A pointer to member, so that one loop in Set can store into whichever bool of Options the
  // entry names.
  bool Options::*field;
  // Needed because -i switches its field off: it shares caseSensitive with --case-sensitive, and
  // whichever comes last on the command line wins.
  bool value;
};

// Set looks here first, so an id listed here never reaches its switch. The size must equal the
// number of entries: too small does not compile, while too large adds entries with id 0 and a null
// field.
constexpr std::array<Flag, 26> kFlags = {{
    {'i', &Options::caseSensitive, false},
    {kCaseSensitive, &Options::caseSensitive, true},
    {'w', &Options::wordRegexp, true},
    {'x', &Options::lineRegexp, true},
    {'v', &Options::invert, true},
    {'c', &Options::count, true},
    {kCountMatches, &Options::countMatches, true},
    {'l', &Options::filesWithMatches, true},
    {'L', &Options::filesWithoutMatch, true},
    {'o', &Options::onlyMatching, true},
    {'q', &Options::quiet, true},
    {'s', &Options::noMessages, true},
    {'n', &Options::lineNumbers, true},
    {'b', &Options::byteOffset, true},
    {'Z', &Options::nullAfterName, true},
    {kLineBuffered, &Options::lineBuffered, true},
    {kJson, &Options::json, true},
    {kStats, &Options::stats, true},
    {'R', &Options::followLinks, true},
    {kExplain, &Options::explain, true},
    {kNoIndex, &Options::noIndex, true},
    {kStaleOk, &Options::staleOk, true},
    {kWhich, &Options::which, true},
    {kWholeFiles, &Options::wholeFiles, true},
    {kFollow, &Options::followLinks, true},
    {kTypeList, &Options::typeList, true},
}};

// The values of --color and of --binary-files.
constexpr std::pair<std::string_view, Color> kWhens[] = {
    {"", Color::kAuto},         {"auto", Color::kAuto},
    {"tty", Color::kAuto},      {"if-tty", Color::kAuto},
    {"always", Color::kAlways}, {"yes", Color::kAlways},
    {"force", Color::kAlways},  {"never", Color::kNever},
    {"no", Color::kNever},      {"none", Color::kNever}};
// Read by SetBinaryFiles to check a value and by OptionValues to list the values, so a new kind
// added here reaches both.
constexpr std::pair<std::string_view, BinaryFiles> kBinaryKinds[] = {
    {"binary", BinaryFiles::kBinary},
    {"text", BinaryFiles::kText},
    {"without-match", BinaryFiles::kWithoutMatch}};

// All three write the one field indexCommand, so the last of them given wins. Any of them also
// makes Parse treat every operand as a path.
constexpr std::pair<int, IndexCommand> kIndexCommands[] = {
    {kIndex, IndexCommand::kUpdate},
    {kIndexStatus, IndexCommand::kStatus},
    {kIndexDrop, IndexCommand::kDrop},
};

}  // namespace

// Refused and Nearest skip such an option, so neither the list of possibilities nor a "did you
// mean" names it. getopt_long still accepts it, since it stands in kLongOptions like the others.
bool IsHidden(const option& longOption) {
  return longOption.val == kGenerateCompletions;
}

// The span stops before the all-null row, so a caller can loop over it without testing for a null
// name.
std::span<const option> LongOptions() {
  return {kLongOptions, std::size(kLongOptions) - 1};
}

// Steps over the leading ":", which is an instruction to getopt and not an option letter.
std::string_view ShortOptions() { return kShortOptions + 1; }

// Takes the id from the val column of kLongOptions, not a name. An empty result means that the
// option takes any value or none at all.
std::vector<std::string> OptionValues(int id) {
  std::vector<std::string> values;
  // The names come from a fresh FileTypes, so types added with --type-add on the command line are
  // not among them.
  if (id == 't' || id == 'T') return condsearch::FileTypes().Names();
  if (id == kColor) {
    for (auto [name, when] : kWhens) {
      // The empty name in kWhens stands for --color without a value, which is nothing to offer as
      // a completion.
      if (!name.empty()) values.emplace_back(name);
    }
  }
  if (id == kBinaryFiles) {
    for (auto [name, kind] : kBinaryKinds) values.emplace_back(name);
  }
  // Set checks the value of --generate-completions against this same list, but its error message
  // spells the shells out again and has to follow a change here.
  if (id == kGenerateCompletions) values = {"bash", "zsh", "fish"};
  return values;
}

namespace {

// An option's name for messages: its letter, or its long name.
std::string NameOf(int id) {
  // Ids below 256 are the letters themselves, so 'm' gives "-m" even though --max-count exists;
  // kMaxDepth has no letter and gives "--max-depth".
  if (id < 256) return std::string("-") + static_cast<char>(id);
  for (const option* o = kLongOptions; o->name; ++o) {
    if (o->val == id) return std::string("--") + o->name;
  }
  return "?";
}

// The number of single-byte insertions, deletions, substitutions and swaps
// of neighbours that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i bytes of `a` into the first j bytes of `b`. Row 0
  // and column 0 are pure insertions and deletions, and each later cell is built from neighbours
  // already filled, so the answer ends up in the last cell.
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The three choices are to delete a byte of `a`, to insert a byte of `b`, or to pair the two
      // bytes, which costs 1 only if they differ.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two neighbours in swapped order cost 1 instead of two substitutions. For "cuont" and
      // "count", d[3][3] becomes d[1][1] + 1 = 1, and the equal "nt" after it leaves the total at
      // 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The long option nearest to the unknown `typed`, if one is near enough to
// be what was meant: at most one edit for every three bytes typed.
const option* Nearest(std::string_view typed) {
  // The distance table grows with the product of both lengths and is built anew for every long
  // option, so this bounds the work spent on a very long argument.
  constexpr std::size_t kLongestTyped = 64;  // longer: no suggestion
  if (typed.size() > kLongestTyped) return nullptr;
  const option* nearest = nullptr;
  // One more than the distance allowed, since the test below is a strict less-than. "cuont" has 5
  // bytes, so best starts at 5 / 3 + 1 = 2 and only a distance of 1 or less counts; with 6 bytes
  // it starts at 3 and 2 edits pass.
  std::size_t best = typed.size() / 3 + 1;
  for (const option* o = kLongOptions; o->name; ++o) {
    if (IsHidden(*o)) continue;
    std::size_t distance = EditDistance(typed, o->name);
    // Strict, so among equally near names the first in kLongOptions is kept.
    if (distance < best) {
      best = distance;
      nearest = o;
    }
  }
  return nearest;
}

// The longest condition the engine takes, in bytes.
constexpr std::size_t kLongestCondition = condengine::Text255::kCapacity;

// A whole number from `low` to `high`.
Status ParseNumber(std::string_view text, std::string_view option,
                   std::size_t low, std::size_t high, std::size_t* number) {
  // Parsed into a local so that *number stays as it was on failure.
  std::size_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks and takes no sign for an unsigned type, and it stops at the first
  // byte that is no digit. The test on `end` therefore refuses "10k", which parses as 10 with "k"
  // left over, while an empty text or a number too big for size_t is reported through `error`.
  if (error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return Status::Error("invalid number '" + std::string(text) + "' for " +
                         std::string(option));
  }
  *number = value;
  return Status();
}

// Conditions from `path`, one a line; empty lines are skipped. A line
// longer than any condition ends the reading there, kept only as long as
// it takes to be refused as too long, so that a file without line ends
// (/dev/zero) neither fills memory nor reads forever.
Status ReadConditionFile(const std::string& path, Options* options) {
  // "-" reads standard input, which is left open at the end because it was not opened here. The
  // "e" in the mode sets close-on-exec on the descriptor.
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "re");
  if (file == nullptr) return Status::FromErrno(path, errno);
  std::string line;
  std::size_t number = 0;
  for (bool done = false; !done;) {
    int c = std::fgetc(file);
    // Judged before `c` is added, so a line grows to one byte over the limit at most. That one
    // byte is what lets a later length check tell it from a condition that just fits; the byte in
    // `c` is dropped.
    bool tooLong = line.size() > kLongestCondition;
    if (c != EOF && c != '\n' && !tooLong) {
      line += static_cast<char>(c);
      continue;
    }
    // Empty lines are counted too, so the number stored with a condition is its true line in the
    // file.
    ++number;
    // A lone "\r" is what an empty line looks like in a file with CRLF line ends. The same test
    // drops the empty remainder after a final newline, while a last line without a newline is
    // still added.
    if (!line.empty() && line != "\r") {
      options->conditions.push_back({line, path, number});
    }
    line.clear();
    done = c == EOF || tooLong;
  }
  // fgetc returns EOF both at the end and on an error, for instance when the path is a directory,
  // and only ferror tells them apart. The status is built before fclose, which may change errno.
  Status status = std::ferror(file) ? Status::FromErrno(path, errno) : Status();
  if (file != stdin) std::fclose(file);
  return status;
}

// One run over one argv. getopt_long keeps its position and results in globals (optind, optarg,
// optopt), so two parses must not run at the same time. The Options are held by reference and
// filled as the scan goes, so after a failure they hold whatever came before it.
class Parser {
 public:
  Parser(int argc, char* const* argv, Options* options)
      : argc_(argc), argv_(argv), options_(*options) {}

  Status Parse() {
    // Keeps getopt_long from printing its own messages; Refused words them instead. For optind, 0
    // rather than 1 makes glibc also reset its hidden state, such as a position inside a group
    // like -nw.
    opterr = 0;
    optind = 0;  // a fresh scan, also when called again
    bool conditionGiven = false;
    for (;;) {
      int id = getopt_long(argc_, argv_, kShortOptions, kLongOptions, nullptr);
      if (id == -1) break;
      if (id == '?' || id == ':') return Refused(id);
      // Remembered from the option itself, not from the conditions collected. With -f and an empty
      // file there are no conditions, yet the first operand must still be a path.
      conditionGiven |= id == 'e' || id == 'f';
      // optarg is null for an option without a value, which Set sees as "". So --column and
      // --column= mean the same, as do --color and --color=.
      if (Status set = Set(id, optarg ? optarg : ""); !set.ok()) {
        return set;
      }
    }
    // getopt_long has moved the options before the operands.
    int first = std::min(1, argc_);
    // For "condgrep -n foo -w src" argv has become "condgrep -n -w foo src" and optind is 3, so
    // this keeps "-n" and "-w" and leaves "foo" and "src" as operands. The min and clamp keep the
    // range valid when argc is 0 and there is not even a program name.
    options_.optionArguments.assign(argv_ + first,
                                    argv_ + std::clamp(optind, first, argc_));
    std::vector<std::string> operands(argv_ + optind, argv_ + argc_);
    // These need neither condition nor paths, so the checks below are skipped. Every option has
    // been through Set by now, so a bad option is still an error next to --help, before or after
    // it.
    if (options_.help || options_.version || options_.typeList ||
        !options_.completionShell.empty()) {
      return Status();
    }
    // Without -e or -f the first operand is the condition and is removed, so that only paths
    // remain. An index command takes no condition, so its operands are left whole.
    if (!conditionGiven && options_.indexCommand == IndexCommand::kNone) {
      if (operands.empty()) return Status::Error("no condition given");
      options_.conditions.push_back({operands.front(), "", 0});
      options_.conditionIsOperand = true;
      operands.erase(operands.begin());
    }
    options_.paths = std::move(operands);
    // Settled only after the scan, which makes the order of the options irrelevant: -A 1 -C 3 and
    // -C 3 -A 1 both give after 1 and before 3. CheckWholeFiles reads these two fields and so has
    // to come after them.
    options_.after = after_.value_or(context_.value_or(0));
    options_.before = before_.value_or(context_.value_or(0));
    return CheckWholeFiles();
  }

 private:
  // What getopt_long refused, in words. An unknown letter comes back as
  // itself; a long option that getopt_long could not take, as 0 (unknown or
  // ambiguous) or as its own id (a value it does not take).
  Status Refused(int id) {
    // A letter getopt does not know and a one-letter id whose long form was given a value look
    // alike: both come as '?' with the letter in optopt. "--quiet=x" leaves 'q', found in
    // kShortOptions, while "-y" leaves 'y', which is not. 0 and ':' are excluded first, because
    // strchr would find both, 0 as the end of the string.
    bool knownId =
        optopt >= 256 || (optopt > 0 && optopt != ':' &&
                          std::strchr(kShortOptions, optopt) != nullptr);
    // optind already points past the argument that getopt_long refused, so the one before it is
    // the text as typed. It is needed for long options, where an unknown or ambiguous name leaves
    // only 0 in optopt.
    std::string_view arg = argv_[std::min(optind, argc_) - 1];
    if (id == '?' && optopt != 0 && !knownId) {
      return Status::Error(std::string("unknown option '-") +
                           static_cast<char>(optopt) + "'");
    }
    // Unknown letters have returned above, so a refusal of a short option that gets here is a
    // missing value, as with -e at the end of the line.
    if (arg.substr(0, 2) != "--") {
      return Status::Error("option '" + NameOf(optopt) + "' requires a value");
    }
    // Drops "=VALUE" for the message; without "=" find gives npos and the whole argument is kept.
    std::string name(arg.substr(0, arg.find('=')));
    std::string_view typed = std::string_view(name).substr(2);
    std::vector<const option*> candidates;  // one for each meaning
    std::string possibilities;              // every name that starts so
    for (const option* o = kLongOptions; o->name; ++o) {
      std::string_view candidate = o->name;
      if (candidate.substr(0, typed.size()) != typed || IsHidden(*o)) continue;
      // An exact name beats the longer ones it begins: "--files=x" is about --files and not
      // ambiguous with --files-with-matches.
      if (candidate == typed) {
        candidates = {o};
        break;
      }
      possibilities += " '--" + std::string(candidate) + "'";
      // Names with the same id are one meaning. "--col" finds column, color and colour, which
      // makes two candidates but lists three possibilities.
      if (candidates.empty() || candidates.back()->val != o->val) {
        candidates.push_back(o);
      }
    }
    if (candidates.size() > 1) {
      return Status::Error("option '" + name +
                           "' is ambiguous; possibilities:" + possibilities);
    }
    if (candidates.empty()) {
      const option* nearest = Nearest(typed);
      return Status::Error(
          "unknown option '" + name + "'" +
          (nearest ? "; did you mean '--" + std::string(nearest->name) + "'?"
                   : ""));
    }
    std::string full = std::string("--") + candidates[0]->name;
    // With a single candidate the name was understood, so the fault lies in the value, and has_arg
    // tells which way. The full name is shown even for an abbreviation: "--regex" without a value
    // is reported as '--regexp'.
    return Status::Error("option '" + full + "' " +
                         (candidates[0]->has_arg == no_argument
                              ? "takes no value"
                              : "requires a value"));
  }

  // Applies one option. `value` is empty for options that take none, and only the options that
  // check their value can fail. Where several options write one field, the last one given wins.
  Status Set(int id, std::string_view value) {
    for (const Flag& flag : kFlags) {
      if (flag.id == id) {
        options_.*flag.field = flag.value;
        return Status();
      }
    }
    for (auto [commandId, command] : kIndexCommands) {
      if (commandId == id) {
        options_.indexCommand = command;
        return Status();
      }
    }
    std::string option = NameOf(id);
    std::size_t number = 0;
    Status status;
    switch (id) {
      case 'e':
        options_.conditions.push_back({std::string(value), "", 0});
        break;
      case 'f':
        status = ReadConditionFile(std::string(value), &options_);
        break;
      case 'm':
        // 0 is a valid limit, distinct from no -m at all, which leaves maxCount without a value.
        status = ParseNumber(value, option, 0, SIZE_MAX, &number);
        if (status.ok()) options_.maxCount = number;
        break;
      case 'A':
      case 'B':
      case 'C':
        // At most half of SIZE_MAX each, so the lines before and after can be added up without
        // overflow.
        status = ParseNumber(value, option, 0, SIZE_MAX / 2, &number);
        (id == 'A' ? after_ : id == 'B' ? before_ : context_) = number;
        break;
      case 'j':
        // The lower bound is 1 because 0 in Options::threads means a number chosen by the cores.
        status = ParseNumber(value, option, 1, 1024, &number);
        options_.threads = static_cast<unsigned>(number);
        break;
      case 'H':
      case 'h':
        // Stores 1 or 0 in an int whose default of -1 means that neither was given.
        options_.fileNames = id == 'H';
        break;
      case 'a':
      case 'I':
        options_.binaryFiles =
            id == 'a' ? BinaryFiles::kText : BinaryFiles::kWithoutMatch;
        break;
      case kBinaryFiles:
        status = SetBinaryFiles(value);
        break;
      case kColor:
        status = SetColor(value);
        break;
      case kInclude:
      case kExclude:
        // Both kinds go into one list, with true marking --include, so their order on the command
        // line is preserved.
        options_.fileGlobs.push_back({std::string(value), id == kInclude});
        break;
      case kExcludeDir:
        options_.excludeDir.emplace_back(value);
        break;
      case kNoIgnore:
        options_.noIgnore = true;
        break;
      case kHidden:
        options_.hidden = true;
        break;
      case 'u':
        // Uses the flag as the previous -u left it, so this line must come before the next. The
        // first -u adds false to hidden and sets noIgnore; the second finds unrestricted_ true and
        // sets hidden as well. The |= keeps an earlier --hidden.
        options_.hidden |= unrestricted_;
        options_.noIgnore = unrestricted_ = true;
        break;
      case 'r':
        break;  // directories are searched recursively anyway
      case 'V':
        options_.version = true;
        break;
      case kHelp:
        options_.help = true;
        break;
      case kSql:
        // Only the name is checked here, so that a wrong dialect fails before any search; the text
        // itself is stored.
        if (!condengine::sql::DialectFromName(value)) {
          status =
              Status::Error("invalid --sql value '" + std::string(value) + "'");
        }
        options_.sql = std::string(value);
        break;
      case 't':
      case 'T':
        // The name is stored as given and not compared with the known types here.
        options_.types.push_back({std::string(value), id == 'T'});
        break;
      case kTypeAdd:
        options_.typeAdds.emplace_back(value);
        break;
      case 'g':
      case kIglob:
        options_.pathGlobs.push_back({std::string(value), id == kIglob});
        break;
      case kMaxDepth:
        // SIZE_MAX is left out because it is the default of maxDepth, so a depth that was given
        // stays distinct from none.
        status = ParseNumber(value, option, 0, SIZE_MAX - 1, &number);
        options_.maxDepth = number;
        break;
      case kGenerateCompletions:
        if (std::vector<std::string> shells = OptionValues(id);
            std::find(shells.begin(), shells.end(), value) == shells.end()) {
          status = Status::Error("invalid --generate-completions value '" +
                                 std::string(value) + "' (bash, zsh or fish)");
        }
        options_.completionShell = std::string(value);
        break;
      case 'F':        // every word is a fixed string anyway
      case kNoConfig:  // taken before the parse
        break;
      case kColumn:  // --column alone, or --column=NAME for --sql
        if (value.empty()) {
          options_.column = true;
        } else {
          options_.sqlColumn = std::string(value);
        }
        break;
      default:
        status = Status::Error("unknown option '" + option + "'");
    }
    return status;
  }

  // What --files cannot be combined with: a file is selected as a whole,
  // so there are no unselected lines to invert to, and the lines it shows
  // are not next to each other, so there is no context around them.
  Status CheckWholeFiles() const {
    // Expects conditions, after and before to be final. Since it looks at the settled counts, -C 0
    // passes with --files, while two lines read with -f count as two conditions just like two -e.
    if (!options_.wholeFiles) return Status();
    if (options_.invert) {
      return Status::Error(
          "--files cannot be used with -v (-L names the files in which the "
          "condition does not hold)");
    }
    if (options_.before > 0 || options_.after > 0) {
      return Status::Error("--files cannot be used with -A, -B or -C");
    }
    if (options_.conditions.size() > 1 || options_.which) {
      return Status::Error("--files takes one condition, without --which");
    }
    return Status();
  }

  Status SetBinaryFiles(std::string_view value) {
    for (auto [name, kind] : kBinaryKinds) {
      if (value == name) {
        options_.binaryFiles = kind;
        return Status();
      }
    }
    return Status::Error("invalid --binary-files value '" + std::string(value) +
                         "'");
  }

  Status SetColor(std::string_view value) {
    // The comparison is exact, case included. The empty first entry of kWhens is what accepts
    // --color without a value.
    for (auto [name, when] : kWhens) {
      if (value == name) {
        options_.color = when;
        return Status();
      }
    }
    return Status::Error("invalid --color value '" + std::string(value) + "'");
  }

  int argc_;
  char* const* argv_;
  Options& options_;
  bool unrestricted_ = false;  // -u was given
  // The context given: -A and -B outright, whatever their order with -C.
  std::optional<std::size_t> after_, before_, context_;
};

}  // namespace

// Each line becomes exactly one argument, with no quoting and no splitting at inner blanks, so an
// option and its value stand as --include=*.log or on two lines. Arguments are appended to what
// the vector holds, and those before a faulty line stay in it on failure.
Status ReadConfigArguments(const std::string& path,
                           std::vector<std::string>* arguments) {
  // A configuration larger than this is not one.
  constexpr std::size_t kLargestConfig = std::size_t{1} << 20;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return Status::FromErrno(path, errno);
  std::string text;
  char buffer[4096];
  for (std::size_t count;
       (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, count);
    // Stops at most one buffer past the limit, so an endless file such as /dev/zero ends here too.
    // Exactly 1 MiB is still accepted.
    if (text.size() > kLargestConfig) break;
  }
  // Built before fclose, which may change errno.
  Status status = std::ferror(file) ? Status::FromErrno(path, errno)
                  : text.size() > kLargestConfig
                      ? Status::Error(path + ": larger than 1 MiB")
                      : Status();
  std::fclose(file);
  if (!status.ok()) return status;
  constexpr std::string_view kBlanks = " \t\r\f\v";
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack a newline; find then gives npos and min turns it into the end of the
    // text.
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // On a line of blanks only, find_first_not_of gives npos and min removes the whole line. In
    // the next step find_last_not_of gives npos too, and npos + 1 wraps to 0, so nothing more is
    // removed from the empty view. "\r" counts as a blank, which drops the line ends of a CRLF
    // file.
    line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
    line.remove_suffix(line.size() - (line.find_last_not_of(kBlanks) + 1));
    if (line.empty() || line[0] == '#') continue;
    // Arguments reach the parser as C strings, which would end at the NUL and silently lose the
    // rest.
    if (line.find('\0') != std::string_view::npos) {
      return Status::Error(path + ": an argument holds a NUL byte");
    }
    arguments->emplace_back(line);
  }
  return Status();
}

// Starts from the defaults, so nothing from an earlier parse into the same struct survives. The
// strings are copied, but the pointers in argv may be left in a new order, options first.
Status ParseOptions(int argc, char* const* argv, Options* options) {
  *options = Options();
  return Parser(argc, argv, options).Parse();
}

}  // namespace condgrep
