// The walk's list of files, kept by the server while the watch vouches: a
// search through it goes through the files a walk of the served trees
// would find, in the walk's order, without walking.
//
// The list is made by a walk (ListFiles), and brought up to date after
// changes by listing again only the directories they touched (UpdateList):
// a directory whose names changed is listed again, its unchanged
// subdirectories' parts taken from the old list as they were; below a
// directory made or moved in, or whose ignore files or permissions changed,
// everything is walked again; the parts in between are copied. The walk's
// order is kept: a directory's part is spliced in where the walk meets it.
//
// ListKeeper keeps the newest list for the searches: a search takes it when
// it is as new as the search's Freshness::structure; else it waits for the
// list being made, if one is, and then makes one itself from the newest, one
// at a time, so that while changes come each list made serves every search
// that waited for it; and it finds the list's places in each new index
// before the searches are given that index.
//
// A list's names and paths are views into blocks of text (WalkText) that
// a list made from it shares: what it keeps of the old list is copied as
// views, without a copy of the text, so that a list brought up to date
// costs what changed. The blocks are copied into one again when the text a
// list holds grows past twice the text it shows.
//
// Thread safety: a WalkList is read-only once made (its places are found
// under its own lock); ListKeeper's methods may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_WALKLIST_H_
#define CONDENGINE_TOOLS_CONDSERVE_WALKLIST_H_

#include <condindex/Index.h>
#include <condsearch/Walker.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/condserve/Watcher.h"

namespace condserve {

// The text a list's views point into: blocks written once, while the list
// is made, and then only read. A list made from another holds the other's
// blocks too (Share), for the views it copied from it.
class WalkText {
 public:
  WalkText() = default;
  // Not copied: two copies would write into the same block.
  WalkText(const WalkText&) = delete;
  WalkText& operator=(const WalkText&) = delete;
  WalkText(WalkText&& other) noexcept;
  WalkText& operator=(WalkText&& other) noexcept;

  // A view of a copy of `text` in a block of this one's own.
  std::string_view Add(std::string_view text);
  // Holds `other`'s blocks as well: views into them live as long as this.
  void Share(const WalkText& other);
  // Makes the next block this one takes at least `bytes`.
  void Reserve(std::size_t bytes);

  std::size_t held() const { return held_; }  // the blocks' bytes
  std::size_t blocks() const { return blocks_.size(); }

 private:
  std::vector<std::shared_ptr<const char[]>> blocks_;
  char* free_ = nullptr;  // in the newest block of this one's own
  std::size_t room_ = 0;  // past `free_` there
  std::size_t held_ = 0;
  std::size_t next_ = 0;  // the size of the next block
};

// The files a walk of the served trees finds, in the walk's order, with no
// globs. Its views point into `text`.
struct WalkList {
  struct File {
    std::uint32_t directory = 0;  // in `directories`
    bool regular = false;         // the listing said so
    std::string_view name;
  };
  std::vector<std::string_view> directories;  // real absolute paths, each once
  std::vector<File> files;
  // What the walks that made the list could not read (directories, ignore
  // files): a walk of its trees says so in its place. A list brought up to
  // date counts its old list's too, so it is never fewer than there are.
  std::size_t problems = 0;

  // What the walk knew of each directory it listed (by index in
  // `directories`, in the walk's order: a directory before those below
  // it), for listing it again.
  struct Listed {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t parent = kNone;            // kNone for an operand
    std::uint32_t end = 0;                   // past the directories below it
    std::uint32_t operand = 0;               // of the served trees
    std::size_t firstFile = 0, endFile = 0;  // the files below it
    condsearch::DirectoryId id;
    std::size_t depth = 0;
    std::string_view matchPath;
    std::shared_ptr<const condsearch::IgnoreState> ignores;
  };
  std::vector<Listed> listed;

  // The watch's structure value the list is a list of the walk at.
  std::uint64_t structure = 0;

  // This list's number, no other list's in the process: what is kept of a
  // search through it names it so (an address may be a later list's).
  const std::uint64_t serial = NextSerial();

  WalkText text;  // what the names and paths above are views into

  // Where `files` are in `index` (see condindex::Narrowing::Places), found
  // on first use and kept for the two newest indexes.
  std::shared_ptr<const condindex::Narrowing::Places> PlacesOn(
      const std::shared_ptr<const condindex::Index>& index) const;

  struct Placed {
    std::weak_ptr<const condindex::Index> index;
    std::shared_ptr<const condindex::Narrowing::Places> places;
  };
  std::vector<Placed> AllPlaced() const;
  void AddPlaced(Placed placed) const;

 private:
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> serials{0};
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex placedMutex_;
  mutable std::condition_variable placedChanged_;
  mutable std::vector<Placed> placed_;                 // newest last
  mutable const condindex::Index* finding_ = nullptr;  // being found
};

static_assert(std::is_trivially_copyable_v<WalkList::File>,
              "a file is copied from an old list without its name's text");

// How a list was made from another: runs of the other's files, in order,
// and of files listed anew (`from` kNew).
struct ListRecipe {
  static constexpr std::size_t kNew = SIZE_MAX;
  struct Run {
    std::size_t from, count;
  };
  std::vector<Run> runs;
};

using ProblemFunction = std::function<void(const std::string&)>;

// Walks `roots` (absolute real paths) as a search does. Null when `cancel`
// stopped it.
std::shared_ptr<WalkList> ListFiles(const std::vector<std::string>& roots,
                                    const std::atomic<bool>& cancel,
                                    const ProblemFunction& problem);

// `old` (a list of `roots`) brought up to date with `changes`, the files it
// kept from `old` said in `recipe`; a walk when the changes cannot be said.
// Null when `cancel` stopped it.
std::shared_ptr<WalkList> UpdateList(const WalkList& old,
                                     const StructureChanges& changes,
                                     const std::vector<std::string>& roots,
                                     const std::atomic<bool>& cancel,
                                     const ProblemFunction& problem,
                                     ListRecipe* recipe);

// `made`'s places on the indexes `from` has places on and `made` has not,
// from `from`'s and the files listed anew, as `recipe` made `made`.
void CarryPlaces(const WalkList& from, const WalkList& made,
                 const ListRecipe& recipe);

// Figures for /metrics: how the lists were made.
struct ListFigures {
  std::uint64_t walks = 0;    // by a walk of every tree
  std::uint64_t updates = 0;  // from the one before, listing what changed
};

class ListKeeper {
 public:
  using ChangesFunction = std::function<StructureChanges(std::uint64_t)>;
  // `changesSince`: the watch's changes since a structure value.
  ListKeeper(std::vector<std::string> roots, ChangesFunction changesSince);

  // A list of the walk at `structure` or later. Null when `cancel` stopped
  // it.
  std::shared_ptr<const WalkList> Listed(std::uint64_t structure,
                                         const std::atomic<bool>& cancel);

  // Finds the newest list's places on `index` (and those of the lists made
  // meanwhile), for an index no search has yet.
  void Prepare(const std::shared_ptr<const condindex::Index>& index);

  ListFigures Figures();

 private:
  struct Made {
    std::shared_ptr<const WalkList> from, made;
    std::shared_ptr<const ListRecipe> recipe;
  };

  const std::vector<std::string> roots_;
  const ChangesFunction changesSince_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const WalkList> list_;  // the newest
  std::vector<std::uint64_t> making_;  // the structure of the list being made
  ListFigures figures_;
  bool preparing_ = false;
  std::vector<Made> madeWhilePreparing_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_WALKLIST_H_
