// The watch's set of changed files, in layers: a set handed out never
// changes while later changes are written over it, and every lookup sees
// each change recorded before, with its last event, through any number of
// layers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/condserve/Watcher.h"

namespace condserve {
namespace {

using Model = std::map<std::string, std::uint64_t>;

// A set as it was handed out, with copies of what the model held at that moment. The set is shared
// while the models are copied, so a later mark that leaks into an older set shows up as a
// difference between them.
struct Held {
  std::shared_ptr<const DirtyFiles> set;
  Model files, directories;
};

// The last event that touches a directory, by plain lookup: its own mark or that of a directory
// above it, whichever is later, or 0 if there is none. For "/t/a/b" it asks for "/t/a/b", "/t/a"
// and "/t", then stops at the leading slash. Cutting at slashes keeps "/t/a" from counting for
// "/t/ab".
std::uint64_t ModelDirectory(const Model& directories, std::string path) {
  std::uint64_t last = 0;
  for (;;) {
    if (auto found = directories.find(path); found != directories.end()) {
      last = std::max(last, found->second);
    }
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return last;
    path.resize(slash);
  }
}

// Compares every kind of lookup with the models. The two lists name the paths to ask about, marked
// or not, so that paths without a record are checked too; for those the answer is 0.
void ExpectHolds(const Held& held, const std::vector<std::string>& files,
                 const std::vector<std::string>& directories) {
  const DirtyFiles& set = *held.set;
  EXPECT_EQ(set.size(), held.files.size() + held.directories.size());
  EXPECT_EQ(set.AnyDirectory(), !held.directories.empty());
  Model seen;
  // A path marked in several layers must be visited once, with its last event; a second visit
  // makes emplace return false.
  set.ForEachFile([&](const std::string& path, std::uint64_t event) {
    EXPECT_TRUE(seen.emplace(path, event).second) << "twice: " << path;
  });
  EXPECT_EQ(seen, held.files);
  seen.clear();
  set.ForEachDirectory([&](const std::string& path, std::uint64_t event) {
    EXPECT_TRUE(seen.emplace(path, event).second) << "twice: " << path;
  });
  EXPECT_EQ(seen, held.directories);
  // Those since an event: only the newer layers hold them.
  for (const auto& [path, since] : held.files) {
    Model want, got;
    for (const auto& [other, event] : held.files) {
      if (event >= since) want.emplace(other, event);
    }
    set.ForEachFileSince(since, [&](const std::string& file, std::uint64_t e) {
      EXPECT_TRUE(got.emplace(file, e).second) << "twice: " << file;
    });
    EXPECT_EQ(got, want) << "since " << since;
    want.clear();
    got.clear();
    for (const auto& [other, event] : held.directories) {
      if (event >= since) want.emplace(other, event);
    }
    set.ForEachDirectorySince(
        since, [&](const std::string& directory, std::uint64_t e) {
          got.emplace(directory, e);
        });
    EXPECT_EQ(got, want) << "since " << since;
  }
  for (const std::string& path : files) {
    auto file = held.files.find(path);
    std::uint64_t last = file == held.files.end() ? 0 : file->second;
    std::string parent = path.substr(0, path.rfind('/'));
    // A file's last change takes in the directories above it, while FileDirty below answers for
    // the file's own mark alone.
    last = std::max(last, ModelDirectory(held.directories, parent));
    EXPECT_EQ(set.FileDirty(path), file != held.files.end()) << path;
    EXPECT_EQ(set.LastChange(path), last) << path;
  }
  for (const std::string& path : directories) {
    EXPECT_EQ(set.DirectoryChanged(path),
              ModelDirectory(held.directories, path))
        << path;
    // Look returns the directory's own mark, without those above it, and fills the names with the
    // files directly inside: "/t/a/b/f0" counts for "/t/a/b" but not for "/t/a".
    auto marked = held.directories.find(path);
    DirtyFiles::Names names;
    EXPECT_EQ(set.Look(path, DirtyFiles::PathHash(path), &names),
              marked == held.directories.end() ? 0 : marked->second)
        << path;
    std::uint64_t in = 0;  // of the files right in it
    for (const auto& [file, event] : held.files) {
      if (file.substr(0, file.rfind('/')) == path) in = std::max(in, event);
    }
    EXPECT_EQ(names.last(), in) << path;
    set.FilesIn(path, &names);
    EXPECT_EQ(names.last(), in) << path;
    EXPECT_EQ(names.empty(), in == 0) << path;
    for (const std::string& file : files) {
      if (file.substr(0, file.rfind('/')) != path) continue;
      auto recorded = held.files.find(file);
      EXPECT_EQ(names.Of(file.substr(file.rfind('/') + 1)),
                recorded == held.files.end() ? 0 : recorded->second)
          << file;
    }
  }
  // Asked only of the layers holding events since one: what changed since
  // is found as it is; what did not is found earlier, or not at all.
  std::uint64_t newest = 0;
  for (const Model* model : {&held.files, &held.directories}) {
    for (const auto& [path, event] : *model) newest = std::max(newest, event);
  }
  // With `from` at 10, a true last event of 12 must come back as 12, while a true 4 may come back
  // as 4, 0 or any other number below 10.
  auto since = [](std::uint64_t want, std::uint64_t got, std::uint64_t from) {
    return want >= from ? got == want : got < from;
  };
  // With the newest event at 2400 these are 1200, 2100 and 2401. The last lies past every event,
  // so each answer need only stay below it.
  for (std::uint64_t from : {newest / 2, newest - newest / 8, newest + 1}) {
    for (const std::string& path : directories) {
      std::uint64_t want = ModelDirectory(held.directories, path);
      std::uint64_t got = set.DirectoryChanged(path, from);
      EXPECT_TRUE(since(want, got, from))
          << path << " since " << from << ": " << got << " for " << want;
      auto marked = held.directories.find(path);
      want = marked == held.directories.end() ? 0 : marked->second;
      DirtyFiles::Names names;
      got = set.Look(path, DirtyFiles::PathHash(path), &names, from);
      EXPECT_TRUE(since(want, got, from)) << path << " since " << from;
      for (const std::string& file : files) {
        if (file.substr(0, file.rfind('/')) != path) continue;
        auto recorded = held.files.find(file);
        want = recorded == held.files.end() ? 0 : recorded->second;
        got = names.Of(file.substr(file.rfind('/') + 1));
        EXPECT_TRUE(since(want, got, from)) << file << " since " << from;
      }
    }
  }
}

// Random steps from a fixed seed: about 30 in 100 take the set, 67 mark a file and 3 mark a
// directory. The models follow each mark, and the sets held along the way are compared only after
// the last step, when all later changes have been written.
TEST(DirtyFilesTest, HandedOutSetsNeverChangeAndLookupsSeeEveryLayer) {
  std::vector<std::string> directories = {"/t", "/t/a", "/t/a/b", "/t/ab",
                                          "/t/c"};
  std::vector<std::string> files;
  for (const std::string& directory : directories) {
    for (int i = 0; i < 40; ++i) {
      files.push_back(directory + "/f" + std::to_string(i));
    }
  }
  std::mt19937 rng(24);
  std::shared_ptr<DirtyFiles> current = std::make_shared<DirtyFiles>();
  // True once the current set has been taken and not yet written over. Marks go straight into the
  // current set while this is false, and several takes in a row lead to one new layer, not
  // several.
  bool shared = false;
  Model modelFiles, modelDirectories;
  std::vector<Held> held;
  std::uint64_t event = 0;
  std::size_t mostLayers = 0;
  for (int step = 0; step < 3000; ++step) {
    unsigned roll = rng() % 100;
    if (roll < 30) {  // a search takes the set; most let it go soon
      if (roll < 6) held.push_back({current, modelFiles, modelDirectories});
      shared = true;
      continue;
    }
    if (shared) {
      // Must come before the mark: a holder of the old set would otherwise see the change.
      current = DirtyFiles::Over(std::move(current));
      shared = false;
    }
    if (roll < 97) {
      const std::string& path = files[rng() % files.size()];
      // Events count up from 1, so each mark has its own number and 0 is left to mean no change.
      current->MarkFile(path, ++event);
      modelFiles[path] = event;
    } else {
      const std::string& path = directories[rng() % directories.size()];
      current->MarkDirectory(path, ++event);
      modelDirectories[path] = event;
    }
    // However many times it was written over, few layers are asked.
    std::size_t size = std::max<std::size_t>(current->size(), 2);
    EXPECT_LE(current->Layers(),
              3 + std::log(size) / std::log(DirtyFiles::kGrowth))
        << "at step " << step << ", " << size << " entries";
    mostLayers = std::max(mostLayers, current->Layers());
  }
  EXPECT_GE(mostLayers, 3u);  // the lookups went through layers
  held.push_back({current, modelFiles, modelDirectories});
  // Checking a set takes time that grows with the square of its files, so every seventh is
  // checked. The newest is checked separately, since its index need not be a multiple of seven.
  for (std::size_t i = 0; i < held.size(); i += 7) {
    ExpectHolds(held[i], files, directories);
  }
  ExpectHolds(held.back(), files, directories);
}

TEST(DirtyFilesTest, DirectoriesCountForWhatIsBelowThemOnly) {
  auto set = std::make_shared<DirtyFiles>();
  set->MarkDirectory("/t/a", 5);
  // Passed as a copy, not moved, so that the set below can still be asked at the end.
  auto over = DirtyFiles::Over(set);
  over->MarkFile("/t/a/b/f", 3);  // events only grow; a test may say less
  over->MarkDirectory("/t/a/b", 9);
  EXPECT_EQ(over->DirectoryChanged("/t/a/b/c"), 9u);
  EXPECT_EQ(over->DirectoryChanged("/t/a"), 5u);
  EXPECT_EQ(over->DirectoryChanged("/t/ab"), 0u);  // a name, not a prefix
  EXPECT_EQ(over->DirectoryChanged("/t"), 0u);
  // The latest of the file's own 3, the 9 of "/t/a/b" and the 5 of "/t/a" from the layer below.
  EXPECT_EQ(over->LastChange("/t/a/b/f"), 9u);
  EXPECT_EQ(over->LastChange("/t/a/f"), 5u);
  EXPECT_FALSE(over->FileDirty("/t/a/f"));
  EXPECT_EQ(set->DirectoryChanged("/t/a/b"), 5u);  // the one below: as it was
  EXPECT_EQ(set->size(), 1u);
  // The two marks made here and the one from the layer below.
  EXPECT_EQ(over->size(), 3u);
}

}  // namespace
}  // namespace condserve
