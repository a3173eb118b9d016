// condgrep's exit statuses, as grep's: 0 when something was selected, 1 when
// nothing was, 2 on trouble (which wins over a selection).

#ifndef CONDENGINE_TOOLS_CONDGREP_EXITSTATUS_H_
#define CONDENGINE_TOOLS_CONDGREP_EXITSTATUS_H_

namespace condgrep {

inline constexpr int kExitMatched = 0;
inline constexpr int kExitNoMatch = 1;
inline constexpr int kExitTrouble = 2;

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_EXITSTATUS_H_
