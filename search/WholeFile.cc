#include <condsearch/Lines.h>
#include <condsearch/WholeFile.h>

#include <algorithm>

#include "search/LineReports.h"

namespace condsearch {
namespace {

using condengine::FunctionRef;

// Calls `onLine` with each line of `data` that holds a word, and its mask,
// in order, until it returns false; false if it did. Lines the matcher
// leaves undecided are decided without it.
bool ForEachWordLine(const WordMatcher& matcher, MatcherScratch& scratch,
                     std::string_view data,
                     FunctionRef<bool(Line, std::uint32_t)> onLine) {
  std::size_t resume = 0;
  ScanEnd end =
      matcher.ScanLines(scratch, data, Narrowing::kAnyWord, onLine, &resume);
  if (end != ScanEnd::kFailed) return end == ScanEnd::kDone;
  LineIterator lines(data, resume);
  for (Line line; lines.Next(&line);) {
    std::uint32_t mask = matcher.MaskOf(TextOf(data, line));
    if (mask != 0 && !onLine(line, mask)) return false;
  }
  return true;
}

// The numbers of the lines of a file read in parts, counted only when
// wanted.
class LineNumbers {
 public:
  explicit LineNumbers(bool counted) : counted_(counted) {}

  void StartPart(std::string_view part) {
    part_ = part;
    countedTo_ = 0;
  }
  // The number of the line that starts at `position` of the part, at or
  // after the last position asked for.
  std::size_t At(std::size_t position) {
    if (!counted_) return 0;
    number_ += CountLineEnds(part_.substr(countedTo_, position - countedTo_));
    countedTo_ = position;
    return number_;
  }
  // Counts the rest of the part, for the next one; none follows the file's
  // `last`.
  void FinishPart(bool last) {
    if (!last) At(part_.size());
  }

 private:
  const bool counted_;
  std::string_view part_;
  std::size_t countedTo_ = 0;
  std::size_t number_ = 1;  // of the line at countedTo_
};

// Line `line` of `part` as the sink is told it; a binary file's lines are
// never told. Parts end at line ends: only the last line of a file can end
// without a "\n".
ReportedLine Shown(std::string_view part, Line line, std::size_t number,
                   std::size_t partOffset, std::uint32_t words) {
  ReportedLine shown;
  shown.text = TextOf(part, line);
  shown.number = number;
  shown.offset = partOffset + line.begin;
  shown.newline = line.end < part.size();
  shown.words = words;
  return shown;
}

// The words that can be found in a line at all: a word holding a line end
// never is.
std::uint32_t FindableWords(const WordMatcher& matcher) {
  std::uint32_t findable = 0;
  for (std::size_t i = 0; i < matcher.words().size(); ++i) {
    if (matcher.words()[i].find('\n') == std::string::npos) findable |= 1u << i;
  }
  return findable;
}

}  // namespace

// Why stopping early is safe. Let M be the mask of the words found so far
// and F the mask of the whole file. F is the OR of the lines' masks, so
// M ⊆ F; a line's mask holds only words that can be found in a line, so
// F ⊆ M ∪ W, W the findable words. Call the masks S with M ⊆ S ⊆ M ∪ W
// reachable from M. The loop below computes, by induction over the bits of
// W taken one at a time, canBecomeTrue[M] = OR and mustStayTrue[M] = AND of
// Holds(S) over the masks reachable from M: after bit i, each entry covers
// the masks that add any subset of the bits done so far, since those adding
// bit i are exactly the ones reachable from M | bit i. F is reachable from
// M, so when canBecomeTrue[M] is false, Holds(F) is false, and when
// mustStayTrue[M] is true, Holds(F) is true; M is reachable from itself, so
// in both cases Holds(F) == Holds(M): the rest of the file cannot change
// the answer.
FileVerdicts::FileVerdicts(const WordMatcher& matcher) {
  std::size_t masks = std::size_t{1} << matcher.words().size();
  holds_.resize(masks);
  for (std::size_t mask = 0; mask < masks; ++mask) {
    holds_[mask] =
        matcher.engine().EvaluateMask(static_cast<std::uint32_t>(mask));
  }
  canBecomeTrue_ = mustStayTrue_ = holds_;
  std::uint32_t findable = FindableWords(matcher);
  for (std::size_t bit = 1; bit < masks; bit <<= 1) {
    if ((findable & bit) == 0) continue;
    for (std::size_t mask = 0; mask < masks; ++mask) {
      if ((mask & bit) != 0) continue;
      canBecomeTrue_[mask] = canBecomeTrue_[mask] || canBecomeTrue_[mask | bit];
      mustStayTrue_[mask] = mustStayTrue_[mask] && mustStayTrue_[mask | bit];
    }
  }
}

WholeFileSearcher::WholeFileSearcher(const WordMatcher& matcher,
                                     const SearchSettings& settings,
                                     WholeFileReport report,
                                     std::size_t partSize,
                                     std::size_t keptBytes)
    : matcher_(matcher),
      settings_(settings),
      report_(report),
      keptBytes_(keptBytes),
      verdicts_(matcher),
      reader_(partSize) {
  if (settings.output) {
    reader_.RefuseFile(settings.output->first, settings.output->second);
  }
}

bool WholeFileSearcher::Cancelled() const {
  return settings_.cancel != nullptr &&
         settings_.cancel->load(std::memory_order_relaxed);
}

// Once the answer is known, the file is read on only for lines still to be
// counted or kept: none when it is not selected or only the answer is
// wanted, none beyond the most lines a file may show.
bool WholeFileSearcher::CanStop(const Scan& scan) const {
  return verdicts_.Decided(scan.mask) &&
         (report_ == WholeFileReport::kDecision ||
          !verdicts_.Holds(scan.mask) || scan.wordLines >= settings_.maxCount);
}

void WholeFileSearcher::Keep(const ReportedLine& line, Scan* scan) {
  if (scan->overflowed) return;
  std::string_view text = line.text;
  std::size_t size =
      kept_.size() + text.size() + (keptLines_.size() + 1) * sizeof(KeptLine);
  if (size > keptBytes_) {
    scan->overflowed = true;
    kept_.clear();
    keptLines_.clear();
    return;
  }
  keptLines_.push_back({kept_.size(), text.size(), line.number, line.offset,
                        line.words, line.newline});
  kept_ += text;
}

Status WholeFileSearcher::FirstPass(Scan* scan) {
  kept_.clear();
  keptLines_.clear();
  LineNumbers numbers(settings_.lineNumbers);
  bool keeps = report_ == WholeFileReport::kLines;
  for (bool more = !CanStop(*scan); more && !Cancelled();) {
    std::string_view part;
    if (Status read = reader_.Next(&part); !read.ok()) return read;
    if (part.empty()) break;
    scan->bytes += part.size();
    scan->binary = !settings_.binaryAsText && reader_.HeadHasNul();
    if (scan->binary && settings_.skipBinary) {
      scan->skipped = true;
      break;
    }
    numbers.StartPart(part);
    more = ForEachWordLine(
        matcher_, scratch_, part, [&](Line line, std::uint32_t mask) {
          scan->mask |= mask;
          ++scan->wordLines;
          if (keeps && !scan->binary && scan->wordLines <= settings_.maxCount) {
            Keep(Shown(part, line, numbers.At(line.begin), reader_.PartOffset(),
                       mask),
                 scan);
          }
          return !CanStop(*scan);
        });
    numbers.FinishPart(reader_.AtEnd());
  }
  return Status();
}

void WholeFileSearcher::ReportKept(LineReports& reports, Sink& sink,
                                   FileSummary& summary) {
  for (const KeptLine& line : keptLines_) {
    ++summary.selected;
    ReportedLine shown;
    shown.text = std::string_view(kept_.data() + line.begin, line.size);
    shown.number = line.number;
    shown.offset = line.offset;
    shown.words = line.words;
    shown.newline = line.newline;
    if (!reports.Selected(sink, shown)) return;
  }
}

// The lines of a regular file are found again from its start; a stream's
// are gone.
Status WholeFileSearcher::ReportByRereading(const Target& target,
                                            LineReports& reports, Sink& sink,
                                            FileSummary& summary) {
  if (!reader_.IsRegular()) {
    return Status::Error("more lines to show than the " +
                         std::to_string(keptBytes_) +
                         " bytes kept of a stream; save it to a file first");
  }
  if (Status opened = reader_.Open(target, !settings_.binaryAsText);
      !opened.ok()) {
    return opened;
  }
  LineNumbers numbers(settings_.lineNumbers);
  for (bool more = settings_.maxCount > 0; more && !Cancelled();) {
    std::string_view part;
    if (Status read = reader_.Next(&part); !read.ok()) return read;
    if (part.empty()) break;
    numbers.StartPart(part);
    more = ForEachWordLine(
        matcher_, scratch_, part, [&](Line line, std::uint32_t mask) {
          ++summary.selected;
          return reports.Selected(sink,
                                  Shown(part, line, numbers.At(line.begin),
                                        reader_.PartOffset(), mask)) &&
                 summary.selected < settings_.maxCount;
        });
    numbers.FinishPart(reader_.AtEnd());
  }
  return Status();
}

// A binary file's lines are not shown, and counts need none.
Status WholeFileSearcher::ReportSelected(const Target& target, const Scan& scan,
                                         Sink& sink, FileSummary* summary) {
  if (report_ != WholeFileReport::kLines || scan.binary) {
    summary->selected = std::min(scan.wordLines, settings_.maxCount);
    return Status();
  }
  LineReports reports(matcher_, settings_.matches, matchBatch_);
  if (!scan.overflowed) {
    ReportKept(reports, sink, *summary);
    return Status();
  }
  return ReportByRereading(target, reports, sink, *summary);
}

Status WholeFileSearcher::Search(const Target& target, Sink& sink) {
  if (Status opened = reader_.Open(target, !settings_.binaryAsText);
      !opened.ok()) {
    return opened.About(target.label);
  }
  sink.Begin(target);
  Scan scan;
  if (Status read = FirstPass(&scan); !read.ok()) {
    return read.About(target.label);
  }
  FileSummary summary;
  summary.bytes = scan.bytes;
  summary.binary = scan.binary;
  summary.selectedAsFile = !scan.skipped && verdicts_.Holds(scan.mask);
  if (summary.selectedAsFile) {
    if (Status reported = ReportSelected(target, scan, sink, &summary);
        !reported.ok()) {
      return reported.About(target.label);
    }
  }
  sink.End(summary);
  return Status();
}

}  // namespace condsearch
