// The server's list of files brought up to date: a list made from an old
// one is the list a walk makes, its recipe names the old list's files it
// kept, and its names and paths stay readable after the lists it was made
// from are gone (their text is shared, not copied); the text a chain of
// lists holds stays bounded.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/condserve/WalkList.h"

namespace condserve {
namespace {

namespace fs = std::filesystem;

const std::atomic<bool> kGoOn{false};

void Write(const fs::path& path) {
  std::ofstream file(path);
  file << "text\n";
  ASSERT_TRUE(file.good()) << path;
}

// The list as text: each directory with what the walk knew of it, then its
// files.
std::string Dump(const WalkList& list) {
  std::string dump;
  for (std::size_t i = 0; i < list.directories.size(); ++i) {
    const WalkList::Listed& listed = list.listed[i];
    dump += "D " + std::string(list.directories[i]) +
            " parent=" + std::to_string(listed.parent) +
            " end=" + std::to_string(listed.end) +
            " files=" + std::to_string(listed.firstFile) + "-" +
            std::to_string(listed.endFile) +
            " operand=" + std::to_string(listed.operand) +
            " depth=" + std::to_string(listed.depth) +
            " match=" + std::string(listed.matchPath) +
            " inode=" + std::to_string(listed.id.inode) +
            (listed.ignores ? " ignores" : "") + "\n";
  }
  for (const WalkList::File& file : list.files) {
    dump += "F " + std::string(list.directories[file.directory]) + "/" +
            std::string(file.name) + (file.regular ? " regular" : "") + "\n";
  }
  dump += "problems=" + std::to_string(list.problems) + "\n";
  return dump;
}

std::string PathOf(const WalkList& list, std::size_t file) {
  return std::string(list.directories[list.files[file].directory]) + "/" +
         std::string(list.files[file].name);
}

class WalkListTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "walklist-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = fs::canonical(pattern);
    for (const char* directory : {"one/a/deep", "one/b", "one/c", "two"}) {
      fs::create_directories(top_ / directory);
    }
    for (const char* file :
         {"one/top.c", "one/a/x.c", "one/a/deep/y.c", "one/b/two.c",
          "one/b/three.c", "one/c/z.c", "two/w.c"}) {
      Write(top_ / file);
    }
    roots_ = {(top_ / "one").string(), (top_ / "two").string()};
    list_ = ListFiles(roots_, kGoOn, [](const std::string&) {});
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override { fs::remove_all(top_); }

  // The list brought up to date with the directories (below `top_`) said
  // to have changed, in place of the one before, which is dropped; its
  // recipe checked against the one before while it lives.
  void Update(const std::vector<std::string>& listings,
              const std::vector<std::string>& trees) {
    StructureChanges changes;
    for (const std::string& path : listings) {
      changes.listings.push_back((top_ / path).string());
    }
    for (const std::string& path : trees) {
      changes.trees.push_back((top_ / path).string());
    }
    changes.structure = list_->structure + 1;
    ListRecipe recipe;
    std::shared_ptr<WalkList> made = UpdateList(
        *list_, changes, roots_, kGoOn, [](const std::string&) {}, &recipe);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->structure, changes.structure);
    std::size_t file = 0;
    for (const ListRecipe::Run& run : recipe.runs) {
      for (std::size_t k = 0; run.from != ListRecipe::kNew && k < run.count;
           ++k) {
        ASSERT_LT(run.from + k, list_->files.size());
        ASSERT_LT(file + k, made->files.size());
        EXPECT_EQ(PathOf(*list_, run.from + k), PathOf(*made, file + k));
      }
      file += run.count;
    }
    EXPECT_EQ(file, made->files.size());
    list_ = std::move(made);
  }

  // The list is the one a walk makes now.
  void ExpectWalked() {
    std::shared_ptr<WalkList> walked =
        ListFiles(roots_, kGoOn, [](const std::string&) {});
    ASSERT_NE(walked, nullptr);
    EXPECT_EQ(Dump(*list_), Dump(*walked));
  }

  fs::path top_;
  std::vector<std::string> roots_;
  std::shared_ptr<WalkList> list_;
};

TEST_F(WalkListTest, UpdatedListsAreWalksAndOutliveTheListsTheyCameFrom) {
  struct Step {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> listings, trees;
  };
  const std::vector<Step> steps = {
      {"nothing said to change", [](const fs::path&) {}, {}, {}},
      {"a file made",
       [](const fs::path& top) { Write(top / "one/a/new.c"); },
       {"one/a"},
       {}},
      {"a file removed",
       [](const fs::path& top) { fs::remove(top / "one/b/two.c"); },
       {"one/b"},
       {}},
      {"a directory made",
       [](const fs::path& top) {
         fs::create_directories(top / "one/a/made/below");
         Write(top / "one/a/made/m.c");
         Write(top / "one/a/made/below/n.c");
       },
       {"one/a"},
       {"one/a/made"}},
      {"a directory moved",
       [](const fs::path& top) {
         fs::rename(top / "one/a/made", top / "one/b/moved");
       },
       {"one/a", "one/b"},
       {"one/b/moved"}},
      {"a directory removed",
       [](const fs::path& top) { fs::remove_all(top / "one/c"); },
       {"one"},
       {}},
      {"in the second tree, its top",
       [](const fs::path& top) { Write(top / "two/v.c"); },
       {"two"},
       {}},
      {"a tree walked again",
       [](const fs::path& top) { Write(top / "one/a/deep/q.c"); },
       {},
       {"one/a"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(top_);
    Update(step.listings, step.trees);
    ExpectWalked();
  }
}

TEST_F(WalkListTest, TheTextOfAChainOfListsStaysBounded) {
  // Each update brings one new name, in a block of its own until the text
  // is copied into one again.
  for (int i = 0; i < 600; ++i) {
    SCOPED_TRACE(i);
    std::string name = "file-" + std::to_string(i) + ".c";
    Write(top_ / "one/b" / name);
    if (i % 2 == 1) {
      fs::remove(top_ / "one/b" / ("file-" + std::to_string(i - 1) + ".c"));
    }
    Update({"one/b"}, {});
    std::size_t shown = 0;
    for (const WalkList::File& file : list_->files) shown += file.name.size();
    for (std::size_t d = 0; d < list_->directories.size(); ++d) {
      shown += list_->directories[d].size() + list_->listed[d].matchPath.size();
    }
    ASSERT_LE(list_->text.blocks(), 256u);
    ASSERT_LE(list_->text.held(), 2 * shown + (1u << 20));
  }
  ExpectWalked();
}

}  // namespace
}  // namespace condserve
