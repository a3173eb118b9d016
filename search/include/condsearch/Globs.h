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

#include <string>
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

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_GLOBS_H_
