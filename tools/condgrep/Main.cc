// condgrep: print the lines of files that satisfy a search condition.

#include <cstdio>

#include "tools/condgrep/Driver.h"
#include "tools/condgrep/Options.h"

int main(int argc, char** argv) {
  condgrep::ParsedOptions parsed = condgrep::ParseOptions(argc, argv);
  if (!parsed.error.empty()) {
    std::fprintf(
        stderr,
        "condgrep: %s\nUsage: condgrep [OPTION]... CONDITION [PATH]...\n"
        "Try 'condgrep --help' for more information.\n",
        parsed.error.c_str());
    return condgrep::kExitTrouble;
  }
  return condgrep::Run(parsed.options);
}
