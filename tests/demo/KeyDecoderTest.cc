/*
 * Feeds scripted bytes through a peekable source into the key decoder and the line reader, and
 * compares what comes out with expected text. Pauses are part of the script, because the decoder
 * tells a lone Esc from the start of a sequence by whether more bytes follow in time. Each helper
 * builds its own source and reads until something other than a key or line comes back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "demo/KeyDecoder.h"

namespace demo {
namespace {

// Bytes in bursts: a pause (a timeout) falls between two bursts.
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::string> bursts) {
    for (const std::string& burst : bursts) {
      for (char c : burst)
        bytes_.push_back({ByteRead::kByte, static_cast<std::uint8_t>(c), 0});
      // The last burst gets a pause too, so a sequence cut off there times out before the end is
      // reported.
      bytes_.push_back({ByteRead::kTimeout, 0, 0});
    }
  }
  ByteRead Next(int timeoutMs) override {
    while (!bytes_.empty()) {
      ByteRead next = bytes_.front();
      bytes_.pop_front();
      if (next.kind != ByteRead::kTimeout) return next;
      // A reader that waits forever passes over the pause, which has already been removed; one
      // with a time limit gets it as a timeout.
      if (timeoutMs != kWaitForever) return next;
    }
    return {ByteRead::kEnd, 0, 0};
  }

 private:
  std::deque<ByteRead> bytes_;
};

// Keys as text: "c99" for a character, "x72" for an extended key.
std::string DecodeAll(std::vector<std::string> bursts) {
  ScriptedSource script(std::move(bursts));
  PeekableSource source(script);
  std::string keys;
  for (;;) {
    KeyRead key = DecodeKey(source);
    if (key.kind != KeyRead::kKey) return keys;
    keys += (key.extended ? "x" : "c") + std::to_string(key.code) + " ";
  }
}

struct KeyCase {
  std::vector<std::string> bursts;
  std::string keys;
};

TEST(KeyDecoderTest, TerminalSequencesBecomeWholeKeys) {
  // An unfinished or unknown sequence gives x0. Of the 40 digits in the last case, 32 go with the
  // x0, and the other 8 and the A come out as characters. A UTF-8 character gives just its lead
  // byte.
  const KeyCase cases[] = {
      {{"a"}, "c97 "},
      {{"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"}, "x72 x80 x77 x75 "},
      {{"\x1bOA\x1bOH\x1bOF"}, "x72 x71 x79 "},
      {{"\x1b[1;5A\x1b[1;2D"}, "x72 x75 "},
      {{"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F"},
       "x82 x83 x73 x81 x71 x79 "},
      {{"\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~"}, "x59 x62 x63 x68 x134 "},
      {{"\x1b[15;5~"}, "x63 "},
      {{"\x1b[[A\x1b[[E"}, "x59 x63 "},
      {{"\x1b"}, "c27 "},
      {{"\x1b", "x"}, "c27 c120 "},
      {{"\x1bx"}, "c27 c120 "},
      {{"\x1b\x1b[A"}, "c27 x72 "},
      {{"\x1b[", "A"}, "x0 c65 "},
      {{"\x1b[99~"}, "x0 "},
      {{"\x1b[12\n"}, "x0 c10 "},
      {{"\xc3\xa9z"}, "c195 c122 "},
      {{"\xe2\x82\xac"}, "c226 "},
      {{"\xc3z"}, "c195 c122 "},
      {{"\x80"}, "c128 "},
      {{"\x1b[" + std::string(40, '1') + "A"},
       "x0 c49 c49 c49 c49 c49 c49 c49 c49 c65 "},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(DecodeAll(c.bursts), c.keys);
  }
}

std::vector<std::string> ReadAllLines(std::string input) {
  ScriptedSource script({input});
  PeekableSource source(script);
  std::vector<std::string> lines;
  for (;;) {
    LineRead line = ReadLineFrom(source);
    if (line.kind != LineRead::kLine) return lines;
    lines.push_back(line.text);
  }
}

TEST(LineReaderTest, KeepsAtMost126AndDiscardsTheRest) {
  std::string longLine(200, 'x');
  EXPECT_EQ(ReadAllLines(longLine + "\nnext\n"),
            (std::vector<std::string>{std::string(126, 'x'), "next"}));
  EXPECT_EQ(ReadAllLines("crlf\r\n\r\nlast"),
            (std::vector<std::string>{"crlf", "", "last"}));
  EXPECT_EQ(ReadAllLines(std::string(126, 'y') + "\r\n"),
            (std::vector<std::string>{std::string(126, 'y')}));
  // The 127th y is dropped along with the line ending, while a carriage return inside a line, as
  // in the next check, is kept.
  EXPECT_EQ(ReadAllLines(std::string(127, 'y') + "\r\n"),
            (std::vector<std::string>{std::string(126, 'y')}));
  EXPECT_EQ(ReadAllLines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
  EXPECT_EQ(ReadAllLines(""), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace demo
