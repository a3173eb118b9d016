// Text normalisation: trimming blanks and lowercasing 'A' to 'Z'. A blank is
// the character 32 and nothing else; no other byte is ever changed.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

constexpr char kBlank = ' ';

}  // namespace

void NormalizeCondition(Text255& text) {
  std::string_view view = text.view();
  std::size_t first = view.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    text.Clear();
    return;
  }
  std::size_t last = view.find_last_not_of(kBlank);
  std::size_t length = last + 1 - first;
  if (first > 0) text = Text255(view.substr(first, length));
  text.Truncate(length);
  LowerCaseInPlace(&text[0], text.size());
}

Text255 LowerCaseText(Text255 text) {
  LowerCaseInPlace(&text[0], text.size());
  return text;
}

}  // namespace condengine
