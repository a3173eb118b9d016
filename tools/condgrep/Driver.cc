#include "tools/condgrep/Driver.h"

#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>
#include <condengine/ConditionSql.h>
#include <condprint/Colors.h>
#include <condsearch/IndexFilter.h>
#include <condsearch/Matcher.h>
#include <condsearch/Paths.h>
#include <condsearch/Syntax.h>
#include <condsearch/Walker.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/condgrep/Completions.h"
#include "tools/condgrep/ExitStatus.h"
#include "tools/condgrep/IndexCommands.h"
#include "tools/condgrep/Pipeline.h"
#include "tools/condgrep/ServerLink.h"

#ifndef CONDENGINE_VERSION
#define CONDENGINE_VERSION "unknown"
#endif

namespace condgrep {

using condprint::MatchesNeeded;
using condprint::OutputMode;
using condprint::Palette;
using condprint::PrintSettings;

using condsearch::Boundary;
using condsearch::IndexFilter;
using condsearch::IsDirectory;
using condsearch::kConditionSyntax;
using condsearch::MatchSettings;
using condsearch::NameGlobs;
using condsearch::SearchSettings;
using condsearch::Status;
using condsearch::Target;
using condsearch::WalkSettings;
using condsearch::WholeFileReport;
using condsearch::WordMatcher;
namespace {

// Writes `text` whole, NUL bytes included (a condition from a file may
// hold them); a failed write shows in ferror(stream).
void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void Complain(const std::string& message) {
  Write(stderr, "condgrep: " + message + "\n");
}

// Searching threads when -j is not given: they walk the directories too;
// one core is left to the thread that writes the output.
unsigned DefaultThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores - 1);
}

// The caret under the byte at `column` (from 1): as many columns in as the
// text before it takes on a terminal, UTF-8 characters counting one each
// when the text is UTF-8 and a tab staying a tab.
std::string CaretLine(const std::string& text, int column) {
  std::size_t before =
      std::min<std::size_t>(std::max(column - 1, 0), text.size());
  bool utf8 = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0xf8;
  });
  std::string caret;
  for (std::size_t i = 0; i < before; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (utf8 && byte >= 0x80 && byte < 0xc0) continue;  // inside a character
    caret += text[i] == '\t' ? '\t' : ' ';
  }
  return caret + "^";
}

// `text` as one word for a POSIX shell: as it is when no byte of it is
// special, otherwise in single quotes.
std::string ShellQuoted(std::string_view text) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./"
      "=:,+@%-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// For a parenthesis glued to a word ("kmalloc(", "a)b") that leaves the
// parentheses unbalanced: the condition with that word quoted, so that it is
// searched for literally; otherwise "".
std::string QuotedGluedWord(const std::string& text, std::size_t at) {
  if (at >= text.size() || (text[at] != '(' && text[at] != ')')) return "";
  bool glued = text[at] == '('
                   ? at > 0 && !IsBlank(text[at - 1]) && text[at - 1] != '('
                   : at + 1 < text.size() && !IsBlank(text[at + 1]) &&
                         text[at + 1] != ')';
  if (!glued) return "";
  std::size_t begin = at, end = at + 1;
  while (begin > 0 && !IsBlank(text[begin - 1])) --begin;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  char quoted[condengine::kMaxQuotedWordLength];
  std::size_t length = condengine::QuoteWord(
      std::string_view(text).substr(begin, end - begin), quoted, sizeof quoted);
  return text.substr(0, begin) + std::string(quoted, length) + text.substr(end);
}

void PrintRefusal(const ConditionText& condition,
                  const condengine::Refusal& refusal) {
  std::string where;
  if (!condition.file.empty()) {
    where = condition.file + ":" + std::to_string(condition.line) + ": ";
  }
  Complain(where + "cannot use the condition: " + refusal.Message());
  Write(stderr, "  " + condition.text + "\n  " +
                    CaretLine(condition.text, refusal.column) + "\n");
  if (refusal.reason == condengine::RefusalReason::kUnbalancedParentheses &&
      refusal.column > 0) {
    std::string literal = QuotedGluedWord(condition.text, refusal.column - 1);
    if (!literal.empty()) {
      Write(stderr,
            "  to search for it literally, quote it: " +
                (condition.file.empty() ? ShellQuoted(literal) : literal) +
                "\n");
    }
  }
}

// A word as --explain shows it: quoted where it was typed quoted.
std::string Shown(const condengine::PreparedView& view, std::size_t i) {
  if (!view.IsQuoted(i)) return std::string(view.Word(i));
  char quoted[condengine::kMaxQuotedWordLength];
  std::size_t length =
      condengine::QuoteWord(view.Word(i), quoted, sizeof quoted);
  return std::string(quoted, length);
}

void Explain(const condengine::ConditionEngine& engine) {
  condengine::PreparedView view = engine.View();
  std::printf("canonical form: %.*s\n",
              static_cast<int>(view.CanonicalText().size()),
              view.CanonicalText().data());
  std::printf("words:\n");
  std::string required;
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    std::string word = Shown(view, i);
    Write(stdout,
          std::string("  ") + static_cast<char>('b' + i) + "  " + word + "\n");
    if (view.IsRequired(i) && !view.NeverTrue()) {
      required += (required.empty() ? "" : ", ") + word;
    }
  }
  Write(stdout, "every match contains: " +
                    (required.empty() ? "(no word)" : required) + "\n");
  std::printf("can be true: %s\n", view.NeverTrue() ? "no" : "yes");
}

// What is printed: -q wins over -l and -L, those over counts, as in grep.
OutputMode ModeOf(const Options& options) {
  constexpr std::pair<bool Options::*, OutputMode> kModes[] = {
      {&Options::quiet, OutputMode::kQuiet},
      {&Options::filesWithMatches, OutputMode::kNames},
      {&Options::filesWithoutMatch, OutputMode::kNamesWithout},
      {&Options::count, OutputMode::kCount},
      {&Options::countMatches, OutputMode::kCountMatches},
      {&Options::json, OutputMode::kJson},
      {&Options::onlyMatching, OutputMode::kOnlyMatching},
  };
  for (auto [option, mode] : kModes) {
    if (options.*option) return mode;
  }
  return OutputMode::kLines;
}

bool UseColor(Color color) {
  if (color != Color::kAuto) return color == Color::kAlways;
  const char* noColor = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) && (noColor == nullptr || *noColor == '\0');
}

// With no path, standard input is searched when it is a pipe, a socket or
// a regular file, as ripgrep decides; otherwise (a terminal, /dev/null, a
// closed descriptor) the current directory is.
bool ReadsStandardInput() {
  struct stat status;
  return fstat(STDIN_FILENO, &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
          S_ISREG(status.st_mode));
}

// Whether the one place searched is a directory: the operand, or the current
// directory when there is none and standard input is not searched.
bool WalksDirectory(const Options& options) {
  return options.paths.empty()
             ? !ReadsStandardInput()
             : options.paths.size() == 1 && IsDirectory(options.paths[0]);
}

PrintSettings PrintSettingsOf(const Options& options) {
  PrintSettings print;
  print.mode = ModeOf(options);
  print.showNames =
      options.fileNames == 1 ||
      (options.fileNames == -1 && (options.paths.size() > 1 ||
                                   WalksDirectory(options) || options.vimgrep));
  bool json = print.mode == OutputMode::kJson;
  // --column and --vimgrep imply -n, as in ripgrep: "5:one" is never read
  // as line 5.
  print.lineNumbers =
      options.lineNumbers || json || options.column || options.vimgrep;
  print.byteOffset = options.byteOffset;
  print.column = options.column || options.vimgrep;
  print.vimgrep = options.vimgrep;
  print.heading = options.heading && print.showNames && !options.vimgrep;
  print.maxColumns = options.maxColumns;
  print.nullAfterName = options.nullAfterName;
  print.lineBuffered = options.lineBuffered;
  print.color = !json && UseColor(options.color);
  print.markSelected = !options.invert;
  print.markContext = options.invert;
  print.countMatches =
      options.stats || json || print.mode == OutputMode::kCountMatches;
  print.context =
      options.contextGiven && (print.mode == OutputMode::kLines || json);
  print.palette = Palette::FromGrepColors(std::getenv("GREP_COLORS"));
  print.which = options.which;
  print.selectedFilesOnly = options.wholeFiles;
  return print;
}

// How much of a file selected as a whole the printer needs: names need
// only the answer, a count of lines only their number.
WholeFileReport WholeFileReportOf(const PrintSettings& print) {
  switch (print.mode) {
    case OutputMode::kQuiet:
    case OutputMode::kNames:
    case OutputMode::kNamesWithout:
      return WholeFileReport::kDecision;
    case OutputMode::kCount:
      return print.countMatches ? WholeFileReport::kLines
                                : WholeFileReport::kCount;
    default:
      return WholeFileReport::kLines;
  }
}

PipelineSettings SettingsOf(const Options& options) {
  PipelineSettings settings;
  WalkSettings& walk = settings.walk;
  walk.operands = options.paths;
  walk.currentDirectory = options.paths.empty() && !ReadsStandardInput();
  walk.followLinks = options.followLinks;
  walk.ignoreFiles = !options.noIgnore;
  walk.hidden = options.hidden;
  walk.globs = NameGlobs(options.fileGlobs, options.excludeDir);
  settings.stopAtFirstSelected = options.quiet;
  settings.stats = options.stats;
  settings.quietProblems = options.noMessages;
  bool single = options.paths.size() <= 1 && !WalksDirectory(options);
  settings.threads = single            ? 1
                     : options.threads ? options.threads
                                       : DefaultThreads();
  settings.print = PrintSettingsOf(options);
  settings.search.whichConditions = options.which;
  const PrintSettings& print = settings.print;
  settings.wholeFiles = options.wholeFiles;
  settings.wholeFileReport = WholeFileReportOf(print);
  SearchSettings& search = settings.search;
  search.invert = options.invert;
  search.binaryAsText = options.binaryFiles == BinaryFiles::kText;
  search.skipBinary = options.binaryFiles == BinaryFiles::kWithoutMatch;
  search.lineNumbers = print.lineNumbers || print.context;
  search.maxCount = options.maxCount.value_or(SIZE_MAX);
  // Lines written into a file that is searched would be found again.
  struct stat output;
  bool printsLines = print.mode == OutputMode::kLines ||
                     print.mode == OutputMode::kOnlyMatching ||
                     print.mode == OutputMode::kJson;
  if (printsLines && search.maxCount > 1 &&
      fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode)) {
    search.output = {output.st_dev, output.st_ino};
  }
  if (print.context) {
    search.before = options.before;
    search.after = options.after;
    search.contextBreaks = true;
  }
  search.matches = MatchesNeeded(print);
  return settings;
}

// The file types and -g globs into `walk`; a type or glob that cannot be
// used is said.
bool SelectFiles(const Options& options, WalkSettings* walk) {
  Status status;
  for (const std::string& definition : options.typeAdds) {
    if (status.ok()) status = walk->types.Add(definition);
  }
  for (const Options::TypeChoice& choice : options.types) {
    if (status.ok()) status = walk->types.Select(choice.name, choice.negated);
  }
  for (const Options::PathGlob& glob : options.pathGlobs) {
    if (status.ok()) status = walk->pathGlobs.Add(glob.pattern, glob.caseless);
  }
  walk->maxDepth = options.maxDepth;
  if (!status.ok()) Complain(status.message());
  return status.ok();
}

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// `condgrep --files src`, typed as ripgrep lists files, takes "src" for the
// condition and searches standard input or the current directory for it.
bool FallsIntoFilesTrap(const Options& options) {
  if (!options.wholeFiles || !options.paths.empty() ||
      options.conditions.size() != 1 || !options.conditions[0].file.empty() ||
      !Exists(options.conditions[0].text)) {
    return false;
  }
  const std::string& path = options.conditions[0].text;
  Complain("--files takes a condition, and '" + path +
           "' is a path: did you mean condgrep --files CONDITION " +
           ShellQuoted(path) +
           "? (--files selects the files in which CONDITION holds; it does "
           "not list files as ripgrep's does)");
  return true;
}

bool IsOperator(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower == "and" || lower == "or" || lower == "not";
}

// `condgrep spinlock and deadlock dir` takes "and" and "deadlock" for paths:
// the command as it was meant, its condition quoted, when an operand that
// is no path is an operator; otherwise "". The condition takes the operands
// up to the first that is a path, and the one after a trailing operator.
std::string QuotingHint(const Options& options) {
  if (!options.conditionIsOperand) return "";
  const std::vector<std::string>& paths = options.paths;
  if (std::none_of(paths.begin(), paths.end(), [](const std::string& path) {
        return IsOperator(path) && path != "-" && !Exists(path);
      })) {
    return "";
  }
  std::size_t words = 0;
  while (words < paths.size() && paths[words] != "-" && !Exists(paths[words])) {
    ++words;
  }
  if (words > 0 && words < paths.size() && IsOperator(paths[words - 1])) {
    ++words;
  }
  std::string condition = options.conditions.front().text;
  for (std::size_t i = 0; i < words; ++i) condition += " " + paths[i];
  std::string command = "condgrep";
  for (const std::string& argument : options.optionArguments) {
    command += " " + ShellQuoted(argument);
  }
  command += " " + ShellQuoted(condition);
  for (std::size_t i = words; i < paths.size(); ++i) {
    command += " " + ShellQuoted(paths[i]);
  }
  return "quote the condition: " + command;
}

// Whether no line or file can be selected however the files read: every
// condition can never be true, and the output shows only what is selected
// (-v, -L, counts, JSON and statistics show something of every file).
bool NothingToSearch(const Options& options, bool neverTrue) {
  if (!neverTrue) return false;
  Complain(options.conditions.size() == 1
               ? "the condition can never be true"
               : "none of the conditions can ever be true");
  return !options.invert && !options.filesWithoutMatch && !options.count &&
         !options.countMatches && !options.json && !options.stats;
}

MatchSettings MatchSettingsOf(const Options& options) {
  MatchSettings match;
  match.boundary = options.lineRegexp   ? Boundary::kLine
                   : options.wordRegexp ? Boundary::kWord
                                        : Boundary::kAnywhere;
  match.caseSensitive = options.caseSensitive;
  return match;
}

// Prepares `condition` in `engine`; a condition that cannot be used is
// said, with where it came from, and false returned.
bool Prepared(const ConditionText& condition,
              condengine::ConditionEngine* engine) {
  if (condition.text.size() > condengine::Text255::kCapacity) {
    std::string where =
        condition.file.empty()
            ? ""
            : condition.file + ":" + std::to_string(condition.line) + ": ";
    Complain(where + "the condition is longer than 255 bytes");
    return false;
  }
  if (engine->Prepare(condition.text, kConditionSyntax)) return true;
  PrintRefusal(condition, engine->Refusal());
  return false;
}

// Each condition described, numbered when there are several.
bool ExplainAll(const std::vector<ConditionText>& conditions) {
  condengine::ConditionEngine engine;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (!Prepared(conditions[i], &engine)) return false;
    if (conditions.size() > 1) {
      Write(stdout, (i == 0 ? "" : "\n") + std::string("condition ") +
                        std::to_string(i + 1) + ": " + conditions[i].text +
                        "\n");
    }
    Explain(engine);
  }
  return true;
}

// The matcher for the conditions: of the one condition, or of a set of them
// (several, or one with --which), numbered by their line in a -f file, else
// from 1 in the order given.
bool BuildMatcher(const Options& options, std::unique_ptr<WordMatcher>* matcher,
                  bool* neverTrue) {
  MatchSettings settings = MatchSettingsOf(options);
  condengine::ConditionEngine engine;
  Status built;
  if (options.conditions.size() == 1 && !options.which) {
    if (!Prepared(options.conditions.front(), &engine)) return false;
    *neverTrue = engine.View().NeverTrue();
    built = WordMatcher::Create(engine, settings, matcher);
  } else {
    auto set = std::make_unique<condengine::ConditionSet>();
    for (const ConditionText& condition : options.conditions) {
      if (!Prepared(condition, &engine)) return false;
      // Numbered by their line in a -f file, else by their place.
      std::size_t number =
          condition.file.empty() ? set->ConditionCount() + 1 : condition.line;
      if (!set->Add(engine, number)) {
        PrintRefusal(condition, set->Refusals().back().refusal);
        return false;
      }
    }
    *neverTrue = set->NeverTrueCount() == set->ConditionCount();
    built = WordMatcher::Create(std::move(set), settings, matcher);
  }
  if (!built.ok()) Complain(built.message());
  return built.ok();
}

// The outputs that JSON Lines cannot be combined with, as ripgrep refuses
// them: the line of a refusal, or empty.
std::string JsonConflict(const Options& options) {
  constexpr std::pair<bool Options::*, const char*> kConflicts[] = {
      {&Options::count, "-c"},
      {&Options::countMatches, "--count-matches"},
      {&Options::filesWithMatches, "-l"},
      {&Options::filesWithoutMatch, "-L"},
      {&Options::quiet, "-q"},
  };
  if (!options.json) return {};
  for (auto [option, name] : kConflicts) {
    if (options.*option) {
      return std::string("--json cannot be used with ") + name;
    }
  }
  return {};
}

// The status once standard output is flushed: a failed write is an error
// (said on standard error, but for a closed pipe, as grep does).
int Finished(int status, int writeError = 0) {
  if (writeError == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    writeError = errno != 0 ? errno : EIO;
  }
  if (writeError == 0) return status;
  if (writeError != EPIPE) {
    Complain(std::string("write error: ") + std::strerror(writeError));
  }
  return kExitTrouble;
}

// The file types, with those --type-add defines.
int PrintTypeList(const Options& options) {
  WalkSettings walk;
  for (const std::string& definition : options.typeAdds) {
    if (Status added = walk.types.Add(definition); !added.ok()) {
      Complain(added.message());
      return kExitTrouble;
    }
  }
  Write(stdout, walk.types.List());
  return Finished(kExitMatched);
}

// The condition as a SQL expression over options.sqlColumn, its words written
// as literals; with --explain, after the condition's description.
int PrintSql(const Options& options) {
  if (options.conditions.size() != 1) {
    Complain("--sql takes one condition");
    return kExitTrouble;
  }
  condengine::ConditionEngine engine;
  if (!Prepared(options.conditions.front(), &engine)) return kExitTrouble;
  condengine::sql::SqlResult<std::string> sql =
      condengine::sql::BuildInlinedSql(
          engine, *condengine::sql::DialectFromName(options.sql),
          options.sqlColumn);
  if (!sql.ok()) {
    Complain("--column=" + options.sqlColumn + ": " + sql.error().message);
    return kExitTrouble;
  }
  if (options.explain) {
    Explain(engine);
    std::printf("as SQL (%s): ", options.sql.c_str());
  }
  std::printf("%s\n", sql.value().c_str());
  return Finished(kExitMatched);
}

// Whether a search may use the index: -v selects lines without the words,
// reading every file.
bool UsesIndex(const Options& options) {
  return !options.noIndex && !options.invert;
}

// The index filter for the search, or null when it is not to be used;
// `unchanged` is the server's word on the files that did not change.
// Statistics and JSON count the files read, and --stats how many the index
// left unread.
std::unique_ptr<IndexFilter> IndexFilterFor(
    const Options& options, const PipelineSettings& settings,
    std::function<bool(std::string_view, std::string_view)> unchanged) {
  IndexFilter::Request request;
  request.paths = options.paths;
  for (const ConditionText& condition : options.conditions) {
    request.conditions.push_back(condition.text);
  }
  request.staleOk = options.staleOk;
  request.output = settings.search.output;
  request.unchanged = std::move(unchanged);
  std::vector<Status> notices;
  std::unique_ptr<IndexFilter> filter =
      IndexFilter::ForSearch(request, &notices);
  for (const Status& notice : notices) Complain(notice.message());
  return filter;
}

// Whether a file left unread prints nothing: -L names it, and a count
// gives it a 0 (but with --files, which counts the files selected only).
bool UnreadPrintsNothing(const PrintSettings& print) {
  switch (print.mode) {
    case OutputMode::kNamesWithout:
      return false;
    case OutputMode::kCount:
    case OutputMode::kCountMatches:
      return print.selectedFilesOnly;
    default:
      return true;
  }
}

// The question for a running server when this search's walk is the
// server's walk of its trees, but for names: no hidden files, ignore files
// honoured, no -g glob, no -t type, no depth, no link followed, every
// operand a directory (or the current one). The --include, --exclude and
// --exclude-dir globs and -T types only take files out by their names, and
// are applied to the list (SkippedByName). Also not for what must see every
// file (--stats, the counts and -L, the file standard output writes into).
// `prefixes` takes what each directory's files are named under. False
// when the search is to walk, as without a server.
bool ListQuestionFor(const Options& options, const PipelineSettings& settings,
                     ListQuestion* question,
                     std::vector<std::string>* prefixes) {
  const WalkSettings& walk = settings.walk;
  bool onlyNegatedTypes = std::all_of(
      options.types.begin(), options.types.end(),
      [](const Options::TypeChoice& choice) { return choice.negated; });
  if (options.staleOk || options.stats || settings.search.output ||
      !UnreadPrintsNothing(settings.print) || walk.followLinks ||
      !walk.ignoreFiles || walk.hidden || !walk.pathGlobs.empty() ||
      walk.maxDepth != SIZE_MAX || !onlyNegatedTypes) {
    return false;
  }
  for (const ConditionText& condition : options.conditions) {
    // A record of the protocol holds no NUL byte.
    if (condition.text.find('\0') != std::string::npos) return false;
    question->conditions.push_back(condition.text);
  }
  // -v reads every file and never asks (UsesIndex).
  question->selectsAsServer = !options.wordRegexp && !options.lineRegexp &&
                              !options.caseSensitive && !options.wholeFiles;
  std::vector<std::string> operands = walk.operands;
  if (walk.currentDirectory) operands = {"."};
  for (const std::string& operand : operands) {
    if (operand == "-" || !IsDirectory(operand) ||
        walk.globs.SkipsDirectoryOperand(operand)) {
      return false;
    }
    std::string real = condsearch::RealPath(operand);
    if (real.empty()) return false;
    question->directories.push_back(std::move(real));
    prefixes->push_back(walk.currentDirectory   ? ""
                        : operand.back() == '/' ? operand
                                                : operand + "/");
  }
  return !operands.empty();
}

// Whether the file at `relative` (below an operand) is left out by the
// names its walk skips: the --include and --exclude globs and the -T types
// by its base name, --exclude-dir by the directories on the way.
bool SkippedByName(const WalkSettings& walk, const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  std::string base =
      slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (walk.globs.SkipsFile(base) ||
      (!walk.types.empty() &&
       walk.types.Match(base) == condsearch::FileTypes::Verdict::kIgnored)) {
    return true;
  }
  for (std::size_t start = 0; slash != std::string::npos && start < slash;) {
    std::size_t end = relative.find('/', start);
    if (walk.globs.SkipsDirectory(relative.substr(start, end - start))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Files listed by a server per searching thread.
constexpr std::size_t kListedFilesPerThread = 128;

// The settings that search the files `answer` names, in its order, in
// place of the walk of `settings`; false when they cannot be named as the
// walk names them.
bool ListedSettings(const PipelineSettings& settings,
                    const std::vector<std::string>& prefixes,
                    const ServerAnswer& answer, PipelineSettings* listed) {
  if (answer.files.size() != prefixes.size()) return false;
  *listed = settings;
  listed->listed = true;
  WalkSettings& walk = listed->walk;
  walk.operands.clear();
  walk.currentDirectory = false;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    for (const std::string& relative : answer.files[i]) {
      if (SkippedByName(settings.walk, relative)) continue;
      std::string name = prefixes[i] + relative;
      if (name == "-") return false;  // would be standard input
      walk.operands.push_back(std::move(name));
    }
  }
  walk.globs = NameGlobs();
  walk.types = condsearch::FileTypes();
  // A thread costs more to start than a few files take to read: the few
  // files of a rare conjunction are read sooner by fewer.
  listed->threads = static_cast<unsigned>(std::clamp<std::size_t>(
      walk.operands.size() / kListedFilesPerThread, 1, settings.threads));
  return true;
}

}  // namespace

int Run(const Options& options) {
  if (options.help) {
    // Longer than the buffer: a failed write may leave nothing to flush.
    int failed = std::fputs(kUsage, stdout) == EOF ? errno : 0;
    return Finished(kExitMatched, failed);
  }
  if (options.version) {
    std::printf("condgrep %s\n", CONDENGINE_VERSION);
    return Finished(kExitMatched);
  }
  if (options.typeList) return PrintTypeList(options);
  if (!options.completionShell.empty()) {
    int failed =
        std::fputs(Completions(options.completionShell).c_str(), stdout) == EOF
            ? errno
            : 0;
    return Finished(kExitMatched, failed);
  }
  if (options.indexCommand != IndexCommand::kNone) {
    return Finished(RunIndexCommand(options));
  }
  if (options.conditions.empty()) {
    Complain("no condition given");
    return kExitTrouble;
  }
  if (!options.sql.empty()) return PrintSql(options);
  if (options.explain) {
    return ExplainAll(options.conditions) ? Finished(kExitMatched)
                                          : kExitTrouble;
  }
  if (FallsIntoFilesTrap(options)) return kExitTrouble;
  if (std::string conflict = JsonConflict(options); !conflict.empty()) {
    Complain(conflict);
    return kExitTrouble;
  }
  PipelineSettings settings = SettingsOf(options);
  if (!SelectFiles(options, &settings.walk)) return kExitTrouble;
  // A running server may name the files to read, sparing the walk; else
  // say which files changed, sparing their statuses. Asked before the index
  // is opened (its word is about that index or a later one), and answered
  // while the matcher is made.
  ListQuestion question;
  std::vector<std::string> prefixes;
  std::optional<ServerQuestion> asked;
  if (UsesIndex(options) && !options.staleOk) {
    bool list = ListQuestionFor(options, settings, &question, &prefixes);
    asked.emplace(condindex::DefaultIndexDirectory(),
                  list ? &question : nullptr);
  }
  std::unique_ptr<WordMatcher> matcher;
  bool neverTrue = false;
  if (!BuildMatcher(options, &matcher, &neverTrue)) return kExitTrouble;
  if (NothingToSearch(options, neverTrue)) return Finished(kExitNoMatch);
  // With -m 0 nothing can be selected: as grep, stop before reading.
  if (options.maxCount == 0u) return kExitNoMatch;
  static char outputBuffer[1 << 20];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  std::unique_ptr<IndexFilter> index;
  PipelineSettings listed;
  bool fromList = false;
  if (UsesIndex(options)) {
    ServerAnswer answer = asked ? asked->Answer() : ServerAnswer();
    fromList =
        answer.listed && ListedSettings(settings, prefixes, answer, &listed);
    if (!fromList) {
      index = IndexFilterFor(options, settings, std::move(answer.unchanged));
    }
  }
  if (index) {
    settings.skippable = [&index](const condsearch::WalkDirectory& directory,
                                  int fd, const condsearch::WalkEntry& entry,
                                  const Target& target, Status* notice) {
      return index->Skippable(directory, fd, entry, target, notice);
    };
  }
  PipelineOutcome outcome = RunPipeline(fromList ? listed : settings, *matcher);
  int status = outcome.selected ? kExitMatched : kExitNoMatch;
  if (outcome.failed && !(outcome.selected && options.quiet)) {
    status = kExitTrouble;
  }
  status = Finished(status, outcome.writeError);
  // Said last, under the failures it explains (unless -s hides those).
  if (outcome.failed && !options.noMessages) {
    if (std::string hint = QuotingHint(options); !hint.empty()) Complain(hint);
  }
  if (outcome.abandoned) {
    // Threads blocked in the system are left; the answer is out.
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace condgrep
