// Ignore files in the format of gitignore(5): .gitignore, .ignore and
// .git/info/exclude.
//
// One IgnoreRules holds one file's patterns and judges paths relative to the
// file's directory. A pattern without a `/` (but a trailing one) matches a
// base name at any depth below; one with a `/` at its start or in its middle
// matches the path from the file's directory. A trailing `/` matches only
// directories; `!` includes again what an earlier pattern ignored; `*`, `?`
// and brackets never match a `/`, while `**/` matches any number of
// directories, a trailing `/**` everything inside, and a `**` elsewhere is a
// `*`. `\` quotes the next byte; trailing blanks are dropped unless quoted;
// `#` starts a comment. Matching takes time linear in the path for each
// pattern, whatever the pattern.
//
//   IgnoreRules rules("*.o\n!keep.o\n/build/\n");
//   rules.Match("src/a.o", false);    // kIgnored
//   rules.Match("src/keep.o", false); // kIncluded
//   rules.Match("build", true);       // kIgnored
//
// Thread safety: const methods may be called from several threads at once.

#ifndef CONDENGINE_SEARCH_IGNORE_H_
#define CONDENGINE_SEARCH_IGNORE_H_

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace condsearch {

class IgnoreRules {
 public:
  enum class Verdict : unsigned char { kNone, kIgnored, kIncluded };

  IgnoreRules() = default;
  // Reads the patterns of an ignore file's text.
  explicit IgnoreRules(std::string_view text);

  bool empty() const { return patterns_.empty(); }

  // The verdict of the last pattern that matches `path`: a path relative to
  // the file's directory, its names joined by single `/`, no `/` at either
  // end. kNone when no pattern matches.
  Verdict Match(std::string_view path, bool isDirectory) const;

 private:
  enum class Step : unsigned char {
    kByte,       // this byte
    kOne,        // one byte but `/`
    kClass,      // one byte of a bracket, never `/`
    kStar,       // any run of bytes without `/`
    kAnything,   // any run of bytes
    kEitherWay,  // on to the next step, or to `next`
  };
  struct Token {
    Step step;
    unsigned char byte = 0;
    std::size_t index = 0;  // kClass: of classes_; kEitherWay: the step after
  };
  enum class Kind : unsigned char {
    kWhole,  // no wildcard: the text is `literal`
    kEnd,    // `*` and no other wildcard: the text ends in `literal`
    kGlob,   // the text matches `tokens`, and holds `literal`
  };
  struct Pattern {
    Kind kind = Kind::kGlob;
    std::string literal;
    std::vector<Token> tokens;
    bool negated = false;
    bool directoryOnly = false;
    bool wholePath = false;  // had a `/`: matched against the path
  };

  bool AddPattern(std::string_view line);
  bool Compile(std::string_view glob, Pattern& pattern);
  static std::string LongestRequiredRun(const std::vector<Token>& tokens);
  bool CompileClass(std::string_view glob, std::size_t& at, Pattern& pattern);
  bool Matches(const Pattern& pattern, std::string_view text) const;

  std::vector<Pattern> patterns_;
  std::vector<std::bitset<256>> classes_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_IGNORE_H_
