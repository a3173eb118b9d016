/*
 * Maps a requested path to a descriptor and then to numbered lines of JSON. The name is first
 * checked as plain text and split into a tree and parts; the opening step then walks those parts,
 * each relative to the directory opened before it. The caller holds the resulting descriptor, and
 * the line reader consumes it from its current position without closing it.
 */
#include "tools/condserve/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

namespace condserve {

// With the root "/srv/a", "/srv/a/x/y.c" gives the parts "x" and "y.c". On a refusal `root` is
// left untouched, but `parts` may hold the parts read so far.
Access CheckServedPath(std::string_view path,
                       const std::vector<std::string>& roots, std::string* root,
                       std::vector<std::string>* parts) {
  if (path.find('\0') != std::string_view::npos) return Access::kRefused;
  const std::string* tree = nullptr;
  for (const std::string& candidate : roots) {
    // The root "/" becomes an empty prefix, so that the slash tested next is the path's first
    // byte.
    std::string_view prefix =
        candidate == "/" ? std::string_view() : std::string_view(candidate);
    // The size test requires something after the slash and keeps the index in range; the slash
    // test keeps "/srv/ab/x" out of the tree "/srv/a".
    if (path.size() > prefix.size() + 1 && path.starts_with(prefix) &&
        path[prefix.size()] == '/') {
      tree = &candidate;
      break;
    }
  }
  if (tree == nullptr) return Access::kRefused;
  std::string_view rest = path.substr((*tree == "/" ? 0 : tree->size()) + 1);
  parts->clear();
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A doubled or trailing slash gives an empty part; the test of the first byte covers ".", ".."
    // and hidden names at once.
    if (part.empty() || part.front() == '.') return Access::kRefused;
    parts->emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  *root = *tree;
  return Access::kOpened;
}

Access OpenServedFile(std::string_view path,
                      const std::vector<std::string>& roots, int* fd) {
  std::string root;
  std::vector<std::string> parts;
  if (Access checked = CheckServedPath(path, roots, &root, &parts);
      checked != Access::kOpened) {
    return checked;
  }
  int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return Access::kNotFound;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = openat(at, parts[i].c_str(), flags);
    // Saved before close, which may change errno.
    int error = errno;
    close(at);
    if (next < 0) {
      return error == ELOOP ? Access::kRefused : Access::kNotFound;
    }
    at = next;
  }
  struct stat status;
  if (fstat(at, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(at);
    return Access::kNotFound;
  }
  // Opened without blocking (a FIFO would wait); read as usual.
  fcntl(at, F_SETFL, fcntl(at, F_GETFL) & ~O_NONBLOCK);
  *fd = at;
  return Access::kOpened;
}

bool FileLinesJson(int fd, std::string_view path, std::size_t start,
                   std::size_t end, std::string* json) {
  nlohmann::json lines = nlohmann::json::array();
  constexpr std::size_t kBuffer = 1 << 16;
  auto buffer = std::make_unique<char[]>(kBuffer);
  std::string line;
  std::size_t number = 1, total = 0;
  bool done = false;
  while (!done) {
    ssize_t got = read(fd, buffer.get(), kBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    total += static_cast<std::size_t>(got);
    bool atEnd = got == 0 || total > kMostFileBytes;
    std::string_view data(buffer.get(), static_cast<std::size_t>(got));
    while (!data.empty() && !done) {
      std::size_t newline = data.find('\n');
      // Appended, not assigned, because a line may run over several reads; lines before `start`
      // are counted but not stored.
      if (number >= start) line.append(data.substr(0, newline));
      if (newline == std::string_view::npos) break;
      if (number >= start) {
        lines.push_back({{"line_number", number}, {"text", line}});
        line.clear();
      }
      data.remove_prefix(newline + 1);
      done = ++number > end;
    }
    if (atEnd && !done) {
      // A last line without a newline is added here; after a final "\n" `line` is empty and no
      // extra line appears.
      if (!line.empty()) {
        lines.push_back({{"line_number", number}, {"text", line}});
      }
      done = true;
    }
  }
  // Three lines from 5 give an "end" of 7, none give 4. The braces are evaluated in order, so the
  // lines are counted before they are moved away.
  nlohmann::json answer = {
      {"path", std::string(path)},
      {"start", start},
      {"end", lines.empty() ? start - 1 : start + lines.size() - 1},
      {"lines", std::move(lines)}};
  *json = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

}  // namespace condserve
