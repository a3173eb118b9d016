// JSON Lines in ripgrep's shape: for each file with a selected line a
// "begin", a "match" per selected line (with its line number, byte offset
// and the stretches its words cover as submatches) and a "context" per line
// of context, then an "end" with the file's figures; the run ends with a
// "summary". Text that is not valid UTF-8 is given as base64 "bytes".

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/condgrep/Printers.h"

namespace condgrep {

using condsearch::FileSummary;
using condsearch::Line;
using condsearch::ReportedLine;
using condsearch::WordMatcher;
namespace {

// Decides between "text" and "bytes" in AppendData. The lead byte gives the sequence length, and
// the bytes after it must have 10 as their top bits: 0xc3 0xa9 passes, since 0xc3 >> 5 is 6
// (length 2) and 0xa9 >> 6 is 2. Empty text passes.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    // Length 0 marks a byte that cannot start a sequence, such as a stray 0x80. The second test
    // catches a sequence cut off by the end of the text, and keeps the loop below within bounds.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t j = 1; j < length; ++j) {
      if ((static_cast<unsigned char>(text[i + j]) >> 6) != 0x2) return false;
    }
    if (length == 2 && byte < 0xc2) return false;  // overlong
    i += length;
  }
  return true;
}

// Writes the inside of a JSON string. Bytes from 0x80 up are copied as they are, so the text must
// have passed IsUtf8 first.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

// Each three bytes form a 24-bit group, written as four 6-bit digits. A short last group is filled
// with zero bits and padded with '=': "Hi" is 0x48 0x69, the group 0x486900, and so "SGk=".
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
}

// {"text":"..."} or {"bytes":"..."}.
void AppendData(std::string& out, std::string_view data) {
  if (IsUtf8(data)) {
    out += "{\"text\":\"";
    AppendEscaped(out, data);
  } else {
    out += "{\"bytes\":\"";
    AppendBase64(out, data);
  }
  out += "\"}";
}

// Splits the time into whole seconds and remaining nanoseconds: 1.5 gives secs 1, nanos 500000000
// and human "1.500000s". The conversion to unsigned needs a time that is not negative.
void AppendElapsed(std::string& out, double seconds) {
  auto nanos = static_cast<unsigned long long>(seconds * 1e9);
  char human[64];
  std::snprintf(human, sizeof human, "%.6fs", seconds);
  out += "{\"secs\":" + std::to_string(nanos / 1000000000) +
         ",\"nanos\":" + std::to_string(nanos % 1000000000) + ",\"human\":\"" +
         human + "\"}";
}

// Shared by a file's "end" and the run's "summary", so a changed key changes both messages.
void AppendStats(std::string& out, const SearchStats& stats, double seconds) {
  out += "{\"elapsed\":";
  AppendElapsed(out, seconds);
  out += ",\"searches\":" + std::to_string(stats.searches) +
         ",\"searches_with_match\":" + std::to_string(stats.searchesWithMatch) +
         ",\"bytes_searched\":" + std::to_string(stats.bytesSearched) +
         ",\"bytes_printed\":" + std::to_string(stats.bytesPrinted) +
         ",\"matched_lines\":" + std::to_string(stats.matchedLines) +
         ",\"matches\":" + std::to_string(stats.matches) + "}";
}

// Builds one file's messages in output_: Start resets the state, Line adds a message per line, and
// Finish closes the file. "begin" is held back until something is to be shown, so a file without
// selected or context lines leaves no output unless it is selected as a whole.
class JsonPrinter : public Printer {
 public:
  JsonPrinter(const PrintSettings& settings, const WordMatcher& matcher)
      : Printer(settings), matcher_(matcher) {}

  bool Selected(const ReportedLine& line) override {
    if (line.binary) return false;
    Line("match", line, true);
    return true;
  }
  void Context(const ReportedLine& line) override {
    if (!line.binary) Line("context", line, false);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Has to run before a file's first line: a begun_ left true from the file before would suppress
  // this file's "begin".
  void Start() override {
    begun_ = false;
    start_ = Clock::now();
  }

  // A file selected as a whole has its begin and end without a line.
  void Finish(const FileSummary& summary) override {
    if (summary.selectedAsFile) BeginOnce();
    if (!begun_) return;
    double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    // The figures are set on a copy, so stats_ itself is left unchanged by them. Only the fields
    // not assigned below, such as the matches counted in Line, come from stats_.
    SearchStats stats = stats_;
    stats.searches = 1;
    stats.searchesWithMatch = selected();
    stats.bytesSearched = summary.bytes;
    stats.matchedLines = summary.selected;
    // Taken before the "end" message is appended, so that message is not in its own count.
    stats.bytesPrinted = output_.size();
    output_ += "{\"type\":\"end\",\"data\":{\"path\":";
    AppendData(output_, *label_);
    output_ += ",\"binary_offset\":null,\"stats\":";
    AppendStats(output_, stats, seconds);
    output_ += "}}\n";
  }

  void BeginOnce() {
    if (begun_) return;
    output_ += "{\"type\":\"begin\",\"data\":{\"path\":";
    AppendData(output_, *label_);
    output_ += "}}\n";
    begun_ = true;
  }

  // Writes a "match" or "context" message. Without `matches` the submatches array stays empty and
  // no conditions are listed, but the keys around them are the same.
  void Line(std::string_view type, const ReportedLine& line, bool matches) {
    BeginOnce();
    output_ += "{\"type\":\"";
    output_ += type;
    output_ += "\",\"data\":{\"path\":";
    AppendData(output_, *label_);
    output_ += ",\"lines\":";
    // The newline is added before AppendData chooses the form, so in a base64 line it is encoded
    // with the rest.
    std::string text(line.text);
    text += '\n';
    AppendData(output_, text);
    if (settings_.which && matches) {
      output_ += ",\"conditions\":[" + JoinedNumbers(line.conditions) + "]";
    }
    output_ += ",\"line_number\":" + std::to_string(line.number) +
               ",\"absolute_offset\":" + std::to_string(line.offset) +
               ",\"submatches\":[";
    bool first = true;
    if (matches) {
      // Offsets count bytes from the start of the line, with the end exclusive: "bar" in "foo bar"
      // has start 4 and end 7. Each range adds one to matches, so a line with two ranges counts
      // twice there.
      matcher_.ForEachMarkedRange(
          line.text, [&](std::size_t begin, std::size_t end) {
            output_ += first ? "{\"match\":" : ",{\"match\":";
            first = false;
            AppendData(output_, line.text.substr(begin, end - begin));
            output_ += ",\"start\":" + std::to_string(begin) +
                       ",\"end\":" + std::to_string(end) + "}";
            ++stats_.matches;
          });
    }
    output_ += "]}}\n";
    LineDone();
  }

  const WordMatcher& matcher_;
  bool begun_ = false;
  Clock::time_point start_;
};

}  // namespace

// The printer keeps a reference to `matcher`, which must therefore outlive it.
std::unique_ptr<Printer> MakeJsonPrinter(const PrintSettings& settings,
                                         const WordMatcher& matcher) {
  return std::make_unique<JsonPrinter>(settings, matcher);
}

// Both elapsed fields are given the same time, that of the whole run.
std::string JsonSummary(const SearchStats& stats, double seconds) {
  std::string out = "{\"data\":{\"elapsed_total\":";
  AppendElapsed(out, seconds);
  out += ",\"stats\":";
  AppendStats(out, stats, seconds);
  out += "},\"type\":\"summary\"}\n";
  return out;
}

}  // namespace condgrep
