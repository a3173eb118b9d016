// Internal to condsearch: a line told to a sink with the matches of its
// words, in batches. Shared by the Searcher and the WholeFileSearcher.

#ifndef CONDENGINE_SEARCH_LINEREPORTS_H_
#define CONDENGINE_SEARCH_LINEREPORTS_H_

#include <condsearch/Matcher.h>
#include <condsearch/Sink.h>

#include <vector>

namespace condsearch {

class LineReports {
 public:
  // Lines are told with their matches when `matches` says so, collected in
  // `batch` (kept by the caller from file to file).
  LineReports(const WordMatcher& matcher, MatchReport matches,
              std::vector<MatchRange>& batch)
      : matcher_(matcher), matches_(matches), batch_(batch) {}

  // `line` told to `sink` as selected, with its matches in batches; returns
  // what Selected returned.
  bool Selected(Sink& sink, ReportedLine line);
  // `line` told to `sink` as context, with its matches when asked for.
  void Context(Sink& sink, ReportedLine line);

 private:
  // Calls `first` with the line and its first batch of matches, then
  // `sink.MoreMatches` with each further batch.
  template <typename First>
  void WithMatches(Sink& sink, ReportedLine& line, First first);

  const WordMatcher& matcher_;
  const MatchReport matches_;
  std::vector<MatchRange>& batch_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_LINEREPORTS_H_
