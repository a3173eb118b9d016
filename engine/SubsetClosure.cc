// ConditionEngine::CanHold: whether some true row of the truth table has all
// its present words among a given set, found without enumerating the rows.
//
// A row index is split into its low six bits (the bit within a table word)
// and its high bits (the table word). The rows whose low bits are a subset of
// the mask's low bits form one 64-bit pattern, built by doubling once per
// mask bit; the table words whose index is a subset of the mask's high bits
// are enumerated directly, at most 2^6 of them for twelve words.

#include <condengine/CondEngine.h>

#include <cstdint>

namespace condengine {
namespace {

constexpr unsigned kRowBitsPerWord = 6;  // 64 rows in one table word

// Bit b is set when b's bits are all among the low six bits of `mask`.
std::uint64_t SubsetRowsOfLowBits(std::uint32_t mask) {
  std::uint64_t rows = 1;
  for (unsigned bit = 0; bit < kRowBitsPerWord; ++bit) {
    if (mask & (1u << bit)) rows |= rows << (1u << bit);
  }
  return rows;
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

}  // namespace condengine
