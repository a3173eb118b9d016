// condgrep's use of a running search server (condserve) for its trees: the
// server watches them, and tells through a socket in the index directory
// which files changed since the index was brought up to date, so that the
// search takes the index's verdict on every other file of a served tree
// without checking its status. The output is the same; with no server, a
// socket that is not the user's own (owner, mode 0600), or one that does
// not answer, the search checks every status as before.

#ifndef CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_
#define CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_

#include <functional>
#include <string>
#include <string_view>

namespace condgrep {

// The test of IndexFilter::Request::unchanged as the server in
// `indexDirectory` answers it, or null when there is none to ask (or it
// cannot vouch for its trees now). Asked before the index is opened.
std::function<bool(std::string_view directory, std::string_view name)>
UnchangedAsServerSays(const std::string& indexDirectory);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_SERVERLINK_H_
