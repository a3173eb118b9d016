#include "tools/condserve/WalkList.h"

#include <condsearch/Target.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace condserve {
namespace {

using condsearch::DirectoryId;
using condsearch::EntryKind;
using condsearch::WalkDirectory;
using condsearch::WalkEntry;
using Listed = WalkList::Listed;
using Places = condindex::Narrowing::Places;

// A list's text comes in blocks of 4 KiB growing to 1 MiB; it is copied into
// one block again when it holds more than twice what the list shows and a
// largest block, or more than 256 blocks.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = 1 << 20;
constexpr std::size_t kMostBlocks = 256;

std::string_view BaseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

std::string_view Parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Whether path `a` comes before `b` in the walk's order: by their names,
// from the top down, a directory before what is below it.
bool WalkOrder(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/' || b[i] == '/') return a[i] == '/';
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool Below(std::string_view path, std::string_view top) {
  return path.starts_with(top) &&
         (path.size() == top.size() || top == "/" || path[top.size()] == '/');
}

// The old list's directories to list again, or whose part below changed.
struct Marks {
  std::vector<bool> listing;  // its names changed
  std::vector<bool> tree;     // everything below it is walked again
  std::vector<bool> touched;  // it, or one below it, is listed again

  Marks(const WalkList& old, const StructureChanges& changes)
      : listing(old.listed.size()),
        tree(old.listed.size()),
        touched(old.listed.size()) {
    for (const std::string& path : changes.listings) {
      Mark(old, path, listing);
    }
    for (const std::string& path : changes.trees) {
      // One the walk did not list: its parent's listing says whether it
      // lists it now.
      if (!Mark(old, path, tree) && path != "/") {
        Mark(old, Parent(path), listing);
      }
      // Above a served tree inside another: its ignore files count there.
      for (std::uint32_t root = 0; root < old.listed.size();
           root = old.listed[root].end) {
        if (old.directories[root] != path &&
            Below(old.directories[root], path)) {
          tree[root] = touched[root] = true;
        }
      }
    }
  }

  // Marks the old list's directory `path`, in every tree it is listed in
  // (trees may hold other served trees). False when it was not listed.
  bool Mark(const WalkList& old, std::string_view path,
            std::vector<bool>& marks) {
    bool found = false;
    for (std::uint32_t root = 0; root < old.listed.size();
         root = old.listed[root].end) {
      if (!Below(path, old.directories[root])) continue;
      auto first = old.directories.begin() + root;
      auto at = std::lower_bound(
          first, old.directories.begin() + old.listed[root].end, path,
          [](std::string_view a, std::string_view b) {
            return WalkOrder(a, b);
          });
      if (at == old.directories.begin() + old.listed[root].end || *at != path) {
        continue;
      }
      auto i = static_cast<std::uint32_t>(at - old.directories.begin());
      marks[i] = true;
      for (; i != Listed::kNone && !touched[i]; i = old.listed[i].parent) {
        touched[i] = true;
      }
      found = true;
    }
    return found;
  }
};

// The old list's entries of one of its directories, in the walk's order:
// its files and the directories it listed, met by name as the directory is
// listed again.
class OldEntries {
 public:
  OldEntries(const WalkList& old, std::uint32_t i)
      : old_(old),
        file_(old.listed[i].firstFile),
        endFile_(old.listed[i].endFile),
        child_(i + 1),
        endChild_(old.listed[i].end) {}

  // Moves past the entries before `name`; then, when the next is `name`, a
  // file: its place in the old list's files.
  std::optional<std::size_t> File(std::string_view name) {
    Skip(name);
    if (AtChild() || file_ == endFile_ || old_.files[file_].name != name) {
      return std::nullopt;
    }
    return file_++;
  }
  // The same for a directory: its index in the old list.
  std::optional<std::uint32_t> Directory(std::string_view name) {
    Skip(name);
    if (!AtChild() || BaseName(old_.directories[child_]) != name) {
      return std::nullopt;
    }
    std::uint32_t child = child_;
    file_ = old_.listed[child].endFile;
    child_ = old_.listed[child].end;
    return child;
  }

 private:
  bool AtChild() const {
    return child_ < endChild_ && old_.listed[child_].firstFile <= file_;
  }
  std::string_view Name() const {
    return AtChild() ? BaseName(old_.directories[child_])
                     : old_.files[file_].name;
  }
  void Skip(std::string_view name) {
    while ((child_ < endChild_ || file_ < endFile_) && Name() < name) {
      if (AtChild()) {
        file_ = old_.listed[child_].endFile;
        child_ = old_.listed[child_].end;
      } else {
        ++file_;
      }
    }
  }

  const WalkList& old_;
  std::size_t file_, endFile_;
  std::uint32_t child_, endChild_;
};

// Makes a list: walks directories as a search's walk does, and takes the
// parts of an old list that stay as they were.
class Lister {
 public:
  Lister(const std::vector<std::string>& roots, const std::atomic<bool>& cancel,
         const ProblemFunction& problem)
      : roots_(roots),
        cancel_(cancel),
        problem_(problem),
        settings_(SettingsOf(roots)),
        directories_(roots),
        walk_(settings_, directories_),
        list_(std::make_shared<WalkList>()) {}

  // A walk of every tree.
  std::shared_ptr<WalkList> All() {
    WalkDirectory operands = walk_.Operands();
    for (std::uint32_t k = 0; k < operands.entries.size() && !Stopped(); ++k) {
      Operand(operands, k, nullptr);
    }
    return Stopped() ? nullptr : std::move(list_);
  }

  // `old` with the directories `marks` names listed again.
  std::shared_ptr<WalkList> Update(const WalkList& old, const Marks& marks,
                                   ListRecipe* recipe) {
    old_ = &old;
    marks_ = &marks;
    recipe_ = recipe;
    list_->problems = old.problems;
    list_->text.Share(old.text);
    list_->files.reserve(old.files.size() + old.files.size() / 16);
    list_->directories.reserve(old.directories.size() + 64);
    list_->listed.reserve(old.listed.size() + 64);
    std::vector<std::uint32_t> rootOf(roots_.size(), Listed::kNone);
    for (std::uint32_t i = 0; i < old.listed.size(); i = old.listed[i].end) {
      rootOf[old.listed[i].operand] = i;
    }
    WalkDirectory operands = walk_.Operands();
    for (std::uint32_t k = 0; k < operands.entries.size() && !Stopped(); ++k) {
      std::vector<DirectoryId> above;
      if (rootOf[k] == Listed::kNone) {
        Operand(operands, k, nullptr);  // not listed then: perhaps now
      } else {
        Emit(rootOf[k], above, false);
      }
    }
    if (Stopped()) return nullptr;
    if (list_->text.held() > 2 * shown_ + kLargestBlock ||
        list_->text.blocks() > kMostBlocks) {
      Repack();
    }
    return std::move(list_);
  }

 private:
  static condsearch::WalkSettings SettingsOf(
      const std::vector<std::string>& roots) {
    condsearch::WalkSettings settings;
    settings.operands = roots;
    return settings;
  }

  bool Stopped() const { return cancel_.load(std::memory_order_relaxed); }

  void Problem(const condsearch::Status& status) {
    ++list_->problems;
    problem_(status.message());
  }

  // The old list's directory `i` and what is below it, in its place.
  void Emit(std::uint32_t i, std::vector<DirectoryId>& above, bool fresh) {
    fresh = fresh || marks_->tree[i];
    if (!fresh && !marks_->touched[i]) return Copy(i);
    if (fresh || marks_->listing[i]) return ListAgain(i, above, fresh);
    // Its names are as they were: its files are copied, the directories
    // below it gone through.
    const Listed& was = old_->listed[i];
    std::uint32_t node = Open(old_->directories[i], was);
    std::size_t file = was.firstFile;
    above.push_back(was.id);
    for (std::uint32_t j = i + 1; j < was.end && !Stopped();
         j = old_->listed[j].end) {
      CopyFiles(file, old_->listed[j].firstFile, node);
      Emit(j, above, false);
      file = old_->listed[j].endFile;
    }
    above.pop_back();
    CopyFiles(file, was.endFile, node);
    Close(node);
  }

  // Lists the old list's directory `i` again, as its parent's walk would;
  // its subdirectories are taken from the old list unless `fresh`.
  void ListAgain(std::uint32_t i, std::vector<DirectoryId>& above, bool fresh) {
    const Listed& was = old_->listed[i];
    if (was.parent == Listed::kNone) {
      WalkDirectory operands = walk_.Operands();
      OldEntries entries(*old_, i);
      return Operand(operands, was.operand, fresh ? nullptr : &entries);
    }
    const Listed& parent = old_->listed[was.parent];
    WalkDirectory from;
    from.id = parent.id;
    from.path = old_->directories[was.parent];
    from.base = directories_.Descriptor(was.operand);
    from.rootLength = from.base == AT_FDCWD ? 0 : roots_[was.operand].size();
    from.matchPath = parent.matchPath;
    from.depth = parent.depth;
    from.ignores = parent.ignores;
    from.entries.push_back({std::string(BaseName(old_->directories[i])), DT_DIR,
                            EntryKind::kDirectory});
    OldEntries entries(*old_, i);
    List(from, 0, -1, above, was.operand, fresh ? nullptr : &entries);
  }

  // The served tree `k`, the operands' entry `k`.
  void Operand(WalkDirectory& operands, std::uint32_t k, OldEntries* was) {
    WalkEntry& entry = operands.entries[k];
    if (condsearch::Status looked = walk_.Resolve(operands, -1, entry);
        !looked.ok()) {
      return Problem(looked);
    }
    std::vector<DirectoryId> above;
    if (entry.kind == EntryKind::kDirectory) {
      List(operands, k, -1, above, k, was);
    }
  }

  // Lists entry `index` of `parent` and walks it; with `was`, what it held
  // in the old list, a subdirectory found there is taken from it, and a
  // file keeps its place.
  void List(const WalkDirectory& parent, std::size_t index, int parentFd,
            std::vector<DirectoryId>& above, std::uint32_t operand,
            OldEntries* was) {
    WalkDirectory directory;
    std::vector<condsearch::Status> problems;
    int fd = -1;
    bool listed = walk_.List(
        parent, index, parentFd,
        [&](const DirectoryId& id) {
          return std::find(above.begin(), above.end(), id) != above.end();
        },
        directory, &fd, problems);
    for (const condsearch::Status& problem : problems) Problem(problem);
    if (listed) {
      above.push_back(directory.id);
      Entries(directory, fd, above, operand, was);
      above.pop_back();
    }
    if (fd >= 0) close(fd);
  }

  void Entries(WalkDirectory& directory, int fd,
               std::vector<DirectoryId>& above, std::uint32_t operand,
               OldEntries* was) {
    Paths paths = Keep(list_->text, directory.path, directory.matchPath);
    std::uint32_t node = Open(paths.path, {.operand = operand,
                                           .id = directory.id,
                                           .depth = directory.depth,
                                           .matchPath = paths.matchPath,
                                           .ignores = directory.ignores});
    for (std::size_t i = 0; i < directory.entries.size() && !Stopped(); ++i) {
      WalkEntry& entry = directory.entries[i];
      if (entry.kind == EntryKind::kUnknown) {
        condsearch::Status looked = walk_.Resolve(directory, fd, entry);
        if (!looked.ok()) {
          Problem(looked);
          continue;
        }
      }
      if (entry.kind == EntryKind::kSkipped) continue;
      if (entry.kind == EntryKind::kDirectory) {
        if (auto old = was ? was->Directory(entry.name) : std::nullopt) {
          Emit(*old, above, false);
        } else {
          List(directory, i, fd, above, operand, nullptr);
        }
        continue;
      }
      walk_.Aim(directory, fd, entry, target_);
      // A file the old list had keeps its name's text.
      if (auto old = was ? was->File(entry.name) : std::nullopt) {
        AddFile({node, target_.regular, old_->files[*old].name});
        Kept(*old, 1);
      } else {
        AddFile({node, target_.regular, list_->text.Add(entry.name)});
        New(1);
      }
    }
    Close(node);
  }

  // A directory's path and matchPath, copied into `text`; when the
  // matchPath begins with the path (the path and a slash, as a rule), the
  // two are one copy.
  struct Paths {
    std::string_view path, matchPath;
  };
  static Paths Keep(WalkText& text, std::string_view path,
                    std::string_view matchPath) {
    if (!matchPath.starts_with(path)) {
      return {text.Add(path), text.Add(matchPath)};
    }
    std::string_view kept = text.Add(matchPath);
    return {kept.substr(0, path.size()), kept};
  }
  // The bytes of text a directory's Paths take.
  static std::size_t TextOf(std::string_view path, std::string_view matchPath) {
    return matchPath.data() == path.data() ? matchPath.size()
                                           : path.size() + matchPath.size();
  }

  void AddFile(WalkList::File file) {
    shown_ += file.name.size();
    list_->files.push_back(file);
  }
  void AddDirectory(std::string_view path, Listed listed) {
    shown_ += TextOf(path, listed.matchPath);
    list_->directories.push_back(path);
    list_->listed.push_back(std::move(listed));
  }

  // Starts the part of directory `path`; Close ends it. `path` and
  // `listed`'s matchPath are in the list's text.
  std::uint32_t Open(std::string_view path, Listed listed) {
    auto node = static_cast<std::uint32_t>(list_->listed.size());
    listed.parent = parents_.empty() ? Listed::kNone : parents_.back();
    listed.firstFile = list_->files.size();
    AddDirectory(path, std::move(listed));
    parents_.push_back(node);
    return node;
  }
  void Close(std::uint32_t node) {
    Listed& listed = list_->listed[node];
    listed.end = static_cast<std::uint32_t>(list_->listed.size());
    listed.endFile = list_->files.size();
    parents_.pop_back();
  }

  // The old list's directory `i` and everything below it, as it was.
  void Copy(std::uint32_t i) {
    const Listed& was = old_->listed[i];
    auto shift = static_cast<std::int64_t>(list_->listed.size()) - i;
    auto fileShift = static_cast<std::int64_t>(list_->files.size()) -
                     static_cast<std::int64_t>(was.firstFile);
    for (std::uint32_t j = i; j < was.end; ++j) {
      Listed listed = old_->listed[j];
      listed.parent = j == i
                          ? (parents_.empty() ? Listed::kNone : parents_.back())
                          : static_cast<std::uint32_t>(listed.parent + shift);
      listed.end = static_cast<std::uint32_t>(listed.end + shift);
      listed.firstFile = static_cast<std::size_t>(
          static_cast<std::int64_t>(listed.firstFile) + fileShift);
      listed.endFile = static_cast<std::size_t>(
          static_cast<std::int64_t>(listed.endFile) + fileShift);
      AddDirectory(old_->directories[j], std::move(listed));
    }
    CopyFiles(was.firstFile, was.endFile, [shift](std::uint32_t directory) {
      return static_cast<std::uint32_t>(directory + shift);
    });
  }

  // The old list's files `from` to `to`, all in one directory, now `node`.
  void CopyFiles(std::size_t from, std::size_t to, std::uint32_t node) {
    CopyFiles(from, to, [node](std::uint32_t) { return node; });
  }
  // The same, each in the directory `directoryOf` its old one.
  template <typename DirectoryOf>
  void CopyFiles(std::size_t from, std::size_t to, DirectoryOf directoryOf) {
    auto& files = list_->files;
    std::size_t at = files.size();
    files.insert(files.end(),
                 old_->files.begin() + static_cast<std::ptrdiff_t>(from),
                 old_->files.begin() + static_cast<std::ptrdiff_t>(to));
    for (auto file = files.begin() + static_cast<std::ptrdiff_t>(at);
         file != files.end(); ++file) {
      file->directory = directoryOf(file->directory);
      shown_ += file->name.size();
    }
    Kept(from, to - from);
  }

  // The list's text, copied into blocks of its own, in place of the old
  // list's it shared.
  void Repack() {
    WalkText text;
    text.Reserve(shown_);
    for (WalkList::File& file : list_->files) file.name = text.Add(file.name);
    for (std::size_t i = 0; i < list_->directories.size(); ++i) {
      Listed& listed = list_->listed[i];
      Paths paths = Keep(text, list_->directories[i], listed.matchPath);
      list_->directories[i] = paths.path;
      listed.matchPath = paths.matchPath;
    }
    list_->text = std::move(text);
  }

  void Kept(std::size_t from, std::size_t count) {
    if (recipe_ == nullptr || count == 0) return;
    auto& runs = recipe_->runs;
    if (!runs.empty() && runs.back().from != ListRecipe::kNew &&
        runs.back().from + runs.back().count == from) {
      runs.back().count += count;
    } else {
      runs.push_back({from, count});
    }
  }
  void New(std::size_t count) {
    if (recipe_ == nullptr) return;
    auto& runs = recipe_->runs;
    if (!runs.empty() && runs.back().from == ListRecipe::kNew) {
      runs.back().count += count;
    } else {
      runs.push_back({ListRecipe::kNew, count});
    }
  }

  const std::vector<std::string>& roots_;
  const std::atomic<bool>& cancel_;
  const ProblemFunction& problem_;
  const condsearch::WalkSettings settings_;
  condsearch::OperandDirectories directories_;
  condsearch::Walk walk_;
  std::shared_ptr<WalkList> list_;
  std::vector<std::uint32_t> parents_;  // of the directories being made
  std::size_t shown_ = 0;  // the bytes of text the list's views show
  const WalkList* old_ = nullptr;
  const Marks* marks_ = nullptr;
  ListRecipe* recipe_ = nullptr;
  condsearch::Target target_;
};

// The places of `list`'s files on `index`, found one by one.
std::shared_ptr<const Places> FindPlaces(const WalkList& list,
                                         const condindex::Index& index) {
  auto places = std::make_shared<Places>(index);
  std::optional<condindex::Narrowing::Directory> indexed;
  std::uint32_t current = UINT32_MAX;
  for (const WalkList::File& file : list.files) {
    if (file.directory != current) {
      current = file.directory;
      std::string_view directory = list.directories[current];
      indexed.emplace(directory == "/" ? std::string_view() : directory);
    }
    places->Add(*indexed, file.name);
  }
  return places;
}

constexpr std::size_t kIndexesPlaced = 2;

}  // namespace

WalkText::WalkText(WalkText&& other) noexcept { *this = std::move(other); }

WalkText& WalkText::operator=(WalkText&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  free_ = std::exchange(other.free_, nullptr);
  room_ = std::exchange(other.room_, 0);
  held_ = std::exchange(other.held_, 0);
  next_ = std::exchange(other.next_, 0);
  return *this;
}

void WalkText::Reserve(std::size_t bytes) { next_ = std::max(next_, bytes); }

std::string_view WalkText::Add(std::string_view text) {
  if (text.size() > room_) {
    std::size_t size = std::max({next_, text.size(), kFirstBlock});
    auto block = std::make_shared_for_overwrite<char[]>(size);
    free_ = block.get();
    room_ = size;
    held_ += size;
    next_ = std::min(size * 2, kLargestBlock);
    blocks_.push_back(std::move(block));
  }
  std::string_view added(free_, text.size());
  std::copy(text.begin(), text.end(), free_);
  free_ += text.size();
  room_ -= text.size();
  return added;
}

void WalkText::Share(const WalkText& other) {
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  held_ += other.held_;
}

std::shared_ptr<const Places> WalkList::PlacesOn(
    const std::shared_ptr<const condindex::Index>& index) const {
  std::unique_lock lock(placedMutex_);
  for (;;) {
    for (const Placed& placed : placed_) {
      if (placed.index.lock() == index) return placed.places;
    }
    if (finding_ != index.get()) break;
    placedChanged_.wait(lock);  // found by another search, begun before
  }
  finding_ = index.get();
  lock.unlock();
  std::shared_ptr<const Places> places = FindPlaces(*this, *index);
  lock.lock();
  finding_ = nullptr;
  placedChanged_.notify_all();
  lock.unlock();
  AddPlaced({index, places});
  return places;
}

std::vector<WalkList::Placed> WalkList::AllPlaced() const {
  std::lock_guard lock(placedMutex_);
  return placed_;
}

void WalkList::AddPlaced(Placed placed) const {
  std::lock_guard lock(placedMutex_);
  std::erase_if(placed_, [&](const Placed& had) {
    auto index = had.index.lock();
    return index == nullptr || index == placed.index.lock();
  });
  placed_.push_back(std::move(placed));
  if (placed_.size() > kIndexesPlaced) placed_.erase(placed_.begin());
}

std::shared_ptr<WalkList> ListFiles(const std::vector<std::string>& roots,
                                    const std::atomic<bool>& cancel,
                                    const ProblemFunction& problem) {
  return Lister(roots, cancel, problem).All();
}

std::shared_ptr<WalkList> UpdateList(const WalkList& old,
                                     const StructureChanges& changes,
                                     const std::vector<std::string>& roots,
                                     const std::atomic<bool>& cancel,
                                     const ProblemFunction& problem,
                                     ListRecipe* recipe) {
  std::shared_ptr<WalkList> made;
  if (changes.everything) {
    made = ListFiles(roots, cancel, problem);
    recipe->runs = {{ListRecipe::kNew, made ? made->files.size() : 0}};
  } else {
    Marks marks(old, changes);
    made = Lister(roots, cancel, problem).Update(old, marks, recipe);
  }
  if (made) made->structure = changes.structure;
  return made;
}

void CarryPlaces(const WalkList& from, const WalkList& made,
                 const ListRecipe& recipe) {
  std::vector<WalkList::Placed> had = made.AllPlaced();
  for (const WalkList::Placed& placed : from.AllPlaced()) {
    std::shared_ptr<const condindex::Index> index = placed.index.lock();
    if (index == nullptr ||
        std::any_of(had.begin(), had.end(), [&](const WalkList::Placed& p) {
          return p.index.lock() == index;
        })) {
      continue;
    }
    auto places = std::make_shared<Places>(*index);
    std::size_t file = 0;  // of `made`
    for (const ListRecipe::Run& run : recipe.runs) {
      if (run.from != ListRecipe::kNew) {
        places->Copy(*placed.places, run.from, run.from + run.count);
        file += run.count;
        continue;
      }
      std::optional<condindex::Narrowing::Directory> indexed;
      std::uint32_t current = UINT32_MAX;
      for (std::size_t end = file + run.count; file < end; ++file) {
        const WalkList::File& listed = made.files[file];
        if (listed.directory != current) {
          current = listed.directory;
          std::string_view directory = made.directories[current];
          indexed.emplace(directory == "/" ? std::string_view() : directory);
        }
        places->Add(*indexed, listed.name);
      }
    }
    made.AddPlaced({index, places});
  }
}

ListKeeper::ListKeeper(std::vector<std::string> roots,
                       ChangesFunction changesSince)
    : roots_(std::move(roots)), changesSince_(std::move(changesSince)) {}

std::shared_ptr<const WalkList> ListKeeper::Listed(
    std::uint64_t structure, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<const WalkList> from;
  StructureChanges changes;
  auto wait = [&] { changed_.wait_for(lock, std::chrono::milliseconds(20)); };
  for (;;) {
    if (list_ && list_->structure >= structure) return list_;
    if (cancel.load()) return nullptr;
    // One list is made at a time: a list being made is waited for, and the
    // next one then lists only what changed since, once for every search
    // that waited (making lists side by side, each a copy of the newest,
    // costs them all more than it saves).
    if (!making_.empty()) {
      wait();
      continue;
    }
    from = list_;
    lock.unlock();  // the watch's lock is not waited for under this one
    changes = changesSince_(from ? from->structure : 0);
    changes.everything = changes.everything || !from;
    lock.lock();
    if (list_ == from && making_.empty()) break;
    // A newer one came meanwhile, or is being made.
  }
  making_.push_back(changes.structure);
  ++(changes.everything ? figures_.walks : figures_.updates);
  lock.unlock();
  auto recipe = std::make_shared<ListRecipe>();
  static const WalkList kNone;
  std::shared_ptr<const WalkList> made = UpdateList(
      from ? *from : kNone, changes, roots_, cancel, [](const std::string&) {},
      recipe.get());
  bool carried = made && !changes.everything;
  if (carried) CarryPlaces(*from, *made, *recipe);
  lock.lock();
  making_.erase(std::find(making_.begin(), making_.end(), changes.structure));
  if (made) {
    if (carried) {
      CarryPlaces(*from, *made, *recipe);  // those found since, if any
      if (preparing_) madeWhilePreparing_.push_back({from, made, recipe});
    }
    if (!list_ || made->structure > list_->structure) list_ = made;
  }
  changed_.notify_all();
  return made;
}

ListFigures ListKeeper::Figures() {
  std::lock_guard lock(mutex_);
  return figures_;
}

void ListKeeper::Prepare(const std::shared_ptr<const condindex::Index>& index) {
  std::shared_ptr<const WalkList> list;
  {
    std::lock_guard lock(mutex_);
    list = list_;
    if (!list) return;
    preparing_ = true;
  }
  list->PlacesOn(index);
  std::lock_guard lock(mutex_);
  // The lists made meanwhile, each from one before it, in order.
  for (const Made& made : madeWhilePreparing_) {
    CarryPlaces(*made.from, *made.made, *made.recipe);
  }
  madeWhilePreparing_.clear();
  preparing_ = false;
}

}  // namespace condserve
