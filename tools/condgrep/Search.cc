/*
 * Compiles a condition's words into Hyperscan databases and uses them to pick whole lines out of a
 * buffer. Each word's index is also its bit in the masks that the engine's table judges.
 * SearchBuffer cuts the data into pieces, SearchPiece chooses how to scan one, and ScanLines turns
 * the matches into one mask per line. A false from the caller's callback comes back through these
 * layers as a stop, while a matcher failure hands the remaining lines to a plain string search.
 * SearchBufferByLine and WordRanges do without the matcher.
 */
#include "tools/condgrep/Search.h"

#include <condengine/CondEngine.h>
#include <hs.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace condgrep {
namespace {

using condengine::FunctionRef;

// Null has two meanings here: with `error` untouched there was nothing to compile, with `error`
// set the compilation failed. A database returned belongs to the caller. `ids` runs parallel to
// `literals`.
hs_database* CompileLiterals(const std::vector<std::string>& literals,
                             const std::vector<unsigned>& ids,
                             std::string* error) {
  if (literals.empty()) return nullptr;
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  std::vector<unsigned> flags(literals.size(), HS_FLAG_CASELESS);
  for (const std::string& literal : literals) {
    expressions.push_back(literal.data());
    // The lengths go to the matcher with the pointers, so a word is taken by its size and may hold
    // a zero byte.
    lengths.push_back(literal.size());
  }
  hs_database* database = nullptr;
  hs_compile_error* compileError = nullptr;
  if (hs_compile_lit_multi(
          expressions.data(), flags.data(), ids.data(), lengths.data(),
          static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr,
          &database, &compileError) != HS_SUCCESS) {
    *error = compileError ? compileError->message : "cannot compile the words";
    hs_free_compile_error(compileError);
    return nullptr;
  }
  return database;
}

struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;  // the "\n" or the end of the data
};

// The line that holds the byte at `position`. The backward search leaves that byte itself out: in
// "ab\ncd", position 3 finds the "\n" at 2 and gives {3, 5}.
Line LineAround(std::string_view data, std::size_t position) {
  const void* newline =
      position == 0 ? nullptr : memrchr(data.data(), '\n', position);
  std::size_t begin =
      newline ? static_cast<const char*>(newline) - data.data() + 1 : 0;
  const void* next =
      std::memchr(data.data() + position, '\n', data.size() - position);
  std::size_t end =
      next ? static_cast<const char*>(next) - data.data() : data.size();
  return {begin, end};
}

// How a scan ended. Hyperscan can fail on some inputs (an internal error on
// a few long literals); the lines from `resume` on are then still to be
// decided, by the slow path.
enum class ScanEnd { kDone, kStopped, kFailed };

// Collects, per line that holds a word, the mask of the words it holds.
struct MaskCollector {
  std::string_view data;
  Line line;
  std::uint32_t mask = 0;
  // While set, `line` and `mask` describe a line whose matches are still coming in; otherwise both
  // are stale.
  bool open = false;
  FunctionRef<bool(Line, std::uint32_t)> onLine;
  bool stopped = false;
  std::size_t resume = 0;  // the first line not yet passed to onLine

  // Hyperscan's callback; a nonzero return ends the scan. `to` is one past the match's last byte.
  // With spin as id 0 and lock as id 1, "spin lock\nlock" gives positions 3, 8 and 13: the first
  // two fall in line {0, 9} and make mask 3, the third flushes that line and opens {10, 14} with
  // mask 2.
  static int OnMatch(unsigned id, unsigned long long, unsigned long long to,
                     unsigned, void* context) {
    auto& self = *static_cast<MaskCollector*>(context);
    std::size_t position = static_cast<std::size_t>(to) - 1;
    // Comparing with the line's end alone is enough only because matches arrive in the order of
    // their ends; an earlier line never comes back.
    if (!self.open || position >= self.line.end) {
      if (self.open && !self.Flush()) return 1;
      self.line = LineAround(self.data, position);
      self.mask = 0;
      self.open = true;
    }
    // The shift needs ids below 32, the width of the mask.
    self.mask |= 1u << id;
    return 0;
  }
  bool Flush() {
    open = false;
    // Set before the call, so the line counts as passed on even when onLine asks to stop.
    resume = line.end + 1;
    if (!onLine(line, mask)) stopped = true;
    return !stopped;
  }
};

// Scans `data` with `database`, calling `onLine` for each line holding a
// match, in order, until it returns false. On a failure, `resume` is where
// the lines not yet passed on begin.
ScanEnd ScanLines(hs_database* database, hs_scratch* scratch,
                  std::string_view data,
                  FunctionRef<bool(Line, std::uint32_t)> onLine,
                  std::size_t& resume) {
  resume = 0;
  if (database == nullptr || data.empty()) return ScanEnd::kDone;
  MaskCollector collector{data, {}, 0, false, onLine, false, 0};
  hs_error_t result =
      hs_scan(database, data.data(), static_cast<unsigned>(data.size()), 0,
              scratch, &MaskCollector::OnMatch, &collector);
  resume = collector.resume;  // an open line may lack words: not passed on
  // A stop must be tested before the result: a scan ended by its callback also returns something
  // other than HS_SUCCESS and would be taken for a failure.
  if (collector.stopped) return ScanEnd::kStopped;
  if (result != HS_SUCCESS) return ScanEnd::kFailed;
  // A line is flushed by the first match after it, so the last one is still open when the scan
  // ends.
  if (collector.open && !collector.Flush()) return ScanEnd::kStopped;
  return ScanEnd::kDone;
}

// A copy of a line of any length with 'A' to 'Z' lowercased, as the engine's
// word test sees text.
std::string LowerCased(std::string_view line) {
  std::string lowered(line);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

// Mask of the words in one line, found without the matcher.
std::uint32_t FoundMask(const Pattern& pattern, std::string_view line) {
  std::string lowered = LowerCased(line);
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < pattern.words.size(); ++i) {
    if (lowered.find(pattern.words[i]) != std::string::npos) mask |= 1u << i;
  }
  return mask;
}

// Mask of the words in one line.
std::uint32_t LineMask(const Pattern& pattern, hs_scratch* scratch,
                       std::string_view line) {
  std::uint32_t mask = 0;
  std::size_t resume;
  ScanEnd end = ScanLines(
      pattern.allWords, scratch, line,
      [&](Line, std::uint32_t found) {
        mask |= found;
        return true;
      },
      resume);
  return end == ScanEnd::kFailed ? FoundMask(pattern, line) : mask;
}

// Calls `onSelected` for every line of data[begin, limit); false if stopped.
bool EachLine(std::string_view data, std::size_t begin, std::size_t limit,
              FunctionRef<bool(std::string_view)> onSelected,
              std::size_t& selected) {
  while (begin < limit) {
    const void* newline = std::memchr(data.data() + begin, '\n', limit - begin);
    std::size_t end =
        newline ? static_cast<const char*>(newline) - data.data() : limit;
    ++selected;
    if (!onSelected(data.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return true;
}

// Large buffers are scanned in pieces the matcher's 32-bit lengths can take,
// each ending at a line end.
constexpr std::size_t kMaxScan = std::size_t{1} << 30;

// Decides every line of data[begin, end) without the matcher.
bool DecideEachLine(const Pattern& pattern, std::string_view data,
                    std::size_t begin, bool invert,
                    FunctionRef<bool(Line)> select) {
  while (begin < data.size()) {
    const void* newline =
        std::memchr(data.data() + begin, '\n', data.size() - begin);
    std::size_t end =
        newline ? static_cast<const char*>(newline) - data.data() : data.size();
    std::uint32_t mask = FoundMask(pattern, data.substr(begin, end - begin));
    // The mask is judged against `invert` in the same way as in the scans, so the result does not
    // depend on which path decided the line.
    if (pattern.engine.EvaluateMask(mask) != invert && !select({begin, end})) {
      return false;
    }
    begin = end + 1;
  }
  return true;
}

std::size_t SearchPiece(const Pattern& pattern, Scratch& scratch,
                        std::string_view data, bool invert,
                        FunctionRef<bool(std::string_view)> onSelected,
                        bool& stopped) {
  const condengine::ConditionEngine& engine = pattern.engine;
  std::size_t selected = 0;
  // A stopping line is counted before the callback is asked, as in EachLine.
  auto select = [&](Line line) {
    ++selected;
    return onSelected(data.substr(line.begin, line.end - line.begin));
  };
  // Mask 0 stands for every line without words. For "spin and lock" it evaluates to false, so such
  // lines are skipped in a plain search and selected in an inverted one.
  bool selectLinesWithoutWords = engine.EvaluateMask(0) != invert;
  std::size_t resume = 0;
  ScanEnd end;
  if (!selectLinesWithoutWords && pattern.requiredWord && !invert) {
    // Only lines holding the required word can match.
    end = ScanLines(
        pattern.requiredWord, scratch.get(), data,
        [&](Line line, std::uint32_t) {
          std::string_view text =
              data.substr(line.begin, line.end - line.begin);
          // The outer scan reports only the required word, so the line is scanned again for all of
          // them. This runs inside the outer scan's callback, where scratch.get() is busy; hence
          // nested().
          std::uint32_t mask = LineMask(pattern, scratch.nested(), text);
          return !engine.EvaluateMask(mask) || select(line);
        },
        resume);
  } else if (!selectLinesWithoutWords) {
    end = ScanLines(
        pattern.allWords, scratch.get(), data,
        [&](Line line, std::uint32_t mask) {
          // Equal to `invert` means not selected: true is returned to go on to the next line.
          return engine.EvaluateMask(mask) == invert || select(line);
        },
        resume);
  } else {
    std::size_t next = 0;  // the first line not yet decided
    end = ScanLines(
        pattern.allWords, scratch.get(), data,
        [&](Line line, std::uint32_t mask) {
          if (!EachLine(data, next, line.begin, onSelected, selected)) {
            return false;
          }
          next = line.end + 1;
          return engine.EvaluateMask(mask) == invert || select(line);
        },
        resume);
    if (end == ScanEnd::kDone) {
      // The lines after the last one with a word. With no database the scan is done at once,
      // `next` is still 0 and this covers the whole piece.
      end = EachLine(data, next, data.size(), onSelected, selected)
                ? ScanEnd::kDone
                : ScanEnd::kStopped;
    }
  }
  if (end == ScanEnd::kFailed) {
    // Lines before `resume` have been passed on and counted already; starting there neither
    // repeats nor loses one.
    end = DecideEachLine(pattern, data, resume, invert, select)
              ? ScanEnd::kDone
              : ScanEnd::kStopped;
  }
  stopped = end == ScanEnd::kStopped;
  return selected;
}

}  // namespace

std::unique_ptr<Pattern> Pattern::Create(
    const condengine::ConditionEngine& engine, std::string* error) {
  auto pattern = std::make_unique<Pattern>();
  pattern->engine = engine;
  condengine::PreparedView view = engine.View();
  std::vector<std::string> literals;
  std::vector<unsigned> ids;
  // WordCount() is no valid index and stands for "no required word yet".
  std::size_t longestRequired = view.WordCount();
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    std::string word(view.Word(i));
    // Stored even when the word is then left out of the literals, so that words[i] keeps matching
    // bit i of the mask.
    pattern->words.push_back(word);
    if (word.find('\n') != std::string::npos) continue;  // never in a line
    literals.push_back(word);
    ids.push_back(static_cast<unsigned>(i));
    if (view.IsRequired(i) &&
        (longestRequired == view.WordCount() ||
         word.size() > pattern->words[longestRequired].size())) {
      longestRequired = i;
    }
  }
  // Cleared because the error text, not the null pointer, tells a failure from an empty list of
  // literals.
  error->clear();
  pattern->allWords = CompileLiterals(literals, ids, error);
  if (!error->empty()) return nullptr;
  // With a single word, allWords already finds exactly the lines the required word would.
  if (longestRequired < view.WordCount() && view.WordCount() > 1) {
    pattern->requiredWord =
        CompileLiterals({pattern->words[longestRequired]},
                        {static_cast<unsigned>(longestRequired)}, error);
    if (!error->empty()) return nullptr;
  }
  return pattern;
}

Pattern::~Pattern() {
  // Either pointer may be null; Hyperscan's free functions accept that.
  hs_free_database(allWords);
  hs_free_database(requiredWord);
}

Scratch::Scratch(const Pattern& pattern) {
  for (hs_database* database : {pattern.allWords, pattern.requiredWord}) {
    // The second call enlarges the same scratch where needed, so one scratch serves both
    // databases.
    if (database) hs_alloc_scratch(database, &scratch_);
  }
  if (scratch_ && hs_clone_scratch(scratch_, &nested_) != HS_SUCCESS) {
    nested_ = nullptr;
  }
  // A pattern without databases needs no scratch, as ScanLines returns before using it.
  bool needed = pattern.allWords || pattern.requiredWord;
  if (needed && (scratch_ == nullptr || nested_ == nullptr)) {
    throw std::bad_alloc();
  }
}

Scratch::~Scratch() {
  hs_free_scratch(scratch_);
  hs_free_scratch(nested_);
}

std::size_t SearchBuffer(const Pattern& pattern, Scratch& scratch,
                         std::string_view data, bool invert,
                         FunctionRef<bool(std::string_view line)> onSelected) {
  std::size_t selected = 0;
  bool stopped = false;
  while (!data.empty() && !stopped) {
    std::size_t length = data.size();
    if (length > kMaxScan) {
      const void* newline = memrchr(data.data(), '\n', kMaxScan);
      // The "\n" stays with the piece it ends, so the next piece begins at the start of a line.
      length = newline ? static_cast<const char*>(newline) - data.data() + 1
                       : kMaxScan;
    }
    selected += SearchPiece(pattern, scratch, data.substr(0, length), invert,
                            onSelected, stopped);
    data.remove_prefix(length);
  }
  return selected;
}

std::size_t SearchBufferByLine(std::string_view data, bool invert,
                               FunctionRef<bool(std::string_view)> onSelected) {
  // The lambda below captures nothing and reaches the line through this variable; being per
  // thread, it keeps concurrent searches apart.
  static thread_local std::string_view currentLine;
  std::size_t selected = 0;
  std::size_t begin = 0;
  while (begin < data.size()) {
    std::size_t end = data.find('\n', begin);
    if (end == std::string_view::npos) end = data.size();
    currentLine = data.substr(begin, end - begin);
    bool holds = condengine::EvaluateCondition(
        [](const condengine::Text255& word, bool& found) {
          found =
              LowerCased(currentLine).find(word.view()) != std::string::npos;
        });
    if (holds != invert) {
      ++selected;
      if (!onSelected(currentLine)) break;
    }
    begin = end + 1;
  }
  return selected;
}

// Lowering keeps every byte in its place, so offsets found in the copy hold for `line` as well.
std::vector<std::pair<std::size_t, std::size_t>> WordRanges(
    const Pattern& pattern, std::string_view line) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::string lowered = LowerCased(line);
  for (const std::string& word : pattern.words) {
    // Searching on from at + 1 also finds overlapping occurrences: "aa" in "aaa" gives [0, 2) and
    // [1, 3), merged below into [0, 3). An empty word would be found everywhere and is skipped.
    for (std::size_t at = lowered.find(word);
         at != std::string::npos && !word.empty();
         at = lowered.find(word, at + 1)) {
      ranges.emplace_back(at, at + word.size());
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& range : ranges) {
    // Sorting by start means only the last merged range can meet the next one. Ranges that merely
    // touch are joined too: [0, 2) and [2, 4) become [0, 4).
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace condgrep
