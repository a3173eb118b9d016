// Decoding of keyboard input for the demonstration's console: whole keys from
// the bytes a terminal sends, and whole lines. Pure logic over a ByteSource,
// so that it can be tested and fuzzed without a terminal.
//
// A key with a character code is that code; a multi-byte (UTF-8) character is
// one key, its first byte. Keys without a character code arrive from a
// terminal as escape sequences (arrows, Home, F1, ... with or without
// modifiers); each becomes an extended key: 0 followed by the PC keyboard's
// scan code (Up 72, Down 80, Left 75, Right 77, ...). A lone Esc, with no
// further byte within kEscapeDelayMs, is 27. A sequence is consumed whole.

#ifndef CONDENGINE_DEMO_KEYDECODER_H_
#define CONDENGINE_DEMO_KEYDECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace demo {

inline constexpr int kEscapeDelayMs = 50;
inline constexpr int kWaitForever = -1;
inline constexpr std::size_t kLineCapacity = 126;

struct ByteRead {
  enum Kind { kByte, kTimeout, kEnd, kError } kind = kEnd;
  std::uint8_t byte = 0;
  int error = 0;  // errno for kError
};

// Where input bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte, waiting at most `timeoutMs` (kWaitForever: no limit).
  virtual ByteRead Next(int timeoutMs) = 0;
};

// A ByteSource with one byte of push-back, which the decoder uses to leave a
// byte that does not belong to a key for the next read.
class PeekableSource {
 public:
  explicit PeekableSource(ByteSource& source) : source_(source) {}
  ByteRead Next(int timeoutMs);
  void PushBack(std::uint8_t byte);
  bool HasPushedBack() const { return hasPushedBack_; }

 private:
  ByteSource& source_;
  bool hasPushedBack_ = false;
  std::uint8_t pushedBack_ = 0;
};

struct KeyRead {
  enum Kind { kKey, kEnd, kError } kind = kEnd;
  bool extended = false;  // a key without a character code
  std::uint8_t code = 0;  // the character code, or the scan code if extended
  int error = 0;
};

KeyRead DecodeKey(PeekableSource& source);

struct LineRead {
  enum Kind {
    kLine,
    kEnd,
    kError
  } kind = kEnd;     // kEnd: no byte before the end
  std::string text;  // at most kLineCapacity bytes, no line end
  int error = 0;
};

// Reads up to the next "\n" or the end of input. Keeps the first
// kLineCapacity bytes and discards the rest of a longer line; a trailing "\r"
// is dropped.
LineRead ReadLineFrom(PeekableSource& source);

}  // namespace demo

#endif  // CONDENGINE_DEMO_KEYDECODER_H_
