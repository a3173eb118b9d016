// The cache of compiled word databases: a set compiled once is loaded the
// next time, and any damage to the cache means compiling again, never a
// wrong database.

#include <dirent.h>
#include <gtest/gtest.h>
#include <hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "search/DatabaseCache.h"

namespace condsearch {
namespace {

// A set of `count` distinct caseless words, "w<seed>x<i>".
LiteralSet WordsOf(std::size_t count, int seed) {
  // The id of each word is its index, so a match on literals[7] is reported as 7. The closing "z"
  // keeps one word from being the start of another: without it "w1x9" would also be found in
  // "w1x99".
  LiteralSet set;
  for (std::size_t i = 0; i < count; ++i) {
    set.literals.push_back("w" + std::to_string(seed) + "x" +
                           std::to_string(i) + "z");
    set.flags.push_back(HS_FLAG_CASELESS);
    set.ids.push_back(static_cast<unsigned>(i));
  }
  return set;
}

// The ids `database` finds in `text`.
std::set<unsigned> Found(hs_database* database, const std::string& text) {
  hs_scratch* scratch = nullptr;
  EXPECT_EQ(hs_alloc_scratch(database, &scratch), HS_SUCCESS);
  // The callback captures nothing, as a C function pointer requires, so the set goes in through
  // `context`. It returns 0 to let the scan go on after a match; any other value would stop it at
  // the first word.
  std::set<unsigned> ids;
  hs_scan(
      database, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
      [](unsigned id, unsigned long long, unsigned long long, unsigned,
         void* context) {
        static_cast<std::set<unsigned>*>(context)->insert(id);
        return 0;
      },
      &ids);
  hs_free_scratch(scratch);
  return ids;
}

class DatabaseCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. Only `top_`
    // exists afterwards; `directory_` is just a name in it, left for the cache to create.
    char pattern[] = "/tmp/condgrep-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    directory_ = top_ + "/words";
    setenv("CONDGREP_CACHE", directory_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CONDGREP_CACHE");
    std::system(("rm -rf " + top_).c_str());
  }

  // Names in the order readdir gives them, without those that start with a dot. A directory that
  // does not exist gives an empty list, the same as one with no files.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* listing = opendir(directory_.c_str())) {
      while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      }
      closedir(listing);
    }
    return names;
  }

  // Compiles `set` through the cache and checks the database finds what
  // it should.
  void CompileAndCheck(const LiteralSet& set) {
    // The caller owns the database and frees it below. `set` needs at least eight literals because
    // literals[7] is looked up, and an ASSERT that fails here leaves only this helper, not the
    // test that called it.
    hs_database* database = nullptr;
    ASSERT_TRUE(CompileCached(set, &database).ok());
    ASSERT_NE(database, nullptr);
    std::string text = "a " + set.literals[7] + " b " + set.literals.back();
    text[3] = static_cast<char>(std::toupper(text[3]));  // caseless
    EXPECT_EQ(Found(database, text), (std::set<unsigned>{7, set.ids.back()}));
    hs_free_database(database);
  }

  std::string top_;
  std::string directory_;
};

TEST_F(DatabaseCacheTest, StoresALargeSetAndLoadsItAgain) {
  LiteralSet set = WordsOf(kFewestLiterals, 1);
  CompileAndCheck(set);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  struct stat status;
  ASSERT_EQ(stat(directory_.c_str(), &status), 0);
  // SetUp did not make the directory, so these permissions are the ones the cache gave it: open to
  // its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  CompileAndCheck(set);  // from the file
  EXPECT_EQ(Files(), files);
}

TEST_F(DatabaseCacheTest, SmallSetsAndTurningItOffWriteNothing) {
  // One word below the size that the first test sees stored. The words must still be found, though
  // no file is left behind.
  CompileAndCheck(WordsOf(kFewestLiterals - 1, 1));
  EXPECT_TRUE(Files().empty());
  setenv("CONDGREP_CACHE", "", 1);
  CompileAndCheck(WordsOf(kFewestLiterals, 1));
  EXPECT_TRUE(Files().empty());
}

TEST_F(DatabaseCacheTest, EveryLiteralFlagAndIdIsPartOfTheKey) {
  LiteralSet set = WordsOf(kFewestLiterals, 1);
  CompileAndCheck(set);
  // Each variant changes one thing in a copy of `set`, so the four sets differ pairwise and need
  // four files. The changes at index 0 leave alone the two words CompileAndCheck looks for, and
  // the changed last id is also the one it expects.
  LiteralSet otherId = set;
  otherId.ids.back() += 1;
  CompileAndCheck(otherId);
  LiteralSet otherFlag = set;
  otherFlag.flags[0] = 0;
  CompileAndCheck(otherFlag);
  LiteralSet otherWord = set;
  otherWord.literals[0] += "q";
  CompileAndCheck(otherWord);
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(DatabaseCacheTest, DamagedFilesAreCompiledAgainAndReplaced) {
  LiteralSet set = WordsOf(kFewestLiterals, 1);
  CompileAndCheck(set);
  std::string path = directory_ + "/" + Files()[0];
  struct Damage {
    const char* what;
    void (*apply)(const std::string& path);
  };
  const Damage damages[] = {
      {"a byte of the payload flipped",
       [](const std::string& path) {
         std::fstream file(path,
                           std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(100);
         file.put('\x5a');
       }},
      {"truncated",
       [](const std::string& path) {
         ASSERT_EQ(truncate(path.c_str(), 50), 0);
       }},
      {"empty",
       [](const std::string& path) {
         ASSERT_EQ(truncate(path.c_str(), 0), 0);
       }},
      {"another set's file under this name",
       [](const std::string& path) {
         ASSERT_EQ(rename(path.c_str(), (path + ".keep").c_str()), 0);
       }},
  };
  // CompileAndCheck leaves a good file at `path`, which the next round damages in turn.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(path);
    CompileAndCheck(set);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The truncations leave 50 and 0 bytes, so after them a size above 1000 can only come from a
    // new file.
    EXPECT_GT(status.st_size, 1000);  // written anew
  }
}

TEST_F(DatabaseCacheTest, KeepsOnlyTheMostRecentlyUsed) {
  // Every seed gives different words and so a file of its own. Three sets more than the limit are
  // compiled, so three files have to go.
  for (int seed = 0; seed < static_cast<int>(kMostFiles) + 3; ++seed) {
    CompileAndCheck(WordsOf(kFewestLiterals, seed));
  }
  EXPECT_EQ(Files().size(), kMostFiles);
}

TEST_F(DatabaseCacheTest, ADirectoryOthersMayWriteIsNotUsed) {
  ASSERT_EQ(mkdir(directory_.c_str(), 0777), 0);
  // The umask takes bits away from mkdir's mode, for example 0777 becomes 0755 under 022, so chmod
  // sets the open permissions for certain.
  ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
  CompileAndCheck(WordsOf(kFewestLiterals, 1));
  EXPECT_TRUE(Files().empty());
  ASSERT_EQ(rmdir(directory_.c_str()), 0);
  // The link leads to `top_`, which mkdtemp made private to its owner, so here it is the link and
  // not the permissions that rules the directory out. A cache file written through it would be
  // listed beside "words".
  ASSERT_EQ(symlink(top_.c_str(), directory_.c_str()), 0);
  CompileAndCheck(WordsOf(kFewestLiterals, 1));
  EXPECT_EQ(Files(), std::vector<std::string>{"words"});  // the link itself
}

}  // namespace
}  // namespace condsearch
