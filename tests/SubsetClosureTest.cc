// ConditionEngine::CanHold against brute force over the oracle's evaluation:
// some satisfying set of present words lies within the may-be-present mask.

#include <condengine/CondEngine.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ConditionOracle.h"

namespace condengine {
namespace {

// Whether some subset of `mask` satisfies the condition, given the truth of
// every set of present words.
bool SomeSubsetHolds(const std::vector<bool>& holds, std::uint32_t mask) {
  for (std::uint32_t subset = mask;; subset = (subset - 1) & mask) {
    if (holds[subset]) return true;
    if (subset == 0) return false;
  }
}

TEST(SubsetClosureTest, NamedConditions) {
  // Masks by letter: bit 0 is the first distinct word.
  struct Case {
    const char* condition;
    std::uint32_t mask;
    bool canHold;
  };
  const Case kCases[] = {
      {"phone and not mary", 0b01, true},
      {"phone and not mary", 0b11, true},  // "mary" may still be absent
      {"phone and not mary", 0b10, false},
      {"phone and not mary", 0b00, false},
      {"not phone", 0b0, true},  // the text without any word
      {"phone and not phone", 0b1, false},
      {"phone or mary", 0b10, true},
      {"phone and mary", 0b10, false},
      {"(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)",
       0b0100, false},
      {"(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)",
       0b0011, true},
      {"(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)",
       0b1100, true},
      {"phone", 0b10, false},  // bits past the words are ignored
      {"phone", 0xffffffffu, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.condition) + " mask " + std::to_string(c.mask));
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition));
    EXPECT_EQ(engine.CanHold(c.mask), c.canHold);
  }
}

TEST(SubsetClosureTest, FalseWithoutAUsableCondition) {
  ConditionEngine engine;
  EXPECT_FALSE(engine.CanHold(0xffffffffu));  // nothing prepared
  ASSERT_FALSE(engine.Prepare("phone and (mary"));
  EXPECT_FALSE(engine.CanHold(0xffffffffu));
  EXPECT_FALSE(engine.CanHold(0));
}

TEST(SubsetClosureTest, GeneratedConditionsAgreeWithBruteForceOnEveryMask) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 400; ++round) {
    oracle::Generated generated =
        oracle::Generate(random, kNodeLimit, 1 + round % 16);
    SCOPED_TRACE(generated.condition);
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(generated.condition));
    std::uint32_t rows = 1u << generated.tree.wordCount;
    std::vector<bool> holds(rows);
    for (std::uint32_t present = 0; present < rows; ++present) {
      holds[present] = oracle::Evaluate(generated.tree, present);
    }
    for (std::uint32_t mask = 0; mask < rows; ++mask) {
      ASSERT_EQ(engine.CanHold(mask), SomeSubsetHolds(holds, mask))
          << "mask " << mask;
      // Bits past the words change nothing.
      ASSERT_EQ(engine.CanHold(mask | ~(rows - 1)), engine.CanHold(mask));
    }
  }
}

}  // namespace
}  // namespace condengine
