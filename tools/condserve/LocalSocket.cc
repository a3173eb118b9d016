/*
 * Answers local clients over a Unix socket from a single background thread. Starting claims the
 * path, sets up the listening socket and a wake pipe, and then launches the thread. The thread
 * takes one client at a time: it checks the peer's user, reads the question, calls the answer
 * callback, sends the result and closes. Stopping writes to the pipe, joins the thread and only
 * then closes the descriptors they share.
 */
#include "tools/condserve/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace condserve {
namespace {

// The question of a client that asks one, read whole within kPassing of
// its first byte; empty when none comes within kQuestionWindow, or one that
// is not whole in time or is longer than kLongestQuestion.
std::string ReadQuestion(int client) {
  std::string question;
  // Fixed once on entry, so a client that sends a byte now and then cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + kPassing;
  char buffer[1 << 14];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Until something arrives the wait is at most 100 ms; after that it is whatever remains of the
    // 2000 ms.
    if (question.empty()) left = std::min(left, kQuestionWindow);
    struct pollfd ready = {client, POLLIN, 0};
    int polled = poll(
        &ready, 1,
        static_cast<int>(std::max<long>(0, static_cast<long>(left.count()))));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return {};
    ssize_t got = read(client, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The client closed its side, or the read failed, before the end record: the partial question
    // is dropped.
    if (got <= 0) return {};
    question.append(buffer, static_cast<std::size_t>(got));
    if (question.size() > kLongestQuestion) return {};
    // Tested on all the bytes gathered, since the end record may be split between reads. The
    // length 3 is given because the literal holds NULs.
    if (question.ends_with(std::string_view("\0E\0", 3))) return question;
  }
}

bool Address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path of exactly the array's size is refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a server answers on `path`.
bool Answered(const sockaddr_un& address) {
  // A socket file that nobody listens on refuses the connection, which tells a leftover from a
  // running server.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  close(fd);
  return answered;
}

}  // namespace

bool LocalSocket::Start(const std::string& directory, std::string* error) {
  // The index's directory, made as the index makes it (0700), if it is not
  // there yet.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    // For "/a/b" this makes "/a", then the whole path once no slash is left. Results are ignored,
    // as existing directories fail too; a directory that is really missing shows up when bind
    // fails.
    slash = directory.find('/', slash + 1);
    mkdir(directory.substr(0, slash).c_str(), 0700);
  }
  path_ = directory + "/" + kSocketName;
  sockaddr_un address;
  if (!Address(path_, &address)) {
    *error = "the socket's path is too long: " + path_;
    return false;
  }
  // Must come before the unlink below, which would otherwise take the path from a running server.
  if (Answered(address)) {
    *error = "another server answers on " + path_;
    // Cleared so that Stop does not remove the other server's socket.
    path_.clear();
    return false;
  }
  unlink(path_.c_str());  // left by a server that died
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Created with no access for others, then given exactly 0600.
  mode_t mask = umask(0177);
  bool bound = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address),
                                sizeof address) == 0;
  // The mask belongs to the whole process, so it is put back at once, before any return.
  umask(mask);
  if (!bound || chmod(path_.c_str(), 0600) != 0 || listen(fd_, 64) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    if (bound) unlink(path_.c_str());
    path_.clear();
    return false;
  }
  // Started last, because Serve reads the descriptors set above.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// May run again, as from the destructor after an explicit call: the thread is then no longer
// joinable, the path is empty and the descriptors are -1.
void LocalSocket::Stop() {
  if (thread_.joinable()) {
    char byte = 0;
    if (write(wake_[1], &byte, 1) != 1) {
      shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
  }
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void LocalSocket::Serve() {
  for (;;) {
    struct pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After EINTR both revents are still the zeros set above, so the loop polls again.
    if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (ready[1].revents != 0) return;
    if (!(ready[0].revents & POLLIN)) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    struct ucred peer;
    socklen_t size = sizeof peer;
    // Only the user's own processes are answered.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        peer.uid == geteuid()) {
      // Clients are served in turn, so one that stops reading would hold up the rest; 2000 ms
      // becomes 2 s and 0 µs.
      struct timeval timeout = {
          kPassing.count() / 1000,
          static_cast<suseconds_t>(kPassing.count() % 1000 * 1000)};
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::string answer = answer_(ReadQuestion(client));
      // One send may take just part of the answer. MSG_NOSIGNAL makes a vanished client an error
      // here instead of a SIGPIPE.
      for (std::size_t sent = 0; sent < answer.size();) {
        ssize_t wrote = send(client, answer.data() + sent, answer.size() - sent,
                             MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
    }
    close(client);
  }
}

}  // namespace condserve
