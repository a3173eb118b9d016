// Fuzzes the console layer's decoding of keyboard bytes: keys and lines from
// arbitrary byte streams, with pauses between bursts. Decoding must end, lose
// and invent no byte, and always yield whole keys and whole lines.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/KeyDecoder.h"
#include "fuzz/FuzzCheck.h"

namespace {

using namespace demo;

// Delivers the bytes with a pause after every `burst` of them, and records
// how many it has handed out.
class BurstSource : public ByteSource {
 public:
  // The bytes are borrowed, not copied, so they must outlive the source. A `burst` of 0 would
  // divide by zero in Next.
  BurstSource(const std::uint8_t* data, std::size_t size, std::size_t burst)
      : data_(data), size_(size), burst_(burst) {}
  // A pause is reported once, and only to a read with a time limit. A read that waits forever
  // skips it and gets the next byte. The end is tested first, so a pause due after the last byte
  // is not reported.
  ByteRead Next(int timeoutMs) override {
    if (next_ == size_) return {ByteRead::kEnd, 0, 0};
    if (pausePending_ && timeoutMs != kWaitForever) {
      pausePending_ = false;
      return {ByteRead::kTimeout, 0, 0};
    }
    // With a burst of 3, handing out the bytes at 0, 1 and 2 leaves a pause pending before the
    // byte at 3.
    pausePending_ = (next_ + 1) % burst_ == 0;
    return {ByteRead::kByte, data_[next_++], 0};
  }
  std::size_t delivered() const { return next_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t burst_;
  std::size_t next_ = 0;
  bool pausePending_ = false;
};

// Bytes that cannot lead a UTF-8 sequence, such as 0x80, 0xC0 or 0xF5, give 0, so CheckWholeKey
// holds them to a key of one byte.
int ContinuationsAfter(std::uint8_t lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  return 0;
}

// The bytes one key took must form that key.
void CheckWholeKey(const KeyRead& key, const std::uint8_t* slice,
                   std::size_t length) {
  Check(length >= 1, "a key takes at least one byte");
  if (key.extended) {
    Check(slice[0] == 27 && length >= 2,
          "an extended key is an escape sequence");
    return;
  }
  Check(slice[0] == key.code, "a character key is its first byte");
  if (key.code == 27) {
    Check(length == 1, "a lone Esc is one byte");
    return;
  }
  // This is an upper bound, so a character cut short passes: 0xE2 0x82 followed by 'a' may be a
  // key of two bytes, but not of three.
  Check(length <= 1u + ContinuationsAfter(key.code),
        "a character takes its own bytes only");
  for (std::size_t i = 1; i < length; ++i) {
    Check((slice[i] & 0xC0) == 0x80,
          "a character continues with continuation bytes");
  }
}

void FuzzKeys(const std::uint8_t* data, std::size_t size, std::size_t burst) {
  BurstSource bytes(data, size, burst);
  PeekableSource source(bytes);
  std::size_t consumed = 0;
  for (;;) {
    KeyRead key = DecodeKey(source);
    if (key.kind == KeyRead::kEnd) break;
    Check(key.kind == KeyRead::kKey, "no error from a byte stream");
    // A pushed-back byte was delivered but belongs to the next key: with 3 delivered and one
    // pushed back, this key ends at 2.
    std::size_t end = bytes.delivered() - (source.HasPushedBack() ? 1 : 0);
    CheckWholeKey(key, data + consumed, end - consumed);
    consumed = end;
  }
  Check(consumed == size && bytes.delivered() == size, "every byte is read");
}

std::vector<std::string> ExpectedLines(const std::uint8_t* data,
                                       std::size_t size) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line.push_back(static_cast<char>(data[i]));
      open = true;
    }
  }
  // Text after the last newline is a line too, but a final newline starts none: "a\nb" gives two
  // lines, "a\n" one.
  if (open) lines.push_back(line);
  for (std::string& each : lines) {
    // One '\r' goes before the cut to capacity, so a '\r' that becomes last only through the cut
    // is kept.
    if (!each.empty() && each.back() == '\r') each.pop_back();
    if (each.size() > kLineCapacity) each.resize(kLineCapacity);
  }
  return lines;
}

void FuzzLines(const std::uint8_t* data, std::size_t size, std::size_t burst) {
  BurstSource bytes(data, size, burst);
  PeekableSource source(bytes);
  std::vector<std::string> lines;
  for (;;) {
    LineRead line = ReadLineFrom(source);
    if (line.kind == LineRead::kEnd) break;
    Check(line.kind == LineRead::kLine, "no error from a byte stream");
    Check(line.text.size() <= kLineCapacity, "at most 126 characters kept");
    lines.push_back(line.text);
    // Stops a reader that returns empty lines forever without taking bytes.
    Check(lines.size() <= size, "every line takes at least one byte");
  }
  Check(lines == ExpectedLines(data, size), "lines are the input's lines");
}

// Keys and lines taken in turn, as the dialogue does: whatever a key leaves
// is the start of the next line.
void FuzzDialogue(const std::uint8_t* data, std::size_t size,
                  std::size_t burst) {
  BurstSource bytes(data, size, burst);
  PeekableSource source(bytes);
  // Turn 0 takes a key, 1 and 2 take lines, 3 a key again. As each turn should take at least one
  // byte, size + 1 turns suffice to reach the end.
  for (std::size_t turn = 0; turn <= size; ++turn) {
    if (turn % 3 == 0) {
      if (DecodeKey(source).kind == KeyRead::kEnd) break;
    } else if (ReadLineFrom(source).kind == LineRead::kEnd) {
      break;
    }
  }
  Check(bytes.delivered() == size, "every byte is read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a burst of 1 to 8 (10 gives 3) and is not part of the stream.
  std::size_t burst = 1 + data[0] % 8;
  FuzzKeys(data + 1, size - 1, burst);
  FuzzLines(data + 1, size - 1, burst);
  FuzzDialogue(data + 1, size - 1, burst);
  return 0;
}
