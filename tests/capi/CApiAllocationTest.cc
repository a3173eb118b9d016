// The C interface's sets when memory runs out: every allocation of an add,
// a match and a change of frequencies made to fail in turn. Each call must
// report it as a value and leave the set as it was, usable afterwards. Its
// own binary: it replaces operator new (tests/support/FailingAllocation).

#include <condengine/c.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/FailingAllocation.h"

namespace {

// Fails the `n`-th allocation from now on (0: the next), until Reset.
void FailAllocation(long n) { allocationsBeforeFailure = n; }
void Reset() { allocationsBeforeFailure = -1; }

struct Handles {
  condengine_set_t* set = condengine_set_create();
  condengine_engine_t* engine = condengine_create();
  condengine_scratch_t* scratch = condengine_scratch_create();
  ~Handles() {
    condengine_scratch_destroy(scratch);
    condengine_destroy(engine);
    condengine_set_destroy(set);
  }
};

void Prepare(condengine_engine_t* engine, const std::string& condition) {
  ASSERT_TRUE(condengine_prepare(engine, condition.data(), condition.size(), 0,
                                 nullptr, nullptr))
      << condition;
}

std::vector<std::string> Words(const condengine_set_t* set) {
  std::vector<std::string> words;
  for (std::uint32_t id = 0; id < condengine_set_word_count(set); ++id) {
    std::size_t length = 0;
    const char* word = condengine_set_word(set, id, &length);
    words.emplace_back(word, length);
  }
  return words;
}

void Record(void* context, std::uint64_t id) {
  static_cast<std::vector<std::uint64_t>*>(context)->push_back(id);
}

std::vector<std::uint64_t> Match(const Handles& handles,
                                 std::vector<std::uint32_t> present) {
  std::vector<std::uint64_t> ids;
  std::size_t held =
      condengine_set_match(handles.set, handles.scratch, present.data(),
                           present.size(), Record, &ids);
  EXPECT_EQ(held, ids.size());
  return ids;
}

TEST(CApiSetAllocation, AddFailsWithTheSetAsItWas) {
  Handles handles;
  ASSERT_NE(handles.set, nullptr);
  Prepare(handles.engine, "phone and (mary or sue)");
  ASSERT_TRUE(
      condengine_set_add(handles.set, handles.engine, 1, nullptr, nullptr));
  // Two new words and a known one, a condition with a truth table of its own.
  Prepare(handles.engine, "(a and b and c and d and e and f) or not phone");
  const std::vector<std::string> before = Words(handles.set);
  long failing = 0;
  for (;; ++failing) {
    int reason = 0, column = 7;
    FailAllocation(failing);
    int taken =
        condengine_set_add(handles.set, handles.engine, 2, &reason, &column);
    Reset();
    if (taken) break;
    ASSERT_EQ(reason, CONDENGINE_REFUSAL_OUT_OF_MEMORY) << failing;
    ASSERT_EQ(column, 0);
    ASSERT_EQ(condengine_set_condition_count(handles.set), 1u) << failing;
    ASSERT_EQ(Words(handles.set), before) << failing;
    ASSERT_EQ(Match(handles, {0, 1}), (std::vector<std::uint64_t>{1}));
  }
  EXPECT_GT(failing, 2) << "the add allocated less than expected";
  EXPECT_EQ(Words(handles.set),
            (std::vector<std::string>{"phone", "mary", "sue", "a", "b", "c",
                                      "d", "e", "f"}));
  EXPECT_EQ(Match(handles, {}), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(Match(handles, {0, 2, 3, 4, 5, 6, 7, 8}),
            (std::vector<std::uint64_t>{1, 2}));
}

TEST(CApiSetAllocation, MatchAndFrequenciesFailAsValues) {
  Handles handles;
  for (int i = 0; i < 200; ++i) {
    Prepare(handles.engine, "w" + std::to_string(i) + " or not x");
    ASSERT_TRUE(
        condengine_set_add(handles.set, handles.engine, i, nullptr, nullptr));
  }
  std::vector<std::uint32_t> present = {0};
  std::vector<std::uint64_t> ids;
  FailAllocation(0);  // the new scratch has to grow to the set
  EXPECT_EQ(condengine_set_match(handles.set, handles.scratch, present.data(),
                                 1, Record, &ids),
            CONDENGINE_MATCH_FAILED);
  FailAllocation(0);
  EXPECT_EQ(
      condengine_set_any_holds(handles.set, handles.scratch, present.data(), 1),
      -1);
  std::vector<std::uint64_t> frequencies(201, 1);
  FailAllocation(0);
  EXPECT_EQ(condengine_set_word_frequencies(handles.set, frequencies.data(),
                                            frequencies.size()),
            0);
  FailAllocation(0);
  EXPECT_EQ(condengine_set_create(), nullptr);
  FailAllocation(0);
  EXPECT_EQ(condengine_scratch_create(), nullptr);
  Reset();
  EXPECT_TRUE(ids.empty());

  // All usable afterwards: with x absent every condition holds, with x only
  // w1's.
  EXPECT_EQ(condengine_set_word_frequencies(handles.set, frequencies.data(),
                                            frequencies.size()),
            1);
  std::uint32_t w1 = 0, x = 0;
  ASSERT_TRUE(condengine_set_find_word(handles.set, "w1", 2, &w1));
  ASSERT_TRUE(condengine_set_find_word(handles.set, "x", 1, &x));
  EXPECT_EQ(Match(handles, {w1}).size(), 200u);
  std::vector<std::uint64_t> held = Match(handles, {w1, x});
  EXPECT_EQ(held, (std::vector<std::uint64_t>{1}));
}

}  // namespace
