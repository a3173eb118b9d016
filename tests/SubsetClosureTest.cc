// ConditionEngine::CanHold and PreparedView::MinimalWordSets against brute
// force over the oracle's evaluation: some satisfying set of present words
// lies within the may-be-present mask; the smallest satisfying sets of words,
// cut down to a chosen few words.

#include <condengine/CondEngine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

std::vector<std::uint32_t> SetsOf(const WordSets& sets) {
  return {sets.begin(), sets.end()};
}

// The obvious reference: every satisfying set of present words cut down to
// `among`, then those with no other of them inside, in increasing order.
std::vector<std::uint32_t> MinimalByBruteForce(const std::vector<bool>& holds,
                                               std::uint32_t among) {
  std::vector<std::uint32_t> cut;
  for (std::uint32_t row = 0; row < holds.size(); ++row) {
    if (holds[row]) cut.push_back(row & among);
  }
  std::vector<std::uint32_t> minimal;
  for (std::uint32_t set : cut) {
    bool holdsAnother = std::any_of(cut.begin(), cut.end(), [&](auto other) {
      return other != set && (other & ~set) == 0;
    });
    if (!holdsAnother) minimal.push_back(set);
  }
  std::sort(minimal.begin(), minimal.end());
  minimal.erase(std::unique(minimal.begin(), minimal.end()), minimal.end());
  return minimal;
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

// Each generated condition, on every mask; and its smallest sets, for all its
// words and a few random choices of them, with every set found, its words
// present and no other, satisfying the condition.
TEST(SubsetClosureTest, GeneratedConditionsAgreeWithBruteForceOnEveryMask) {
  std::mt19937 random(20261222);
  std::mt19937 choose(20261225);  // the chosen words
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
    WordSets all = engine.View().MinimalWordSets();
    ASSERT_EQ(SetsOf(all), MinimalByBruteForce(holds, rows - 1));
    for (std::uint32_t set : all) EXPECT_TRUE(engine.EvaluateMask(set));
    for (int choice = 0; choice < 4; ++choice) {
      std::uint32_t among = static_cast<std::uint32_t>(choose());
      SCOPED_TRACE("among " + std::to_string(among & (rows - 1)));
      ASSERT_EQ(SetsOf(engine.View().MinimalWordSets(among)),
                MinimalByBruteForce(holds, among & (rows - 1)));
    }
  }
}

TEST(MinimalWordSetsTest, NamedConditions) {
  // Bit 0 is the first distinct word.
  struct Case {
    const char* condition;
    std::uint32_t among;
    std::vector<std::uint32_t> sets;
  };
  const std::uint32_t kAll = ~std::uint32_t{0};
  const Case kCases[] = {
      {"phone", kAll, {0b1}},
      {"phone and (mary or sue)", kAll, {0b011, 0b101}},
      {"(a and b) or (c and d)", kAll, {0b0011, 0b1100}},
      {"(a or b) and (a or c)", kAll, {0b001, 0b110}},
      {"a or (a and b)", kAll, {0b01}},
      {"phone and not mary", kAll, {0b01}},
      {"not phone", kAll, {0b0}},  // holds with no word present
      {"a or not b", kAll, {0b00}},
      {"phone and not phone", kAll, {}},  // never true
      {"(a and b) or (c and d)", 0b0101, {0b0001, 0b0100}},
      {"(a and b) or (c and d)", 0b0111, {0b0011, 0b0100}},
      {"phone and (mary or sue)", 0b101, {0b001}},
      {"phone and (mary or sue)", 0b110, {0b010, 0b100}},
      {"phone or mary", 0b01, {0b00}},  // "mary" alone, without "phone"
      {"phone", 0b10, {0b00}},          // bits past the words count none
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.condition) + " among " +
                 std::to_string(c.among));
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition));
    EXPECT_EQ(SetsOf(engine.View().MinimalWordSets(c.among)), c.sets);
  }
  // Twelve words: one word of each pair, 64 sets, in increasing order.
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare(
      "(a or b) and (c or d) and (e or f) and (g or h) and (i or j) and "
      "(k or l)"));
  std::vector<std::uint32_t> sets = SetsOf(engine.View().MinimalWordSets());
  ASSERT_EQ(sets.size(), 64u);
  EXPECT_TRUE(std::is_sorted(sets.begin(), sets.end()));
  for (std::uint32_t set : sets) {
    for (unsigned pair = 0; pair < 6; ++pair) {
      EXPECT_EQ(std::popcount((set >> (2 * pair)) & 0b11), 1) << set;
    }
  }
}

TEST(MinimalWordSetsTest, EmptyWithoutAUsableCondition) {
  ConditionEngine engine;
  EXPECT_TRUE(engine.View().MinimalWordSets().empty());  // nothing prepared
  ASSERT_TRUE(engine.Prepare("phone"));
  ASSERT_FALSE(engine.Prepare("phone and (mary"));
  EXPECT_TRUE(engine.View().MinimalWordSets().empty());
}

}  // namespace
}  // namespace condengine
