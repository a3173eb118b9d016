// The scan of one buffer for the lines that satisfy a prepared condition.
//
// The condition's words are found in one pass over the whole buffer by a
// multi-literal matcher (Hyperscan, caseless for A to Z only), which gives
// each line that holds a word the mask of the words it holds; the compiled
// truth table then decides the line with one lookup. When every match must
// contain a required word, only the lines holding that word are looked at.
// Lines without any word are decided once, by the table's first row.
//
// A Pattern is built once and shared read-only by all threads; each thread
// has its own Scratch.

#ifndef CONDENGINE_TOOLS_CONDGREP_SEARCH_H_
#define CONDENGINE_TOOLS_CONDGREP_SEARCH_H_

#include <condengine/CondEngine.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace condgrep {

struct Pattern {
  // REQUIRES: engine holds a usable prepared condition. On failure returns
  // null and sets `error`.
  static std::unique_ptr<Pattern> Create(
      const condengine::ConditionEngine& engine, std::string* error);
  Pattern() = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  condengine::ConditionEngine engine;
  std::vector<std::string> words;       // by letter: words[0] is 'b'
  hs_database* allWords = nullptr;      // every word that can match a line
  hs_database* requiredWord = nullptr;  // one required word, if any
};

// Per-thread working memory of the matcher.
class Scratch {
 public:
  explicit Scratch(const Pattern& pattern);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  hs_scratch* get() const { return scratch_; }
  // For a scan made while a scan with get() is under way.
  hs_scratch* nested() const { return nested_; }

 private:
  hs_scratch* scratch_ = nullptr;
  hs_scratch* nested_ = nullptr;
};

// Calls `onSelected` with each selected line of `data` (without its "\n"),
// in order, until it returns false. A line is selected when it satisfies the
// condition, or with `invert` when it does not. Returns the number of lines
// selected.
std::size_t SearchBuffer(
    const Pattern& pattern, Scratch& scratch, std::string_view data,
    bool invert,
    condengine::FunctionRef<bool(std::string_view line)> onSelected);

// The slow reference: every line evaluated with the module-level engine.
// REQUIRES: the module-level engine holds the same prepared condition.
std::size_t SearchBufferByLine(
    std::string_view data, bool invert,
    condengine::FunctionRef<bool(std::string_view line)> onSelected);

// Where the condition's words occur in `line` (caseless for A to Z), as
// merged [begin, end) ranges, for marking them.
std::vector<std::pair<std::size_t, std::size_t>> WordRanges(
    const Pattern& pattern, std::string_view line);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_SEARCH_H_
