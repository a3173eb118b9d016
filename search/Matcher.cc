/*
 * Finds the words of one condition, or of a set of conditions, in text. Create collects the words
 * and Compile builds hs databases from them; ScanLines and ScanLineWords run these through a
 * LineCollector, which turns single matches into lines with their words. A MatcherScratch must be
 * allocated for the matcher before it scans. MaskOf, WordsOf and ForEachMarkedRange search a
 * single line without a database and keep to the same rules of case and boundary.
 */
#include <condsearch/Matcher.h>
#include <hs.h>

#include <algorithm>
#include <optional>

#include "search/DatabaseCache.h"

namespace condsearch {

// The words found on a line, as a mask by letter (one condition) or as
// the ids of a set's words.
struct WordMask {
  // One bit a word, so ids must be below 32: ids 0 and 3 together give 9.
  std::uint32_t bits = 0;
  void Add(unsigned id) { bits |= 1u << id; }
  void Clear() { bits = 0; }
};
struct WordIds {
  // Borrowed, not owned. A word that occurs twice on a line can be listed twice.
  std::vector<std::uint32_t>* ids;
  void Add(unsigned id) { ids->push_back(id); }
  void Clear() { ids->clear(); }
};

// Collects, per line that holds a word, the words it holds.
template <typename Words>
struct LineCollector {
  const WordMatcher& matcher;
  std::string_view data;
  condengine::FunctionRef<bool(Line, const Words&)> onLine;
  Words words;
  Line line = {};
  // Whether `line` still collects words and has not been passed to onLine.
  bool open = false;
  bool stopped = false;
  std::size_t resume = 0;  // the first line not yet passed to onLine

  // Called by hs_scan for each match, in order of the matches' ends, which is why a match beyond
  // the current line completes that line. `to` is the offset after the word's last byte; returning
  // 1 ends the scan.
  static int OnMatch(unsigned id, unsigned long long, unsigned long long to,
                     unsigned, void* context) {
    auto& self = *static_cast<LineCollector*>(context);
    std::size_t end = static_cast<std::size_t>(to);
    // Only the end of a match is used, so the start is worked out from the word's length.
    if (self.matcher.boundary_ != Boundary::kAnywhere &&
        !self.matcher.StandsAlone(self.data,
                                  end - self.matcher.words_[id].size(), end)) {
      return 0;
    }
    // The last byte of the word, which is on the same line as the rest, since words with a line
    // end are not compiled. In "ab\ncd" a match of "cd" ends at 5, so position is 4; a line open
    // from 0 to 2 is passed on and the next one starts at 3.
    std::size_t position = end - 1;
    if (!self.open || position >= self.line.end) {
      if (self.open && !self.Flush()) return 1;
      self.line = LineAround(self.data, position, self.resume);
      self.words.Clear();
      self.open = true;
    }
    self.words.Add(id);
    return 0;
  }
  bool Flush() {
    open = false;
    // Moved on before the call, so a line at which onLine stops the scan still counts as passed
    // on.
    resume = line.end + 1;
    if (!onLine(line, words)) stopped = true;
    return !stopped;
  }

  // Scans `data` with `database`; on a failure, `*resumeAt` is where the
  // lines not yet passed on begin.
  ScanEnd Scan(hs_database* database, hs_scratch* scratch,
               std::size_t* resumeAt) {
    *resumeAt = 0;
    // Without a database there are no words to look for, and no line is passed on.
    if (database == nullptr || data.empty()) return ScanEnd::kDone;
    // hs_scan takes the length as an unsigned int, so `data` must not be longer than that can
    // hold.
    hs_error_t result =
        hs_scan(database, data.data(), static_cast<unsigned>(data.size()), 0,
                scratch, &LineCollector::OnMatch, this);
    *resumeAt = resume;  // an open line may lack words: not passed on
    // Tested before the result, because a scan ended by OnMatch does not return HS_SUCCESS either
    // and would be taken for a failure.
    if (stopped) return ScanEnd::kStopped;
    if (result != HS_SUCCESS) return ScanEnd::kFailed;
    // No later match completes the last line, so it is passed on here.
    if (open && !Flush()) return ScanEnd::kStopped;
    return ScanEnd::kDone;
  }
};

using condengine::FunctionRef;

// The index of a word in the view is its id in the databases and its bit in the masks. `*matcher`
// is set only on success.
Status WordMatcher::Create(const condengine::ConditionEngine& engine,
                           const MatchSettings& settings,
                           std::unique_ptr<WordMatcher>* matcher) {
  std::unique_ptr<WordMatcher> created(new WordMatcher(settings));
  created->engine_ = engine;
  condengine::PreparedView view = engine.View();
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    // When case is ignored, Occurs looks for these in lower-cased text, so the form without case
    // has to be taken.
    created->words_.emplace_back(settings.caseSensitive ? view.Spelling(i)
                                                        : view.Word(i));
  }
  // The longest required word narrows the scan best.
  std::optional<std::size_t> required;
  // With a single word both databases would be the same, so no required word is chosen. Otherwise
  // the longest wins, and the first of equally long ones.
  for (std::size_t i = 0; i < view.WordCount() && view.WordCount() > 1; ++i) {
    if (view.IsRequired(i) &&
        (!required || view.Word(i).size() > view.Word(*required).size())) {
      required = i;
    }
  }
  Status compiled = created->Compile(
      std::vector<bool>(created->words_.size(), true), required);
  if (compiled.ok()) *matcher = std::move(created);
  return compiled;
}

// Takes over the set, and frees it if compiling fails.
Status WordMatcher::Create(std::unique_ptr<condengine::ConditionSet> set,
                           const MatchSettings& settings,
                           std::unique_ptr<WordMatcher>* matcher) {
  std::unique_ptr<WordMatcher> created(new WordMatcher(settings));
  for (condengine::ConditionSet::WordId id = 0; id < set->WordCount(); ++id) {
    created->words_.emplace_back(settings.caseSensitive ? set->Spelling(id)
                                                        : set->Word(id));
  }
  // Words shared by many conditions are taken to be common.
  set->SetWordFrequencies(set->ConditionsPerWord());
  // The lines without an index word are decided as lines without words.
  std::vector<bool> scanned(set->WordCount());
  for (condengine::ConditionSet::WordId id = 0; id < set->WordCount(); ++id) {
    // Only index words are scanned for, but words_ keeps all of them, so ids remain those of the
    // set and WordsOf finds the others too.
    scanned[id] = set->IsIndexWord(id);
  }
  created->set_ = std::move(set);
  Status compiled = created->Compile(scanned, std::nullopt);
  if (compiled.ok()) *matcher = std::move(created);
  return compiled;
}

WordMatcher::WordMatcher(const MatchSettings& settings)
    : boundary_(settings.boundary), caseSensitive_(settings.caseSensitive) {}

// Words left out keep their number: of words 0, 1 and 2 without 1, the ids are 0 and 2.
Status WordMatcher::Compile(const std::vector<bool>& scanned,
                            std::optional<std::size_t> required) {
  unsigned flag = caseSensitive_ ? 0 : HS_FLAG_CASELESS;
  LiteralSet scan;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (words_[i].find('\n') != std::string::npos) continue;  // never in a line
    if (!scanned[i]) continue;
    scan.literals.push_back(words_[i]);
    scan.flags.push_back(flag);
    scan.ids.push_back(static_cast<unsigned>(i));
  }
  Status compiled = CompileCached(scan, &allWords_);
  // Without a required word requiredWord_ stays as it is, and only allWords_ is built.
  if (compiled.ok() && required) {
    compiled = CompileLiteralSet(
        {{words_[*required]}, {flag}, {static_cast<unsigned>(*required)}},
        &requiredWord_);
  }
  return compiled;
}

// Both databases belong to the matcher alone; hs_free_database accepts null, as after a failed
// Compile.
WordMatcher::~WordMatcher() {
  hs_free_database(allWords_);
  hs_free_database(requiredWord_);
}

// Passes each line that holds a word to onLine, with the mask of its words. A narrowing other than
// kAnyWord scans for the required word alone, so it needs a matcher that has one: with no such
// database no line would be reported.
ScanEnd WordMatcher::ScanLines(MatcherScratch& scratch, std::string_view data,
                               Narrowing narrowing,
                               FunctionRef<bool(Line, std::uint32_t)> onLine,
                               std::size_t* resume) const {
  auto passMask = [&](Line line, const WordMask& words) {
    return onLine(line, words.bits);
  };
  if (narrowing == Narrowing::kAnyWord) {
    return LineCollector<WordMask>{*this, data, passMask, {}}.Scan(
        allWords_, scratch.scratch_, resume);
  }
  // A line holding the required word gets the mask of all its words from a
  // scan of its own, with the other scratch.
  auto withAllWords = [&](Line line, const WordMask&) {
    // The line is scanned by itself, which leaves boundaries as they were, since StandsAlone
    // treats the ends of its text as line ends.
    std::string_view text = TextOf(data, line);
    std::uint32_t mask = 0;
    auto addMask = [&](Line, const WordMask& words) {
      mask |= words.bits;
      return true;
    };
    std::size_t undecided;
    // Runs inside the callback of the outer scan, whose scratch is in use until that scan returns;
    // hence nested_.
    ScanEnd end = LineCollector<WordMask>{*this, text, addMask, {}}.Scan(
        allWords_, scratch.nested_, &undecided);
    // A failed inner scan may have missed words, so the mask is then worked out afresh without the
    // database.
    return onLine(line, end == ScanEnd::kFailed ? MaskOf(text) : mask);
  };
  return LineCollector<WordMask>{*this, data, withAllWords, {}}.Scan(
      requiredWord_, scratch.scratch_, resume);
}

// The ids passed to onLine live in the scratch and are overwritten for the next line, so onLine
// must copy what it wants to keep.
ScanEnd WordMatcher::ScanLineWords(
    MatcherScratch& scratch, std::string_view data,
    FunctionRef<bool(Line, std::span<const std::uint32_t>)> onLine,
    std::size_t* resume) const {
  auto passIds = [&](Line line, const WordIds& words) {
    return onLine(line, *words.ids);
  };
  return LineCollector<WordIds>{*this, data, passIds, {&scratch.ids_}}.Scan(
      allWords_, scratch.scratch_, resume);
}

// Unlike a scan this tries every word, index word or not, and lists each id once, in rising order.
void WordMatcher::WordsOf(std::string_view line,
                          std::vector<std::uint32_t>* ids) const {
  ids->clear();
  std::string text = Comparable(line);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (Occurs(text, i)) ids->push_back(static_cast<std::uint32_t>(i));
  }
}

// `text` must come from Comparable. The search goes on one byte after a failed place, not after
// the whole word: "a-a" in "xa-a-a" fails at 1, after the x, but stands alone at 3.
bool WordMatcher::Occurs(std::string_view text, std::size_t i) const {
  const std::string& word = words_[i];
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1)) {
    if (StandsAlone(text, at, at + word.size())) return true;
  }
  return false;
}

// The ends of `data` count as line ends, so a line alone and a line within a larger text are
// judged alike. With kWord, "cat" does not stand alone in "cat_s", as '_' belongs to words.
bool WordMatcher::StandsAlone(std::string_view data, std::size_t from,
                              std::size_t to) const {
  auto isWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
  };
  char before = from == 0 ? '\n' : data[from - 1];
  char after = to >= data.size() ? '\n' : data[to];
  switch (boundary_) {
    case Boundary::kWord:
      return !isWord(before) && !isWord(after);
    case Boundary::kLine:
      return before == '\n' && after == '\n';
    case Boundary::kAnywhere:
      break;
  }
  return true;
}

std::string WordMatcher::Comparable(std::string_view text) const {
  std::string comparable;
  Comparable(text, &comparable);
  return comparable;
}

// Lower-casing in place keeps the length, so offsets found in the result hold for the original
// line.
void WordMatcher::Comparable(std::string_view text, std::string* out) const {
  out->assign(text);
  if (!caseSensitive_) condengine::LowerCaseInPlace(out->data(), out->size());
}

std::uint32_t WordMatcher::MaskOf(std::string_view line) const {
  std::string text = Comparable(line);
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (Occurs(text, i)) mask |= 1u << i;
  }
  return mask;
}

void WordMatcher::ForEachMarkedRange(
    std::string_view line,
    FunctionRef<void(std::size_t, std::size_t)> onRange) const {
  std::string text = Comparable(line);
  // One cursor a word at its next occurrence that stands where words must,
  // from where the last match ended: matches are taken leftmost, the longest
  // of those starting together, and do not overlap, as grep takes them.
  constexpr std::size_t kNone = std::string::npos;
  std::vector<std::size_t> next(words_.size(), 0);
  auto advance = [&](std::size_t i, std::size_t from) {
    const std::string& word = words_[i];
    // An empty word would be found everywhere and its match would not move the cursors on, so the
    // loop below would not end.
    std::size_t at = word.empty() ? kNone : text.find(word, from);
    while (at != kNone && !StandsAlone(text, at, at + word.size())) {
      at = text.find(word, at + 1);
    }
    next[i] = at;
  };
  for (std::size_t i = 0; i < words_.size(); ++i) advance(i, 0);
  for (;;) {
    std::size_t best = words_.size();
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (next[i] == kNone) continue;
      // For "foo" and "foobar" in "foobar foo" both cursors start at 0 and the longer word takes 0
      // to 6; "foo" then moves to 7 and is marked from 7 to 10.
      if (best == words_.size() || next[i] < next[best] ||
          (next[i] == next[best] && words_[i].size() > words_[best].size())) {
        best = i;
      }
    }
    if (best == words_.size()) return;
    std::size_t begin = next[best];
    std::size_t end = begin + words_[best].size();
    onRange(begin, end);
    for (std::size_t i = 0; i < words_.size(); ++i) {
      // Only cursors that fall inside the match just marked are searched again; the others are
      // still right. The winner's own is always among them, so each round moves forward.
      if (next[i] != kNone && next[i] < end) advance(i, end);
    }
  }
}

std::vector<std::pair<std::size_t, std::size_t>> WordMatcher::WordRanges(
    std::string_view line) const {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ForEachMarkedRange(line, [&](std::size_t begin, std::size_t end) {
    ranges.emplace_back(begin, end);
  });
  return ranges;
}

MatcherScratch::~MatcherScratch() {
  hs_free_scratch(scratch_);
  hs_free_scratch(nested_);
}

// Must succeed before a scan with this matcher. Without any database nothing is allocated, as Scan
// then returns before it uses the scratch.
Status MatcherScratch::Allocate(const WordMatcher& matcher) {
  bool needed = false;
  for (hs_database* database : {matcher.allWords_, matcher.requiredWord_}) {
    if (database == nullptr) continue;
    needed = true;
    // Enlarges scratch_ when it is too small for this database, so that after the loop it fits
    // both.
    if (hs_alloc_scratch(database, &scratch_) != HS_SUCCESS) {
      return Status::Error("cannot allocate the matcher's scratch space");
    }
  }
  if (needed && nested_ == nullptr &&
      hs_clone_scratch(scratch_, &nested_) != HS_SUCCESS) {
    return Status::Error("cannot allocate the matcher's scratch space");
  }
  return Status();
}

}  // namespace condsearch
