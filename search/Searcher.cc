#include <condsearch/Searcher.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "search/LineReports.h"

namespace condsearch {
namespace {

using condengine::FunctionRef;

// Large buffers are scanned in pieces the matcher's 32-bit lengths can take,
// each ending at a line end.
constexpr std::size_t kMaxScan = std::size_t{1} << 30;

// Calls `select` for every line of data[begin, limit); false if stopped.
bool SelectEachLine(std::string_view data, std::size_t begin, std::size_t limit,
                    FunctionRef<bool(Line)> select) {
  LineIterator lines(data, begin, limit);
  for (Line line; lines.Next(&line);) {
    if (!select(line)) return false;
  }
  return true;
}

}  // namespace

// How the lines of one condition are decided: by the mask of their words,
// one lookup in the condition's truth table.
class Searcher::OneCondition {
 public:
  using Words = std::uint32_t;
  explicit OneCondition(Searcher& searcher) : searcher_(searcher) {}
  bool HoldsWithNoWord() { return Holds({}, 0); }
  void UseNoWordResult() {}
  bool Holds(std::string_view, Words mask) {
    return searcher_.matcher_.engine().EvaluateMask(mask);
  }
  bool HoldsIn(std::string_view line, std::uint32_t* words) {
    *words = searcher_.matcher_.MaskOf(line);
    return Holds(line, *words);
  }
  static std::uint32_t MaskOf(Words mask) { return mask; }
  // Lines holding a word; with `narrow`, only those holding the required
  // word, if there is one.
  ScanEnd Scan(std::string_view data, bool narrow,
               FunctionRef<bool(Line, Words)> onLine, std::size_t* resume) {
    const WordMatcher& matcher = searcher_.matcher_;
    Narrowing narrowing = narrow && matcher.HasRequiredWord()
                              ? Narrowing::kRequiredWord
                              : Narrowing::kAnyWord;
    return matcher.ScanLines(searcher_.scratch_, data, narrowing, onLine,
                             resume);
  }

 private:
  Searcher& searcher_;
};

// How lines are decided against a set of conditions: a line is selected
// when any holds; with --which, all that hold are found. The scan finds the
// index words of a line; the other words of its candidates are looked for
// in the line when the set asks for them.
class Searcher::SetOfConditions {
 public:
  using Words = std::span<const std::uint32_t>;
  explicit SetOfConditions(Searcher& searcher)
      : searcher_(searcher), set_(*searcher.matcher_.set()) {}
  bool HoldsWithNoWord() {
    bool holds = Holds({}, {});
    noWordHolding_ = searcher_.holding_;
    return holds;
  }
  void UseNoWordResult() { searcher_.holding_ = noWordHolding_; }
  // `ids`: the index words of `line`.
  bool Holds(std::string_view line, Words ids) {
    const WordMatcher& matcher = searcher_.matcher_;
    bool comparable = false;
    auto isPresent = [&](condengine::ConditionSet::WordId id) {
      if (!comparable) matcher.Comparable(line, &searcher_.comparableLine_);
      comparable = true;
      return matcher.Occurs(searcher_.comparableLine_, id);
    };
    if (!searcher_.settings_.whichConditions) {
      return set_.AnyHolds(ids, isPresent, searcher_.setScratch_);
    }
    std::vector<condengine::ConditionId>& holding = searcher_.holding_;
    holding.clear();
    set_.Match(ids, isPresent, searcher_.setScratch_,
               [&](condengine::ConditionId id) { holding.push_back(id); });
    return !holding.empty();
  }
  // All the words of `line`, found without the matcher.
  bool HoldsIn(std::string_view line, std::uint32_t* words) {
    *words = 0;
    searcher_.matcher_.WordsOf(line, &searcher_.lineWords_);
    if (!searcher_.settings_.whichConditions) {
      return set_.AnyHolds(searcher_.lineWords_, searcher_.setScratch_);
    }
    set_.Match(searcher_.lineWords_, searcher_.setScratch_, searcher_.holding_);
    return !searcher_.holding_.empty();
  }
  static std::uint32_t MaskOf(Words) { return 0; }
  ScanEnd Scan(std::string_view data, bool,
               FunctionRef<bool(Line, Words)> onLine, std::size_t* resume) {
    return searcher_.matcher_.ScanLineWords(searcher_.scratch_, data, onLine,
                                            resume);
  }

 private:
  Searcher& searcher_;
  const condengine::ConditionSet& set_;
  std::vector<condengine::ConditionId> noWordHolding_;
};

template <typename Decider>
std::size_t Searcher::SearchPiece(std::string_view data, bool invert,
                                  OnSelected onSelected, bool* stopped) {
  Decider decider(*this);
  std::size_t selected = 0;
  auto select = [&](Line line, std::uint32_t words) {
    ++selected;
    return onSelected(TextOf(data, line), words);
  };
  auto decide = [&](Line line, typename Decider::Words words) {
    return decider.Holds(TextOf(data, line), words) == invert ||
           select(line, Decider::MaskOf(words));
  };
  auto selectWithoutWords = [&](Line line) {
    decider.UseNoWordResult();
    return select(line, 0);
  };
  bool selectLinesWithoutWords = decider.HoldsWithNoWord() != invert;
  std::size_t resume = 0;
  ScanEnd end;
  if (!selectLinesWithoutWords) {
    // Only lines holding a word can be selected; without inversion, only
    // lines holding the required word can match.
    end = decider.Scan(data, !invert, decide, &resume);
  } else {
    std::size_t next = 0;  // the first line not yet decided
    end = decider.Scan(
        data, false,
        [&](Line line, typename Decider::Words words) {
          if (!SelectEachLine(data, next, line.begin, selectWithoutWords)) {
            return false;
          }
          next = line.end + 1;
          return decide(line, words);
        },
        &resume);
    if (end == ScanEnd::kDone) {
      end = SelectEachLine(data, next, data.size(), selectWithoutWords)
                ? ScanEnd::kDone
                : ScanEnd::kStopped;
    }
  }
  if (end == ScanEnd::kFailed) {
    // The lines the matcher left undecided are decided without it.
    end = SelectEachLine(data, resume, data.size(),
                         [&](Line line) {
                           std::uint32_t words = 0;
                           return decider.HoldsIn(TextOf(data, line), &words) ==
                                      invert ||
                                  select(line, words);
                         })
              ? ScanEnd::kDone
              : ScanEnd::kStopped;
  }
  *stopped = end == ScanEnd::kStopped;
  return selected;
}

std::size_t Searcher::SearchBuffer(std::string_view data, bool invert,
                                   OnSelected onSelected) {
  std::size_t selected = 0;
  bool stopped = false;
  while (!data.empty() && !stopped) {
    std::size_t length = data.size();
    if (length > kMaxScan) {
      const void* newline = memrchr(data.data(), '\n', kMaxScan);
      length = newline ? static_cast<const char*>(newline) - data.data() + 1
                       : kMaxScan;
    }
    std::string_view piece = data.substr(0, length);
    selected +=
        matcher_.set()
            ? SearchPiece<SetOfConditions>(piece, invert, onSelected, &stopped)
            : SearchPiece<OneCondition>(piece, invert, onSelected, &stopped);
    data.remove_prefix(length);
  }
  return selected;
}

namespace {

// One file's lines as they are reported: their numbers, the context around
// selected lines and the most lines a file may select. Lines before a part
// that may be needed as context are kept as copies, at most `before` of them.
class LineReporter {
 public:
  LineReporter(const SearchSettings& settings, LineReports& reports, Sink& sink,
               FileSummary& summary)
      : settings_(settings),
        reports_(reports),
        sink_(sink),
        summary_(summary),
        contextual_(settings.contextBreaks || settings.before > 0 ||
                    settings.after > 0),
        numbered_(settings.lineNumbers || contextual_) {}

  void StartPart(std::string_view part, std::size_t offset) {
    part_ = part;
    offset_ = offset;
    counted_ = next_ = part.data();
    nextNumber_ = lineNumber_;
  }

  // A selected line of the part, with the conditions that hold for it;
  // false once no more are wanted.
  bool Select(std::string_view line, std::uint32_t words,
              std::span<const condengine::ConditionId> conditions) {
    std::size_t number = NumberOf(line.data());
    AfterContext(line.data());
    BeforeContext(line.data(), number);
    BreakBefore(number);
    lastReported_ = number;
    next_ = line.data() + line.size() + 1;
    nextNumber_ = number + 1;
    pendingAfter_ = settings_.after;
    ++summary_.selected;
    ReportedLine report = Report(line, number);
    report.words = words;
    report.conditions = conditions;
    if (!reports_.Selected(sink_, report)) {
      stopped_ = true;
      pendingAfter_ = 0;
    }
    if (summary_.selected >= settings_.maxCount) stopped_ = true;
    return !stopped_;
  }

  // The part is searched: the context after its last selected line, and,
  // unless it is the file's `last`, the number of the next part's first line
  // and the lines that may come before one in it: the last part's lines
  // after its last selected one are never counted.
  void FinishPart(bool last) {
    const char* end = part_.data() + part_.size();
    AfterContext(end);
    if (last) return;
    if (numbered_) lineNumber_ += CountLineEnds(Between(counted_, end));
    if (settings_.before == 0 || stopped_) return;
    if (next_ != part_.data()) tail_.clear();  // older lines are not next to
    std::vector<std::string_view> lines;
    for (const char* at = end; at > next_ && lines.size() < settings_.before;) {
      const char* begin = LineBefore(at, next_);
      lines.emplace_back(begin, static_cast<std::size_t>(at - begin) - 1);
      at = begin;
    }
    std::size_t number = lineNumber_ - lines.size();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      tail_.push_back({std::string(*line), number++, OffsetOf(line->data())});
    }
    while (tail_.size() > settings_.before) tail_.pop_front();
  }

  bool stopped() const { return stopped_; }
  // Whether context after the last selected line is still to be shown.
  bool OwesContext() const { return pendingAfter_ > 0; }

 private:
  struct KeptLine {
    std::string text;
    std::size_t number;
    std::size_t offset;
  };

  std::size_t NumberOf(const char* at) {
    if (!numbered_) return 0;
    lineNumber_ += CountLineEnds(Between(counted_, at));
    counted_ = at;
    return lineNumber_;
  }
  static std::string_view Between(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
  }
  std::size_t OffsetOf(const char* at) const {
    return offset_ + static_cast<std::size_t>(at - part_.data());
  }
  // A line of the part; only the last line of a file can end without a
  // "\n", and parts end at line ends.
  ReportedLine Report(std::string_view text, std::size_t number) const {
    ReportedLine report;
    report.text = text;
    report.number = number;
    report.offset = OffsetOf(text.data());
    report.binary = summary_.binary;
    report.newline = text.data() + text.size() < part_.data() + part_.size();
    return report;
  }
  // The start of the line that ends just before `at`, not before `limit`.
  static const char* LineBefore(const char* at, const char* limit) {
    const void* newline =
        at - 1 > limit ? memrchr(limit, '\n', at - 1 - limit) : nullptr;
    return newline ? static_cast<const char*>(newline) + 1 : limit;
  }

  // Groups of lines that are not next to each other are told apart.
  void BreakBefore(std::size_t number) {
    if (contextual_ && lastReported_ != 0 && number > lastReported_ + 1) {
      sink_.ContextBreak();
    }
  }

  // A context line; `kept` for one kept from an earlier part.
  void Context(std::string_view text, std::size_t number, bool kept,
               std::size_t offset) {
    BreakBefore(number);
    ReportedLine report;
    if (kept) {
      report.text = text;
      report.number = number;
      report.offset = offset;
      report.binary = summary_.binary;
    } else {
      report = Report(text, number);
    }
    reports_.Context(sink_, report);
    lastReported_ = number;
  }

  // Lines after the last selected one, up to `limit`.
  void AfterContext(const char* limit) {
    const char* end = part_.data() + part_.size();
    while (pendingAfter_ > 0 && next_ < limit) {
      const void* newline = std::memchr(next_, '\n', end - next_);
      const char* lineEnd = newline ? static_cast<const char*>(newline) : end;
      Context({next_, static_cast<std::size_t>(lineEnd - next_)}, nextNumber_,
              false, 0);
      next_ = lineEnd + 1;
      ++nextNumber_;
      --pendingAfter_;
    }
  }

  // Lines before the selected one at `at`, numbered `number`, that are not
  // yet reported: from the kept lines, then from the part.
  void BeforeContext(const char* at, std::size_t number) {
    if (settings_.before == 0) return;
    std::size_t wanted = std::min(settings_.before, number - 1 - lastReported_);
    std::vector<std::string_view> lines;  // nearest first
    for (const char* end = at; end > next_ && lines.size() < wanted;) {
      const char* begin = LineBefore(end, next_);
      lines.emplace_back(begin, static_cast<std::size_t>(end - begin) - 1);
      end = begin;
    }
    std::size_t fromTail = std::min(wanted - lines.size(), tail_.size());
    for (std::size_t i = tail_.size() - fromTail; i < tail_.size(); ++i) {
      Context(tail_[i].text, tail_[i].number, true, tail_[i].offset);
    }
    tail_.clear();
    std::size_t first = number - lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
      Context(lines[i], first++, false, 0);
    }
  }

  const SearchSettings& settings_;
  LineReports& reports_;
  Sink& sink_;
  FileSummary& summary_;
  const bool contextual_;  // groups of lines are told apart
  const bool numbered_;
  std::string_view part_;
  std::size_t offset_ = 0;         // of the part in the file
  const char* counted_ = nullptr;  // lines before it are counted
  std::size_t lineNumber_ = 1;     // of the line at counted_
  const char* next_ = nullptr;     // the first line not yet reported
  std::size_t nextNumber_ = 1;     // its number
  std::size_t lastReported_ = 0;   // the number of the last line reported
  std::size_t pendingAfter_ = 0;   // context lines still to come
  std::deque<KeptLine> tail_;      // unreported lines before the part
  bool stopped_ = false;
};

}  // namespace

bool Searcher::Cancelled() const {
  return settings_.cancel != nullptr &&
         settings_.cancel->load(std::memory_order_relaxed);
}

Status Searcher::Search(const Target& target, Sink& sink) {
  if (Status opened = reader_.Open(target, !settings_.binaryAsText);
      !opened.ok()) {
    return opened.About(target.label);
  }
  sink.Begin(target);
  FileSummary summary;
  LineReports reports(matcher_, settings_.matches, matchBatch_);
  LineReporter reporter(settings_, reports, sink, summary);
  // With -m 0 nothing is selected, and nothing need be read.
  for (bool more = settings_.maxCount > 0; more && !Cancelled();) {
    std::string_view part;
    if (Status read = reader_.Next(&part); !read.ok()) {
      return read.About(target.label);
    }
    if (part.empty()) break;
    summary.bytes += part.size();
    // Known from the first part on, but a pipe may turn out to be binary
    // later in its head.
    summary.binary = !settings_.binaryAsText && reader_.HeadHasNul();
    if (summary.binary && settings_.skipBinary) {
      summary.selected = 0;
      break;
    }
    if (summary.binary && summary.binaryOffset == SIZE_MAX) {
      // The NUL seen in the head may lie past this part's last line.
      if (const void* nul = std::memchr(part.data(), '\0', part.size())) {
        summary.binaryOffset = reader_.PartOffset() +
                               (static_cast<const char*>(nul) - part.data());
      }
    }
    reporter.StartPart(part, reader_.PartOffset());
    if (!reporter.stopped()) {
      SearchBuffer(part, settings_.invert,
                   [&](std::string_view line, std::uint32_t words) {
                     return reporter.Select(line, words, Holding());
                   });
    }
    reporter.FinishPart(reader_.AtEnd());
    if (!reader_.IsRegular()) sink.PartDone();
    more = !reporter.stopped() || reporter.OwesContext();
  }
  sink.End(summary);
  return Status();
}

}  // namespace condsearch
