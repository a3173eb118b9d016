#include <condengine/Folding.h>
#include <condindex/Trigrams.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "index/Format.h"

namespace condindex {
namespace {

// A byte as the trigrams hold it: folded as the engine folds words.
constexpr std::uint32_t Folded(char c) {
  return static_cast<unsigned char>(condengine::LowerCaseByte(c));
}

constexpr std::uint32_t kTrigramMask = format::kTrigramSpace - 1;

// Eight bytes lowercased at once, as Folded does each: those of 'A' to 'Z'
// (with the high bit clear) get 0x20 added.
constexpr std::uint64_t LowerCaseEight(std::uint64_t bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t low = bytes & ~kHigh;
  std::uint64_t fromA = low + (0x80 - 'A') * kOnes;      // high bit: >= 'A'
  std::uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;  // high bit: > 'Z'
  return bytes | (((fromA ^ pastZ) & ~bytes & kHigh) >> 2);
}
// The same as Folded, byte by byte, for every byte in every place.
constexpr bool FoldsAsEachByte() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned place = 0; place < 64; place += 8) {
      std::uint64_t folded = LowerCaseEight(std::uint64_t{byte} << place);
      if (folded != std::uint64_t{Folded(static_cast<char>(byte))} << place) {
        return false;
      }
    }
  }
  return true;
}
static_assert(FoldsAsEachByte());
static_assert(LowerCaseEight(0x5A41405B7A61C3DAULL) == 0x7A61405B7A61C3DAULL);

// Calls `take` with each trigram of `piece` in turn, `window` and `bytes`
// (the last bytes seen, lowercased, and how many of them count, at most 2)
// carried from the piece before.
template <typename Take>
void ForEachTrigram(std::string_view piece, std::uint32_t& window,
                    unsigned& bytes, Take take) {
  std::uint32_t at = window;
  for (char c : piece) {
    at = ((at << 8) | Folded(c)) & kTrigramMask;
    if (bytes < 2) {
      ++bytes;
      continue;
    }
    take(at);
  }
  window = at;
}

}  // namespace

// Sets of more trigrams than this are put in order by a pass over the words
// of the bit set that hold any; fewer are sorted.
constexpr std::size_t kSortedFromWords = 256;

TrigramSet::TrigramSet()
    : seen_(format::kTrigramSpace / 64),
      used_(format::kTrigramSpace / 64 / 64) {}

void TrigramSet::Add(std::string_view piece) {
  std::uint64_t* seen = seen_.data();
  std::uint64_t* used = used_.data();
  ForEachTrigram(piece, window_, windowBytes_, [&](std::uint32_t trigram) {
    std::uint64_t bit = std::uint64_t{1} << (trigram & 63);
    std::uint64_t& word = seen[trigram >> 6];
    if (!(word & bit)) {
      if (word == 0)
        used[trigram >> 12] |= std::uint64_t{1} << (trigram >> 6 & 63);
      word |= bit;
      list_.push_back(trigram);
    }
  });
}

const std::vector<std::uint32_t>& TrigramSet::Sorted() {
  if (list_.size() <= kSortedFromWords) {
    std::sort(list_.begin(), list_.end());
    return list_;
  }
  // In increasing order from the bits themselves: each word of `used_` tells
  // which words of `seen_` hold any.
  std::size_t at = 0;
  for (std::size_t high = 0; high < used_.size(); ++high) {
    for (std::uint64_t words = used_[high]; words != 0; words &= words - 1) {
      std::size_t index =
          high * 64 + static_cast<std::size_t>(__builtin_ctzll(words));
      for (std::uint64_t bits = seen_[index]; bits != 0; bits &= bits - 1) {
        list_[at++] =
            static_cast<std::uint32_t>(index * 64 + __builtin_ctzll(bits));
      }
    }
  }
  return list_;
}

void TrigramSet::Reset() {
  for (std::uint32_t trigram : list_) {
    seen_[trigram >> 6] = 0;
    used_[trigram >> 12] = 0;
  }
  list_.clear();
  window_ = 0;
  windowBytes_ = 0;
}

TrigramSummary::TrigramSummary(std::size_t bits) {
  unsigned power = 6;
  while (power < 63 && (std::size_t{1} << power) < bits) ++power;
  bits_.assign((std::size_t{1} << power) / 64, 0);
  shift_ = 64 - power;
}

void TrigramSummary::Add(std::string_view piece) {
  // Lowercased a block at a time into a buffer after the bytes carried from
  // before, so that each trigram is one load of four bytes (the last over a
  // byte put after them), with no chain from one to the next.
  constexpr std::size_t kBlock = 4096;
  alignas(8) unsigned char buffer[2 + kBlock + 8];
  while (!piece.empty()) {
    std::size_t size = std::min(piece.size(), kBlock);
    std::memcpy(buffer, carried_, carriedBytes_);
    unsigned char* into = buffer + carriedBytes_;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, piece.data() + i, 8);
      eight = LowerCaseEight(eight);
      std::memcpy(into + i, &eight, 8);
    }
    for (; i < size; ++i)
      into[i] = static_cast<unsigned char>(Folded(piece[i]));
    std::size_t total = carriedBytes_ + size;
    buffer[total] = 0;
    for (std::size_t at = 0; at + 3 <= total; ++at) {
      std::uint32_t window;
      std::memcpy(&window, buffer + at, 4);
      if constexpr (std::endian::native == std::endian::big) {
        window = __builtin_bswap32(window);
      }
      Set(BitOf(window << 8));
    }
    carriedBytes_ = static_cast<unsigned>(std::min<std::size_t>(total, 2));
    std::memcpy(carried_, buffer + total - carriedBytes_, carriedBytes_);
    piece.remove_prefix(size);
  }
}

std::vector<std::uint32_t> WordTrigrams(std::string_view word) {
  std::vector<std::uint32_t> trigrams;
  for (std::size_t i = 0; i + 3 <= word.size(); ++i) {
    std::uint32_t trigram = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      trigram = (trigram << 8) | Folded(word[i + k]);
    }
    trigrams.push_back(trigram);
  }
  std::sort(trigrams.begin(), trigrams.end());
  trigrams.erase(std::unique(trigrams.begin(), trigrams.end()), trigrams.end());
  return trigrams;
}

}  // namespace condindex
