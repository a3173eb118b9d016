// Counting line ends against the byte-at-a-time count, at every length
// around the counter's steps and sums, from unaligned starts, with line
// ends sparse, dense and everywhere.

#include <condsearch/Lines.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace condsearch {
namespace {

TEST(LinesTest, CountLineEndsAgreesWithCountingEachByte) {
  // Lengths around one step (64 bytes), one sum of 255 steps (16320) and
  // several.
  const std::size_t lengths[] = {0,     1,     15,    16,    63,    64,
                                 65,    127,   128,   16319, 16320, 16321,
                                 16384, 32641, 32704, 48961, 70001};
  struct Density {
    const char* name;
    unsigned percent;  // of the bytes that are "\n"
  };
  const Density densities[] = {
      {"none", 0}, {"sparse", 2}, {"dense", 50}, {"every byte", 100}};
  std::mt19937 random(2718);
  for (const Density& density : densities) {
    for (std::size_t length : lengths) {
      // Bytes next to "\n" in value, and all others, as other bytes.
      std::string data(length + 3, '\0');
      for (char& byte : data) {
        byte = random() % 100 < density.percent
                   ? '\n'
                   : static_cast<char>("\t\v\x8a\xff\0a"[random() % 6]);
      }
      for (std::size_t start = 0; start < 3; ++start) {
        SCOPED_TRACE(std::string(density.name) + ", length " +
                     std::to_string(length) + " from " + std::to_string(start));
        std::string_view part(data.data() + start, length);
        EXPECT_EQ(CountLineEnds(part), static_cast<std::size_t>(std::count(
                                           part.begin(), part.end(), '\n')));
      }
    }
  }
}

}  // namespace
}  // namespace condsearch
