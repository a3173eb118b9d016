#include "tools/condgrep/ServerLink.h"

#include <condsearch/Paths.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

namespace condgrep {
namespace {

constexpr char kSocketName[] = "condserve.sock";
constexpr std::string_view kChangesProtocol = "condserve-changes-1";
constexpr std::string_view kListProtocol = "condserve-list-2";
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
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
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
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  for (;;) {
    // Each read waits at most kTimeoutSeconds; the whole answer no longer.
    if (std::chrono::steady_clock::now() > deadline) return false;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A server of the first protocol closes without reading the question,
    // which the end of its answer then tells as a reset.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      return answer->ends_with(std::string_view("E\0", 2));
    }
    if (got < 0) return false;
    answer->append(buffer, static_cast<std::size_t>(got));
    if (answer->size() > kMostAnswer) return false;
  }
}

// The question: of the list protocol, or of the first one (which an older
// server answers without reading it). False when it cannot be sent whole.
bool Send(int fd, const ListQuestion* question) {
  std::string text;
  auto record = [&](std::string_view record) {
    text += record;
    text += '\0';
  };
  record(question ? kListProtocol : kChangesProtocol);
  if (question) {
    record("I" + condsearch::ReaderIdentity());
    for (const std::string& condition : question->conditions) {
      record("C" + condition);
    }
    for (const std::string& directory : question->directories) {
      record("D" + directory);
    }
    if (question->selectsAsServer) record("K");
  }
  record("E");
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t wrote =
        send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    // An older server may have written its answer and closed already.
    if (wrote <= 0) return errno == EPIPE || errno == ECONNRESET;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// One record of a list answer into `told`; false when it is not one.
bool ListRecord(char kind, std::string text, ServerAnswer* told) {
  switch (kind) {
    case 'O':
      told->files.emplace_back();
      return text.empty();
    case 'P':
      if (told->files.empty() || text.empty()) return false;
      told->files.back().push_back(std::move(text));
      return true;
    case 'S': {
      std::size_t count = 0;
      auto [at, error] =
          std::from_chars(text.data(), text.data() + text.size(), count);
      told->unread += count;
      return error == std::errc() && at == text.data() + text.size();
    }
    default:
      return false;
  }
}

// What the answer tells; empty when it does not vouch, or is not whole and
// in a protocol known here.
ServerAnswer Parse(std::string_view answer, bool asked) {
  auto changes = std::make_shared<Changes>();
  ServerAnswer told;
  bool first = true, trusted = false, list = false;
  while (!answer.empty()) {
    std::size_t end = answer.find('\0');
    if (end == std::string_view::npos) return {};
    std::string_view record = answer.substr(0, end);
    answer.remove_prefix(end + 1);
    if (first) {
      // A list answer only to a list question.
      if (record != kChangesProtocol && (record != kListProtocol || !asked)) {
        return {};
      }
      first = false;
      continue;
    }
    if (record.empty()) return {};
    std::string text(record.substr(1));
    if (record == "E") {
      if (!trusted || !answer.empty()) return {};
      if (list) {
        told.listed = true;
      } else {
        told.unchanged = [changes](std::string_view directory,
                                   std::string_view name) {
          return changes->Unchanged(directory, name);
        };
      }
      return told;
    }
    if (list) {
      if (!ListRecord(record[0], std::move(text), &told)) return {};
      continue;
    }
    switch (record[0]) {
      case 'T':
        trusted = true;
        break;
      case 'R':
        changes->roots.push_back(std::move(text));
        break;
      case 'F':
        changes->files.insert(std::move(text));
        break;
      case 'D':
        changes->directories.insert(std::move(text));
        break;
      case 'L':  // the files to read follow
        list = trusted && asked && changes->roots.empty();
        if (!list) return {};
        break;
      default:  // 'U' among them: nothing to take
        return {};
    }
  }
  return {};
}

}  // namespace

ServerAnswer ParseServerAnswer(std::string_view answer, bool listAsked) {
  return Parse(answer, listAsked);
}

ServerQuestion::ServerQuestion(const std::string& indexDirectory,
                               const ListQuestion* question)
    : fd_(Connect(indexDirectory)), listAsked_(question != nullptr) {
  if (fd_ >= 0 && !Send(fd_, question)) {
    close(fd_);
    fd_ = -1;
  }
}

ServerQuestion::~ServerQuestion() {
  if (fd_ >= 0) close(fd_);
}

ServerAnswer ServerQuestion::Answer() {
  if (fd_ < 0) return {};
  std::string answer;
  bool read = ReadAnswer(fd_, &answer);
  close(fd_);
  fd_ = -1;
  return read ? Parse(answer, listAsked_) : ServerAnswer();
}

}  // namespace condgrep
