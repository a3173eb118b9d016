// The walk: from the operands to the files to search, one directory at a
// time, so that several threads can walk one tree together. The operands
// are the entries of a first directory of their own; each directory's
// entries are listed in name order, and walk order is depth first: a
// directory's entries, each subdirectory's in its place. What the walk
// cannot go on with is reported in its place, as a Status.
//
// Inside directories the walk skips, by default as ripgrep does, what the
// ignore files say (.ignore everywhere; .gitignore and .git/info/exclude
// inside a git repository, that is below a directory holding `.git`; the
// files of the operands' parent directories count too), hidden names
// (starting with `.`) unless an ignore file includes them again, and always
// `.git` directories; what the file types (-t, -T) leave out (a file a type
// selects is taken though hidden); and what the
// --include, --exclude and --exclude-dir globs leave out. The -g globs
// (PathGlobs) come first: what they match they decide, over the ignore
// files, hidden names and types. Operands named on the command line are
// searched even if hidden, ignored, of another type or left out by -g; the
// --include globs apply to them. No directory deeper than the maximum depth
// is entered (the operands are at depth 0, their entries at depth 1). A
// directory is opened under its parent's descriptor when the thread has it, or
// by its path from the operand (any length), and its files by name under it.
//
// Thread safety: a Walk's const methods may be called from several threads
// at once, each for directories of its own; a directory is read by the
// thread that lists or resolves its entries, and the directories above it
// stay as they are while it is walked.

#ifndef CONDENGINE_SEARCH_WALKER_H_
#define CONDENGINE_SEARCH_WALKER_H_

#include <condengine/CondEngine.h>
#include <condsearch/FileTypes.h>
#include <condsearch/Globs.h>
#include <condsearch/Status.h>
#include <condsearch/Target.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace condsearch {

// The directory operands, opened before any thread starts so that every
// thread has them: the directories under them are opened relative to them,
// without looking their common prefix up again. At most kMaxOpened are
// opened, and at most an eighth of the descriptor limit (the rest are walked
// by their paths); all are closed by the destructor.
class OperandDirectories {
 public:
  static constexpr std::size_t kMaxOpened = 64;
  explicit OperandDirectories(const std::vector<std::string>& operands);
  OperandDirectories(const OperandDirectories&) = delete;
  OperandDirectories& operator=(const OperandDirectories&) = delete;
  ~OperandDirectories();
  // The descriptor of operand `i`, or AT_FDCWD.
  int Descriptor(std::size_t i) const;

 private:
  std::vector<int> descriptors_;
};

// Which files a walk finds.
struct WalkSettings {
  std::vector<std::string> operands;
  // With no operands: walk the current directory, its files named without
  // "./" (otherwise standard input is read).
  bool currentDirectory = false;
  bool followLinks = false;  // follow symbolic links met inside directories
  bool ignoreFiles = true;   // honour .ignore, .gitignore, .git/info/exclude
  bool hidden = false;       // walk hidden files and directories too
  NameGlobs globs;           // --include, --exclude, --exclude-dir
  PathGlobs pathGlobs;       // -g, --iglob
  FileTypes types;           // -t, -T
  std::size_t maxDepth = SIZE_MAX;  // of the entries walked: 0, operands
};

// Tells a directory from the others, for the check that a walk does not
// enter a directory inside itself.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

// What an entry of a listed directory is to the walk.
enum class EntryKind : unsigned char {
  kFile,       // to search
  kDirectory,  // to list
  kUnknown,    // to look at first: its type was not listed, or it is a link
               // to follow, or an operand
  kSkipped,    // nothing to do
};

struct WalkEntry {
  std::string name;        // in the directory; for an operand, the operand
  unsigned char type = 0;  // d_type
  EntryKind kind = EntryKind::kUnknown;
  bool again = false;  // standard input, named again
};

struct IgnoreState;  // the ignore files that apply in a directory

// A directory of the walk, as listed. `entries` and what says where the
// directory is are needed only until every entry is dealt with (Spend); its
// id as long as the walk is below it.
struct WalkDirectory {
  DirectoryId id;
  std::vector<WalkEntry> entries;
  std::string path;            // as the walk builds it; "" for the operands
  int base = -1;               // the operand's descriptor, or AT_FDCWD
  std::size_t rootLength = 0;  // of the operand's path, under `base`
  std::size_t labelStart = 0;  // where the names shown start in paths
  std::string matchPath;  // absolute, with a trailing `/`, for ignore files
  std::size_t depth = 0;  // of its entries: 0 for the operands
  std::shared_ptr<const IgnoreState> ignores;
  bool operands = false;  // the first directory, of the operands

  // What only the walk of its entries needs, freed when this is destroyed.
  struct Spent {
    std::vector<WalkEntry> entries;
    std::string path, matchPath;
    std::shared_ptr<const IgnoreState> ignores;
  };
  // Gives up what only the walk of its entries needs.
  Spent Spend();
};

// A walk's directories, told from the threads that share it.
class Walk {
 public:
  Walk(const WalkSettings& settings, const OperandDirectories& directories);

  // The operands, as the entries of the first directory.
  WalkDirectory Operands() const;

  // Lists directory entry `index` of `parent` into `child`: opened under
  // `parentFd` when that is not -1, its ignore files read, its entries
  // judged. The descriptor is left in `*fd` (or -1). What the listing or
  // the ignore files could not read goes to `problems`, in order. False
  // when the directory is not walked (not readable, or inside itself, as
  // `isAbove` tells of each directory above).
  bool List(const WalkDirectory& parent, std::size_t index, int parentFd,
            condengine::FunctionRef<bool(const DirectoryId&)> isAbove,
            WalkDirectory& child, int* fd, std::vector<Status>& problems) const;

  // Opens a listed directory again, for its files; -1 with errno set when
  // it cannot be.
  int Open(const WalkDirectory& directory) const;

  // Looks at an entry of kind kUnknown, under the directory's descriptor
  // `fd` (-1: by its path), and gives it its kind. A problem is reported in
  // the entry's place.
  Status Resolve(const WalkDirectory& directory, int fd,
                 WalkEntry& entry) const;

  // The file entry, opened under the directory's descriptor `fd`.
  void Aim(const WalkDirectory& directory, int fd, const WalkEntry& entry,
           Target& target) const;

 private:
  bool Skips(const WalkDirectory& directory, const std::string& name,
             bool isDirectory) const;
  EntryKind KindOf(const WalkDirectory& directory, const WalkEntry& entry,
                   unsigned char type) const;

  std::string GlobPath(const WalkDirectory& directory,
                       const std::string& name) const;

  const WalkSettings& settings_;
  const OperandDirectories& directories_;
  std::string currentDirectory_;  // with a trailing `/`, for -g
};

// Gives the calling thread its own copy of the descriptor table, so that its
// opens and closes do not wait for other threads' at the table's lock.
// Descriptors it opens afterwards are its own; those it has already are
// shared with the other threads.
void UseOwnDescriptorTable();

// Whether an operand names a directory (its files are then shown with their
// names).
bool IsDirectory(const std::string& operand);

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_WALKER_H_
