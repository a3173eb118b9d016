// The watch as searches ask it at once: each search, whoever drains the
// events for it, sees every change that was made before it asked.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/condserve/Watcher.h"

namespace condserve {
namespace {

namespace fs = std::filesystem;

TEST(WatcherTest, SearchesAskingAtOnceEachSeeWhatChangedBeforeThey) {
  char name[] = "/tmp/watcher-test-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const fs::path base = name;
  constexpr int kThreads = 8, kWrites = 150;
  for (int t = 0; t < kThreads; ++t) {
    fs::create_directories(base / "tree" / std::to_string(t));
  }
  // No index can be made where a file stands: no update ever drops a change.
  std::ofstream(base / "index") << "not an index\n";
  Watcher watcher({(base / "tree").string()}, (base / "index").string(),
                  [](const std::string&) {});
  ASSERT_TRUE(watcher.Start());
  std::atomic<int> unseen{0};
  std::vector<std::thread> searches;
  for (int t = 0; t < kThreads; ++t) {
    searches.emplace_back([&, t] {
      for (int k = 0; k < kWrites; ++k) {
        fs::path path = base / "tree" / std::to_string(t) / std::to_string(k);
        std::ofstream(path) << "written " << k << "\n";
        Freshness fresh = watcher.Fresh();
        unseen += fresh.dirty->FileChanged(path.string()) == 0;
      }
    });
  }
  for (std::thread& search : searches) search.join();
  watcher.Stop();
  EXPECT_EQ(unseen, 0);
  fs::remove_all(base);
}

TEST(WatcherTest, AChangedFileIsRecordedWithItsLastEvent) {
  char name[] = "/tmp/watcher-test-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const fs::path base = name;
  fs::create_directories(base / "tree");
  std::ofstream(base / "index") << "not an index\n";
  const fs::path path = base / "tree" / "log";
  std::ofstream(path) << "begun\n";
  Watcher watcher({(base / "tree").string()}, (base / "index").string(),
                  [](const std::string&) {});
  ASSERT_TRUE(watcher.Start());
  for (int round = 0; round < 20; ++round) {
    // Three writes and closes, six events one after the other, drained at
    // once or not: a reading stamped before the last of them must not stand
    // for the file.
    std::uint64_t before = watcher.Fresh().sequence;
    for (int k = 0; k < 3; ++k) {
      std::ofstream(path, std::ios::app) << "line " << k << "\n";
    }
    Freshness fresh = watcher.Fresh();
    std::uint64_t changed = fresh.dirty->FileChanged(path.string());
    EXPECT_GE(changed, before + 6);
    EXPECT_LE(changed, fresh.sequence);
  }
  // An update that cannot be made is tried again after a pause, not at
  // once, again and again.
  EXPECT_LE(watcher.Figures().foldFailures, 2u);
  watcher.Stop();
  fs::remove_all(base);
}

}  // namespace
}  // namespace condserve
