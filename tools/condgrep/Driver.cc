#include "tools/condgrep/Driver.h"

#include <condengine/CondEngine.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tools/condgrep/IndexSearch.h"
#include "tools/condgrep/Matcher.h"
#include "tools/condgrep/Pipeline.h"
#include "tools/condgrep/Walker.h"

#ifndef CONDENGINE_VERSION
#define CONDENGINE_VERSION "unknown"
#endif

namespace condgrep {
namespace {

void Complain(const std::string& message) {
  std::fprintf(stderr, "condgrep: %s\n", message.c_str());
}

// Searching threads when -j is not given: a quarter of the cores is left to
// the threads that walk the directories and write the output.
unsigned DefaultThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores - cores / 4 - 1);
}

void PrintRefusal(const std::string& condition,
                  const condengine::Refusal& refusal) {
  Complain(std::string("cannot use the condition: ") + refusal.Message());
  std::fprintf(stderr, "  %s\n  %*s^\n", condition.c_str(),
               std::max(0, refusal.column - 1), "");
}

void Explain(const condengine::ConditionEngine& engine) {
  condengine::PreparedView view = engine.View();
  std::printf("canonical form: %.*s\n",
              static_cast<int>(view.CanonicalText().size()),
              view.CanonicalText().data());
  std::printf("words:\n");
  std::string required;
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    std::string word(view.Word(i));
    std::printf("  %c  %s\n", static_cast<char>('b' + i), word.c_str());
    if (view.IsRequired(i) && !view.NeverTrue()) {
      required += (required.empty() ? "" : ", ") + word;
    }
  }
  std::printf("every match contains: %s\n",
              required.empty() ? "(no word)" : required.c_str());
  std::printf("can be true: %s\n", view.NeverTrue() ? "no" : "yes");
}

// What is printed: -q wins over -l, -l over -c, as in grep.
OutputMode ModeOf(const Options& options) {
  return options.quiet              ? OutputMode::kQuiet
         : options.filesWithMatches ? OutputMode::kNames
         : options.count            ? OutputMode::kCount
                                    : OutputMode::kLines;
}

PipelineSettings SettingsOf(const Options& options) {
  PipelineSettings settings;
  settings.walk.operands = options.paths;
  settings.walk.followLinks = options.followLinks;
  settings.stopAtFirstSelected = options.quiet;
  bool single = options.paths.size() <= 1 &&
                (options.paths.empty() || !IsDirectory(options.paths[0]));
  settings.threads = single            ? 1
                     : options.threads ? options.threads
                                       : DefaultThreads();
  PrintSettings& print = settings.print;
  print.mode = ModeOf(options);
  print.showNames =
      options.fileNames == 1 ||
      (options.fileNames == -1 &&
       (options.paths.size() > 1 ||
        (options.paths.size() == 1 && IsDirectory(options.paths[0]))));
  print.lineNumbers = options.lineNumbers;
  print.color = options.color == Color::kAlways ||
                (options.color == Color::kAuto && isatty(STDOUT_FILENO));
  print.markWords = !options.invert;
  settings.search.invert = options.invert;
  settings.search.binaryAsText = options.text;
  settings.search.lineNumbers =
      options.lineNumbers && print.mode == OutputMode::kLines;
  return settings;
}

}  // namespace

int Run(const Options& options) {
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitMatched;
  }
  if (options.version) {
    std::printf("condgrep %s\n", CONDENGINE_VERSION);
    return kExitMatched;
  }
  if (options.indexCommand != IndexCommand::kNone) {
    return RunIndexCommand(options);
  }
  if (options.condition.size() > condengine::Text255::kCapacity) {
    Complain("the condition is longer than 255 bytes");
    return kExitTrouble;
  }
  condengine::ConditionEngine engine;
  if (!engine.Prepare(options.condition)) {
    PrintRefusal(options.condition, engine.Refusal());
    return kExitTrouble;
  }
  if (options.explain) {
    Explain(engine);
    return kExitMatched;
  }
  std::unique_ptr<WordMatcher> matcher;
  if (Status built = WordMatcher::Create(engine, &matcher); !built.ok()) {
    Complain(built.message());
    return kExitTrouble;
  }
  static char outputBuffer[1 << 20];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  PipelineSettings settings = SettingsOf(options);
  std::unique_ptr<IndexFilter> index = IndexFilter::ForSearch(options, engine);
  if (index) {
    settings.skippable = [&index](const Target& target) {
      return index->Skippable(target);
    };
  }
  PipelineOutcome outcome = RunPipeline(settings, *matcher);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Complain(std::string("write error: ") + std::strerror(errno));
    return kExitTrouble;
  }
  if (outcome.selected && options.quiet) return kExitMatched;
  if (outcome.failed) return kExitTrouble;
  return outcome.selected ? kExitMatched : kExitNoMatch;
}

}  // namespace condgrep
