#include "demo/VisibleText.h"

#include <cstddef>
#include <cstdint>

namespace demo {
namespace {

// The well-formed UTF-8 sequences of two to four bytes: a lead byte, a range
// for the second byte, and continuation bytes 0x80 to 0xBF after that. The
// narrow second-byte ranges exclude overlong forms, surrogates and code
// points past U+10FFFF.
struct Utf8Form {
  std::uint8_t leadLow, leadHigh;
  std::uint8_t secondLow, secondHigh;
  std::size_t length;
};
constexpr Utf8Form kUtf8Forms[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

std::uint8_t ByteAt(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

bool IsContinuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

// The length of the well-formed UTF-8 sequence of two or more bytes that
// `text` starts with, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.size() < 2) return 0;
  std::uint8_t lead = ByteAt(text, 0);
  std::uint8_t second = ByteAt(text, 1);
  for (const Utf8Form& form : kUtf8Forms) {
    if (lead < form.leadLow || lead > form.leadHigh) continue;
    if (second < form.secondLow || second > form.secondHigh) return 0;
    if (text.size() < form.length) return 0;
    for (std::size_t i = 2; i < form.length; ++i) {
      if (!IsContinuation(ByteAt(text, i))) return 0;
    }
    return form.length;
  }
  return 0;
}

bool IsControlByte(std::uint8_t byte) {
  return byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
}

// U+0080 to U+009F, encoded as 0xC2 0x80 to 0xC2 0x9F.
bool IsEncodedC1Control(std::string_view sequence) {
  return sequence.size() == 2 && ByteAt(sequence, 0) == 0xC2 &&
         ByteAt(sequence, 1) <= 0x9F;
}

void AppendEscaped(std::string_view bytes, std::string& shown) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    shown += "\\x";
    shown += kHexDigits[byte >> 4];
    shown += kHexDigits[byte & 0xF];
  }
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    bool isControl = length == 0 ? IsControlByte(ByteAt(text, 0))
                                 : IsEncodedC1Control(text.substr(0, length));
    std::string_view piece = text.substr(0, length == 0 ? 1 : length);
    if (isControl) {
      AppendEscaped(piece, shown);
    } else {
      shown += piece;
    }
    text.remove_prefix(piece.size());
  }
  return shown;
}

}  // namespace demo
