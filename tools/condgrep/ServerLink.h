// condgrep's use of a running search server (condserve) for its trees,
// through the socket in the index directory (the protocols are described in
// tools/condserve/LocalSocket.h). The server watches the trees, keeps the
// list of the files their walk finds and knows which of them changed since
// the index's update, so it can tell:
//
// - for a search whose walk is the server's own (ListQuestion), the files
//   the search is to read, in the walk's order: condgrep then reads only
//   those, without walking;
// - otherwise, which files changed since the index's update: condgrep then
//   walks, taking the index's verdict on every other file of a served tree
//   without checking its status.
//
// The output is the same either way. With no server, a socket that is not
// the user's own (owner, mode 0600, peer of the user), one that does not
// answer in time or in a protocol known here, or a server that cannot
// vouch for its trees now, nothing is taken from it: the search checks
// every status as before.
//
//   ListQuestion question{{"spin and lock"}, {"/src/linux"}};
//   ServerQuestion asked(DefaultIndexDirectory(), &question);
//   ...                         // the matcher built meanwhile
//   ServerAnswer answer = asked.Answer();
//   if (answer.listed) ...      // read answer.files
//   else if (answer.unchanged)  // IndexFilter::Request::unchanged

#ifndef CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_
#define CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace condgrep {

// A search the server's walk answers: its conditions, and its directories,
// absolute and real, each walked as the server walks its trees.
struct ListQuestion {
  std::vector<std::string> conditions;
  std::vector<std::string> directories;
  // The search selects lines as the server's searches do (no -w or -x, case
  // folded, lines, not files): the server may leave out the files in which
  // its own kept results select no line for any condition.
  bool selectsAsServer = false;
};

struct ServerAnswer {
  // The files to read were told: for each directory asked, in order, the
  // paths relative to it, in the walk's order.
  bool listed = false;
  std::vector<std::vector<std::string>> files;
  std::size_t unread = 0;  // files the walk finds that were not named
  // Otherwise, when not null, the test of IndexFilter::Request::unchanged.
  std::function<bool(std::string_view directory, std::string_view name)>
      unchanged;
};

// A question put to the server in an index directory, if there is one to
// ask: for the files to read when `question` is not null, else for the
// changes. Asked before the index is opened, so that the word is about that
// index or a later one; the answer is read by Answer, so that the search
// can be made ready while the server thinks.
class ServerQuestion {
 public:
  ServerQuestion(const std::string& indexDirectory,
                 const ListQuestion* question);
  ~ServerQuestion();
  ServerQuestion(const ServerQuestion&) = delete;
  ServerQuestion& operator=(const ServerQuestion&) = delete;

  // The answer, read once: empty (neither listed nor `unchanged`) when
  // there is nothing to take from a server.
  ServerAnswer Answer();

 private:
  int fd_ = -1;  // the connection, while the answer is to come
  bool listAsked_ = false;
};

// What `answer`, the whole answer to a question (a list question when
// `listAsked`), tells; empty when it does not vouch, or is not whole and in
// a protocol known here. For the fuzzer.
ServerAnswer ParseServerAnswer(std::string_view answer, bool listAsked);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_
