#include <condindex/Index.h>
#include <condsearch/IndexFilter.h>
#include <condsearch/Paths.h>
#include <condsearch/Syntax.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

namespace condsearch {
namespace {

// Sets `path` to the real absolute path of the open directory `fd` as the
// kernel knows it; false when it cannot tell (no /proc, or the directory was
// removed: its files are read).
bool PathOfDirectory(int fd, std::string* path) {
  std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
  path->assign(256, '\0');
  for (;;) {
    ssize_t length = readlink(link.c_str(), path->data(), path->size());
    if (length <= 0 || (*path)[0] != '/') return false;
    if (static_cast<std::size_t>(length) < path->size()) {
      path->resize(static_cast<std::size_t>(length));
      break;
    }
    path->resize(path->size() * 2);
  }
  return !path->ends_with(" (deleted)");
}

}  // namespace

// The last directory a thread looked files up in, kept so that its place in
// the index is found once.
struct IndexFilter::DirectoryCache {
  std::uint64_t serial = 0;  // of the filter it is for; 0: none
  DirectoryId id;            // the walk's directory
  std::string real;          // its real absolute path
  bool known = false;        // real is its path
  std::optional<condindex::Narrowing::Directory> directory;  // of real
};

IndexFilter::~IndexFilter() = default;

std::unique_ptr<IndexFilter> IndexFilter::ForSearch(
    const Request& request, std::vector<Status>* notices) {
  if (request.paths.empty()) return {};
  std::unique_ptr<IndexFilter> filter(new IndexFilter);
  Status status =
      condindex::Index::Open(condindex::DefaultIndexDirectory(),
                             &filter->index_, condindex::Checks::kWhenUsed);
  if (!status.ok()) {
    // No index, or none this user may read, is no news; a damaged, foreign
    // or unsafe one is.
    if (status.code() == Status::Code::kCorrupt ||
        status.code() == Status::Code::kVersion ||
        status.code() == Status::Code::kRefused) {
      notices->push_back(Status::Error(
          status.code(), status.message() + "; searching without it"));
    }
    return {};
  }
  bool underTree = false;
  for (const std::string& operand : request.paths) {
    std::string real = RealPath(operand);
    if (real.empty() || operand == "-") continue;
    underTree |= !filter->index_->RootOf(real).empty();
  }
  if (!underTree) return {};
  condindex::Query query;
  condengine::ConditionEngine engine;
  for (std::string_view condition : request.conditions) {
    if (!engine.Prepare(condition, kConditionSyntax)) return {};
    query.Add(engine);
  }
  filter->narrowing_ =
      std::make_unique<condindex::Narrowing>(*filter->index_, query);
  if (!filter->narrowing_->status().ok()) {
    const Status& damage = filter->narrowing_->status();
    notices->push_back(Status::Error(
        damage.code(), damage.message() + "; searching without it"));
    return {};
  }
  if (!filter->narrowing_->narrows()) return {};  // every file is read
  static std::atomic<std::uint64_t> serials{0};
  filter->serial_ = ++serials;
  filter->checkStatus_ = !request.staleOk;
  filter->output_ = request.output;
  filter->unchanged_ = request.unchanged;
  if (request.staleOk) {
    notices->push_back(Status::Error(
        "--stale-ok: files changed since the index was last updated may be "
        "missed"));
  }
  return filter;
}

bool IndexFilter::Skipped(condindex::Verdict verdict, Status* notice) const {
  if (verdict == condindex::Verdict::kDamaged) {
    Status damage = narrowing_->damage();
    *notice = Status::Error(
        damage.code(),
        damage.message() + "; the files it cannot vouch for are read");
  }
  return verdict == condindex::Verdict::kSkip;
}

// The index decides alone unless it would skip the file: then the file's
// status must show it unchanged (or the caller know it is), and it must not
// be the output.
bool IndexFilter::SkippableIn(const Target& target,
                              condindex::Narrowing::Directory& directory,
                              std::string_view real, std::string_view name,
                              Status* notice) const {
  condindex::Verdict verdict = narrowing_->Check(directory, name, nullptr);
  bool known = checkStatus_ && unchanged_ && unchanged_(real, name);
  if (verdict != condindex::Verdict::kSkip ||
      !((checkStatus_ && !known) || output_)) {
    return Skipped(verdict, notice);
  }
  struct stat now;
  if (fstatat(target.base, target.path.c_str() + target.relative, &now, 0) !=
          0 ||
      (output_ && now.st_dev == output_->first &&
       now.st_ino == output_->second)) {
    return false;
  }
  return !checkStatus_ || known ||
         Skipped(narrowing_->Check(directory, name, &now), notice);
}

bool IndexFilter::Skippable(const WalkDirectory& directory, int fd,
                            const WalkEntry& entry, const Target& target,
                            Status* notice) const {
  if (directory.operands) {               // a file named as an operand: rare
    if (entry.name == "-") return false;  // standard input
    std::string absolute = RealPath(entry.name);
    std::size_t last = absolute.rfind('/');
    if (last == std::string::npos) return false;
    std::string_view real = std::string_view(absolute).substr(0, last);
    condindex::Narrowing::Directory place(real);
    return SkippableIn(target, place, real.empty() ? "/" : real,
                       std::string_view(absolute).substr(last + 1), notice);
  }
  if (fd < 0) return false;  // read: its place cannot be had cheaply
  thread_local DirectoryCache cache;
  if (cache.serial != serial_ || !(cache.id == directory.id)) {
    cache.serial = serial_;
    cache.id = directory.id;
    cache.known = PathOfDirectory(fd, &cache.real);
    cache.directory.emplace(cache.real);
  }
  return cache.known &&
         SkippableIn(target, *cache.directory, cache.real, entry.name, notice);
}

}  // namespace condsearch
