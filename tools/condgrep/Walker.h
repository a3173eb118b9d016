// The walk: from the operands to the files to search, in order. A directory
// is walked recursively in name order, depth first, with helper threads
// reading listings ahead of the walk; what the walk cannot go on with is
// reported in its place in the order, as a Status.
//
// Inside directories the walk skips, by default as ripgrep does, what the
// ignore files say (.ignore everywhere; .gitignore and .git/info/exclude
// inside a git repository, that is below a directory holding `.git`; the
// files of the operands' parent directories count too), hidden names
// (starting with `.`) unless an ignore file includes them again, and always
// `.git` directories; and what the --include, --exclude and --exclude-dir
// globs leave out. Operands named on the command line are searched even if
// hidden or ignored; the globs apply to them too. Directories are read
// relative to their parent's descriptor, so trees of any depth are walked;
// paths are built for the names shown.

#ifndef CONDENGINE_TOOLS_CONDGREP_WALKER_H_
#define CONDENGINE_TOOLS_CONDGREP_WALKER_H_

#include <condengine/CondEngine.h>

#include <string>
#include <variant>
#include <vector>

#include "tools/condgrep/Globs.h"
#include "tools/condgrep/Status.h"
#include "tools/condgrep/Target.h"

namespace condgrep {

// What the walk meets: a file to search, or a problem to report there.
using Found = std::variant<Target, Status>;

// The directory operands, opened before any thread starts so that every
// thread has them: the files under them are opened relative to them, without
// looking their common prefix up again. At most kMaxOpened are opened, and
// at most an eighth of the descriptor limit (the rest are walked by their
// paths); all are closed by the destructor.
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
};

// Walks the operands, passing what it finds to `onFound` in order until it
// returns false. A directory that contains itself is reported and skipped.
// `helpers` threads read directories ahead of the walk (none: the walk reads
// them all itself).
void Walk(const WalkSettings& settings, const OperandDirectories& directories,
          unsigned helpers, condengine::FunctionRef<bool(Found)> onFound);

// Gives the calling thread its own copy of the descriptor table, so that its
// opens and closes do not wait for other threads' at the table's lock.
// Descriptors it opens afterwards are its own; those it has already are
// shared with the other threads.
void UseOwnDescriptorTable();

// Whether an operand names a directory (its files are then shown with their
// names).
bool IsDirectory(const std::string& operand);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_WALKER_H_
