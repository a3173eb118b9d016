// The searcher: one file's parts to its selected lines, reported to a sink.
//
// The file is read in parts of whole lines; the matcher gives each line
// holding a word the mask of its words, and the compiled truth table decides
// the line with one lookup. When every match must contain a required word,
// only the lines holding that word are looked at; lines without any word are
// decided once, by the table's first row. The searcher knows nothing of
// output formats.
//
// Thread safety: one Searcher per thread; the WordMatcher may be shared.

#ifndef CONDENGINE_SEARCH_SEARCHER_H_
#define CONDENGINE_SEARCH_SEARCHER_H_

#include <condengine/CondEngine.h>
#include <condsearch/FileReader.h>
#include <condsearch/Matcher.h>
#include <condsearch/Sink.h>
#include <condsearch/Status.h>
#include <condsearch/Target.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace condsearch {

struct SearchSettings {
  bool invert = false;        // select the lines that do not satisfy it
  bool binaryAsText = false;  // search files with a NUL in their head as text
  bool skipBinary = false;    // take such files to hold no match
  bool lineNumbers = false;   // count line numbers for the sink
  std::size_t maxCount = SIZE_MAX;  // selected lines per file at most
  std::size_t before = 0;           // lines of context before a selected line
  std::size_t after = 0;            // and after it
  bool whichConditions = false;     // find all conditions of a set that hold
  // The file standard output writes into, when it is one: searching it would
  // read what the search writes ("input file is also the output").
  std::optional<std::pair<dev_t, ino_t>> output;
  // Once it is true, a search stops before its next part: the run has ended.
  const std::atomic<bool>* cancel = nullptr;
};

class Searcher {
 public:
  Searcher(const WordMatcher& matcher, const SearchSettings& settings)
      : matcher_(matcher), settings_(settings) {
    if (settings.output) {
      reader_.RefuseFile(settings.output->first, settings.output->second);
    }
  }

  // Allocates the matcher's working memory; the searcher is usable only
  // after it succeeded.
  Status Init() { return scratch_.Allocate(matcher_); }

  // Searches `target`, reporting to `sink`: Begin, the selected lines with
  // their context, and End once the file is searched to its end, the sink
  // stopped it, or the most lines a file may select were selected (after
  // the context that follows the last). A
  // failure that ends the file early is returned, naming the file; lines
  // reported before it stand, and End is not called.
  Status Search(const Target& target, Sink& sink);

  // The conditions of a set that hold for the line just given to
  // SearchBuffer's callback, with settings.whichConditions (none otherwise).
  std::span<const condengine::ConditionId> Holding() const { return holding_; }

  // Calls `onSelected` with each selected line of `data` (without its "\n"),
  // in order, until it returns false. Returns the number of lines selected.
  std::size_t SearchBuffer(
      std::string_view data, bool invert,
      condengine::FunctionRef<bool(std::string_view line)> onSelected);

 private:
  bool Cancelled() const;
  class OneCondition;
  class SetOfConditions;
  template <typename Decider>
  std::size_t SearchPiece(
      std::string_view data, bool invert,
      condengine::FunctionRef<bool(std::string_view)> onSelected,
      bool* stopped);

  const WordMatcher& matcher_;
  const SearchSettings settings_;
  MatcherScratch scratch_;
  condengine::SetScratch setScratch_;
  std::vector<std::uint32_t> lineWords_;  // of a line, found without matcher
  std::string comparableLine_;            // a line as words are compared
  // The conditions of a set that hold for the line last selected, with
  // --which.
  std::vector<condengine::ConditionId> holding_;
  FileReader reader_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_SEARCHER_H_
