// Fuzzes condgrep's command line: arguments from arbitrary bytes, one per
// line. Parsing must end with a value, never a crash, and say the same of the
// same arguments every time.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tools/condgrep/Options.h"

namespace {

// Arguments that could name a file that never ends or blocks (-f /dev/tty,
// a FIFO under /proc) are left out; other files are read as given.
bool MayBlock(std::string_view argument) {
  for (std::string_view device : {"dev/", "proc/", "sys/", "fd/"}) {
    if (argument.find(device) != std::string_view::npos) return true;
  }
  return false;
}

struct Parsed {
  condsearch::Status status;
  condgrep::Options options;
};

Parsed Parse(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Parsed parsed;
  parsed.status = condgrep::ParseOptions(static_cast<int>(arguments.size()),
                                         argv.data(), &parsed.options);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int empty = open("/dev/null", O_RDONLY);  // -f - reads nothing
  if (empty >= 0) dup2(empty, STDIN_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.find('\0') != std::string_view::npos) return 0;  // not in argv
  std::vector<std::string> arguments = {"condgrep"};
  while (!rest.empty()) {
    std::string_view argument = rest.substr(0, rest.find('\n'));
    if (MayBlock(argument)) return 0;
    arguments.emplace_back(argument);
    rest.remove_prefix(std::min(rest.size(), argument.size() + 1));
  }
  std::vector<std::string> again = arguments;
  Parsed first = Parse(arguments);
  Parsed second = Parse(again);
  Check(first.status.ok() == second.status.ok() &&
            first.status.message() == second.status.message(),
        "the same arguments parse the same way");
  if (!first.status.ok()) {
    Check(!first.status.message().empty(), "a refusal says why");
    return 0;
  }
  const condgrep::Options& options = first.options;
  Check(options.paths == second.options.paths &&
            options.conditions.size() == second.options.conditions.size() &&
            options.before == second.options.before &&
            options.after == second.options.after &&
            options.maxCount == second.options.maxCount &&
            options.threads == second.options.threads,
        "the same arguments give the same options");
  return 0;
}
