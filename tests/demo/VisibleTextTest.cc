#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "demo/VisibleText.h"

namespace demo {
namespace {

struct Case {
  std::string text;
  std::string shown;
};

TEST(VisibleTextTest, OrdinaryTextIsUnchanged) {
  std::string printableAscii;
  for (char c = ' '; c <= '~'; ++c) printableAscii += c;
  std::string latin1High;
  for (int byte = 0xA0; byte <= 0xFF; ++byte) {
    latin1High += static_cast<char>(byte);
  }
  const std::vector<std::string> texts = {
      "",
      "phone",
      printableAscii,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",  // two, three, four bytes
      "\xc2\xa0\xc2\xbf\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf",  // range ends
      "\xe2\x80\x9b\xe2\x80\x9d",  // 0x9B, 0x9D as continuation bytes
      "caf\xe9",                   // Latin-1
      latin1High,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(VisibleText(text), text);
  }
}

TEST(VisibleTextTest, ControlBytesAreEscaped) {
  const std::vector<Case> cases = {
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\n\r\x1f\x7f", "\\x09\\x0a\\x0d\\x1f\\x7f"},
      {"\x80\x9b\x9d\x9f", "\\x80\\x9b\\x9d\\x9f"},  // 8-bit C1 controls
      {"\xc2\x80\xc2\x9b", "\\xc2\\x80\\xc2\\x9b"},  // C1 controls in UTF-8
      {"\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},    // last one, then not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VisibleText(c.text), c.shown);
  }
}

// Bytes that do not form a well-formed UTF-8 sequence are judged alone.
TEST(VisibleTextTest, MalformedUtf8IsJudgedByteByByte) {
  const std::vector<Case> cases = {
      {"\xc0\x9b", "\xc0\\x9b"},                    // overlong Esc
      {"\xe0\x80\x9b", "\xe0\\x80\\x9b"},           // overlong Esc, three bytes
      {"\xed\xa0\x80", "\xed\xa0\\x80"},            // a surrogate
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xe2\x82", "\xe2\\x82"},                    // cut short
      {"\xc2", "\xc2"},
      {"\xc2\x1b", "\xc2\\x1b"},
      {"\xe2\x80\x1b[", "\xe2\\x80\\x1b["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VisibleText(c.text), c.shown);
  }
}

bool IsControlCodePoint(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Reads `text` with the C library's UTF-8 decoder, a byte at a time past
// what it cannot decode: whether it meets a control character or, alone, a
// byte that an 8-bit terminal takes as one, and whether it meets anything
// other than well-formed characters up to U+10FFFF.
struct Decoded {
  bool hasControl = false;
  bool isPlainUtf8 = true;
};

Decoded DecodeWithCLibrary(const std::string& text) {
  Decoded decoded;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < text.size();) {
    wchar_t character = 0;
    std::size_t length =
        std::mbrtowc(&character, text.data() + i, text.size() - i, &state);
    if (length == 0) length = 1;     // the NUL character
    if (length > text.size() - i) {  // malformed or cut short
      state = {};
      auto byte = static_cast<std::uint8_t>(text[i]);
      decoded.hasControl |= byte >= 0x80 && byte <= 0x9F;
      decoded.isPlainUtf8 = false;
      length = 1;
    } else {
      auto codePoint = static_cast<std::uint32_t>(character);
      decoded.hasControl |= IsControlCodePoint(codePoint);
      decoded.isPlainUtf8 &= codePoint <= 0x10FFFF;
    }
    i += length;
  }
  return decoded;
}

void CheckAgainstCLibrary(const std::string& text) {
  std::string shown = VisibleText(text);
  if (DecodeWithCLibrary(shown).hasControl) {
    ADD_FAILURE() << "a control remains in the text shown for "
                  << testing::PrintToString(text) << ": "
                  << testing::PrintToString(shown);
  }
  Decoded original = DecodeWithCLibrary(text);
  if (original.isPlainUtf8 && !original.hasControl && shown != text) {
    ADD_FAILURE() << "UTF-8 text changed: " << testing::PrintToString(text)
                  << " shown as " << testing::PrintToString(shown);
  }
}

// Every text of one or two bytes, and texts of three and four bytes with all
// lead and second bytes and telling bytes after them: nothing shown is a
// control to a UTF-8 or an 8-bit terminal, and well-formed UTF-8 without
// controls is shown as it is.
TEST(VisibleTextTest, AgreesWithTheCLibraryDecoder) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  ASSERT_NE(utf8, locale_t{}) << "no C.UTF-8 locale";
  locale_t previous = uselocale(utf8);
  const std::string telling = {'\0',   '\x1b', 'a',    '\x7f', '\x80',
                               '\x8f', '\x90', '\x9b', '\x9f', '\xa0',
                               '\xbf', '\xc2', '\xe2', '\xff'};
  for (int first = 0; first < 256; ++first) {
    std::string one(1, static_cast<char>(first));
    CheckAgainstCLibrary(one);
    for (int second = 0; second < 256; ++second) {
      std::string two = one + static_cast<char>(second);
      CheckAgainstCLibrary(two);
      if (first < 0xC0) continue;
      for (char third : telling) {
        CheckAgainstCLibrary(two + third);
        if (first < 0xF0) continue;
        for (char fourth : telling) CheckAgainstCLibrary(two + third + fourth);
      }
    }
  }
  uselocale(previous);
  freelocale(utf8);
}

}  // namespace
}  // namespace demo
