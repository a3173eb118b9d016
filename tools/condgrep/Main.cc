// condgrep: print the lines of files that satisfy a search condition.

#include <cstdio>

#include "tools/condgrep/Driver.h"
#include "tools/condgrep/ExitStatus.h"
#include "tools/condgrep/Options.h"

int main(int argc, char** argv) {
  condgrep::Options options;
  condsearch::Status parsed = condgrep::ParseOptions(argc, argv, &options);
  if (!parsed.ok()) {
    std::fprintf(
        stderr,
        "condgrep: %s\nUsage: condgrep [OPTION]... CONDITION [PATH]...\n"
        "Try 'condgrep --help' for more information.\n",
        parsed.message().c_str());
    return condgrep::kExitTrouble;
  }
  return condgrep::Run(options);
}
