/*
 * Checks the bounded string Text255, the two functions that change its case, and the defaults set
 * by InitCondEngine. Text255 silently drops what exceeds 255 bytes and may hold any byte value,
 * zero included. NormalizeCondition trims and lowercases in place, whereas LowerCaseText returns a
 * new text and keeps the blanks.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"

namespace condengine {
namespace {

TEST(Text255Test, KeepsAtMost255BytesOfAnyValue) {
  std::string bytes;
  // The first byte is zero and later ones exceed 127, so neither may end or alter the text.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i % 256));
  Text255 text(bytes);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.view(), std::string_view(bytes).substr(0, 255));
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(static_cast<unsigned char>(text[200]), 200);
  text.Append("more");
  EXPECT_EQ(text.size(), 255u);
}

// Positions count from 1. Position 0, or one past the end, gives an empty piece, and a count that
// runs too far is cut short.
TEST(Text255Test, PiecesPastTheEndKeepWhatThereIs) {
  Text255 text("abcdef");
  EXPECT_EQ(text.Piece(2, 3), "bcd");
  EXPECT_EQ(text.Piece(5, 10), "ef");
  EXPECT_EQ(text.Piece(7, 1), "");
  EXPECT_EQ(text.Piece(0, 3), "");
}

TEST(Text255Test, ComparesExactlyWithLength) {
  EXPECT_EQ(Text255("ab"), Text255("ab"));
  EXPECT_FALSE(Text255("ab") == Text255("abc"));
  // The explicit length keeps the trailing zero byte, which a plain literal would lose.
  EXPECT_FALSE(Text255(std::string_view("a\0", 2)) == Text255("a"));
  EXPECT_FALSE(Text255("Ab") == Text255("ab"));
}

struct NormalizeCase {
  std::string_view input;
  std::string_view expected;
};

// Only blanks are trimmed, so a leading tab stays. The characters @ [ ` { border the letter ranges
// and catch an off-by-one in the case test.
TEST(NormalizeConditionTest, TrimsBlanksAndLowercasesOnlyAToZ) {
  const NormalizeCase cases[] = {
      {"  Phone AND (Mary or Sue)  ", "phone and (mary or sue)"},
      {"   ", ""},
      {"", ""},
      {"\tA", "\ta"},
      {"\t\t", "\t\t"},
      {"a   and  b", "a   and  b"},
      {"\xC4\xD6 Z@[`{", "\xC4\xD6 z@[`{"},
      {" x ", "x"},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.input);
    Text255 text(c.input);
    NormalizeCondition(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(LowerCaseTextTest, KeepsBlanksAndHighBytes) {
  Text255 original("Hello World ");
  EXPECT_EQ(LowerCaseText(original), "hello world ");
  EXPECT_EQ(original, "Hello World ");
  EXPECT_EQ(LowerCaseText(Text255("\xC9T\xE9")), "\xC9t\xE9");
  EXPECT_EQ(LowerCaseText(Text255()), "");
}

TEST(InitCondEngineTest, SetsIdleAndTheNodeLimit) {
  // Any value other than 24 will do: it shows that the call writes the limit.
  ModuleState().NodeLimit = 3;
  InitCondEngine();
  EXPECT_EQ(ConditionStatus, StatusIdle);
  EXPECT_EQ(ModuleState().NodeLimit, 24);
}

}  // namespace
}  // namespace condengine
