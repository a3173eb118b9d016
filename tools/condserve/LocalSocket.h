// The server's word to condgrep: a Unix socket, `condserve.sock` in the
// index directory, owned by the user and of mode 0600, through which
// condgrep asks which files changed since the index was brought up to date.
// condgrep then searches as always, but takes the index's verdict on every
// other file of a served tree without checking its status.
//
// The answer, written whole after the events are drained, is a list of
// records, each ended by a NUL byte:
//
//   condserve-changes-1      the protocol
//   T or U                   trusted: the list is complete; untrusted: check
//                            every status (nothing more follows but E)
//   R<tree>                  a served tree, absolute and real
//   F<path>                  a file changed since the index's update
//   D<path>                  a directory that appeared or moved: every file
//                            below it changed
//   E                        the end
//
// A socket left by a server that died is replaced; one a running server
// answers on is not (the second server then runs without it).
//
// Thread safety: Start and Stop from one thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_
#define CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_

#include <functional>
#include <string>
#include <thread>

namespace condserve {

inline constexpr char kSocketName[] = "condserve.sock";

class LocalSocket {
 public:
  // `answer` makes the answer to one question.
  explicit LocalSocket(std::function<std::string()> answer)
      : answer_(std::move(answer)) {}
  ~LocalSocket() { Stop(); }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Listens on `directory`/condserve.sock; false, with `error` set, when it
  // cannot.
  bool Start(const std::string& directory, std::string* error);
  // Stops answering and removes the socket.
  void Stop();

 private:
  void Serve();

  std::function<std::string()> answer_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Serve
  std::thread thread_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_
