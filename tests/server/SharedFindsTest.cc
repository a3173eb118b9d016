// The files to read as searches of one query under one freshness find them
// at once: found once, by the first, and taken by the others; left to each
// when the first is stopped. The last found of each lineage is handed to
// the next find of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/condserve/QuerySearch.h"

namespace condserve {
namespace {

using Found = SharedFinds::Found;

// Searches asking at once: the first's find goes on till all the others
// wait for it (a search waiting asks whether it is stopped).
struct Crowd {
  static constexpr int kSearches = 8;
  SharedFinds finds;
  std::atomic<int> waiting{0}, found{0}, helped{0};
  std::vector<std::shared_ptr<const Found>> got{kSearches};

  // With `help`, the first hands work to those waiting.
  void Run(const std::string& key, std::size_t skipped, bool stopped,
           bool help = false) {
    std::vector<std::thread> searches;
    for (int s = 0; s < kSearches; ++s) {
      searches.emplace_back([&, s] {
        bool counted = false;
        got[s] = finds.Find(
            key, "lineage",
            [&] {
              if (!counted) ++waiting;
              counted = true;
              return false;
            },
            [&](const std::shared_ptr<const Found>&,
                const SharedFinds::Share& share)
                -> std::shared_ptr<const Found> {
              ++found;
              if (help) {
                share([&](const std::function<bool()>&) { ++helped; });
              }
              auto until =
                  std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while ((waiting < kSearches - 1 ||
                      (help && helped < kSearches - 1)) &&
                     std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              if (stopped) return nullptr;
              auto made = std::make_shared<Found>();
              made->skipped = skipped;
              return made;
            });
      });
      if (s == 0) {
        while (found == 0) std::this_thread::yield();  // the first finds
      }
    }
    for (std::thread& search : searches) search.join();
  }
};

TEST(SharedFindsTest, SearchesAskingAtOnceFindOnceAndTakeWhatTheFirstFound) {
  Crowd crowd;
  crowd.Run("q", 7, /*stopped=*/false);
  EXPECT_EQ(crowd.found, 1);
  for (const auto& got : crowd.got) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, crowd.got[0]);
    EXPECT_EQ(got->skipped, 7u);
  }
  // Asked again once that is done: found anew.
  Crowd again;
  again.Run("q", 3, false);
  EXPECT_EQ(again.found, 1);
  EXPECT_EQ(again.got[0]->skipped, 3u);
}

// The work the first hands out is done by each search waiting, once, before
// it takes what the first found.
TEST(SharedFindsTest, SearchesWaitingDoTheWorkTheFirstHandsThem) {
  Crowd crowd;
  crowd.Run("q", 7, /*stopped=*/false, /*help=*/true);
  EXPECT_EQ(crowd.found, 1);
  EXPECT_EQ(crowd.helped, Crowd::kSearches - 1);
  for (const auto& got : crowd.got) EXPECT_EQ(got, crowd.got[0]);
  // Work handed out once the find is done is done by no one.
  SharedFinds finds;
  SharedFinds::Share kept;
  finds.Find(
      "k", "l", [] { return false; },
      [&](const std::shared_ptr<const Found>&,
          const SharedFinds::Share& share) {
        kept = share;
        return std::make_shared<const Found>();
      });
  bool ran = false;
  kept([&](const std::function<bool()>&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(SharedFindsTest, AStoppedFinderLeavesTheOthersToFindForThemselves) {
  Crowd crowd;
  crowd.Run("q", 7, /*stopped=*/true);
  EXPECT_EQ(crowd.found, 1);
  for (const auto& got : crowd.got) EXPECT_EQ(got, nullptr);
  // A search stopped while it waits gives up waiting.
  SharedFinds finds;
  std::atomic<bool> release{false};
  std::thread first([&] {
    finds.Find(
        "k", "l", [] { return false; },
        [&](const std::shared_ptr<const Found>&, const SharedFinds::Share&) {
          while (!release) std::this_thread::yield();
          return std::make_shared<const Found>();
        });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool called = false;
  auto waited = finds.Find(
      "k", "l", [] { return true; },
      [&](const std::shared_ptr<const Found>&, const SharedFinds::Share&) {
        called = true;
        return std::make_shared<const Found>();
      });
  release = true;
  first.join();
  EXPECT_EQ(waited, nullptr);
  EXPECT_FALSE(called);
}

// Each find of a lineage is given the last one found of it: not one that
// was stopped, not one of another lineage, and not one found under an
// earlier freshness after a later one was kept.
TEST(SharedFindsTest, EachFindIsGivenTheLastFoundOfItsLineage) {
  SharedFinds finds;
  // Finds `key` of `lineage`, its result found under `sequence` (none:
  // stopped) with `targets` files to read; what it was given.
  auto find = [&](const std::string& key, const std::string& lineage,
                  std::optional<std::uint64_t> sequence,
                  std::size_t targets = 0) {
    std::shared_ptr<const Found> given;
    finds.Find(
        key, lineage, [] { return false; },
        [&](const std::shared_ptr<const Found>& last,
            const SharedFinds::Share&) -> std::shared_ptr<const Found> {
          given = last;
          if (!sequence) return nullptr;
          auto made = std::make_shared<Found>();
          made->sequence = *sequence;
          made->targets.resize(targets);
          return made;
        });
    return given ? std::optional<std::uint64_t>(given->sequence) : std::nullopt;
  };
  EXPECT_EQ(find("a5", "a", 5), std::nullopt);
  EXPECT_EQ(find("a9", "a", 9), 5u);
  EXPECT_EQ(find("b9", "b", 9), std::nullopt);  // a lineage of its own
  EXPECT_EQ(find("a7", "a", 7), 9u);  // found late, under an earlier one
  EXPECT_EQ(find("a11", "a", std::nullopt), 9u);  // stopped: nothing kept
  EXPECT_EQ(find("a12", "a", 12), 9u);
  EXPECT_EQ(find("a13", "a", 13), 12u);
  // Past the most kept, all are dropped, and kept again from there.
  for (std::size_t l = 0; l < SharedFinds::kMostKept; ++l) {
    find("k", "many" + std::to_string(l), 1);
  }
  EXPECT_EQ(find("a14", "a", 14), std::nullopt);
  EXPECT_EQ(find("a15", "a", 15), 14u);
  // Nor more files to read than the most in all: one that would be past it
  // drops the others, one past it alone is not kept.
  const std::size_t half = SharedFinds::kMostKeptTargets / 2 + 1;
  find("c1", "c", 1, half);
  EXPECT_EQ(find("a16", "a", 16, half), 15u);
  EXPECT_EQ(find("c2", "c", 2), std::nullopt);
  EXPECT_EQ(find("a17", "a", 17), 16u);
  find("d1", "d", 1, SharedFinds::kMostKeptTargets + 1);
  EXPECT_EQ(find("d2", "d", 2), std::nullopt);
  EXPECT_EQ(find("a18", "a", 18), 17u);
}

}  // namespace
}  // namespace condserve
