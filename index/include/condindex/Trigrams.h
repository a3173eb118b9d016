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

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace condindex {

// What takes a text's bytes for its trigrams, in pieces, in order: a set of
// them, or a summary.
class TrigramSink {
 public:
  // Adds the trigrams of `piece`, including those that run across the end of
  // the previous piece.
  virtual void Add(std::string_view piece) = 0;

 protected:
  ~TrigramSink() = default;
};

// The distinct trigrams of a text given in pieces. Owns a bit per possible
// trigram (2 MiB), so keep one per thread and Reset it between texts.
class TrigramSet final : public TrigramSink {
 public:
  TrigramSet();
  void Add(std::string_view piece) override;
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

// The trigrams of a text summed up as a bit of each one's hash, in a number
// of bits fixed from the start: says that a trigram may be in the text (when
// its bit is set, by it or by another), never that one is missing that is
// there. Read in one pass, without a set of them: a bit a byte of the text
// keeps a trigram that is not there from most words' look.
class TrigramSummary final : public TrigramSink {
 public:
  // `bits` is rounded up to a power of two, 64 at least.
  explicit TrigramSummary(std::size_t bits);
  void Add(std::string_view piece) override;
  void AddTrigram(std::uint32_t trigram) { Set(BitOf(Window(trigram))); }
  bool MayHave(std::uint32_t trigram) const {
    std::size_t bit = BitOf(Window(trigram));
    return (bits_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  // Its size, in 64-bit words.
  std::size_t words() const { return bits_.size(); }

 private:
  // A trigram as Add reads it from a text: its bytes in the order of a
  // little-endian load, over a zero byte (first byte << 8 | second << 16 |
  // third << 24).
  static std::uint32_t Window(std::uint32_t trigram) {
    return (trigram & 0xff) << 24 | (trigram & 0xff00) << 8 |
           (trigram >> 16 & 0xff) << 8;
  }
  std::size_t BitOf(std::uint32_t window) const {
    return static_cast<std::size_t>((window * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void Set(std::size_t bit) {
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }

  std::vector<std::uint64_t> bits_;
  unsigned shift_;  // 64 less the bits' power of two
  // The last bytes of the text so far, lowercased, and how many (at most 2).
  unsigned char carried_[2] = {0, 0};
  unsigned carriedBytes_ = 0;
};

// The distinct trigrams of `word` (lowercased as a text is), in increasing
// order; empty for a word of fewer than three bytes.
std::vector<std::uint32_t> WordTrigrams(std::string_view word);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_TRIGRAMS_H_
