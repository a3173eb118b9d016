// The kept results of the server's searches: a result stands while the
// watch records no change of its file, or of a directory above it, since it
// was read; and when the watch drops its records of changes (the index holds
// them), a result they outdate is never given again, neither in the moment
// between the watcher's word and the cache's forgetting nor after.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/condserve/ResultCache.h"
#include "tools/condserve/Watcher.h"

namespace condserve {
namespace {

std::shared_ptr<const FileResult> Result(const std::string& output) {
  auto result = std::make_shared<FileResult>();
  result->output = output;
  return result;
}

// A freshness as a search takes it: trusted, with these changes recorded.
Freshness Fresh(std::shared_ptr<const DirtyFiles> dirty, std::uint64_t sequence,
                std::uint64_t drops) {
  Freshness fresh;
  fresh.trusted = true;
  fresh.dirty = std::move(dirty);
  fresh.sequence = sequence;
  fresh.drops = drops;
  return fresh;
}

class ResultCacheTest : public ::testing::Test {
 protected:
  // Keeps a result for each path as read at `sequence`, with no change
  // recorded.
  void KeepAll(const std::vector<std::string>& paths, std::uint64_t sequence) {
    Freshness fresh = Fresh(std::make_shared<DirtyFiles>(), sequence, drops_);
    for (const std::string& path : paths) {
      cache_.Keep(query_, path, fresh,
                  Result(path + "@" + std::to_string(sequence)));
    }
  }
  bool Found(const std::string& path) {
    // The watch no longer records the changes: nothing but the cache's own
    // forgetting keeps an outdated result from being given.
    Freshness fresh = Fresh(std::make_shared<DirtyFiles>(), 100, drops_);
    return cache_.Find(query_, path, fresh) != nullptr;
  }

  ResultCache cache_{1 << 20};
  std::uint64_t query_ = cache_.Query("spin and lock\n0\nlines");
  std::uint64_t drops_ = 0;
};

TEST_F(ResultCacheTest, ResultsOutdatedByDroppedChangesAreNeverGivenAgain) {
  const std::vector<std::string> paths = {"/t/a/changed.c", "/t/a/kept.c",
                                          "/t/moved/x.c",   "/t/moved/deep/y.c",
                                          "/t/moved2/z.c",  "/t/late/w.c"};
  KeepAll(paths, 10);
  KeepAll({"/t/late/w.c"}, 30);  // read again after its change below
  for (const std::string& path : paths) ASSERT_TRUE(Found(path)) << path;

  // The changes the watch drops: a file, a directory (everything below it),
  // and a file changed before it was read again.
  auto dropped = std::make_shared<DirtyFiles>();
  dropped->MarkFile("/t/a/changed.c", 20);
  dropped->MarkDirectory("/t/moved", 21);
  dropped->MarkFile("/t/late/w.c", 22);
  cache_.Forget(dropped, ++drops_);

  struct Case {
    const char* path;
    bool stands;
  };
  const Case cases[] = {
      {"/t/a/changed.c", false}, {"/t/a/kept.c", true},
      {"/t/moved/x.c", false},   {"/t/moved/deep/y.c", false},
      {"/t/moved2/z.c", true},  // a name, not a directory above it
      {"/t/late/w.c", true},    // read at 30, after its change at 22
  };
  // Between the watcher's word and the forgetting, and after it.
  for (const Case& c : cases) EXPECT_EQ(Found(c.path), c.stands) << c.path;
  cache_.Forgotten();
  for (const Case& c : cases) EXPECT_EQ(Found(c.path), c.stands) << c.path;
  EXPECT_EQ(cache_.figures().results, 3u);
}

TEST_F(ResultCacheTest, ASearchBegunBeforeADropKeepsNothing) {
  Freshness before = Fresh(std::make_shared<DirtyFiles>(), 10, drops_);
  auto dropped = std::make_shared<DirtyFiles>();
  dropped->MarkFile("/t/f.c", 11);
  cache_.Forget(dropped, ++drops_);
  cache_.Keep(query_, "/t/f.c", before, Result("old"));
  cache_.Forgotten();
  EXPECT_FALSE(Found("/t/f.c"));
  KeepAll({"/t/f.c"}, 12);
  EXPECT_TRUE(Found("/t/f.c"));
}

TEST_F(ResultCacheTest, ClearWhileForgettingLeavesNothing) {
  KeepAll({"/t/a.c", "/t/d/b.c"}, 10);
  auto dropped = std::make_shared<DirtyFiles>();
  dropped->MarkDirectory("/t/d", 11);
  cache_.Forget(dropped, ++drops_);
  cache_.Clear(++drops_);
  cache_.Forgotten();
  EXPECT_FALSE(Found("/t/a.c"));
  EXPECT_FALSE(Found("/t/d/b.c"));
  KeepAll({"/t/d/b.c"}, 12);
  EXPECT_TRUE(Found("/t/d/b.c"));
}

}  // namespace
}  // namespace condserve
