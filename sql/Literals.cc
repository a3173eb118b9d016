// Texts and literals: UTF-8 checks, LIKE patterns and quoting.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

// One row of the table of well-formed UTF-8 sequences: a lead byte range,
// the number of continuation bytes, and the range allowed for the first
// continuation (which rules out overlong forms, surrogates and code points
// past U+10FFFF).
struct Utf8Form {
  std::uint8_t leadLow, leadHigh;
  std::uint8_t continuations;
  std::uint8_t secondLow, secondHigh;
};

constexpr std::array<Utf8Form, 9> kUtf8Forms = {{
    {0x01, 0x7F, 0, 0, 0},  // ASCII, NUL excluded
    {0xC2, 0xDF, 1, 0x80, 0xBF},
    {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},
}};

const Utf8Form* FormOf(std::uint8_t lead) {
  for (const Utf8Form& form : kUtf8Forms) {
    if (lead >= form.leadLow && lead <= form.leadHigh) return &form;
  }
  return nullptr;
}

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

std::uint8_t ByteAt(std::string_view text, std::size_t index) {
  return static_cast<std::uint8_t>(text[index]);
}

// Whether the sequence at `index` is well formed; its length in `length`.
bool WellFormedAt(std::string_view text, std::size_t index,
                  std::size_t& length) {
  const Utf8Form* form = FormOf(ByteAt(text, index));
  if (form == nullptr) return false;
  length = std::size_t{1} + form->continuations;
  if (index + length > text.size()) return false;
  if (form->continuations == 0) return true;
  std::uint8_t second = ByteAt(text, index + 1);
  if (second < form->secondLow || second > form->secondHigh) return false;
  for (std::size_t next = index + 2; next < index + length; ++next) {
    if (!IsContinuation(ByteAt(text, next))) return false;
  }
  return true;
}

}  // namespace

bool IsTextWord(std::string_view word) {
  std::size_t length = 0;
  for (std::size_t index = 0; index < word.size(); index += length) {
    if (!WellFormedAt(word, index, length)) return false;
  }
  return true;
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !IsContinuation(static_cast<std::uint8_t>(c));
  return count;
}

std::string LikeContainsPattern(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::string HexDigits(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

namespace {

// `text` in quotes, with each quote, and each backslash if `doubleBackslash`,
// written twice.
std::string Quote(std::string_view text, bool doubleBackslash) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || (doubleBackslash && c == '\\')) quoted += c;
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::string QuoteStandardLiteral(std::string_view text) {
  return Quote(text, false);
}

std::string QuotePostgresqlLiteral(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return Quote(text, false);
  std::string quoted = "E";
  quoted += Quote(text, true);
  return quoted;
}

std::string QuoteSqliteBlob(std::string_view bytes) {
  return "X'" + HexDigits(bytes) + "'";
}

}  // namespace condengine::sql
