// Whole-file conditions (--files): a file is selected when the condition
// holds over the whole file, a word present anywhere in it counting as
// present; of a selected file, the lines holding any of the condition's
// words are reported.
//
// One pass per file: the word mask of the file is the OR of its lines'
// masks, decided with one lookup in the truth table at the end. The lines
// to report are known only then, so while a file is read the lines holding
// a word are kept, up to a bound; a regular file whose lines outgrow it is
// read a second time for them, and a stream whose lines outgrow it is an
// error for that stream. A file stops being read as soon as no word still
// to be found can change its answer (see FileVerdicts).
//
// Example:
//   WholeFileSearcher searcher(matcher, settings, WholeFileReport::kLines);
//   if (Status ready = searcher.Init(); ready.ok())
//     Status searched = searcher.Search(target, printer);
//
// Thread safety: one WholeFileSearcher per thread; the WordMatcher may be
// shared.

#ifndef CONDENGINE_SEARCH_WHOLEFILE_H_
#define CONDENGINE_SEARCH_WHOLEFILE_H_

#include <condsearch/FileReader.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <condsearch/Sink.h>
#include <condsearch/Status.h>
#include <condsearch/Target.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace condsearch {

// What the answer for a file can still become, given the mask of the words
// found in it so far. Built once per condition.
class FileVerdicts {
 public:
  explicit FileVerdicts(const WordMatcher& matcher);

  // Whether the condition holds for a file whose words are `mask`.
  bool Holds(std::uint32_t mask) const { return holds_[mask]; }
  // Whether no word still to be found can change Holds(mask): the answer
  // is known and the rest of the file need not be read for it.
  bool Decided(std::uint32_t mask) const {
    return !canBecomeTrue_[mask] || mustStayTrue_[mask];
  }

 private:
  std::vector<bool> holds_;
  std::vector<bool> canBecomeTrue_;  // some reachable mask holds
  std::vector<bool> mustStayTrue_;   // every reachable mask holds
};

// How much of a file the sink needs.
enum class WholeFileReport {
  kDecision,  // whether the file is selected (-l, -L, -q)
  kCount,     // and how many of its lines hold a word (-c)
  kLines,     // and those lines themselves
};

class WholeFileSearcher {
 public:
  // The most bytes of lines kept per file, before a second read.
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

  // Of `settings`, invert and context are not used. `partSize` and
  // `keptBytes` are for tests.
  WholeFileSearcher(const WordMatcher& matcher, const SearchSettings& settings,
                    WholeFileReport report,
                    std::size_t partSize = FileReader::kPartSize,
                    std::size_t keptBytes = kKeptBytes);

  // Allocates the matcher's working memory; the searcher is usable only
  // after it succeeded.
  Status Init() { return scratch_.Allocate(matcher_); }

  // Searches `target`, reporting to `sink`: Begin; when the file is
  // selected, its lines holding a word (at most settings.maxCount of them)
  // as selected lines; then End, with `selectedAsFile` saying whether the
  // file is selected and `selected` counting those lines. A failure is
  // returned naming the file; lines reported before it stand, and End is
  // not called.
  Status Search(const Target& target, Sink& sink);

 private:
  struct KeptLine {
    std::size_t begin = 0;  // in kept_
    std::size_t size = 0;
    std::size_t number = 0;
    std::size_t offset = 0;
  };
  // What the first read found.
  struct Scan {
    std::uint32_t mask = 0;     // the words found
    std::size_t wordLines = 0;  // lines holding a word, up to the stop
    std::size_t bytes = 0;      // read
    bool binary = false;
    bool skipped = false;     // binary, and binary files are skipped
    bool overflowed = false;  // more lines than can be kept
  };

  bool Cancelled() const;
  // Whether the file need not be read further.
  bool CanStop(const Scan& scan) const;
  void Keep(std::string_view text, std::size_t number, std::size_t offset,
            Scan* scan);
  Status FirstPass(Scan* scan);
  Status ReportSelected(const Target& target, const Scan& scan, Sink& sink,
                        FileSummary* summary);
  void ReportKept(Sink& sink, FileSummary& summary);
  Status ReportByRereading(const Target& target, Sink& sink,
                           FileSummary& summary);

  const WordMatcher& matcher_;
  const SearchSettings settings_;
  const WholeFileReport report_;
  const std::size_t keptBytes_;
  const FileVerdicts verdicts_;
  MatcherScratch scratch_;
  FileReader reader_;
  std::string kept_;  // the text of the kept lines, one after another
  std::vector<KeptLine> keptLines_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_WHOLEFILE_H_
