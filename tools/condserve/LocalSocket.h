// The server's word to condgrep: a Unix socket, `condserve.sock` in the
// index directory, owned by the user and of mode 0600, answering only
// processes of the server's user. Two protocols, each a list of records
// ended by a NUL byte, the first record naming the protocol; every answer
// is written whole after the events are drained, then the socket closed.
//
// The first protocol: the client sends nothing and is told which files
// changed since the index was brought up to date; it then walks and takes
// the index's verdict on every other file of a served tree without
// checking its status.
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
// The list protocol: for a search whose walk is the server's (the client
// decides that), the client sends its conditions and directories and is
// told which files the search is to read, in the walk's order:
//
//   condserve-list-2         the question: the protocol
//   I<uid>:<gid>:<groups>    who reads the files (effective user and group,
//                            the supplementary groups in order, by commas):
//                            only a client of the server's own is listed
//   C<condition>             each condition (a file is read when any holds)
//   D<directory>             each directory searched, absolute and real
//   K                        (optional) the client selects lines as the
//                            server's searches do: a file in which the
//                            server's kept results of each condition select
//                            no line may be left unnamed (and is counted
//                            in S as a file the index left out)
//   E
//
//   condserve-list-2         the answer: the protocol
//   U, E                     untrusted: walk and check every status; or
//   T, L                     trusted, a list: then for each directory asked,
//     O                        in order: its start,
//     P<path>                  each file to read, relative to the directory,
//     S<count>                 how many files the walk finds there in all
//                              but those named;
//   E
//   or T, R.., F.., D.., E   trusted, no list (the search is not one the
//                            list can answer): as the first protocol's
//
// A client that sends nothing within kQuestionWindow is answered in the
// first protocol, and so is a question in a protocol this server does not
// know: a newer client understands the first one too. A client reads an
// answer in the first protocol from an older server, which sends it without
// reading the question.
//
// A socket left by a server that died is replaced; one a running server
// answers on is not (the second server then runs without it).
//
// Thread safety: Start and Stop from one thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_
#define CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace condserve {

inline constexpr char kSocketName[] = "condserve.sock";
// How long the first byte of a question is waited for; how long a
// question, and then its answer, may take to pass; the longest question.
inline constexpr std::chrono::milliseconds kQuestionWindow{100};
inline constexpr std::chrono::milliseconds kPassing{2000};
inline constexpr std::size_t kLongestQuestion = std::size_t{1} << 20;

class LocalSocket {
 public:
  // `answer` makes the answer to one question (empty from a client of the
  // first protocol).
  explicit LocalSocket(std::function<std::string(std::string_view)> answer)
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

  std::function<std::string(std::string_view)> answer_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Serve
  std::thread thread_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_LOCALSOCKET_H_
