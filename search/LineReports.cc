/*
 * Tells a sink of a line together with its word matches, a batch at a time, so that a line with
 * very many matches needs no list of them all.
 */
#include "search/LineReports.h"

namespace condsearch {

template <typename First>
void LineReports::WithMatches(Sink& sink, ReportedLine& line, First first) {
  batch_.clear();
  bool firstDone = false;
  auto hand = [&](bool more) {
    line.matches = batch_;
    line.moreMatches = more;
    if (firstDone) {
      sink.MoreMatches(line);
    } else {
      first(line);
      firstDone = true;
    }
    batch_.clear();
  };
  matcher_.ForEachMarkedRange(line.text,
                              [&](std::size_t begin, std::size_t end) {
                                // A full batch waits for the next match, so `more` is known to be
                                // true; exactly kMatchBatch matches make one batch, with `more`
                                // false.
                                if (batch_.size() == kMatchBatch) hand(true);
                                batch_.push_back({begin, end});
                              });
  // Also runs for a line without matches, which reaches `first` with an empty batch.
  hand(false);
}

bool LineReports::Selected(Sink& sink, ReportedLine line) {
  if (matches_ == MatchReport::kNone) return sink.Selected(line);
  bool more = true;
  WithMatches(sink, line,
              [&](const ReportedLine& first) { more = sink.Selected(first); });
  return more;
}

void LineReports::Context(Sink& sink, ReportedLine line) {
  if (matches_ != MatchReport::kSelectedAndContext) {
    sink.Context(line);
    return;
  }
  WithMatches(sink, line,
              [&](const ReportedLine& first) { sink.Context(first); });
}

}  // namespace condsearch
