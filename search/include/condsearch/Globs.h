// The name filters of --include, --exclude and --exclude-dir, with grep's
// meaning. Globs are fnmatch(3) patterns without flags: `*`, `?` and
// brackets match any byte, `/` and a leading `.` included, and `\` quotes.
//
// A file met in a walk is judged by its base name; an operand named on the
// command line by its whole name and by every part of it that follows a `/`
// (so `--exclude='*.o'` skips `obj/a.o`, and `--exclude=obj/a.o` skips
// `./obj/a.o`; a glob with wildcards is not tried on a part that starts
// with `/`). Of the file globs, the last one that matches decides; when none
// matches, a file is taken unless the first of them is an --include. A
// directory is skipped when any --exclude-dir glob (trailing slashes
// dropped) matches it.
//
// Thread safety: const methods may be called from several threads at once.

#ifndef CONDENGINE_SEARCH_GLOBS_H_
#define CONDENGINE_SEARCH_GLOBS_H_

#include <condsearch/Ignore.h>
#include <condsearch/Status.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace condsearch {

// One --include (include true) or --exclude glob.
struct FileGlob {
  std::string pattern;
  bool include = false;
};

class NameGlobs {
 public:
  NameGlobs() = default;
  NameGlobs(std::vector<FileGlob> files, std::vector<std::string> directories);

  // Whether a file or directory met in a walk, by its base name, is skipped.
  bool SkipsFile(const std::string& baseName) const;
  bool SkipsDirectory(const std::string& baseName) const;

  // Whether a file or directory operand, by its name as given, is skipped.
  bool SkipsFileOperand(const std::string& operand) const;
  bool SkipsDirectoryOperand(const std::string& operand) const;

  bool HasDirectoryGlobs() const { return !directories_.empty(); }

 private:
  struct Glob {
    Glob(std::string glob, bool includes);
    bool Matches(const char* name) const;
    bool MatchesPart(const std::string& name) const;

    std::string pattern;
    bool include;
    bool literal;          // no wildcard: compared as `unquoted`
    std::string unquoted;  // the pattern without its quoting `\`
  };

  bool SkipsAsFile(const std::string& name, bool operand) const;
  bool SkipsAsDirectory(const std::string& name, bool operand) const;

  std::vector<Glob> files_;  // in the order given
  std::vector<Glob> directories_;
};

// The globs of -g/--glob and --iglob, with ripgrep's meaning: a glob has the
// syntax of an ignore file's pattern (see Ignore.h; one without a `/` is
// matched against the base name, one with a `/` against the whole path) plus
// `{a,b}` alternatives, and is matched against the path as shown, relative
// to the current directory (`./` dropped; an absolute path below the current
// directory loses that prefix). A glob selects what it matches; `!` before
// it skips what it matches instead; of the globs that match, the last one
// given decides, and it overrides the ignore files, hidden names and file
// types. A file no glob matches is skipped when there is a selecting glob;
// a directory no glob matches is walked as usual.
//
//   PathGlobs globs;
//   globs.Add("*.c", false);       // select C files
//   globs.Add("!test/**", false);  // but none under test/
//   globs.Match("src/a.c", false);  // kIncluded
//   globs.Match("test/b.c", false); // kIgnored
//   globs.Match("README", false);   // kNone, and Selects() says to skip it
//
// Thread safety: const methods may be called from several threads at once.
class PathGlobs {
 public:
  using Verdict = IgnoreRules::Verdict;
  static constexpr std::size_t kMostAlternatives = 1024;  // of one glob

  // Adds a glob; `caseless`: A to Z match either case (--iglob). Fails on
  // a glob with a newline, an unclosed `{` or too many alternatives.
  Status Add(std::string_view glob, bool caseless);

  bool empty() const { return patterns_.empty(); }
  // Whether some glob selects: files no glob matches are then skipped.
  bool Selects() const { return selects_; }
  // The verdict of the last glob that matches `path` (kIncluded: taken),
  // for `path` as the walk shows it, without a leading `./`.
  Verdict Match(std::string_view path, bool isDirectory) const;

 private:
  std::string patterns_;  // in the format of an ignore file
  IgnoreRules rules_;
  bool selects_ = false;
};

// `glob` with its `{a,b}` alternatives spelled out, each in its own text, in
// `expanded`; a failure (an unclosed `{`, more than `most` texts) says why.
Status ExpandAlternatives(std::string_view glob, std::size_t most,
                          std::vector<std::string>* expanded);

// `glob` written so that it matches A to Z in either case.
std::string CaselessGlob(std::string_view glob);

// A glob as a line of an ignore file that means it literally: a leading `!`
// or `#` and trailing blanks quoted.
std::string AsIgnoreLine(std::string_view glob);

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_GLOBS_H_
