// Counting line ends: counted byte by byte, they cost seven instructions a
// byte, more than the whole scan for words (bench/README.md, "The searcher
// on files with few matching lines"), so they are counted 64 bytes a step.

#include <condsearch/Lines.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace condsearch {

std::size_t CountLineEnds(std::string_view data) {
  const char* at = data.data();
  const char* const end = at + data.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  // Four independent counts of 16 bytes each a step, written out so that
  // they stay in registers; each byte counter takes at most 255 steps
  // before the counters are added up.
  constexpr std::size_t kLane = sizeof(__m128i);
  constexpr std::size_t kStep = 4 * kLane;
  constexpr std::size_t kStepsPerSum = 255;
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  // A line end compares as all ones, -1: subtracting it counts it.
  auto counted = [&](__m128i counter, const char* bytes) {
    __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return _mm_sub_epi8(counter, _mm_cmpeq_epi8(loaded, newline));
  };
  while (static_cast<std::size_t>(end - at) >= kStep) {
    std::size_t steps = std::min<std::size_t>(
        static_cast<std::size_t>(end - at) / kStep, kStepsPerSum);
    __m128i first = zero, second = zero, third = zero, fourth = zero;
    for (std::size_t i = 0; i < steps; ++i, at += kStep) {
      first = counted(first, at);
      second = counted(second, at + kLane);
      third = counted(third, at + 2 * kLane);
      fourth = counted(fourth, at + 3 * kLane);
    }
    // Two 64-bit sums of the counters' bytes.
    __m128i sums = _mm_add_epi64(
        _mm_add_epi64(_mm_sad_epu8(first, zero), _mm_sad_epu8(second, zero)),
        _mm_add_epi64(_mm_sad_epu8(third, zero), _mm_sad_epu8(fourth, zero)));
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(
                 _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  return count + static_cast<std::size_t>(std::count(at, end, '\n'));
}

}  // namespace condsearch
