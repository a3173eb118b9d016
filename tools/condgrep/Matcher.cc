/*
 * Finds the lines of a block that hold the condition's words and tells, as a bit mask, which words
 * each line holds. WordMatcher::Create compiles the words into Hyperscan databases,
 * MatcherScratch::Allocate then prepares working memory for them, and ScanLines uses both. The
 * scan's matches are gathered line by line in MaskCollector, which passes each finished line to
 * the caller's function. Bit i stands for word i throughout, so word numbers must stay below 32.
 * MaskOf and WordRanges work on a single line by plain string search, without a database.
 */
#include "tools/condgrep/Matcher.h"

#include <hs.h>

#include <algorithm>

namespace condgrep {
namespace {

using condengine::FunctionRef;

// Compiles the literals for caseless search of whole blocks; a match reports the id given here,
// not the literal's place in the list. An empty list leaves the database null, which ScanDatabase
// takes as nothing to find.
Status CompileLiterals(const std::vector<std::string>& literals,
                       const std::vector<unsigned>& ids,
                       hs_database** database) {
  *database = nullptr;
  if (literals.empty()) return Status();
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  std::vector<unsigned> flags(literals.size(), HS_FLAG_CASELESS);
  for (const std::string& literal : literals) {
    expressions.push_back(literal.data());
    lengths.push_back(literal.size());
  }
  hs_compile_error* compileError = nullptr;
  if (hs_compile_lit_multi(
          expressions.data(), flags.data(), ids.data(), lengths.data(),
          static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr,
          database, &compileError) != HS_SUCCESS) {
    Status failure = Status::Error(compileError ? compileError->message
                                                : "cannot compile the words");
    hs_free_compile_error(compileError);
    return failure;
  }
  return Status();
}

// Collects, per line that holds a word, the mask of the words it holds.
struct MaskCollector {
  std::string_view data;
  FunctionRef<bool(Line, std::uint32_t)> onLine;
  Line line = {};
  std::uint32_t mask = 0;
  bool open = false;
  bool stopped = false;
  std::size_t resume = 0;  // the first line not yet passed to onLine

  // Hyperscan calls this for each match, in order of match end, so lines are met from first to
  // last. `to` is one past the match, hence the - 1 for its last byte. No word holds a newline, so
  // that byte alone tells the line. A match at or past the open line's end closes that line and
  // opens its own; returning 1 ends the scan.
  static int OnMatch(unsigned id, unsigned long long, unsigned long long to,
                     unsigned, void* context) {
    auto& self = *static_cast<MaskCollector*>(context);
    std::size_t position = static_cast<std::size_t>(to) - 1;
    if (!self.open || position >= self.line.end) {
      if (self.open && !self.Flush()) return 1;
      self.line = LineAround(self.data, position);
      self.mask = 0;
      self.open = true;
    }
    self.mask |= 1u << id;
    return 0;
  }
  // Passes the open line on. `resume` moves past its newline before the call, so a line on which
  // onLine asks to stop still counts as passed.
  bool Flush() {
    open = false;
    resume = line.end + 1;
    if (!onLine(line, mask)) stopped = true;
    return !stopped;
  }
};

// Scans `data` with `database`, calling `onLine` for each line holding a
// match, with the mask of the database's words in it.
ScanEnd ScanDatabase(hs_database* database, hs_scratch* scratch,
                     std::string_view data,
                     FunctionRef<bool(Line, std::uint32_t)> onLine,
                     std::size_t* resume) {
  *resume = 0;
  if (database == nullptr || data.empty()) return ScanEnd::kDone;
  MaskCollector collector{data, onLine};
  // The length parameter is an unsigned int, so a block must be small enough for its size to fit.
  hs_error_t result =
      hs_scan(database, data.data(), static_cast<unsigned>(data.size()), 0,
              scratch, &MaskCollector::OnMatch, &collector);
  *resume = collector.resume;  // an open line may lack words: not passed on
  // Tested before the result, because a scan ended by the callback returns HS_SCAN_TERMINATED,
  // which would otherwise be taken for a failure.
  if (collector.stopped) return ScanEnd::kStopped;
  if (result != HS_SUCCESS) return ScanEnd::kFailed;
  // No later match comes to close the last line, so it is passed on here.
  if (collector.open && !collector.Flush()) return ScanEnd::kStopped;
  return ScanEnd::kDone;
}

}  // namespace

// Folds only ASCII letters and keeps the length, so offsets found in the lowered text hold for the
// original line as well.
std::string LowerCased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

Status WordMatcher::Create(const condengine::ConditionEngine& engine,
                           std::unique_ptr<WordMatcher>* matcher) {
  std::unique_ptr<WordMatcher> created(new WordMatcher());
  created->engine_ = engine;
  condengine::PreparedView view = engine.View();
  std::vector<std::string>& words = created->words_;
  std::vector<std::string> literals;
  std::vector<unsigned> ids;
  // The word count serves as "none yet", as no index can equal it.
  std::size_t longestRequired = view.WordCount();
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    words.emplace_back(view.Word(i));
    // The word stays in words_ but gets no literal. Ids are therefore word indexes, not positions:
    // if word 1 of three holds a newline, the ids are 0 and 2.
    if (words[i].find('\n') != std::string::npos) continue;  // never in a line
    literals.push_back(words[i]);
    ids.push_back(static_cast<unsigned>(i));
    // Keeps the longest required word, and the first of equal length. For required words "to" and
    // "needle" that is "needle".
    if (view.IsRequired(i) &&
        (longestRequired == view.WordCount() ||
         words[i].size() > words[longestRequired].size())) {
      longestRequired = i;
    }
  }
  Status compiled = CompileLiterals(literals, ids, &created->allWords_);
  // With a single word this database would only repeat allWords_, so requiredWord_ stays null.
  if (compiled.ok() && longestRequired < view.WordCount() &&
      view.WordCount() > 1) {
    compiled = CompileLiterals({words[longestRequired]},
                               {static_cast<unsigned>(longestRequired)},
                               &created->requiredWord_);
  }
  // On failure the caller's pointer is untouched, and the databases built so far are freed with
  // `created`.
  if (compiled.ok()) *matcher = std::move(created);
  return compiled;
}

WordMatcher::~WordMatcher() {
  hs_free_database(allWords_);
  hs_free_database(requiredWord_);
}

// With kAnyWord one scan finds the lines and their masks. Otherwise the required word alone picks
// the lines, and each is scanned again for all words. That second way reports no line at all when
// requiredWord_ is null, so it is only for matchers that have one.
ScanEnd WordMatcher::ScanLines(MatcherScratch& scratch, std::string_view data,
                               Narrowing narrowing,
                               FunctionRef<bool(Line, std::uint32_t)> onLine,
                               std::size_t* resume) const {
  if (narrowing == Narrowing::kAnyWord) {
    return ScanDatabase(allWords_, scratch.scratch_, data, onLine, resume);
  }
  // A line holding the required word gets the mask of all its words from a
  // scan of its own, with the other scratch.
  return ScanDatabase(
      requiredWord_, scratch.scratch_, data,
      [&](Line line, std::uint32_t) {
        std::string_view text = TextOf(data, line);
        std::uint32_t mask = 0;
        std::size_t undecided;
        ScanEnd end = ScanDatabase(
            allWords_, scratch.nested_, text,
            [&](Line, std::uint32_t found) {
              mask |= found;
              return true;
            },
            &undecided);
        // If the inner scan fails, the mask is worked out again by plain search, so the line is
        // still passed on with its words.
        return onLine(line, end == ScanEnd::kFailed ? MaskOf(text) : mask);
      },
      resume);
}

// Only the line is lowered, so the words must be in lower case already. A line holding words 0 and
// 2 gives 5.
std::uint32_t WordMatcher::MaskOf(std::string_view line) const {
  std::string lowered = LowerCased(line);
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (lowered.find(words_[i]) != std::string::npos) mask |= 1u << i;
  }
  return mask;
}

std::vector<std::pair<std::size_t, std::size_t>> WordMatcher::WordRanges(
    std::string_view line) const {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::string lowered = LowerCased(line);
  for (const std::string& word : words_) {
    // The search goes on one byte after each hit to find overlapping ones: "aba" in "ababa" is
    // found at 0 and 2. An empty word would be found everywhere and give ranges of no length.
    for (std::size_t at = lowered.find(word);
         at != std::string::npos && !word.empty();
         at = lowered.find(word, at + 1)) {
      ranges.emplace_back(at, at + word.size());
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& range : ranges) {
    // Sorted by start, ranges need comparing only with the last merged one. Overlapping ranges are
    // joined, and so are touching ones: [0,3) and [2,5) become [0,5), [0,2) and [2,4) become
    // [0,4).
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

MatcherScratch::~MatcherScratch() {
  hs_free_scratch(scratch_);
  hs_free_scratch(nested_);
}

// Must succeed before the scratch is used in ScanLines. A matcher without databases needs no
// scratch, as its scans return before using one.
Status MatcherScratch::Allocate(const WordMatcher& matcher) {
  bool needed = false;
  for (hs_database* database : {matcher.allWords_, matcher.requiredWord_}) {
    if (database == nullptr) continue;
    needed = true;
    // Given an existing scratch, hs_alloc_scratch enlarges it if needed, so one scratch ends up
    // fit for both databases.
    if (hs_alloc_scratch(database, &scratch_) != HS_SUCCESS) {
      return Status::Error("cannot allocate the matcher's scratch space");
    }
  }
  // Cloned after the loop, when scratch_ suits both databases. A second one is needed because
  // ScanLines starts a scan inside another's callback, and Hyperscan does not allow a scratch that
  // is in use to serve a further scan.
  if (needed && nested_ == nullptr &&
      hs_clone_scratch(scratch_, &nested_) != HS_SUCCESS) {
    return Status::Error("cannot allocate the matcher's scratch space");
  }
  return Status();
}

}  // namespace condgrep
