// Internal to the search core: include <condsearch/Matcher.h> instead.
//
// An Aho-Corasick automaton over a set of words: one pass over bytes reports
// every occurrence of every word, overlapping ones included, in the order of
// where they end, as Hyperscan's block-mode scan of the same literals does.
// It is built in time and memory linear in the words' bytes (and a sort of
// the words), where Hyperscan's compile grows faster than the words, so the
// matcher takes it for large sets of words.
//
//   std::unique_ptr<WordAutomaton> automaton;
//   Status built = WordAutomaton::Build(words, ids, /*caseless=*/true,
//                                       &automaton);
//   automaton->Scan(text, OnMatch, &context);
//
// Its states are numbered breadth first, so that the children of a state
// are consecutive states: a state keeps its first child and its failure
// link, a child the byte that leads to it. The shallowest states, where a
// scan of text spends most of its time, have a row of transitions by class
// of bytes (bytes that no word holds are one class); from the others a byte
// is looked for among the children, along the failure links. A scan follows
// one state for each of four runs of lines at once, so that the loads of
// one wait while the others go on, and reports the later runs' matches once
// the earlier ones are reported.
//
// Thread safety: built once, then scanned by any number of threads at once.

#ifndef CONDENGINE_SEARCH_WORDAUTOMATON_H_
#define CONDENGINE_SEARCH_WORDAUTOMATON_H_

#include <condsearch/Status.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace condsearch {

class WordAutomaton {
 public:
  // Hyperscan's match_event_handler: nonzero stops the scan.
  using OnMatch = int (*)(unsigned id, unsigned long long from,
                          unsigned long long to, unsigned flags, void* context);

  // States are numbered in 31 bits: the words may hold fewer bytes.
  static constexpr std::size_t kMostBytes = (std::size_t{1} << 31) - 2;

  // Builds the automaton finding `words`, word i reported as ids[i]; with
  // `caseless`, bytes are compared as condengine::LowerCaseByte folds them
  // ('A' to 'Z' as 'a' to 'z'). Words may
  // repeat (each is reported) and hold any bytes; empty words match nowhere.
  // Fails, leaving *automaton alone, when the words hold more than
  // kMostBytes bytes.
  // REQUIRES: ids.size() == words.size().
  static Status Build(std::span<const std::string> words,
                      std::span<const unsigned> ids, bool caseless,
                      std::unique_ptr<WordAutomaton>* automaton);

  // Calls onMatch(id, 0, end, 0, context) for each occurrence of a word in
  // `data` that ends at data[end - 1], in increasing order of end (the
  // longer first of those ending together), until it returns nonzero.
  // `from` is 0, as Hyperscan gives it without start-of-match. Returns
  // false when onMatch stopped the scan.
  bool Scan(std::string_view data, OnMatch onMatch, void* context) const;

  // The bytes the automaton takes.
  std::size_t MemoryBytes() const;

 private:
  WordAutomaton() = default;
  class Builder;

  // A state number with kHasMatch set: the state or one of its suffixes
  // along the failure links ends a word.
  static constexpr std::uint32_t kHasMatch = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // The state a scan at `state` goes to on byte `byte`, with kHasMatch.
  std::uint32_t Next(std::uint32_t state, unsigned char byte) const {
    for (;;) {
      if (state < denseStates_) {
        return dense_[std::size_t{state} * classCount_ + class_[byte]];
      }
      unsigned char folded = fold_[byte];
      for (std::uint32_t child = states_[state].firstChild;
           child < states_[state + 1].firstChild; ++child) {
        if (label_[child] == folded)
          return child | (states_[child].fail & kHasMatch);
      }
      state = states_[state].fail & ~kHasMatch;
    }
  }
  // Reports the words ending at `end` in `state` to `report(id, end)`;
  // false when it stopped.
  template <typename Report>
  bool ReportEach(std::uint32_t state, std::size_t end, Report&& report) const;
  // Scans data[begin, end) from `state`, reporting as it goes; false when
  // stopped.
  bool ScanRange(std::string_view data, std::size_t begin, std::size_t end,
                 std::uint32_t state, OnMatch onMatch, void* context) const;
  // Scans the lines of data[begin, end) in kLanes parts at once; false when
  // stopped.
  bool ScanBlock(std::string_view data, std::size_t begin, std::size_t end,
                 OnMatch onMatch, void* context) const;

  std::array<unsigned char, 256> fold_{};   // a byte as the words hold it
  std::array<std::uint16_t, 256> class_{};  // a byte's class in dense_
  std::size_t classCount_ = 0;
  // Whether no word holds a newline, so that a scan may start afresh at the
  // start of any line.
  bool startsAtLines_ = true;
  std::uint32_t denseStates_ = 0;     // states [0, denseStates_) have rows
  std::vector<std::uint32_t> dense_;  // a row of classCount_ a state
  // A state's first child, and its failure link with kHasMatch set when
  // the state (not the link's target) or a suffix of it ends a word; one
  // past the last, whose first child ends the last state's children.
  struct State {
    std::uint32_t firstChild;
    std::uint32_t fail;
  };
  std::vector<State> states_;
  std::vector<unsigned char> label_;     // the byte that leads to a state
  std::vector<std::uint32_t> idsBegin_;  // one a state, and one past
  std::vector<unsigned> ids_;            // the words ending in each state
  // The next state along the failure links that ends a word, or kNone.
  std::vector<std::uint32_t> nextMatch_;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_WORDAUTOMATON_H_
