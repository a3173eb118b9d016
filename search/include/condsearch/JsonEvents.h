// JSON Lines events of a search, in ripgrep's shape, for every front end
// that writes them (condgrep --json, the search server): one object a line,
//
//   {"type":"begin","data":{"path":{"text":"a.c"}}}
//   {"type":"match","data":{"path":...,"lines":{"text":"x\n"},
//     "line_number":3,"absolute_offset":10,
//     "submatches":[{"match":{"text":"x"},"start":0,"end":1}]}}
//   {"type":"context","data":{...as a match, "submatches":[]}}
//   {"type":"end","data":{"path":...,"binary_offset":null,"stats":{...}}}
//   {"data":{"elapsed_total":{...},"stats":{...}},"type":"summary"}
//
// Text that is not valid UTF-8 is given as base64 {"bytes":"..."}. A line
// event is written in three steps (start, each submatch, finish) so that a
// line with millions of matches is streamed rather than held.
//
//   std::string out;
//   condsearch::json::AppendBegin(out, path);
//   condsearch::json::AppendLineStart(out, condsearch::json::kMatch, path,
//                                     line, false);
//   for (MatchRange range : line.matches)
//     condsearch::json::AppendSubmatch(out, line, range, first);
//   condsearch::json::AppendLineFinish(out);
//
// Thread safety: the functions keep no state.

#ifndef CONDENGINE_SEARCH_JSONEVENTS_H_
#define CONDENGINE_SEARCH_JSONEVENTS_H_

#include <condsearch/Sink.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace condsearch::json {

// The figures of one file ("end") or of the whole search ("summary").
struct Stats {
  double seconds = 0;  // elapsed
  std::size_t searches = 0;
  std::size_t searchesWithMatch = 0;
  std::size_t bytesSearched = 0;
  std::size_t bytesPrinted = 0;
  std::size_t matchedLines = 0;
  std::size_t matches = 0;
};

// `text` as the inside of a JSON string: quotes, backslashes and control
// characters escaped; bytes that are not ASCII are copied as they are.
void AppendEscaped(std::string& out, std::string_view text);
// Whether `text` is valid UTF-8 (no overlong two-byte forms).
bool IsUtf8(std::string_view text);
// {"text":"..."} when `data` is UTF-8, else {"bytes":"<base64>"}.
void AppendData(std::string& out, std::string_view data);

void AppendBegin(std::string& out, std::string_view path);

inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kContext = "context";

// The start of a "match" or "context" event for `line`, up to its
// submatches; with `conditions`, the line's conditions as a "conditions"
// array of numbers.
void AppendLineStart(std::string& out, std::string_view type,
                     std::string_view path, const ReportedLine& line,
                     bool conditions);
// One submatch of `line`; `first` for the line's first.
void AppendSubmatch(std::string& out, const ReportedLine& line,
                    MatchRange range, bool first);
void AppendLineFinish(std::string& out);

// The "end" of a file; `binaryOffset` where a binary file's first NUL is,
// when it was found binary.
void AppendEnd(std::string& out, std::string_view path,
               std::optional<std::size_t> binaryOffset, const Stats& stats);
// The "summary" that ends the output.
void AppendSummary(std::string& out, const Stats& stats);

}  // namespace condsearch::json

#endif  // CONDENGINE_SEARCH_JSONEVENTS_H_
