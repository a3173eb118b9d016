/*
 * Turns a stream of bytes into single keys or whole lines. DecodeKey waits without limit for the
 * first byte, then hands over to the escape or the character decoder, whose further reads wait
 * only kEscapeDelayMs; that pause tells a lone Esc from a sequence. A byte that proves to belong
 * to the next key goes back into the PeekableSource, so keys and lines must be read through the
 * same one.
 */
#include "demo/KeyDecoder.h"

#include <algorithm>
#include <array>
#include <string>

namespace demo {
namespace {

constexpr std::uint8_t kEscape = 27;
// Bounds a sequence that never reaches a final byte; it then counts as one unknown key, and the
// bytes after it are read as new keys.
constexpr std::size_t kMaxSequenceBytes = 32;
constexpr std::uint8_t kUnknownKey = 0;

struct KeyCode {
  char final;
  std::uint8_t scanCode;
};

// Keys identified by the final byte of "ESC [ ... x" or "ESC O x".
constexpr std::array<KeyCode, 12> kFinalKeys = {{
    {'A', 72},  // Up
    {'B', 80},  // Down
    {'C', 77},  // Right
    {'D', 75},  // Left
    {'E', 76},  // keypad 5
    {'H', 71},  // Home
    {'F', 79},  // End
    {'P', 59},  // F1
    {'Q', 60},  // F2
    {'R', 61},  // F3
    {'S', 62},  // F4
    {'Z', 15},  // Shift+Tab
}};

struct NumberedKey {
  int number;
  std::uint8_t scanCode;
};

// Keys of the form "ESC [ n ~" (and "ESC [ n ; modifiers ~").
constexpr std::array<NumberedKey, 20> kTildeKeys = {{
    {1, 71},  {2, 82},  {3, 83},  {4, 79},  {5, 73},   {6, 81},   {7, 71},
    {8, 79},  {11, 59}, {12, 60}, {13, 61}, {14, 62},  {15, 63},  {17, 64},
    {18, 65}, {19, 66}, {20, 67}, {21, 68}, {23, 133}, {24, 134},
}};

// The Linux console's F1 to F5: "ESC [ [ A" to "ESC [ [ E".
constexpr std::uint8_t kLinuxConsoleF1 = 59;

std::uint8_t ScanCodeForFinal(std::uint8_t final) {
  for (const KeyCode& key : kFinalKeys) {
    if (key.final == static_cast<char>(final)) return key.scanCode;
  }
  return kUnknownKey;
}

std::uint8_t ScanCodeForNumber(int number) {
  for (const NumberedKey& key : kTildeKeys) {
    if (key.number == number) return key.scanCode;
  }
  return kUnknownKey;
}

// An extended key has no character code; ReadKey reports it as 0 followed by this scan code.
KeyRead Extended(std::uint8_t scanCode) {
  return {KeyRead::kKey, true, scanCode, 0};
}

KeyRead FromError(const ByteRead& read) {
  return {KeyRead::kError, false, 0, read.error};
}

// After "ESC [": parameters, intermediates, then a final byte.
KeyRead DecodeControlSequence(PeekableSource& source) {
  // Only the first parameter is kept: "ESC [ 3 ; 5 ~" leaves 3 here and gives scan code 83, the
  // modifier being dropped.
  int number = 0;
  bool firstParameter = true;
  for (std::size_t count = 0; count < kMaxSequenceBytes; ++count) {
    ByteRead read = source.Next(kEscapeDelayMs);
    if (read.kind == ByteRead::kError) return FromError(read);
    if (read.kind != ByteRead::kByte) return Extended(kUnknownKey);
    std::uint8_t byte = read.byte;
    // Only a '[' directly after "ESC [" counts: "ESC [ [ C" gives 59 + 2 = 61, which is F3.
    if (count == 0 && byte == '[') {
      ByteRead letter = source.Next(kEscapeDelayMs);
      if (letter.kind == ByteRead::kError) return FromError(letter);
      bool isF = letter.kind == ByteRead::kByte && letter.byte >= 'A' &&
                 letter.byte <= 'E';
      return Extended(
          isF ? static_cast<std::uint8_t>(kLinuxConsoleF1 + (letter.byte - 'A'))
              : kUnknownKey);
    }
    if (byte >= '0' && byte <= '9' && firstParameter) {
      // The cap keeps a long run of digits from overflowing the int. No table entry is as high as
      // 1000, so a capped number stays unknown.
      number = std::min(number * 10 + (byte - '0'), 1000);
    } else if (byte == ';') {
      firstParameter = false;
    } else if (byte >= 0x40 && byte <= 0x7E) {
      // With a letter as final byte the parameters play no part: "ESC [ 1 ; 5 A" is plain Up, 72.
      return Extended(byte == '~' ? ScanCodeForNumber(number)
                                  : ScanCodeForFinal(byte));
    } else if (byte < 0x20 || byte > 0x3F) {
      // An Esc inside a sequence lands here and so can start a key of its own. Other bytes from
      // 0x20 to 0x3F match no branch and are skipped.
      source.PushBack(byte);  // not part of a sequence: the next key
      return Extended(kUnknownKey);
    }
  }
  return Extended(kUnknownKey);
}

KeyRead DecodeEscape(PeekableSource& source) {
  ByteRead next = source.Next(kEscapeDelayMs);
  if (next.kind == ByteRead::kError) return FromError(next);
  // Nothing followed in time, or the input ended: this was the Esc key itself.
  if (next.kind != ByteRead::kByte) return {KeyRead::kKey, false, kEscape, 0};
  if (next.byte == '[') return DecodeControlSequence(source);
  if (next.byte == 'O') {
    ByteRead final = source.Next(kEscapeDelayMs);
    if (final.kind == ByteRead::kError) return FromError(final);
    if (final.kind != ByteRead::kByte) return Extended(kUnknownKey);
    return Extended(ScanCodeForFinal(final.byte));
  }
  // Esc followed by an ordinary byte is two keys: Esc now, and the byte at the next read.
  source.PushBack(next.byte);
  return {KeyRead::kKey, false, kEscape, 0};
}

// The number of continuation bytes a UTF-8 lead byte announces.
int ContinuationBytes(std::uint8_t lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  return 0;
}

// Consumes a whole UTF-8 character but reports only its lead byte: C3 A9 is one key with code
// 0xC3. Otherwise the A9 would show up as a second key.
KeyRead DecodeCharacter(PeekableSource& source, std::uint8_t lead) {
  for (int i = ContinuationBytes(lead); i > 0; --i) {
    ByteRead next = source.Next(kEscapeDelayMs);
    if (next.kind == ByteRead::kError) return FromError(next);
    if (next.kind != ByteRead::kByte) break;
    if ((next.byte & 0xC0) != 0x80) {
      // The character was cut short, and this byte starts something new.
      source.PushBack(next.byte);
      break;
    }
  }
  return {KeyRead::kKey, false, lead, 0};
}

}  // namespace

ByteRead PeekableSource::Next(int timeoutMs) {
  if (hasPushedBack_) {
    hasPushedBack_ = false;
    return {ByteRead::kByte, pushedBack_, 0};
  }
  return source_.Next(timeoutMs);
}

// There is room for one byte, and a second call before the next Next would overwrite it. The
// decoders only return the byte they have just read, so the slot is free.
void PeekableSource::PushBack(std::uint8_t byte) {
  hasPushedBack_ = true;
  pushedBack_ = byte;
}

KeyRead DecodeKey(PeekableSource& source) {
  ByteRead first = source.Next(kWaitForever);
  switch (first.kind) {
    case ByteRead::kError:
      return FromError(first);
    case ByteRead::kByte:
      return first.byte == kEscape ? DecodeEscape(source)
                                   : DecodeCharacter(source, first.byte);
    default:
      return {KeyRead::kEnd, false, 0, 0};
  }
}

LineRead ReadLineFrom(PeekableSource& source) {
  LineRead line;
  std::size_t total = 0;
  bool lastWasReturn = false;
  for (;;) {
    ByteRead read = source.Next(kWaitForever);
    if (read.kind == ByteRead::kError) {
      return {LineRead::kError, {}, read.error};
    }
    if (read.kind != ByteRead::kByte) {
      // Bytes before the end of input still count as a line, even without a newline.
      if (total == 0) return {LineRead::kEnd, {}, 0};
      break;
    }
    if (read.byte == '\n') break;
    // Keeps one byte more than the capacity, so that a full line's closing '\r' is stored and can
    // be removed below. Further bytes are read but dropped.
    if (line.text.size() <= kLineCapacity) {
      line.text.push_back(static_cast<char>(read.byte));
    }
    lastWasReturn = read.byte == '\r';
    ++total;
  }
  // Beyond kLineCapacity + 1 bytes the '\r' was never stored, and pop_back would take a character
  // of the text instead.
  if (lastWasReturn && total <= kLineCapacity + 1) line.text.pop_back();
  if (line.text.size() > kLineCapacity) line.text.resize(kLineCapacity);
  line.kind = LineRead::kLine;
  return line;
}

}  // namespace demo
