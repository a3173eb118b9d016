/*
 * Appends the results of a search to a string as JSON, one event a line. For a file the caller
 * appends a begin event, its lines and an end event, and a summary for the whole search. A line
 * event is built in steps: AppendLineStart leaves its list of submatches open, AppendSubmatch adds
 * to it and AppendLineFinish closes it. No state is kept between calls, so their order is up to
 * the caller. Paths, lines and matches go through AppendData, which writes UTF-8 as text and other
 * bytes as base64.
 */
#include <condsearch/JsonEvents.h>

#include <cstdint>
#include <cstdio>

namespace condsearch::json {
namespace {

// Takes 3 bytes as 24 bits and writes them as four 6-bit digits, with '=' for digits that no input
// byte reaches. A lone "a" (0x61) gives the digits 24 and 16, so "YQ==".
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Through unsigned char, since a negative char would spread its sign over the other bits of
    // the group.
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

void AppendElapsed(std::string& out, double seconds) {
  auto nanos = static_cast<unsigned long long>(seconds * 1e9);
  char human[64];
  std::snprintf(human, sizeof human, "%.6fs", seconds);
  out += "{\"secs\":" + std::to_string(nanos / 1000000000) +
         ",\"nanos\":" + std::to_string(nanos % 1000000000) + ",\"human\":\"" +
         human + "\"}";
}

void AppendStats(std::string& out, const Stats& stats) {
  out += "{\"elapsed\":";
  AppendElapsed(out, stats.seconds);
  out += ",\"searches\":" + std::to_string(stats.searches) +
         ",\"searches_with_match\":" + std::to_string(stats.searchesWithMatch) +
         ",\"bytes_searched\":" + std::to_string(stats.bytesSearched) +
         ",\"bytes_printed\":" + std::to_string(stats.bytesPrinted) +
         ",\"matched_lines\":" + std::to_string(stats.matchedLines) +
         ",\"matches\":" + std::to_string(stats.matches) + "}";
}

void AppendPath(std::string& out, std::string_view path) {
  out += "\"path\":";
  AppendData(out, path);
}

}  // namespace

// The top bits of the first byte give the length of a sequence, and each further byte must start
// with the bits 10. So 0xc3 0xa9 passes as two bytes, while a continuation byte in first place or
// a sequence cut off by the end fails. Empty text passes.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t j = 1; j < length; ++j) {
      if ((static_cast<unsigned char>(text[i + j]) >> 6) != 0x2) return false;
    }
    // 0xc1 0x81, for one, would be a second spelling of 'A', 1 * 64 + 1 = 65.
    if (length == 2 && byte < 0xc2) return false;  // overlong
    i += length;
  }
  return true;
}

// Writes no quotes of its own. Bytes from 0x80 on pass through unchanged, so the text must already
// be UTF-8 for the result to be valid JSON.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 on are negative and would pass the test for < 0x20
    // below.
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

// The key tells a reader of the events which form follows, "text" or "bytes".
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

void AppendBegin(std::string& out, std::string_view path) {
  out += "{\"type\":\"begin\",\"data\":{";
  AppendPath(out, path);
  out += "}}\n";
}

// `type` is written without escaping, so it must need none. The event is complete only after
// AppendLineFinish.
void AppendLineStart(std::string& out, std::string_view type,
                     std::string_view path, const ReportedLine& line,
                     bool conditions) {
  out += "{\"type\":\"";
  out += type;
  out += "\",\"data\":{";
  AppendPath(out, path);
  out += ",\"lines\":";
  // The line end is joined to the text before encoding, so that both fall into one value, as text
  // or as base64.
  std::string text(line.text);
  if (line.newline) text += '\n';
  AppendData(out, text);
  if (conditions) {
    out += ",\"conditions\":[";
    for (std::size_t i = 0; i < line.conditions.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(line.conditions[i]);
    }
    out += ']';
  }
  out += ",\"line_number\":" + std::to_string(line.number) +
         ",\"absolute_offset\":" + std::to_string(line.offset) +
         ",\"submatches\":[";
}

// The range is in bytes of line.text, even when the line was written as base64: in "foo bar" 4 to
// 7 is "bar". `first` must be true for just the first submatch of a line, over all its batches, or
// the commas come out wrong.
void AppendSubmatch(std::string& out, const ReportedLine& line,
                    MatchRange range, bool first) {
  out += first ? "{\"match\":" : ",{\"match\":";
  AppendData(out, line.text.substr(range.begin, range.end - range.begin));
  out += ",\"start\":" + std::to_string(range.begin) +
         ",\"end\":" + std::to_string(range.end) + "}";
}

void AppendLineFinish(std::string& out) { out += "]}}\n"; }

void AppendEnd(std::string& out, std::string_view path,
               std::optional<std::size_t> binaryOffset, const Stats& stats) {
  out += "{\"type\":\"end\",\"data\":{";
  AppendPath(out, path);
  out += ",\"binary_offset\":";
  out += binaryOffset ? std::to_string(*binaryOffset) : "null";
  out += ",\"stats\":";
  AppendStats(out, stats);
  out += "}}\n";
}

// Both elapsed times come from stats.seconds, and here the type follows the data.
void AppendSummary(std::string& out, const Stats& stats) {
  out += "{\"data\":{\"elapsed_total\":";
  AppendElapsed(out, stats.seconds);
  out += ",\"stats\":";
  AppendStats(out, stats);
  out += "},\"type\":\"summary\"}\n";
}

}  // namespace condsearch::json
