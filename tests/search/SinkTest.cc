// What the searcher tells a sink: the events of a file as a compact dump
// (lines with their numbers, word masks, matches and line ends; context
// breaks), and the JSON events every front end writes from them.

#include <condengine/CondEngine.h>
#include <condsearch/JsonEvents.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <condsearch/WholeFile.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/SearchFixtures.h"

namespace condsearch {
namespace {

// Every event as a line of text: "S3 m1 [0,5) 'text'" for selected line 3
// with word mask 1 and one match, "C" for context, "+" for more matches,
// "--" for a break, "$" after a line that lacks its "\n".
class RecordingSink : public Sink {
 public:
  void Begin(const Target&) override { events.push_back("begin"); }
  bool Selected(const ReportedLine& line) override {
    Record("S", line);
    return true;
  }
  void Context(const ReportedLine& line) override { Record("C", line); }
  void MoreMatches(const ReportedLine& line) override {
    ++batches;
    matches += line.matches.size();
    EXPECT_LE(line.matches.size(), kMatchBatch);
    for (const MatchRange& range : line.matches) {
      EXPECT_GE(range.begin, covered);
      covered = range.end;
    }
  }
  void ContextBreak() override { events.push_back("--"); }
  void End(const FileSummary& summary) override {
    events.push_back("end " + std::to_string(summary.selected));
  }

  std::string Dump() const {
    std::string dump;
    for (const std::string& event : events) dump += event + "\n";
    return dump;
  }

  std::vector<std::string> events;
  bool offsets = false;     // "S3@12 'text'": numbers and offsets only
  std::size_t batches = 0;  // with MoreMatches
  std::size_t matches = 0;  // in MoreMatches
  std::size_t covered = 0;

 private:
  void Record(const char* kind, const ReportedLine& line) {
    if (offsets) {
      events.push_back(kind + std::to_string(line.number) + "@" +
                       std::to_string(line.offset) + " '" +
                       std::string(line.text.substr(0, 20)) + "'");
      return;
    }
    std::string event =
        kind + std::to_string(line.number) + " m" + std::to_string(line.words);
    for (const MatchRange& range : line.matches) {
      event += " [" + std::to_string(range.begin) + "," +
               std::to_string(range.end) + ")";
    }
    if (line.moreMatches) event += " +";
    event += " '" + std::string(line.text.substr(0, 20)) + "'";
    if (!line.newline) event += "$";
    events.push_back(event);
    covered = line.matches.empty() ? 0 : line.matches.back().end;
  }
};

using fixtures::MatcherFor;
using fixtures::TempFile;

std::string Events(const std::string& condition, const SearchSettings& settings,
                   std::string_view data) {
  std::unique_ptr<WordMatcher> matcher = MatcherFor(condition);
  Searcher searcher(*matcher, settings);
  EXPECT_TRUE(searcher.Init().ok());
  TempFile file;
  RecordingSink sink;
  EXPECT_TRUE(searcher.Search(file.Write(data), sink).ok());
  return sink.Dump();
}

TEST(SinkTest, LinesComeWithTheirWordsMatchesBreaksAndLineEnds) {
  SearchSettings settings;
  settings.lineNumbers = true;
  settings.matches = MatchReport::kSelected;
  settings.before = 1;
  settings.after = 1;
  const std::string data = "x\nfoo bar\nx\nx\nx\nbar\nx\nBAR FOO foo";
  EXPECT_EQ(Events("foo or bar", settings, data),
            "begin\n"
            "C1 m0 'x'\n"
            "S2 m3 [0,3) [4,7) 'foo bar'\n"
            "C3 m0 'x'\n"
            "--\n"
            "C5 m0 'x'\n"
            "S6 m2 [0,3) 'bar'\n"
            "C7 m0 'x'\n"
            "S8 m3 [0,3) [4,7) [8,11) 'BAR FOO foo'$\n"
            "end 3\n");
  // Context lines with their matches, as -v shows them; no break between
  // lines next to each other.
  settings.invert = true;
  settings.matches = MatchReport::kSelectedAndContext;
  settings.before = settings.after = 0;
  EXPECT_EQ(Events("foo", settings, "foo\nbar\nfoo foo\n"),
            "begin\nS2 m0 'bar'\nend 1\n");
  settings.invert = false;
  settings.after = 1;
  EXPECT_EQ(Events("bar", settings, "bar\nfoo bar\nbar\n"),
            "begin\nS1 m1 [0,3) 'bar'\nS2 m1 [4,7) 'foo bar'\n"
            "S3 m1 [0,3) 'bar'\nend 3\n");
  // Without matches asked for, none come.
  settings.matches = MatchReport::kNone;
  EXPECT_EQ(Events("bar", settings, "bar\n"), "begin\nS1 m1 'bar'\nend 1\n");
}

// The numbers and offsets of small files' lines, with a line of context:
// matches at the first and last byte, lines without their newline, CRLF
// line ends, NULs next to a match, context that overlaps, and a cut by the
// most lines a file may select.
TEST(SinkTest, NumbersAndOffsetsOfSmallFiles) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    std::size_t maxCount;
    std::string events;  // between "begin" and "end"
  };
  const Case cases[] = {
      {"foo", SIZE_MAX, "S1@0 'foo'\n"},
      {"x\nfoo", SIZE_MAX, "C1@0 'x'\nS2@2 'foo'\n"},
      {"\n\nfoo\n\n", SIZE_MAX, "C2@1 ''\nS3@2 'foo'\nC4@6 ''\n"},
      {"foo\r\nx\r\n\r\nfoo\r\n", SIZE_MAX,
       "S1@0 'foo\r'\nC2@5 'x\r'\nC3@8 '\r'\nS4@10 'foo\r'\n"},
      {"foo\0x\ny\n"s, SIZE_MAX, "S1@0 'foo\0x'\nC2@6 'y'\n"s},
      {"\0\nfoo\0"s, SIZE_MAX, "C1@0 '\0'\nS2@2 'foo\0'\n"s},
      {"foo\nx\nfoo\nx\nx\nx\nfoo", SIZE_MAX,
       "S1@0 'foo'\nC2@4 'x'\nS3@6 'foo'\nC4@10 'x'\n--\nC6@14 'x'\n"
       "S7@16 'foo'\n"},
      {"foo\nfoo\nx\n", 1, "S1@0 'foo'\nC2@4 'foo'\n"},
  };
  std::unique_ptr<WordMatcher> matcher = MatcherFor("foo");
  SearchSettings settings;
  settings.lineNumbers = true;
  settings.before = settings.after = 1;
  TempFile file;
  // A file with a NUL is searched alike, whether shown as text or not.
  for (const Case& test : cases) {
    for (bool binaryAsText : {false, true}) {
      SCOPED_TRACE(test.data);
      settings.binaryAsText = binaryAsText;
      settings.maxCount = test.maxCount;
      Searcher searcher(*matcher, settings);
      ASSERT_TRUE(searcher.Init().ok());
      RecordingSink sink;
      sink.offsets = true;
      ASSERT_TRUE(searcher.Search(file.Write(test.data), sink).ok());
      std::size_t selected = 0;
      for (const std::string& event : sink.events) selected += event[0] == 'S';
      EXPECT_EQ(sink.Dump(), "begin\n" + test.events + "end " +
                                 std::to_string(selected) + "\n");
    }
  }
}

// The numbers and offsets of selected and context lines in a file of
// several read parts, against the file's lines counted one by one: matches
// at its first and last byte, on CRLF lines, on lines longer than a part,
// on runs of empty lines, with context that overlaps and crosses parts,
// and with the most lines a file may select.
TEST(SinkTest, NumbersAndOffsetsHoldAcrossParts) {
  std::mt19937 random(1618);
  std::string data = "foo";
  while (data.size() < 3 * FileReader::kPartSize) {
    switch (random() % 8) {
      case 0:
        data += "\n\n\n";
        break;
      case 1:
        data += "\r\nfoo\r";
        break;
      case 2:
        data += "\n" + std::string(FileReader::kPartSize + 7, 'y');
        break;
      default:
        data += "\nx" + std::string(random() % 40, 'z') + "foo";
        break;
    }
    if (random() % 3 != 0) data += "\nx" + std::string(random() % 90, 'x');
  }
  data += "\nlast foo";  // and no final newline
  struct Line {
    std::size_t offset;
    std::string_view text;
  };
  std::vector<Line> lines;
  for (std::size_t begin = 0; begin <= data.size();) {
    std::size_t end = std::min(data.find('\n', begin), data.size());
    lines.push_back({begin, std::string_view(data).substr(begin, end - begin)});
    begin = end + 1;
  }
  std::vector<std::size_t> matching;  // the lines holding the word
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("foo") != std::string_view::npos) {
      matching.push_back(i);
    }
  }
  // A cut at the last match that starts in the first part, so that the
  // context after it comes from the next.
  std::size_t inFirstPart = 0;
  while (lines[matching[inFirstPart]].offset < FileReader::kPartSize) {
    ++inFirstPart;
  }
  struct Case {
    std::size_t context;
    std::size_t maxCount;
  };
  const Case cases[] = {{0, SIZE_MAX}, {2, SIZE_MAX}, {2, 1}, {2, inFirstPart}};
  for (const Case& test : cases) {
    std::size_t context = test.context;
    SCOPED_TRACE("context " + std::to_string(context) + ", at most " +
                 std::to_string(test.maxCount));
    SearchSettings settings;
    settings.lineNumbers = true;
    settings.before = settings.after = context;
    settings.maxCount = test.maxCount;
    // The lines selected; lines near them are context, also lines holding
    // the word after the cut.
    std::size_t count = std::min(test.maxCount, matching.size());
    std::vector<bool> selected(lines.size()), near(lines.size());
    for (std::size_t m = 0; m < count; ++m) {
      std::size_t i = matching[m];
      selected[i] = true;
      for (std::size_t j = i - std::min(i, context);
           j < std::min(lines.size(), i + context + 1); ++j) {
        near[j] = true;
      }
    }
    std::string expected = "begin\n";
    std::size_t reported = 0;  // the number of the line reported last
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!near[i]) continue;
      if (context > 0 && reported != 0 && reported < i) expected += "--\n";
      expected += (selected[i] ? "S" : "C") + std::to_string(i + 1) + "@" +
                  std::to_string(lines[i].offset) + " '" +
                  std::string(lines[i].text.substr(0, 20)) + "'\n";
      reported = i + 1;
    }
    expected += "end " + std::to_string(count) + "\n";
    std::unique_ptr<WordMatcher> matcher = MatcherFor("foo");
    Searcher searcher(*matcher, settings);
    ASSERT_TRUE(searcher.Init().ok());
    TempFile file;
    RecordingSink sink;
    sink.offsets = true;
    ASSERT_TRUE(searcher.Search(file.Write(data), sink).ok());
    EXPECT_EQ(sink.Dump(), expected);
  }
}

// A line with far more matches than one batch holds: every match comes,
// in order, in batches of at most kMatchBatch.
TEST(SinkTest, ManyMatchesOfOneLineComeInBatches) {
  std::unique_ptr<WordMatcher> matcher = MatcherFor("a");
  SearchSettings settings;
  settings.matches = MatchReport::kSelected;
  Searcher searcher(*matcher, settings);
  ASSERT_TRUE(searcher.Init().ok());
  TempFile file;
  RecordingSink sink;
  const std::size_t length = 3 * kMatchBatch + 5;
  ASSERT_TRUE(searcher.Search(file.Write(std::string(length, 'a')), sink).ok());
  EXPECT_EQ(sink.batches, 3u);
  EXPECT_EQ(sink.matches, length - kMatchBatch);
  EXPECT_EQ(sink.covered, length);
}

// The whole-file searcher hands its lines over the same way.
TEST(SinkTest, WholeFileLinesComeWithMatches) {
  std::unique_ptr<WordMatcher> matcher = MatcherFor("foo and bar");
  SearchSettings settings;
  settings.lineNumbers = true;
  settings.matches = MatchReport::kSelected;
  WholeFileSearcher searcher(*matcher, settings, WholeFileReport::kLines);
  ASSERT_TRUE(searcher.Init().ok());
  TempFile file;
  RecordingSink sink;
  ASSERT_TRUE(searcher.Search(file.Write("foo\nx\nbar bar"), sink).ok());
  EXPECT_EQ(sink.Dump(),
            "begin\nS1 m1 [0,3) 'foo'\nS3 m2 [0,3) [4,7) 'bar bar'$\n"
            "end 2\n");
}

TEST(JsonEventsTest, StringsAndBytes) {
  struct Case {
    std::string data;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"({"text":"plain"})"},
      {"q\"b\\n\nt\tr\r", R"({"text":"q\"b\\n\nt\tr\r"})"},
      {std::string("\x01\x1f\x7f", 3), R"({"text":"\u0001\u001f\u007f"})"},
      {"caf\xc3\xa9", "{\"text\":\"caf\xc3\xa9\"}"},
      {"\xff", R"({"bytes":"/w=="})"},
      {"\xc0\x80", R"({"bytes":"wIA="})"},  // overlong
      {std::string("a\0b", 3), R"({"text":"a\u0000b"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.data);
    std::string out;
    json::AppendData(out, test.data);
    EXPECT_EQ(out, test.json);
  }
}

TEST(JsonEventsTest, ALineEventWithSubmatchesAndConditions) {
  ReportedLine line;
  line.text = "foo bar";
  line.number = 4;
  line.offset = 30;
  const std::uint64_t conditions[] = {1, 3};
  line.conditions = conditions;
  std::string out;
  json::AppendLineStart(out, json::kMatch, "a.c", line, true);
  json::AppendSubmatch(out, line, {0, 3}, true);
  json::AppendSubmatch(out, line, {4, 7}, false);
  json::AppendLineFinish(out);
  EXPECT_EQ(out, R"({"type":"match","data":{"path":{"text":"a.c"},)"
                 R"("lines":{"text":"foo bar\n"},"conditions":[1,3],)"
                 R"("line_number":4,"absolute_offset":30,"submatches":[)"
                 R"({"match":{"text":"foo"},"start":0,"end":3},)"
                 R"({"match":{"text":"bar"},"start":4,"end":7}]}})"
                 "\n");
  out.clear();
  json::AppendEnd(out, "a.c", 12, {});
  EXPECT_NE(out.find(R"("binary_offset":12,)"), std::string::npos) << out;
}

}  // namespace
}  // namespace condsearch
