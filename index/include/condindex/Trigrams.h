// The trigrams of a file or a word, as the index keeps them: every run of
// three consecutive bytes, with 'A' to 'Z' lowercased, as the 24-bit number
// (first byte << 16) | (second << 8) | third. A caller that reads a file for
// an update (condindex/Update.h) hands its bytes to a TrigramSet; one that
// keeps files of its own beside an index uses the same set.
//
//   condindex::TrigramSet set;
//   set.Add("spin");
//   set.Add("lock");  // "inl", "nlo" are found across the pieces
//   const std::vector<std::uint32_t>& trigrams = set.Sorted();
//
// Thread safety: one TrigramSet per thread.

#ifndef CONDENGINE_INDEX_CONDINDEX_TRIGRAMS_H_
#define CONDENGINE_INDEX_CONDINDEX_TRIGRAMS_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace condindex {

// The distinct trigrams of a text given in pieces. Owns a bit per possible
// trigram (2 MiB), so keep one per thread and Reset it between texts.
class TrigramSet {
 public:
  TrigramSet();
  // Adds the trigrams of `piece`, including those that run across the end of
  // the previous piece.
  void Add(std::string_view piece);
  std::size_t size() const { return list_.size(); }
  // The trigrams added since the last Reset, in increasing order.
  const std::vector<std::uint32_t>& Sorted();
  // Starts a new text.
  void Reset();

 private:
  std::vector<std::uint64_t> seen_;  // a bit a trigram
  std::vector<std::uint64_t> used_;  // a bit a word of `seen_` holding any
  std::vector<std::uint32_t> list_;
  std::uint32_t window_ = 0;  // the last bytes added, lowercased
  unsigned windowBytes_ = 0;  // how many of them count (at most 2)
};

// The distinct trigrams of `word` (lowercased as a text is), in increasing
// order; empty for a word of fewer than three bytes.
std::vector<std::uint32_t> WordTrigrams(std::string_view word);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_TRIGRAMS_H_
