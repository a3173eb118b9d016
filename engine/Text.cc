// Text normalisation: trimming blanks and lowercasing 'A' to 'Z'. A blank is
// the character 32 and nothing else; no other byte is ever changed.

#include "engine/EngineInternal.h"

namespace condengine {
namespace {

constexpr char kBlank = ' ';

constexpr char LowerCaseByte(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
static_assert(LowerCaseByte('A') == 'a' && LowerCaseByte('Z') == 'z');
static_assert(LowerCaseByte('@') == '@' && LowerCaseByte('[') == '[');

void LowerCaseInPlace(Text255& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = LowerCaseByte(text[i]);
  }
}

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
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = LowerCaseByte(text[first + i]);
  }
  text.Truncate(length);
}

Text255 LowerCaseText(Text255 text) {
  LowerCaseInPlace(text);
  return text;
}

}  // namespace condengine
