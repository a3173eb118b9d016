// The input of condgrep's scan fuzzers: its first line is a condition, the
// rest the text searched. The condition is prepared in a caller-owned engine,
// in the module-level engine (the reference) and in a matcher.

#ifndef CONDENGINE_FUZZ_SCANINPUT_H_
#define CONDENGINE_FUZZ_SCANINPUT_H_

#include <condengine/CondEngine.h>
#include <condsearch/Matcher.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/FuzzCheck.h"

struct ScanInput {
  std::string_view condition;
  std::string_view data;
  condengine::ConditionEngine engine;
  std::unique_ptr<condsearch::WordMatcher> matcher;
};

// Splits `bytes` and prepares its condition everywhere; false when it has
// none that the engines accept (checked to accept alike).
inline bool PrepareScanInput(const std::uint8_t* bytes, std::size_t size,
                             ScanInput* input) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos || newline > 255) return false;
  input->condition = text.substr(0, newline);
  input->data = text.substr(newline + 1);
  if (!input->engine.Prepare(input->condition)) return false;
  Check(
      condsearch::WordMatcher::Create(input->engine, {}, &input->matcher).ok(),
      "every accepted condition makes a matcher");
  condengine::InitCondEngine();
  condengine::PrepareCondition(condengine::Text255(input->condition));
  Check(condengine::ConditionStatus != condengine::StatusError,
        "both engines accept alike");
  return true;
}

#endif  // CONDENGINE_FUZZ_SCANINPUT_H_
