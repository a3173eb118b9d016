// The overlay's trigrams of changed files as searches read them into it:
// what they say of a condition, what is left for the search to read, and
// that searches reading the same files at once read each of them once.

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <condindex/Update.h>
#include <condsearch/IndexUpdate.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/condserve/TrigramOverlay.h"
#include "tools/condserve/Watcher.h"

namespace condserve {
namespace {

namespace fs = std::filesystem;
using Verdict = TrigramOverlay::Verdict;
using Now = TrigramOverlay::Now;

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Big enough to be summed up as it is read.
std::string Filler() {
  std::string text;
  for (int i = 0; text.size() < 6000; ++i) {
    text += "nothing to see here, line " + std::to_string(i) + "\n";
  }
  return text;
}

class TrigramOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/overlay-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
    tree_ = base_ / "tree";
    Write(tree_ / "indexed.c", "spin lock\n");
    condindex::UpdateOptions options;
    options.addRoots = {tree_.string()};
    ASSERT_TRUE(
        condsearch::UpdateIndex((base_ / "index").string(), options, nullptr)
            .ok());
    std::unique_ptr<condindex::Index> index;
    ASSERT_TRUE(
        condindex::Index::Open((base_ / "index").string(), &index).ok());
    index_ = std::move(index);
    ASSERT_TRUE(engine_.Prepare("spin and lock"));
    narrowing_ = std::make_unique<condindex::Narrowing>(*index_, engine_);
    ASSERT_TRUE(narrowing_->narrows());
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes `files` (name, content) into the tree as changes the watch
  // recorded, the last with the number `fresh_.sequence`.
  void Change(const std::vector<std::pair<std::string, std::string>>& files) {
    auto dirty = std::make_shared<DirtyFiles>();
    for (const auto& [name, content] : files) {
      Write(tree_ / name, content);
      dirty->MarkFile((tree_ / name).string(), ++sequence_);
    }
    fresh_.trusted = true;
    fresh_.index = index_;
    fresh_.dirty = dirty;
    fresh_.sequence = sequence_;
  }
  Verdict Says(const std::string& name, std::uint64_t changed,
               const condindex::Narrowing* narrowing = nullptr) {
    std::string path = (tree_ / name).string();
    auto [directory, file] = TrigramOverlay::Split(path);
    TrigramOverlay::Directory kept;
    overlay_.Open(directory, &kept);
    return kept.Says(file, changed, narrowing ? *narrowing : *narrowing_);
  }
  std::string Path(const std::string& name) { return (tree_ / name).string(); }

  fs::path base_, tree_;
  std::shared_ptr<const condindex::Index> index_;
  condengine::ConditionEngine engine_;
  std::unique_ptr<condindex::Narrowing> narrowing_;
  Watcher watcher_{{}, "", [](const std::string&) {}};
  TrigramOverlay overlay_{watcher_};
  Freshness fresh_;
  std::uint64_t sequence_ = 0;
};

TEST_F(TrigramOverlayTest, ReadFilesSayWhetherTheyCanHoldTheCondition) {
  Change({{"holds.c", Filler() + "spin lock\n"},
          {"lacks.c", Filler()},
          {"small.c", "spin lock\n"},
          {"tiny.c", "spin\n"},
          {"huge.log", std::string(9 << 20, 'x')}});
  std::unique_ptr<condindex::ContentReader> reader =
      condsearch::NewContentReader();
  for (const char* name : {"holds.c", "lacks.c", "small.c", "tiny.c"}) {
    EXPECT_EQ(overlay_.ReadNow(Path(name), fresh_, *reader), Now::kRead)
        << name;
  }
  // Too big to be summed up: left to the search, nothing kept.
  EXPECT_EQ(overlay_.ReadNow(Path("huge.log"), fresh_, *reader),
            Now::kDeclined);
  EXPECT_EQ(Says("holds.c", 1), Verdict::kMayHold);
  EXPECT_EQ(Says("lacks.c", 2), Verdict::kCannotHold);
  EXPECT_EQ(Says("small.c", 3), Verdict::kMayHold);
  EXPECT_EQ(Says("tiny.c", 4), Verdict::kCannotHold);
  EXPECT_EQ(Says("huge.log", 5), Verdict::kUnknown);
  // A change recorded after the reading: the kept trigrams no longer stand.
  EXPECT_EQ(Says("lacks.c", sequence_ + 1), Verdict::kUnknown);
  EXPECT_EQ(overlay_.figures().reads, 4u);
  // Read since its last change: not read again.
  EXPECT_EQ(overlay_.ReadNow(Path("lacks.c"), fresh_, *reader), Now::kRead);
  EXPECT_EQ(overlay_.figures().reads, 4u);
}

TEST_F(TrigramOverlayTest,
       EachConditionHasItsOwnVerdictTillTheFileIsReadAgain) {
  // Conditions of every other word held: more of them than the overlay
  // keeps verdicts of a file, so that some share a place.
  const std::vector<std::string> words = {
      "quixotic", "jukebox", "zephyrs", "wyvern",   "kumquat", "buzzword",
      "jigsaw",   "vortex",  "quartz",  "whizbang", "fjords",  "zigzag"};
  std::vector<condengine::ConditionEngine> engines(words.size());
  std::vector<std::unique_ptr<condindex::Narrowing>> narrowings;
  for (std::size_t i = 0; i < words.size(); ++i) {
    ASSERT_TRUE(engines[i].Prepare(words[i] + " and marker"));
    narrowings.push_back(
        std::make_unique<condindex::Narrowing>(*index_, engines[i]));
  }
  auto text = [&](std::size_t parity) {
    std::string held = Filler() + "marker";
    for (std::size_t i = parity; i < words.size(); i += 2) {
      held += " " + words[i];
    }
    return held + "\n";
  };
  std::unique_ptr<condindex::ContentReader> reader =
      condsearch::NewContentReader();
  auto expect = [&](std::size_t parity) {
    for (int round = 0; round < 3; ++round) {  // each asked after the others
      for (std::size_t k = 0; k < words.size(); ++k) {
        // The second time the other way round: the first asked of each place
        // the last asked before.
        std::size_t i = parity == 0 ? k : words.size() - 1 - k;
        EXPECT_EQ(Says("words.c", sequence_, narrowings[i].get()),
                  i % 2 == parity ? Verdict::kMayHold : Verdict::kCannotHold)
            << words[i];
      }
    }
  };
  Change({{"words.c", text(0)}});
  ASSERT_EQ(overlay_.ReadNow(Path("words.c"), fresh_, *reader), Now::kRead);
  expect(0);
  // Rewritten and read again: what was said of it before is gone.
  Change({{"words.c", text(1)}});
  ASSERT_EQ(overlay_.ReadNow(Path("words.c"), fresh_, *reader), Now::kRead);
  expect(1);
}

TEST_F(TrigramOverlayTest, SearchesReadingTheSameFilesAtOnceReadEachOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) {
    files.emplace_back(
        "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".c",
        Filler() + (i % 3 == 0 ? "spin lock\n" : ""));
  }
  Change(files);
  std::atomic<int> unknown{0};
  std::vector<std::thread> searches;
  for (int t = 0; t < 8; ++t) {
    searches.emplace_back([&] {
      std::unique_ptr<condindex::ContentReader> reader =
          condsearch::NewContentReader();
      std::vector<std::size_t> busy;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (overlay_.ReadNow(Path(files[i].first), fresh_, *reader) ==
            Now::kBusy) {
          busy.push_back(i);
        }
      }
      for (std::size_t i : busy) {
        overlay_.AwaitRead(
            Path(files[i].first),
            std::chrono::steady_clock::now() + std::chrono::seconds(10));
      }
      // Each directory open for all its files, as a search goes
      // through them, while the others still add what they read.
      for (std::size_t d = 0; d < 7; ++d) {
        TrigramOverlay::Directory kept;
        overlay_.Open(TrigramOverlay::Split(Path(files[d].first)).first, &kept);
        for (std::size_t i = d; i < files.size(); i += 7) {
          Verdict said =
              kept.Says(TrigramOverlay::Split(Path(files[i].first)).second,
                        i + 1, *narrowing_);
          unknown += said == Verdict::kUnknown;
          EXPECT_EQ(said, i % 3 == 0 ? Verdict::kMayHold : Verdict::kCannotHold)
              << files[i].first;
        }
      }
    });
  }
  for (std::thread& search : searches) search.join();
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(overlay_.figures().reads, files.size());
}

}  // namespace
}  // namespace condserve
