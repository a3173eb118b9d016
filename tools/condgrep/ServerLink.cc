#include "tools/condgrep/ServerLink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

namespace condgrep {
namespace {

constexpr char kSocketName[] = "condserve.sock";
constexpr std::string_view kProtocol = "condserve-changes-1";
// The most an answer may weigh, and the time the server has to give it.
constexpr std::size_t kMostAnswer = std::size_t{256} << 20;
constexpr int kTimeoutSeconds = 2;

struct Changes {
  std::vector<std::string> roots;
  std::unordered_set<std::string> files, directories;

  bool Unchanged(std::string_view directory, std::string_view name) const {
    bool served = false;
    for (const std::string& root : roots) {
      served |= directory.starts_with(root) &&
                (directory.size() == root.size() ||
                 directory[root.size()] == '/' || root == "/");
    }
    if (!served) return false;
    std::string path(directory);
    if (path != "/") path += '/';
    path += name;
    if (files.count(path) != 0) return false;
    for (std::string above(directory);; above.resize(above.rfind('/'))) {
      if (directories.count(above) != 0) return false;
      if (above.rfind('/') == 0 || above.rfind('/') == std::string::npos) {
        return true;
      }
    }
  }
};

// The socket, when it is the user's own and no one else's to use.
int Connect(const std::string& indexDirectory) {
  std::string path = indexDirectory + "/" + kSocketName;
  struct stat status;
  sockaddr_un address{};
  if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 07777) != 0600 ||
      path.size() >= sizeof address.sun_path) {
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval timeout = {kTimeoutSeconds, 0};
  struct ucred peer;
  socklen_t size = sizeof peer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// The answer read whole; false if it did not come whole in time.
bool ReadAnswer(int fd, std::string* answer) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return answer->ends_with(std::string_view("E\0", 2));
    answer->append(buffer, static_cast<std::size_t>(got));
    if (answer->size() > kMostAnswer) return false;
  }
}

// The changes the answer tells, or null when it does not vouch for them.
std::shared_ptr<Changes> Parse(std::string_view answer) {
  auto changes = std::make_shared<Changes>();
  bool first = true, trusted = false;
  while (!answer.empty()) {
    std::size_t end = answer.find('\0');
    if (end == std::string_view::npos) return nullptr;
    std::string_view record = answer.substr(0, end);
    answer.remove_prefix(end + 1);
    if (first) {
      if (record != kProtocol) return nullptr;
      first = false;
      continue;
    }
    if (record.empty()) return nullptr;
    std::string text(record.substr(1));
    switch (record[0]) {
      case 'T':
        trusted = true;
        break;
      case 'U':
        return nullptr;
      case 'R':
        changes->roots.push_back(std::move(text));
        break;
      case 'F':
        changes->files.insert(std::move(text));
        break;
      case 'D':
        changes->directories.insert(std::move(text));
        break;
      case 'E':
        return trusted && answer.empty() ? changes : nullptr;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::function<bool(std::string_view, std::string_view)> UnchangedAsServerSays(
    const std::string& indexDirectory) {
  int fd = Connect(indexDirectory);
  if (fd < 0) return nullptr;
  std::string answer;
  bool read = ReadAnswer(fd, &answer);
  close(fd);
  std::shared_ptr<const Changes> changes = read ? Parse(answer) : nullptr;
  if (!changes) return nullptr;
  return [changes](std::string_view directory, std::string_view name) {
    return changes->Unchanged(directory, name);
  };
}

}  // namespace condgrep
