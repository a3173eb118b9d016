// The --include, --exclude and --exclude-dir globs, case by case as GNU grep
// 3.8 decides them; the -g and --iglob globs and the file types as ripgrep
// 13 decides them.

#include <condsearch/FileTypes.h>
#include <condsearch/Globs.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace condsearch {

namespace {

FileGlob Include(const char* pattern) { return {pattern, true}; }
FileGlob Exclude(const char* pattern) { return {pattern, false}; }

TEST(NameGlobsTest, FilesInAWalkByBaseName) {
  struct Case {
    std::vector<FileGlob> globs;
    const char* name;
    bool skipped;
  };
  const Case cases[] = {
      {{}, "a.txt", false},
      {{Include("*.txt")}, "a.txt", false},
      {{Include("*.txt")}, "b.c", true},
      {{Include("*.txt")}, ".dot.txt", false},  // `*` takes a leading dot
      {{Exclude("*.txt")}, "a.txt", true},
      {{Exclude("*.txt")}, "b.c", false},
      // The last glob that matches decides ...
      {{Include("*.txt"), Exclude("a*")}, "a.txt", true},
      {{Exclude("a*"), Include("*.txt")}, "a.txt", false},
      // ... and when none does, the first one's kind does.
      {{Include("*.txt"), Exclude("a*")}, "b.c", true},
      {{Exclude("a*"), Include("*.txt")}, "b.c", false},
      {{Exclude("*.c"), Include("*.txt")}, "b.c", true},
      {{Include("[ab].c"), Include("z?")}, "zz", false},
      {{Include("[!ab].c")}, "a.c", true},
      {{Exclude("\\*.c")}, "*.c", true},
      {{Exclude("\\*.c")}, "x.c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameGlobs globs(c.globs, {});
    EXPECT_EQ(globs.SkipsFile(c.name), c.skipped);
  }
}

TEST(NameGlobsTest, OperandsByEveryPartAfterASlash) {
  struct Case {
    const char* glob;
    const char* operand;
    bool skipped;
  };
  const Case cases[] = {
      {"x*", "d/x.txt", true},        // the part after the slash
      {"d/*", "d/x.txt", true},       // the whole name
      {"d", "d/x.txt", false},        // not a leading directory
      {"*x.txt", "./d/x.txt", true},  // `*` takes slashes
      {"d?x.txt", "d/x.txt", true},   // and so does `?`
      // A glob without wildcards is tried on every part after a slash, one
      // with wildcards only on those that do not start with a slash.
      {"x.txt", "d//x.txt", true},
      {"/x.txt", "d//x.txt", true},
      {"/x.txt", "d/x.txt", false},
      {"/x.tx?", "d//x.txt", false},
      {"*.TXT", "d/x.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " on " + c.operand);
    EXPECT_EQ(NameGlobs({Exclude(c.glob)}, {}).SkipsFileOperand(c.operand),
              c.skipped);
  }
  EXPECT_TRUE(NameGlobs({Include("*.c")}, {}).SkipsFileOperand("d/x.txt"));
  EXPECT_FALSE(NameGlobs({Include("x*")}, {}).SkipsFileOperand("d/x.txt"));
}

TEST(NameGlobsTest, Directories) {
  NameGlobs sub({}, {"sub/", "*.tmp"});  // trailing slashes dropped
  EXPECT_TRUE(sub.SkipsDirectory("sub"));
  EXPECT_TRUE(sub.SkipsDirectory("a.tmp"));
  EXPECT_FALSE(sub.SkipsDirectory("subway"));
  EXPECT_FALSE(sub.SkipsFile("sub"));  // a file is judged by the file globs
  EXPECT_TRUE(sub.SkipsDirectoryOperand("d/sub"));
  EXPECT_TRUE(sub.SkipsDirectoryOperand("sub"));
  // "d/" has no part after its slash, so "d" does not skip it; "." does.
  EXPECT_TRUE(NameGlobs({}, {"d"}).SkipsDirectoryOperand("./d"));
  EXPECT_FALSE(NameGlobs({}, {"d"}).SkipsDirectoryOperand("d/"));
  EXPECT_TRUE(NameGlobs({}, {"*"}).SkipsDirectoryOperand("."));
  EXPECT_FALSE(NameGlobs({}, {}).SkipsDirectory("sub"));
  // Directory globs leave files alone, and file globs directories.
  EXPECT_FALSE(NameGlobs({Include("*.c")}, {}).SkipsDirectory("src"));
}

using Verdict = IgnoreRules::Verdict;

struct PathGlobCase {
  std::vector<std::string> globs;  // a leading "i:" for --iglob
  const char* path;
  bool directory;
  Verdict verdict;
};

TEST(PathGlobsTest, TheLastGlobThatMatchesDecides) {
  const Verdict in = Verdict::kIncluded, out = Verdict::kIgnored,
                none = Verdict::kNone;
  const PathGlobCase cases[] = {
      {{"*.c"}, "a.c", false, in},
      {{"*.c"}, "sub/deep/f.c", false, in},  // no slash: the base name
      {{"*.c"}, "b.h", false, none},
      {{"!*.c"}, "sub/d.c", false, out},
      {{"*.c", "!d.c"}, "sub/d.c", false, out},
      {{"!d.c", "*.c"}, "sub/d.c", false, in},
      {{"sub/*.c"}, "sub/d.c", false, in},  // a slash: the whole path
      {{"sub/*.c"}, "sub/deep/f.c", false, none},
      {{"sub/*.c"}, "x/sub/d.c", false, none},
      {{"/sub/*.c"}, "sub/d.c", false, in},
      {{"**/deep/**"}, "sub/deep/g.rs", false, in},
      {{"!sub"}, "sub", true, out},
      {{"!sub/"}, "sub", false, none},  // a trailing slash: directories only
      {{"*.{c,h}"}, "b.h", false, in},
      {{"*.{c,h}"}, "b.cc", false, none},
      {{"{a,b{c,d}}.x"}, "bd.x", false, in},
      {{"*.C"}, "d.c", false, none},
      {{"i:*.C"}, "d.c", false, in},
      {{"i:[a-c].TXT"}, "B.txt", false, in},
      {{"i:[!a-c].txt"}, "B.txt", false, none},
      {{"\\!x"}, "!x", false, in},  // a quoted `!` is a byte
      {{"#x"}, "#x", false, in},    // and `#` starts no comment
      {{"a "}, "a ", false, in},    // and trailing blanks are kept
  };
  for (const PathGlobCase& c : cases) {
    SCOPED_TRACE(c.globs.front() + " on " + c.path);
    PathGlobs globs;
    for (const std::string& glob : c.globs) {
      bool caseless = glob.starts_with("i:");
      ASSERT_TRUE(globs.Add(caseless ? glob.substr(2) : glob, caseless).ok());
    }
    EXPECT_EQ(globs.Match(c.path, c.directory), c.verdict);
  }
  PathGlobs skipping;
  ASSERT_TRUE(skipping.Add("!*.o", false).ok());
  EXPECT_FALSE(skipping.Selects());
  ASSERT_TRUE(skipping.Add("*.c", false).ok());
  EXPECT_TRUE(skipping.Selects());
}

TEST(PathGlobsTest, GlobsThatCannotBeUsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"a{b", "unclosed '{' in glob 'a{b'"},
      {"a\nb", "a glob cannot hold a newline"},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
       "glob '{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}' has "
       "more than 1024 alternatives"},
  };
  for (auto [glob, message] : cases) {
    SCOPED_TRACE(glob);
    PathGlobs globs;
    EXPECT_EQ(globs.Add(glob, false).message(), message);
    EXPECT_TRUE(globs.empty());
  }
  std::vector<std::string> expanded;
  ASSERT_TRUE(ExpandAlternatives("x\\{a,b}{c,d}", 10, &expanded).ok());
  EXPECT_EQ(expanded, (std::vector<std::string>{"x\\{a,b}c", "x\\{a,b}d"}));
}

TEST(FileTypesTest, SelectionsAndNegations) {
  struct Case {
    std::vector<std::pair<const char*, bool>> selections;  // name, negated
    const char* name;
    Verdict verdict;
  };
  const Verdict in = Verdict::kIncluded, out = Verdict::kIgnored,
                none = Verdict::kNone;
  const Case cases[] = {
      {{}, "a.c", none},
      {{{"c", false}}, "a.c", in},
      {{{"c", false}}, "a.h", in},
      {{{"c", false}}, "a.py", out},  // -t takes only its types
      {{{"c", true}}, "a.py", none},
      {{{"c", true}}, "a.h", out},
      {{{"c", false}, {"py", false}}, "a.py", in},
      {{{"c", false}, {"c", true}}, "a.c", out},  // a negation wins
      {{{"c", true}, {"c", false}}, "a.c", out},
      {{{"make", false}}, "GNUmakefile", in},
      {{{"make", false}}, "makefile.am", in},
      {{{"cmake", false}}, "CMakeLists.txt", in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTypes types;
    for (auto [type, negated] : c.selections) {
      ASSERT_TRUE(types.Select(type, negated).ok());
    }
    EXPECT_EQ(types.Match(c.name), c.verdict);
  }
}

TEST(FileTypesTest, AddedTypesAndTheList) {
  FileTypes types;
  ASSERT_TRUE(types.Add("web:*.{html,css}").ok());
  ASSERT_TRUE(types.Add("web:*.js").ok());
  ASSERT_TRUE(types.Add("src:include:c,py").ok());
  ASSERT_TRUE(types.Add("py:*.pyi").ok());  // an existing type grows
  std::string list = types.List();
  EXPECT_NE(list.find("\nweb: *.{html,css}, *.js\n"), std::string::npos);
  EXPECT_NE(list.find("\nsrc: *.[chH], *.[chH].in, *.cats, *.py\n"),
            std::string::npos);
  EXPECT_NE(list.find("\npy: *.py, *.pyi\n"), std::string::npos);
  EXPECT_TRUE(list.starts_with("asciidoc: "));
  ASSERT_TRUE(types.Select("web", false).ok());
  EXPECT_EQ(types.Match("a.css"), Verdict::kIncluded);
  EXPECT_EQ(types.Match("a.js"), Verdict::kIncluded);
  EXPECT_EQ(types.Match("a.c"), Verdict::kIgnored);
  const std::pair<const char*, const char*> refused[] = {
      {"web",
       "invalid --type-add value 'web' (NAME:GLOB or "
       "NAME:include:TYPE,...)"},
      {":*.x",
       "invalid --type-add value ':*.x' (NAME:GLOB or "
       "NAME:include:TYPE,...)"},
      {"x:include:c,nosuch", "unknown file type 'nosuch'"},
      {"x:*.{a", "unclosed '{' in glob '*.{a'"},
  };
  for (auto [definition, message] : refused) {
    SCOPED_TRACE(definition);
    EXPECT_EQ(types.Add(definition).message(), message);
  }
  EXPECT_EQ(types.Select("nosuch", false).message(),
            "unknown file type 'nosuch' (--type-list lists them)");
}

}  // namespace
}  // namespace condsearch
