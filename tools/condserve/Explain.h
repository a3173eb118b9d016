// The engine's analysis of a condition as JSON, for /api/explain and for
// the refusal a search answers with.
//
//   {"ok":true,"condition":"...","canonical":"( b and c )",
//    "words":[{"letter":"b","word":"spin","quoted":false,"required":true},
//             ...],
//    "required":["spin",...],"never_true":false}
//   {"ok":false,"condition":"...","error":"unbalanced_parentheses",
//    "message":"unbalanced parentheses","column":7}
//
// Conditions are read as condgrep reads them (quoted literals are words).
// A word is given as first spelled in the condition (letter case kept, a
// quoted literal unescaped), with whether it was quoted.
// Text that is not UTF-8 has its bad bytes replaced by U+FFFD.
//
// Thread safety: the functions may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_EXPLAIN_H_
#define CONDENGINE_TOOLS_CONDSERVE_EXPLAIN_H_

#include <condengine/CondEngine.h>

#include <string>
#include <string_view>

namespace condserve {

// Prepares `condition` in `engine`; true when it is usable. Otherwise
// `refusal` is set to the refusal's JSON (one line, no newline).
bool PrepareForSearch(std::string_view condition,
                      condengine::ConditionEngine* engine,
                      std::string* refusal);

// The analysis of `condition`, one line of JSON without a newline.
std::string ExplainJson(std::string_view condition);

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_EXPLAIN_H_
