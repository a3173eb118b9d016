// condgrep's whole run: from the parsed options to the exit status.

#ifndef CONDENGINE_TOOLS_CONDGREP_RUN_H_
#define CONDENGINE_TOOLS_CONDGREP_RUN_H_

#include "tools/condgrep/Options.h"

namespace condgrep {

inline constexpr int kExitMatched = 0;
inline constexpr int kExitNoMatch = 1;
inline constexpr int kExitTrouble = 2;

// Runs condgrep with `options`, writing to standard output and standard
// error; returns the exit status.
int Run(const Options& options);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_RUN_H_
