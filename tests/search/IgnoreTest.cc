// Ignore rules, case by case from the examples of gitignore(5), and the
// corners of its glob syntax.

#include <condsearch/Ignore.h>
#include <gtest/gtest.h>

#include <string>

namespace condsearch {

namespace {

using Verdict = IgnoreRules::Verdict;
// kNone means that no pattern matched, while kIncluded means that the last one to match was
// negated with `!`. The tables below keep the two apart.
constexpr Verdict kNone = Verdict::kNone;
constexpr Verdict kIgnored = Verdict::kIgnored;
constexpr Verdict kIncluded = Verdict::kIncluded;
constexpr bool kDir = true;
constexpr bool kFile = false;

// `rules` is the whole text of an ignore file, with as many lines as the case needs. `path` is
// relative to that file's directory and has no leading or trailing slash; `isDirectory` tells what
// a trailing slash would.
struct Case {
  const char* rules;
  const char* path;
  bool isDirectory;
  Verdict expected;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to keep in
// step.
template <std::size_t N>
void CheckAll(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("rules \"") + c.rules + "\", path " + c.path +
                 (c.isDirectory ? " (directory)" : " (file)"));
    // The rules are parsed anew for each case, so no case depends on the ones before it. EXPECT
    // lets the rest of the table run after a failure, and the trace names the case.
    EXPECT_EQ(IgnoreRules(c.rules).Match(c.path, c.isDirectory), c.expected);
  }
}

TEST(IgnoreRulesTest, ExamplesOfTheManual) {
  const Case cases[] = {
      // A name without a slash matches at any depth.
      {"hello.*", "hello.c", kFile, kIgnored},
      {"hello.*", "a/b/hello.txt", kFile, kIgnored},
      {"hello.*", "hello", kFile, kNone},
      {"hello.*", "hello.d", kDir, kIgnored},
      // A trailing slash matches directories only.
      {"foo/", "foo", kDir, kIgnored},
      {"foo/", "a/foo", kDir, kIgnored},
      {"foo/", "foo", kFile, kNone},
      {"frotz/", "a/frotz", kDir, kIgnored},
      // A slash at the start or in the middle anchors to the file's
      // directory.
      {"doc/frotz/", "doc/frotz", kDir, kIgnored},
      {"doc/frotz/", "a/doc/frotz", kDir, kNone},
      {"doc/frotz", "doc/frotz", kFile, kIgnored},
      {"/doc/frotz", "doc/frotz", kFile, kIgnored},
      {"/bar", "bar", kFile, kIgnored},
      {"/bar", "a/bar", kFile, kNone},
      // `*` stops at a slash.
      {"foo/*", "foo/test.json", kFile, kIgnored},
      {"foo/*", "foo/bar", kDir, kIgnored},
      {"foo/*", "foo/bar/hello.c", kFile, kNone},
      {"doc/*.txt", "doc/a/b.txt", kFile, kNone},
      // Leading, middle and trailing `**`.
      {"**/foo", "foo", kFile, kIgnored},
      {"**/foo", "x/y/foo", kDir, kIgnored},
      {"**/foo/bar", "foo/bar", kFile, kIgnored},
      {"**/foo/bar", "x/foo/bar", kFile, kIgnored},
      {"**/foo/bar", "x/foo/y/bar", kFile, kNone},
      {"abc/**", "abc/x", kFile, kIgnored},
      {"abc/**", "abc/x/y/z", kFile, kIgnored},
      {"abc/**", "abc", kDir, kNone},
      {"a/**/b", "a/b", kFile, kIgnored},
      {"a/**/b", "a/x/b", kFile, kIgnored},
      {"a/**/b", "a/x/y/b", kFile, kIgnored},
      {"a/**/b", "a/xb", kFile, kNone},
      {"a/**/b", "b/a/x/b", kFile, kNone},
      // Other consecutive asterisks are one `*`.
      {"x/a**b", "x/aqqb", kFile, kIgnored},
      {"x/a**b", "x/a/b", kFile, kNone},
      {"**", "any/thing", kFile, kIgnored},
  };
  CheckAll(cases);
}

TEST(IgnoreRulesTest, TheLastMatchingPatternDecides) {
  // From the manual: everything but the directory foo/bar.
  const char* onlyFooBar = "/*\n!/foo\n/foo/*\n!/foo/bar\n";
  const Case cases[] = {
      {onlyFooBar, "other", kDir, kIgnored},
      {onlyFooBar, "top.txt", kFile, kIgnored},
      {onlyFooBar, "foo", kDir, kIncluded},
      {onlyFooBar, "foo/x.txt", kFile, kIgnored},
      {onlyFooBar, "foo/bar", kDir, kIncluded},
      {onlyFooBar, "foo/bar/deep.txt", kFile, kNone},
      {"*.o\n!keep.o\n", "a/keep.o", kFile, kIncluded},
      {"*.o\n!keep.o\n", "a/lose.o", kFile, kIgnored},
      {"!keep.o\n*.o\n", "a/keep.o", kFile, kIgnored},
      {"build/\n!build/\n", "build", kDir, kIncluded},
      {"*.log\n!important/*.log\n", "important/a.log", kFile, kIncluded},
      {"*.log\n!important/*.log\n", "x/important/a.log", kFile, kIgnored},
  };
  CheckAll(cases);
}

TEST(IgnoreRulesTest, LinesCommentsBlanksAndQuoting) {
  // Trailing blanks are dropped unless quoted with a backslash, but leading ones belong to the
  // name. A line with nothing left after its `!` or `/` matches nothing, and neither does one that
  // ends in a lone backslash. The byte order mark is a string literal of its own because the "b"
  // of "bom" would otherwise be read as another digit of the hex escape.
  const Case cases[] = {
      {"# a comment\n", "# a comment", kFile, kNone},
      {"\\#hash\n", "#hash", kFile, kIgnored},
      {"\\!bang\n", "!bang", kFile, kIgnored},
      {"!\n", "!", kFile, kNone},
      {"trail   \n", "trail", kFile, kIgnored},
      {"trail\\ \n", "trail ", kFile, kIgnored},
      {"trail\\ \n", "trail", kFile, kNone},
      {"  lead\n", "  lead", kFile, kIgnored},
      {"  lead\n", "lead", kFile, kNone},
      {"crlf\r\nnext\r\n", "crlf", kFile, kIgnored},
      {"crlf\r\nnext\r\n", "next", kFile, kIgnored},
      {"\xEF\xBB\xBF"
       "bom\n",
       "bom", kFile, kIgnored},
      {"last-line-without-newline", "last-line-without-newline", kFile,
       kIgnored},
      {"\n\n   \n", "anything", kFile, kNone},
      {"/\n", "anything", kDir, kNone},
      {"a\\*b\n", "a*b", kFile, kIgnored},
      {"a\\*b\n", "axb", kFile, kNone},
      {"lone\\\n", "lone\\", kFile, kNone},
  };
  CheckAll(cases);
}

TEST(IgnoreRulesTest, WildcardsAndBrackets) {
  // A `]` that comes first in a bracket is a member of it, and a `-` that comes last stands for
  // itself. No bracket matches a slash, whether it lists one or is negated. An unclosed bracket or
  // an unknown class makes the pattern match nothing, not even its own text: "[abc" does not match
  // a file called [abc.
  const Case cases[] = {
      {"?.txt", "a.txt", kFile, kIgnored},
      {"?.txt", "ab.txt", kFile, kNone},
      {"x/a?b", "x/a/b", kFile, kNone},
      {"*", ".hidden", kFile, kIgnored},
      {"[abc].c", "b.c", kFile, kIgnored},
      {"[abc].c", "d.c", kFile, kNone},
      {"[!abc].c", "d.c", kFile, kIgnored},
      {"[^abc].c", "a.c", kFile, kNone},
      {"[a-c]x", "bx", kFile, kIgnored},
      {"[a-c]x", "dx", kFile, kNone},
      {"[a-]x", "-x", kFile, kIgnored},
      {"[]]x", "]x", kFile, kIgnored},
      {"[!]]x", "]x", kFile, kNone},
      {"[[:digit:]]x", "7x", kFile, kIgnored},
      {"[[:digit:]]x", "ax", kFile, kNone},
      {"[[:upper:][:digit:]]", "Q", kFile, kIgnored},
      {"[[:nonsense:]]", "n", kFile, kNone},
      {"[\\]]x", "]x", kFile, kIgnored},
      {"x[/]y", "x/y", kFile, kNone},
      {"x[!a]y", "x/y", kFile, kNone},
      {"[abc", "a", kFile, kNone},
      {"[abc", "[abc", kFile, kNone},
      {"*.TXT", "a.txt", kFile, kNone},
      // The bytes every match must hold, looked for first.
      {"*.asn1.[ch]", "x.asn1.c", kFile, kIgnored},
      {"*.asn1.[ch]", "x.asn1", kFile, kNone},
      {"x\\*y*", "x*yz", kFile, kIgnored},
      {"x\\*y*", "xqyz", kFile, kNone},
      {"**/a/**/b?", "a/bc", kFile, kIgnored},
      {"s/**/t*", "s/tu", kFile, kIgnored},
  };
  CheckAll(cases);
}

TEST(IgnoreRulesTest, PathologicalPatternsTakeLinearTime) {
  // Forty times "*a" and then a "b", against 4000 a's. With no "b" to be found, a matcher that
  // went back over every star would try the ways of placing forty a's among 4000 and never finish
  // in practice. There is no time limit in the test itself; it would simply hang.
  std::string pattern, path(4000, 'a');
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  IgnoreRules rules(pattern + "\n**/" + pattern + "\n");
  EXPECT_EQ(rules.Match(path, false), kNone);
  // Now the base name is 4000 a's and a "b", so both rules match, the second with `**` standing
  // for the first directory. This shows that the quick answer above does not come from giving up
  // on long paths.
  EXPECT_EQ(rules.Match(path + "/" + path + "b", false), kIgnored);
}

}  // namespace
}  // namespace condsearch
