// condserve: see Server.h, or run condserve --help.

#include <cstdio>
#include <string>

#include "tools/condserve/Server.h"

int main(int argc, char** argv) {
  condserve::ServeOptions options;
  std::string error;
  if (!condserve::ParseServeOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "condserve: %s\n%s", error.c_str(),
                 condserve::kServeUsage);
    return 2;
  }
  if (options.help) {
    // fputs returns EOF on failure, so usage text that could not be written exits with 2, the code
    // bad options give, rather than 0.
    return std::fputs(condserve::kServeUsage, stdout) == EOF ? 2 : 0;
  }
  return condserve::Serve(options);
}
