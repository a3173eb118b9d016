// Folding: 'A' to 'Z' lowercased, every other byte as it is. This is the one
// case folding of CondEngine: the engine folds a condition's words with it,
// and a caller's word test must fold its text the same way to find them
// (bytes 128 to 255 are never changed, so UTF-8 stays UTF-8).
//
//   std::string line = condengine::LowerCased("Call MARY");  // "call mary"
//
// Thread safety: pure functions; call them from any thread.

#ifndef CONDENGINE_FOLDING_H_
#define CONDENGINE_FOLDING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace condengine {

// Branch-free, so that the loops over a text vectorise.
constexpr char LowerCaseByte(char c) {
  unsigned char isUpper = static_cast<unsigned char>(c - 'A') < 26;
  return static_cast<char>(c + isUpper * ('a' - 'A'));
}
static_assert(LowerCaseByte('A') == 'a' && LowerCaseByte('Z') == 'z');
static_assert(LowerCaseByte('@') == '@' && LowerCaseByte('[') == '[');
static_assert(LowerCaseByte('\xC3') == '\xC3' && LowerCaseByte('a') == 'a');

// Folds the `size` bytes at `bytes` in place.
inline void LowerCaseInPlace(char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[i] = LowerCaseByte(bytes[i]);
}

// A copy of `text`, folded.
inline std::string LowerCased(std::string_view text) {
  std::string lowered(text);
  LowerCaseInPlace(lowered.data(), lowered.size());
  return lowered;
}

}  // namespace condengine

#endif  // CONDENGINE_FOLDING_H_
