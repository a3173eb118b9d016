// The --include, --exclude and --exclude-dir globs, case by case as GNU grep
// 3.8 decides them.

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

}  // namespace
}  // namespace condsearch
