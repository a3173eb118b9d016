// The server's answers on its local socket (the protocols are described in
// LocalSocket.h): which files changed since the index's update, or, for a
// search whose walk is the server's own, the files that search is to read.
//
//   std::string answer = AnswerLocal(request, fresh, roots, [&] {
//     return list;  // the walk's list as of `fresh`, or null
//   });
//
// Thread safety: AnswerLocal may run on several threads at once.

#ifndef CONDENGINE_TOOLS_CONDSERVE_LOCALANSWER_H_
#define CONDENGINE_TOOLS_CONDSERVE_LOCALANSWER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/condserve/QuerySearch.h"
#include "tools/condserve/Watcher.h"

namespace condserve {

// The protocols' names, the first record of a question and an answer.
inline constexpr std::string_view kChangesProtocol = "condserve-changes-1";
inline constexpr std::string_view kListProtocol = "condserve-list-2";

// The most files, and bytes of their paths, one list answer names; past
// either the answer tells the changes instead, and the client walks.
inline constexpr std::size_t kMostListedFiles = 200000;
inline constexpr std::size_t kMostListedBytes = std::size_t{32} << 20;

// The answer to `request`, what the client sent (nothing, from a client of
// the first protocol), with `fresh` (REQUIRES: the events drained) over
// `roots`. `list` gives the walk's list as of `fresh`, or null; it is called
// only when the list can answer the question. `unselected`, when not null,
// gives for a question's conditions the test of a file (absolute path) in
// which none of them selects a line, as the server's kept results show (or
// null when it cannot tell any); such a file is left out of a list for a
// client that selects lines as the server does. `*listed` tells whether the
// answer names the files to read.
using UnselectedFunction =
    std::function<std::function<bool(const std::string& path)>(
        const std::vector<std::string>& conditions)>;
std::string AnswerLocal(
    std::string_view request, const Freshness& fresh,
    const std::vector<std::string>& roots,
    const std::function<std::shared_ptr<const WalkList>()>& list,
    const UnselectedFunction& unselected, bool* listed);

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_LOCALANSWER_H_
