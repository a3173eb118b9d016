#include <condindex/Index.h>
#include <condsearch/IndexFilter.h>
#include <condsearch/Syntax.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace condsearch {
namespace {

void Say(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace

// The last directory a thread looked files up in, kept so that its path is
// mapped and hashed once.
struct IndexFilter::DirectoryCache {
  std::uint64_t serial = 0;  // of the filter it is for; 0: none
  std::string walked;        // the directory as the walk names it
  std::string real;          // its real absolute path, if under an operand
  bool known = false;        // real is the path
  std::optional<condindex::Narrowing::Directory> directory;  // of real
};

IndexFilter::~IndexFilter() = default;

std::unique_ptr<IndexFilter> IndexFilter::ForSearch(const Request& request) {
  if (request.paths.empty()) return {};
  std::unique_ptr<IndexFilter> filter(new IndexFilter);
  condindex::Status status =
      condindex::Index::Open(condindex::DefaultIndexDirectory(),
                             &filter->index_, condindex::Checks::kWhenUsed);
  if (!status.ok()) {
    // No index, or none this user may read, is no news; a damaged or
    // foreign one is.
    if (status.code() == condindex::Status::Code::kCorrupt ||
        status.code() == condindex::Status::Code::kVersion) {
      Say(status.message() + "; searching without it");
    }
    return {};
  }
  bool underTree = false;
  for (const std::string& operand : request.paths) {
    std::string real = RealPath(operand);
    if (real.empty() || operand == "-") continue;
    underTree |= !filter->index_->RootOf(real).empty();
    std::string_view walked = operand;
    while (!walked.empty() && walked.back() == '/') walked.remove_suffix(1);
    filter->operands_.emplace_back(walked, real);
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
    Say(filter->narrowing_->status().message() + "; searching without it");
    return {};
  }
  if (!filter->narrowing_->narrows()) return {};  // every file is read
  static std::atomic<std::uint64_t> serials{0};
  filter->serial_ = ++serials;
  filter->checkStatus_ = !request.staleOk;
  filter->output_ = request.output;
  filter->unchanged_ = request.unchanged;
  if (request.staleOk) {
    Say("--stale-ok: files changed since the index was last updated may be "
        "missed");
  }
  return filter;
}

bool IndexFilter::AbsolutePath(std::string_view path, std::string* out) const {
  for (const auto& [operand, real] : operands_) {
    if (!path.starts_with(operand)) continue;
    std::string_view rest = path.substr(operand.size());
    if (rest.empty()) {
      *out = real;
      return true;
    }
    if (rest[0] != '/') continue;
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    out->assign(real == "/" ? std::string_view() : std::string_view(real));
    *out += '/';
    *out += rest;
    return true;
  }
  return false;
}

bool IndexFilter::Skipped(condindex::Verdict verdict) const {
  if (verdict == condindex::Verdict::kDamaged &&
      !damageReported_.exchange(true)) {
    Say(narrowing_->damage().message() +
        "; the files it cannot vouch for are read");
  }
  return verdict == condindex::Verdict::kSkip;
}

// The index decides alone unless it would skip the file: then the file's
// status must show it unchanged (or the caller know it is), and it must not
// be the output.
bool IndexFilter::SkippableIn(const Target& target,
                              condindex::Narrowing::Directory& directory,
                              std::string_view real,
                              std::string_view name) const {
  condindex::Verdict verdict = narrowing_->Check(directory, name, nullptr);
  bool known = checkStatus_ && unchanged_ && unchanged_(real, name);
  if (verdict != condindex::Verdict::kSkip ||
      !((checkStatus_ && !known) || output_)) {
    return Skipped(verdict);
  }
  struct stat now;
  if (fstatat(target.base, target.path.c_str() + target.relative, &now, 0) !=
          0 ||
      (output_ && now.st_dev == output_->first &&
       now.st_ino == output_->second)) {
    return false;
  }
  return !checkStatus_ || known ||
         Skipped(narrowing_->Check(directory, name, &now));
}

bool IndexFilter::Skippable(const Target& target) const {
  std::string_view path = target.path;
  std::size_t slash = path.rfind('/');
  bool operand = std::any_of(operands_.begin(), operands_.end(),
                             [&](const auto& o) { return o.first == path; });
  if (slash == std::string_view::npos || operand) {
    std::string absolute;
    if (!AbsolutePath(path, &absolute)) return false;
    std::size_t last = absolute.rfind('/');
    std::string_view real = std::string_view(absolute).substr(0, last);
    condindex::Narrowing::Directory directory(real);
    return SkippableIn(target, directory, real.empty() ? "/" : real,
                       std::string_view(absolute).substr(last + 1));
  }
  thread_local DirectoryCache cache;
  std::string_view directory = path.substr(0, slash);
  if (cache.serial != serial_ || cache.walked != directory) {
    cache.serial = serial_;
    cache.walked.assign(directory);
    cache.known = AbsolutePath(directory, &cache.real);
    cache.directory.emplace(cache.real);
  }
  return cache.known && SkippableIn(target, *cache.directory, cache.real,
                                    path.substr(slash + 1));
}

}  // namespace condsearch
