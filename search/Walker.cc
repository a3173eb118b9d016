#include <condsearch/Ignore.h>
#include <condsearch/Paths.h>
#include <condsearch/Walker.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace condsearch {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// An ignore file larger than this is refused.
constexpr std::size_t kLargestIgnoreFile = std::size_t{64} << 20;

using Entries = std::vector<WalkEntry>;

// Reads the open directory `fd`: its id, and its entries in name order.
// Returns the errno of a failure, or 0.
int ReadEntries(int fd, DirectoryId& id, Entries& entries) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  id = {status.st_dev, status.st_ino};
  alignas(dirent64) char buffer[32768];
  int error = 0;
  for (;;) {
    ssize_t count = getdents64(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      error = count < 0 ? errno : 0;
      break;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        entries.push_back({std::string(name), entry->d_type});
      }
    }
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return error;
}

bool Lists(const Entries& entries, std::string_view name) {
  auto found =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const WalkEntry& entry, std::string_view key) {
                         return entry.name < key;
                       });
  return found != entries.end() && found->name == name;
}

std::string Child(const std::string& path, const std::string& name) {
  return path.empty() || path.back() == '/' ? path + name : path + "/" + name;
}

// Reads the ignore file `path` under `directory` into `rules`; none there
// (or not a regular file) leaves `rules` empty.
Status ReadRules(int directory, const std::string& path, IgnoreRules* rules) {
  int fd = OpenBeneath(directory, path.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? Status()
                                               : Status::FromErrno("", errno);
  }
  Status result;
  std::string text;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    result = Status::FromErrno("", errno);
  } else if (S_ISREG(status.st_mode)) {
    char buffer[16384];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) != 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        result = Status::FromErrno("", errno);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(count));
      if (text.size() > kLargestIgnoreFile) {
        result = Status::Error("ignore file larger than 64 MiB");
        break;
      }
    }
  }
  close(fd);
  if (result.ok()) *rules = IgnoreRules(text);
  return result;
}

// One ignore file, and where in a directory's matchPath the paths it judges
// begin; the files that apply in a directory are linked, deepest first.
struct RulesLink {
  IgnoreRules rules;
  std::size_t offset;
  std::shared_ptr<const RulesLink> next;
};

using Rules = std::shared_ptr<const RulesLink>;

}  // namespace

// The ignore files that apply in a directory: .ignore files, then the
// repository's .gitignore files, then its exclude file. A directory shares
// them with its parent until it has files of its own.
struct IgnoreState {
  Rules dotIgnores, gitIgnores;
  Rules exclude;  // of the repository, once inside one
  bool inRepository = false;
};

namespace {

using Verdict = IgnoreRules::Verdict;

// What the ignore files say of `name` in the directory whose matchPath is
// `matchPath`: the deepest file with a verdict decides.
Verdict Judge(const IgnoreState& ignores, const std::string& matchPath,
              const std::string& name, bool directory) {
  bool gitRules = ignores.inRepository &&
                  (ignores.gitIgnores || !ignores.exclude->rules.empty());
  if (!ignores.dotIgnores && !gitRules) return Verdict::kNone;
  std::string path = matchPath + name;
  Verdict verdict = Verdict::kNone;
  auto decides = [&](const RulesLink* file) {
    verdict = file->rules.Match(std::string_view(path).substr(file->offset),
                                directory);
    return verdict != Verdict::kNone;
  };
  for (const RulesLink* file = ignores.dotIgnores.get(); file != nullptr;
       file = file->next.get()) {
    if (decides(file)) return verdict;
  }
  if (!gitRules) return verdict;
  for (const RulesLink* file = ignores.gitIgnores.get(); file != nullptr;
       file = file->next.get()) {
    if (decides(file)) return verdict;
  }
  decides(ignores.exclude.get());
  return verdict;
}

// Reads ignore files onto the state of one directory, saying in `problems`
// what could not be read.
class IgnoreLoader {
 public:
  IgnoreLoader(const std::shared_ptr<const IgnoreState>& inherited,
               std::vector<Status>& problems)
      : state_(inherited ? *inherited : IgnoreState()), problems_(problems) {}

  // The file `path` under `directory` (shown as `shown`) onto `rules`;
  // `always` puts it there even when it holds no pattern.
  void Load(int directory, const std::string& path, const std::string& shown,
            std::size_t offset, Rules& rules, bool always = false) {
    auto file = std::make_shared<RulesLink>();
    file->offset = offset;
    Status read = ReadRules(directory, path, &file->rules);
    if (!read.ok()) problems_.push_back(read.About(shown));
    if (!always && file->rules.empty()) return;
    file->next = std::move(rules);
    rules = std::move(file);
    changed_ = true;
  }

  // A git repository starts here: the .gitignore files above are another
  // repository's.
  void StartRepository(int directory, const std::string& path,
                       const std::string& shown, std::size_t offset) {
    state_.inRepository = true;
    state_.gitIgnores = nullptr;
    state_.exclude = nullptr;
    Load(directory, path, shown, offset, state_.exclude, true);
  }

  IgnoreState& state() { return state_; }

  // The state, shared with the parent's when it is the same.
  std::shared_ptr<const IgnoreState> Result(
      const std::shared_ptr<const IgnoreState>& inherited) {
    if (!changed_ && inherited) return inherited;
    return std::make_shared<const IgnoreState>(std::move(state_));
  }

 private:
  IgnoreState state_;
  std::vector<Status>& problems_;
  bool changed_ = false;
};

// The ignore files of the directories above the operand `root`, from the
// top down: .ignore files in all of them, and in a git repository the
// .gitignore files from its top directory down, and its exclude file. Sets
// `matchPath` to the operand's.
void LoadAncestors(const std::string& root, std::string& matchPath,
                   IgnoreLoader& loader) {
  std::string absolute = RealPath(root);
  if (absolute.empty()) return;
  matchPath = absolute == "/" ? absolute : absolute + "/";
  std::vector<std::size_t> slashes;  // each ends an ancestor's path
  for (std::size_t i = 0; i + 1 < matchPath.size(); ++i) {
    if (matchPath[i] == '/') slashes.push_back(i);
  }
  auto directory = [&](std::size_t slash) {
    return slash == 0 ? std::string("/") : matchPath.substr(0, slash);
  };
  std::size_t top = slashes.size();  // the repository's, if any
  for (std::size_t i = slashes.size(); i-- > 0;) {
    struct stat status;
    if (lstat(Child(directory(slashes[i]), ".git").c_str(), &status) == 0) {
      top = i;
      break;
    }
  }
  IgnoreState& state = loader.state();
  for (std::size_t i = 0; i < slashes.size(); ++i) {
    std::string path = directory(slashes[i]);
    std::size_t offset = slashes[i] + 1;
    auto load = [&](const char* name, Rules& rules) {
      std::string file = Child(path, name);
      loader.Load(AT_FDCWD, file, file, offset, rules);
    };
    load(".ignore", state.dotIgnores);
    if (i == top) {
      std::string exclude = Child(path, ".git/info/exclude");
      loader.StartRepository(AT_FDCWD, exclude, exclude, offset);
    }
    if (i >= top) load(".gitignore", state.gitIgnores);
  }
}

// The ignore files of a directory just listed, open as `fd`.
void LoadOwn(const WalkDirectory& directory, int fd, const std::string& shown,
             IgnoreLoader& loader) {
  const Entries& entries = directory.entries;
  std::size_t offset = directory.matchPath.size();
  IgnoreState& state = loader.state();
  auto load = [&](const char* name, Rules& rules) {
    loader.Load(fd, name, Child(shown, name), offset, rules);
  };
  if (Lists(entries, ".ignore")) load(".ignore", state.dotIgnores);
  if (Lists(entries, ".git")) {
    loader.StartRepository(fd, ".git/info/exclude",
                           Child(shown, ".git/info/exclude"), offset);
  }
  if (state.inRepository && Lists(entries, ".gitignore")) {
    load(".gitignore", state.gitIgnores);
  }
}

// The name shown for a path of the walk of `directory`.
std::string Shown(const WalkDirectory& directory, const std::string& path) {
  return path.size() > directory.labelStart ? path.substr(directory.labelStart)
                                            : ".";
}

// What is under the operand's descriptor of a path of the walk.
const char* UnderBase(const WalkDirectory& directory, const std::string& path) {
  if (directory.base == AT_FDCWD) return path.c_str();
  std::size_t root = directory.rootLength;
  if (path.size() <= root) return ".";
  return path.c_str() + root + (path[root] == '/');
}

}  // namespace

WalkDirectory::Spent WalkDirectory::Spend() {
  Spent spent{std::move(entries), std::move(path), std::move(matchPath),
              std::move(ignores)};
  entries.clear();
  path.clear();
  matchPath.clear();
  ignores = nullptr;
  return spent;
}

Walk::Walk(const WalkSettings& settings, const OperandDirectories& directories)
    : settings_(settings), directories_(directories) {
  if (settings_.pathGlobs.empty()) return;
  if (char* here = getcwd(nullptr, 0); here != nullptr) {
    currentDirectory_ = here;
    std::free(here);
    if (currentDirectory_.back() != '/') currentDirectory_ += '/';
  }
}

// The path -g globs see: as shown, without `./` or the current directory.
std::string Walk::GlobPath(const WalkDirectory& directory,
                           const std::string& name) const {
  std::string path = Child(directory.path, name);
  std::string_view shown = path;
  shown.remove_prefix(std::min(directory.labelStart, shown.size()));
  if (!currentDirectory_.empty() && shown.starts_with(currentDirectory_)) {
    shown.remove_prefix(currentDirectory_.size());
  }
  while (shown.starts_with("./")) {
    shown.remove_prefix(2);
    while (shown.starts_with('/')) shown.remove_prefix(1);
  }
  return std::string(shown);
}

WalkDirectory Walk::Operands() const {
  WalkDirectory operands;
  operands.operands = true;
  const std::vector<std::string>& given = settings_.operands;
  if (given.empty()) {
    bool here = settings_.currentDirectory;
    EntryKind kind = !here                     ? EntryKind::kFile
                     : settings_.maxDepth == 0 ? EntryKind::kSkipped
                                               : EntryKind::kDirectory;
    operands.entries.push_back({here ? "./" : "-", 0, kind});
  }
  bool inputMet = false;
  for (const std::string& operand : given) {
    WalkEntry entry{operand, 0, EntryKind::kUnknown};
    if (operand == "-") {
      entry.kind = EntryKind::kFile;
      entry.again = inputMet;
      inputMet = true;
    }
    operands.entries.push_back(std::move(entry));
  }
  return operands;
}

bool Walk::Skips(const WalkDirectory& directory, const std::string& name,
                 bool isDirectory) const {
  if (isDirectory && name == ".git") return true;
  if (isDirectory && directory.depth >= settings_.maxDepth) return true;
  if (!settings_.pathGlobs.empty()) {
    Verdict glob =
        settings_.pathGlobs.Match(GlobPath(directory, name), isDirectory);
    if (glob == Verdict::kIgnored) return true;
    if (glob == Verdict::kIncluded) {
      return isDirectory ? settings_.globs.SkipsDirectory(name)
                         : settings_.globs.SkipsFile(name);
    }
    if (!isDirectory && settings_.pathGlobs.Selects()) return true;
  }
  Verdict verdict =
      settings_.ignoreFiles && directory.ignores
          ? Judge(*directory.ignores, directory.matchPath, name, isDirectory)
          : Verdict::kNone;
  if (verdict == Verdict::kIgnored) return true;
  // A type that selects a file lets it in though hidden, as in ripgrep.
  Verdict type = isDirectory || settings_.types.empty()
                     ? Verdict::kNone
                     : settings_.types.Match(name);
  if (type == Verdict::kIgnored) return true;
  if (verdict == Verdict::kNone && type == Verdict::kNone &&
      !settings_.hidden && name[0] == '.') {
    return true;
  }
  return isDirectory ? settings_.globs.SkipsDirectory(name)
                     : settings_.globs.SkipsFile(name);
}

// The kind of an entry of a type known from its listing or a look.
EntryKind Walk::KindOf(const WalkDirectory& directory, const WalkEntry& entry,
                       unsigned char type) const {
  if (type != DT_REG && type != DT_DIR) return EntryKind::kSkipped;
  bool isDirectory = type == DT_DIR;
  if (Skips(directory, entry.name, isDirectory)) return EntryKind::kSkipped;
  return isDirectory ? EntryKind::kDirectory : EntryKind::kFile;
}

bool Walk::List(const WalkDirectory& parent, std::size_t index, int parentFd,
                condengine::FunctionRef<bool(const DirectoryId&)> isAbove,
                WalkDirectory& child, int* fd,
                std::vector<Status>& problems) const {
  const WalkEntry& entry = parent.entries[index];
  child = WalkDirectory();
  *fd = -1;
  int opened;
  if (parent.operands) {
    child.path = entry.name;
    child.base = directories_.Descriptor(index);
    child.rootLength = child.base == AT_FDCWD ? 0 : entry.name.size();
    child.labelStart = settings_.operands.empty() ? 2 : 0;
    child.depth = 1;
    opened =
        OpenBeneath(child.base, UnderBase(child, child.path), kDirectoryFlags);
  } else {
    child.path = Child(parent.path, entry.name);
    child.base = parent.base;
    child.rootLength = parent.rootLength;
    child.labelStart = parent.labelStart;
    child.depth = parent.depth + 1;
    int flags = kDirectoryFlags | (entry.type == DT_LNK ? 0 : O_NOFOLLOW);
    opened = parentFd >= 0
                 ? openat(parentFd, entry.name.c_str(), flags)
                 : OpenBeneath(child.base, UnderBase(child, child.path), flags);
  }
  std::string shown = Shown(child, child.path);
  int error = opened < 0 ? errno : ReadEntries(opened, child.id, child.entries);
  if (error != 0 && child.entries.empty()) {
    problems.push_back(Status::FromErrno(shown, error));
  } else if (isAbove(child.id)) {
    problems.push_back(
        Status::Error("warning: " + shown + ": recursive directory loop"));
    error = -1;
  } else if (error != 0) {
    problems.push_back(Status::FromErrno(shown, error));
    error = 0;
  }
  if (error != 0) {
    if (opened >= 0) close(opened);
    child.Spend();
    return false;
  }
  if (settings_.ignoreFiles) {
    IgnoreLoader loader(parent.operands ? nullptr : parent.ignores, problems);
    if (parent.operands) {
      LoadAncestors(child.path, child.matchPath, loader);
    } else {
      child.matchPath = parent.matchPath + entry.name + "/";
    }
    LoadOwn(child, opened, shown, loader);
    child.ignores = loader.Result(parent.ignores);
  }
  for (WalkEntry& own : child.entries) {
    bool look =
        own.type == DT_UNKNOWN || (own.type == DT_LNK && settings_.followLinks);
    own.kind = look ? EntryKind::kUnknown : KindOf(child, own, own.type);
  }
  *fd = opened;
  return true;
}

int Walk::Open(const WalkDirectory& directory) const {
  return OpenBeneath(directory.base, UnderBase(directory, directory.path),
                     kDirectoryFlags);
}

Status Walk::Resolve(const WalkDirectory& directory, int fd,
                     WalkEntry& entry) const {
  entry.kind = EntryKind::kSkipped;
  struct stat status;
  if (directory.operands) {
    if (stat(entry.name.c_str(), &status) != 0) {
      return Status::FromErrno(entry.name, errno);
    }
    if (S_ISDIR(status.st_mode)) {
      if (settings_.maxDepth > 0 &&
          !settings_.globs.SkipsDirectoryOperand(entry.name)) {
        entry.kind = EntryKind::kDirectory;
      }
    } else if (!settings_.globs.SkipsFileOperand(entry.name)) {
      entry.kind = EntryKind::kFile;
    }
    return Status();
  }
  bool link = entry.type == DT_LNK;
  std::string path = Child(directory.path, entry.name);
  int found = fd >= 0 ? fstatat(fd, entry.name.c_str(), &status,
                                link ? 0 : AT_SYMLINK_NOFOLLOW)
                      : fstatat(directory.base, UnderBase(directory, path),
                                &status, link ? 0 : AT_SYMLINK_NOFOLLOW);
  if (found != 0) return Status::FromErrno(Shown(directory, path), errno);
  unsigned char type = S_ISDIR(status.st_mode)   ? DT_DIR
                       : S_ISREG(status.st_mode) ? DT_REG
                                                 : DT_UNKNOWN;
  if (!link) entry.type = type;
  entry.kind = KindOf(directory, entry, type);
  return Status();
}

void Walk::Aim(const WalkDirectory& directory, int fd, const WalkEntry& entry,
               Target& target) const {
  target.alreadyRead = entry.again;
  target.regular = false;
  if (directory.operands) {
    target.path = entry.name;
    target.label = entry.name == "-" ? "(standard input)" : entry.name;
    target.base = AT_FDCWD;
    target.relative = 0;
    return;
  }
  target.path = directory.path;
  if (!target.path.empty() && target.path.back() != '/') target.path += '/';
  target.path += entry.name;
  target.label.assign(target.path,
                      std::min(directory.labelStart, target.path.size()));
  if (fd >= 0) {
    target.base = fd;
    target.relative = target.path.size() - entry.name.size();
  } else {
    target.base = directory.base;
    target.relative = static_cast<std::size_t>(
        UnderBase(directory, target.path) - target.path.c_str());
  }
  // The listing says it is a regular file: the reader need not look.
  target.regular = entry.type == DT_REG;
}

OperandDirectories::OperandDirectories(
    const std::vector<std::string>& operands) {
  // Most of the descriptor limit is left for the files and directories read.
  struct rlimit limit;
  std::size_t most = kMaxOpened;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    most = std::min<std::size_t>(most, limit.rlim_cur / 8);
  }
  std::size_t opened = 0;
  for (const std::string& operand : operands) {
    int fd = AT_FDCWD;
    if (operand != "-" && opened < most) {
      fd = open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) fd = AT_FDCWD;  // not a directory: the walk tells
      opened += fd != AT_FDCWD;
    }
    descriptors_.push_back(fd);
  }
}

OperandDirectories::~OperandDirectories() {
  for (int fd : descriptors_) {
    if (fd != AT_FDCWD) close(fd);
  }
}

int OperandDirectories::Descriptor(std::size_t i) const {
  return i < descriptors_.size() ? descriptors_[i] : AT_FDCWD;
}

#if defined(__SANITIZE_THREAD__)
#define CONDGREP_SHARED_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONDGREP_SHARED_DESCRIPTORS 1
#endif
#endif

void UseOwnDescriptorTable() {
#ifndef CONDGREP_SHARED_DESCRIPTORS
  // Only a speed-up, so a failure changes nothing. ThreadSanitizer takes a
  // descriptor number to mean the same file in every thread, so its builds
  // keep the one table.
  unshare(CLONE_FILES);
#endif
}

bool IsDirectory(const std::string& operand) {
  struct stat status;
  return operand != "-" && stat(operand.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

}  // namespace condsearch
