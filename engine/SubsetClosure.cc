// The truth table's rows ordered by their sets of present words: whether some
// true row has all its present words among a given set (CanHold), and the
// true rows with no true row below them (MinimalWordSets).
//
// A row index is split into its low six bits (the bit within a table word)
// and its high bits (the table word). A step along a low bit is a shift
// within each table word, under a mask of the rows without that bit; a step
// along a high bit pairs whole table words. Every pass below is one such
// step per word of the condition over the 64 table words.

#include <array>
#include <bit>
#include <cstdint>

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

constexpr unsigned kRowBitsPerWord = 6;  // 64 rows in one table word
using Table = std::array<std::uint64_t, CompiledCondition::kTableWords>;

// The rows of a table word without bit `bit` (bit < 6) of their index.
constexpr std::array<std::uint64_t, kRowBitsPerWord> kRowsWithout = {
    0x5555555555555555, 0x3333333333333333, 0x0F0F0F0F0F0F0F0F,
    0x00FF00FF00FF00FF, 0x0000FFFF0000FFFF, 0x00000000FFFFFFFF};

// The largest family of subsets of twelve words none of which holds another
// is that of the subsets of six: C(12, 6).
constexpr std::size_t Binomial(std::size_t n, std::size_t k) {
  return k == 0 ? 1 : Binomial(n - 1, k - 1) * n / k;
}
static_assert(WordSets::kCapacity == Binomial(kMaxWords, kMaxWords / 2));

// Bit b is set when b's bits are all among the low six bits of `mask`.
std::uint64_t SubsetRowsOfLowBits(std::uint32_t mask) {
  std::uint64_t rows = 1;
  for (unsigned bit = 0; bit < kRowBitsPerWord; ++bit) {
    if (mask & (1u << bit)) rows |= rows << (1u << bit);
  }
  return rows;
}

// Each row r with bit `bit` becomes up(table[r], table[r without bit]), and
// each row r without it down(table[r], table[r with bit]).
template <class Up, class Down>
void StepAlong(Table& table, std::size_t tableWords, unsigned bit, Up up,
               Down down) {
  if (bit < kRowBitsPerWord) {
    unsigned shift = 1u << bit;
    std::uint64_t without = kRowsWithout[bit];
    for (std::size_t w = 0; w < tableWords; ++w) {
      std::uint64_t rows = table[w];
      std::uint64_t below = (rows & without) << shift;  // at rows with bit
      std::uint64_t above = (rows >> shift) & without;  // at rows without
      table[w] = (up(rows, below) & ~without) | (down(rows, above) & without);
    }
    return;
  }
  std::size_t pair = std::size_t{1} << (bit - kRowBitsPerWord);
  for (std::size_t w = 0; w < tableWords; ++w) {
    if (w & pair) continue;
    std::uint64_t low = table[w];
    std::uint64_t high = table[w | pair];
    table[w] = down(low, high);
    table[w | pair] = up(high, low);
  }
}

}  // namespace

bool ConditionEngine::CanHold(std::uint32_t mayBePresentWords) const {
  const CompiledCondition& compiled = state_.Compiled;
  if (!compiled.usable) return false;
  std::uint32_t mask = mayBePresentWords & ((1u << compiled.wordCount) - 1);
  std::uint64_t lowRows = SubsetRowsOfLowBits(mask);
  std::uint32_t high = mask >> kRowBitsPerWord;
  // Every subset of `high`, from `high` itself down to 0.
  for (std::uint32_t word = high;; word = (word - 1) & high) {
    if (compiled.truthTable[word] & lowRows) return true;
    if (word == 0) return false;
  }
}

WordSets PreparedView::MinimalWordSets(std::uint32_t amongWords) const {
  WordSets sets;
  const CompiledCondition& compiled = state_->Compiled;
  if (!compiled.usable || state_->ConditionStatus == StatusError) return sets;
  unsigned words = compiled.wordCount;
  std::uint32_t among = amongWords & ((1u << words) - 1);
  std::size_t rows = std::size_t{1} << words;
  std::size_t tableWords = (rows + 63) / 64;
  Table table = compiled.truthTable;
  if (rows < 64) table[0] &= (std::uint64_t{1} << rows) - 1;
  auto keep = [](std::uint64_t rows, std::uint64_t) { return rows; };
  auto any = [](std::uint64_t rows, std::uint64_t other) {
    return rows | other;
  };
  // Now table[r]: some true row has its present words among those of r.
  // Words outside `among` are taken either way: table[r] for r without them
  // then says whether some true row's words among `among` are within r's.
  for (unsigned bit = 0; bit < words; ++bit) {
    if ((among >> bit) & 1) {
      StepAlong(table, tableWords, bit, any, keep);
    } else {
      StepAlong(table, tableWords, bit, any, any);
    }
  }
  // A set is minimal when no set one word smaller is in the closure.
  Table smaller{};
  for (unsigned bit = 0; bit < words; ++bit) {
    if (!((among >> bit) & 1)) continue;
    Table below = table;
    StepAlong(
        below, tableWords, bit,
        [](std::uint64_t, std::uint64_t down) { return down; },
        [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; });
    for (std::size_t w = 0; w < tableWords; ++w) smaller[w] |= below[w];
  }
  std::uint64_t lowRows = SubsetRowsOfLowBits(among);
  std::uint32_t high = among >> kRowBitsPerWord;
  for (std::size_t w = 0; w < tableWords; ++w) {
    if ((w & ~std::size_t{high}) != 0) continue;  // a word outside `among`
    std::uint64_t minimal = table[w] & ~smaller[w] & lowRows;
    if (rows < 64) minimal &= (std::uint64_t{1} << rows) - 1;
    for (; minimal != 0; minimal &= minimal - 1) {
      sets.sets_[sets.count_++] = static_cast<std::uint32_t>(
          w * 64 + static_cast<unsigned>(std::countr_zero(minimal)));
    }
  }
  return sets;
}

}  // namespace condengine
