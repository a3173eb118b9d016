// condgrep's driver: from the parsed options to the exit status — the
// condition prepared, the matcher built, the pipeline run.

#ifndef CONDENGINE_TOOLS_CONDGREP_DRIVER_H_
#define CONDENGINE_TOOLS_CONDGREP_DRIVER_H_

#include <condengine/CondEngine.h>

#include "tools/condgrep/Options.h"

namespace condgrep {

// Runs condgrep with `options`, writing to standard output and standard
// error; returns the exit status.
int Run(const Options& options);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_DRIVER_H_
