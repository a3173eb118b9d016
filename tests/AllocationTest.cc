// No engine routine allocates: this binary counts every heap allocation.

#include <condengine/CondEngine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// Raised by the replaced operator new. It also counts what the test itself allocates, so only the
// difference between two readings says something about the engine.
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free; GCC cannot see that the new and
// delete below belong together when sanitizers inline them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator new for the whole binary. malloc(0) may return null, which would
// pass for a failure here, so a size of 0 asks for 1 byte.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array counts once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace condengine {
namespace {

// Present when the length is even: "phone" (5) is absent, "mary" (4) present.
void SomeWordsPresent(const Text255& word, bool& found) {
  found = word.size() % 2 == 0;
}

TEST(AllocationTest, PreparingAndEvaluatingNeverAllocates) {
  static const char* const kConditions[] = {
      "phone and (mary or sue)",
      "one and two and three and four and five",
      "a or b or c or d or e or f or g or h or i or j or k or l",
      "not not not not not not not not not not not not x",
      "a and",
      "",
      "(((x)))",
      "phone and not phone",
  };
  // Created before the first reading, so that its own allocation stays out of the difference.
  ConditionEngine* engine = new ConditionEngine;
  long before = allocations.load();
  int held = 0;
  InitCondEngine();
  for (int round = 0; round < 50; ++round) {
    for (const char* condition : kConditions) {
      PrepareCondition(Text255(condition));
      held += EvaluateCondition(SomeWordsPresent);
      held += engine->Prepare(condition);
      held += engine->Evaluate(
          [](std::string_view word) { return word.size() > 3; });
      held += engine->EvaluateMask(static_cast<std::uint32_t>(round));
    }
  }
  EXPECT_EQ(allocations.load() - before, 0);
  // Shows that some conditions were accepted or true, so the zero above does not come from calls
  // that all failed.
  EXPECT_GT(held, 0);
  delete engine;
}

}  // namespace
}  // namespace condengine
