// Counting line ends: the byte-at-a-time count of "\n" cost seven
// instructions a byte (bench/README.md, "Line numbers"), more than the whole
// scan for words, so a file's line numbers are counted 16 bytes a step.

#include <condsearch/Lines.h>

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace condsearch {

std::size_t CountLineEnds(std::string_view data) {
  const char* at = data.data();
  const char* const end = at + data.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  constexpr std::size_t kStep = 16;
  // A byte counter of each lane takes at most 255 steps before the lanes
  // are summed.
  constexpr std::size_t kStepsPerSum = 255;
  const __m128i newline = _mm_set1_epi8('\n');
  while (static_cast<std::size_t>(end - at) >= kStep) {
    std::size_t steps = std::min<std::size_t>(
        static_cast<std::size_t>(end - at) / kStep, kStepsPerSum);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t i = 0; i < steps; ++i, at += kStep) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // A match is all ones, -1: subtracting it counts it.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  return count + static_cast<std::size_t>(std::count(at, end, '\n'));
}

}  // namespace condsearch
