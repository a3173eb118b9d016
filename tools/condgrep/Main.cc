// condgrep: print the lines of files that satisfy a search condition.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/condgrep/Driver.h"
#include "tools/condgrep/ExitStatus.h"
#include "tools/condgrep/Options.h"

namespace {

// The arguments with those of the configuration file first, unless there is
// none or --no-config is given. A file that cannot be read is said, and the
// command line taken alone, as ripgrep does.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const char* path = std::getenv("CONDGREP_CONFIG_PATH");
  if (path == nullptr || *path == '\0') return arguments;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--no-config") == 0) return arguments;
  }
  std::vector<std::string> config;
  condsearch::Status read = condgrep::ReadConfigArguments(path, &config);
  if (!read.ok()) {
    std::fprintf(stderr, "condgrep: CONDGREP_CONFIG_PATH: %s\n",
                 read.message().c_str());
    return arguments;
  }
  arguments.insert(arguments.begin() + 1, config.begin(), config.end());
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments = Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  condgrep::Options options;
  condsearch::Status parsed = condgrep::ParseOptions(
      static_cast<int>(arguments.size()), pointers.data(), &options);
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
