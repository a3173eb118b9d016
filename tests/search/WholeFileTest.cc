// Whole-file conditions against the slow reference that evaluates each
// whole file with the module-level engine, on generated conditions and
// files read in parts of every size, with the lines kept or read again;
// and the rule that lets a file stop being read early, against every mask
// a file could still reach.

#include <condengine/CondEngine.h>
#include <condsearch/Matcher.h>
#include <condsearch/WholeFile.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ConditionOracle.h"
#include "tests/support/WholeFileReference.h"

namespace condsearch {

namespace {

using reference::WholeFileAnswer;
using reference::WholeFileLine;

// A file in a temporary directory, removed with it.
class TempFile {
 public:
  TempFile() {
    char pattern[] = "/tmp/wholefile-XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  ~TempFile() { unlink(path_.c_str()); }
  Target Write(std::string_view data) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    EXPECT_EQ(std::fclose(file), 0);
    return {path_, path_};
  }

 private:
  std::string path_;
};

std::unique_ptr<WordMatcher> MatcherFor(const std::string& condition) {
  condengine::ConditionEngine engine;
  EXPECT_TRUE(engine.Prepare(condition)) << condition;
  std::unique_ptr<WordMatcher> matcher;
  Status built = WordMatcher::Create(engine, {}, &matcher);
  EXPECT_TRUE(built.ok()) << built.message();
  return matcher;
}

SearchSettings Numbered(std::size_t maxCount = SIZE_MAX) {
  SearchSettings settings;
  settings.lineNumbers = true;
  settings.maxCount = maxCount;
  return settings;
}

// How a file is read: in parts of `partSize`, keeping lines up to
// `keptBytes` before it is read again for them.
struct Reading {
  std::size_t partSize;
  std::size_t keptBytes;
};
constexpr Reading kReadings[] = {
    {FileReader::kPartSize, WholeFileSearcher::kKeptBytes},  // as condgrep
    {16, WholeFileSearcher::kKeptBytes},  // many parts, lines kept
    {1, 0},                               // a line a part, read again
    {FileReader::kPartSize, 100},         // one part, read again
};

struct Searched {
  WholeFileAnswer answer;
  FileSummary summary;
};

Searched Search(const WordMatcher& matcher, const Target& target,
                WholeFileReport report, Reading reading,
                SearchSettings settings = Numbered(),
                std::size_t stopAfter = SIZE_MAX) {
  WholeFileSearcher searcher(matcher, settings, report, reading.partSize,
                             reading.keptBytes);
  EXPECT_TRUE(searcher.Init().ok());
  Searched searched;
  Status status;
  bool ended = false;
  searched.answer = reference::SearchedWholeFile(
      searcher, target, &status, &searched.summary, &ended, stopAfter);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(ended);
  return searched;
}

// Lines of filler with, now and then, one of `words` in any case, so that a
// file holds some of the condition's words and not others.
std::string RandomFile(std::mt19937& random,
                       const std::vector<std::string>& words) {
  static const char* const kFiller[] = {"zz", " ", "\t", "-", "\r", "and"};
  std::string text;
  int lines = static_cast<int>(random() % 40);
  for (int line = 0; line < lines; ++line) {
    for (int i = static_cast<int>(random() % 4); i > 0; --i) {
      if (random() % 5 == 0 && !words.empty()) {
        std::string word = words[random() % words.size()];
        if (random() % 2) {
          for (char& c : word) c = static_cast<char>(std::toupper(c));
        }
        text += word;
      } else {
        text += kFiller[random() % std::size(kFiller)];
      }
    }
    if (line + 1 < lines || random() % 2) text += '\n';
  }
  return text;
}

TEST(WholeFileTest, AgreesWithTheWholeFileReference) {
  std::mt19937 random(4242);
  TempFile file;
  int answers[2] = {0, 0};  // files not selected, and selected
  for (int round = 0; round < 400; ++round) {
    oracle::Generated generated = oracle::Generate(random, 12, 8);
    std::unique_ptr<WordMatcher> matcher = MatcherFor(generated.condition);
    condengine::InitCondEngine();
    condengine::PrepareCondition(condengine::Text255(generated.condition));
    for (int text = 0; text < 4; ++text) {
      std::string data = RandomFile(random, generated.words);
      Target target = file.Write(data);
      WholeFileAnswer expected = reference::ReferenceWholeFile(data);
      ++answers[expected.selected];
      SCOPED_TRACE(generated.condition + " in\n" + data);
      for (Reading reading : kReadings) {
        SCOPED_TRACE(reading.partSize);
        Searched lines =
            Search(*matcher, target, WholeFileReport::kLines, reading);
        ASSERT_EQ(lines.answer, expected);
        EXPECT_EQ(lines.summary.selected, expected.lines.size());
        Searched count =
            Search(*matcher, target, WholeFileReport::kCount, reading);
        EXPECT_EQ(count.summary.selected, expected.lines.size());
        EXPECT_TRUE(count.answer.lines.empty());
        Searched decision =
            Search(*matcher, target, WholeFileReport::kDecision, reading);
        EXPECT_EQ(decision.answer.selected, expected.selected);
        EXPECT_TRUE(decision.answer.lines.empty());
      }
    }
  }
  // The generated files meet both answers often.
  EXPECT_GT(answers[0], 400);
  EXPECT_GT(answers[1], 400);
}

// -m bounds the lines shown, not the decision; a sink that stops the lines
// stops them, whether they were kept or are read again.
TEST(WholeFileTest, MostLinesShownAndASinkThatStops) {
  std::unique_ptr<WordMatcher> matcher = MatcherFor("spin and not dead");
  TempFile file;
  const std::string data = "spin 1\nx\nspin 2\nSPIN 3\n";
  Target target = file.Write(data);
  for (Reading reading : kReadings) {
    SCOPED_TRACE(reading.partSize);
    Searched two =
        Search(*matcher, target, WholeFileReport::kLines, reading, Numbered(2));
    EXPECT_EQ(two.answer,
              (WholeFileAnswer{true, {{"spin 1", 1, 0}, {"spin 2", 3, 9}}}));
    Searched none =
        Search(*matcher, target, WholeFileReport::kLines, reading, Numbered(0));
    EXPECT_EQ(none.answer, (WholeFileAnswer{true, {}}));
    EXPECT_EQ(
        Search(*matcher, target, WholeFileReport::kCount, reading, Numbered(2))
            .summary.selected,
        2u);
    Searched stopped = Search(*matcher, target, WholeFileReport::kLines,
                              reading, Numbered(), 1);
    EXPECT_EQ(stopped.answer, (WholeFileAnswer{true, {{"spin 1", 1, 0}}}));
  }
  // The word that makes it false comes last, after every part.
  const std::string late = data + std::string(100, 'z') + "\ndead\n";
  target = file.Write(late);
  for (Reading reading : kReadings) {
    EXPECT_EQ(Search(*matcher, target, WholeFileReport::kLines, reading).answer,
              (WholeFileAnswer{false, {}}));
  }
}

// For every mask, a decided answer is the answer of every mask the file
// could still reach by finding more words, and an undecided one is not:
// some reachable mask holds and some does not.
TEST(WholeFileTest, DecidedExactlyWhenNoReachableMaskDiffers) {
  std::mt19937 random(99);
  std::vector<std::string> conditions = {"a or not a", "a and not a",
                                         "not (a or b)", "a and (b or not c)"};
  for (int round = 0; round < 300; ++round) {
    conditions.push_back(oracle::Generate(random, 16, 12).condition);
  }
  for (const std::string& condition : conditions) {
    SCOPED_TRACE(condition);
    std::unique_ptr<WordMatcher> matcher = MatcherFor(condition);
    FileVerdicts verdicts(*matcher);
    std::uint32_t masks = 1u << matcher->words().size();
    for (std::uint32_t mask = 0; mask < masks; ++mask) {
      bool someHolds = false;
      bool someFails = false;
      for (std::uint32_t reached = mask; reached < masks;
           reached = (reached + 1) | mask) {
        bool holds = matcher->engine().EvaluateMask(reached);
        someHolds |= holds;
        someFails |= !holds;
      }
      EXPECT_EQ(verdicts.Holds(mask), matcher->engine().EvaluateMask(mask));
      ASSERT_EQ(verdicts.Decided(mask), !(someHolds && someFails)) << mask;
    }
  }
}

// A word with a line end in it is never found, so it cannot keep a file
// from being decided.
TEST(WholeFileTest, AWordThatCannotBeFoundLeavesNothingOpen) {
  std::unique_ptr<WordMatcher> matcher = MatcherFor("x and not (y\nz)");
  FileVerdicts verdicts(*matcher);
  EXPECT_FALSE(verdicts.Decided(0b00));  // x may still come
  EXPECT_TRUE(verdicts.Decided(0b01));   // and once it has, nothing else can
  EXPECT_TRUE(verdicts.Holds(0b01));
}

// A file stops being read once its answer is known and nothing more is to
// be shown of it; otherwise it is read to its end.
TEST(WholeFileTest, ReadsOnlyWhatTheAnswerNeeds) {
  TempFile file;
  const std::string data = "spin and dead\n" + std::string(4000, 'z') +
                           "\nspin\n" + std::string(4000, 'z') + "\n";
  Target target = file.Write(data);
  struct Case {
    std::string condition;
    WholeFileReport report;
    std::size_t maxCount;
    bool readsAll;
  };
  const Case cases[] = {
      {"spin or dead", WholeFileReport::kDecision, SIZE_MAX, false},
      {"spin and dead", WholeFileReport::kDecision, SIZE_MAX, false},
      {"spin and not dead", WholeFileReport::kDecision, SIZE_MAX, false},
      {"spin and not lock", WholeFileReport::kDecision, SIZE_MAX, true},
      {"spin or not dead", WholeFileReport::kDecision, SIZE_MAX, false},
      {"spin or dead", WholeFileReport::kCount, SIZE_MAX, true},
      {"spin or dead", WholeFileReport::kCount, 1, false},
      {"spin or dead", WholeFileReport::kLines, 1, false},
      {"spin or dead", WholeFileReport::kLines, 2, false},
      {"spin or dead", WholeFileReport::kLines, 3, true},
      {"lock and not spin", WholeFileReport::kLines, SIZE_MAX, false},
  };
  std::size_t part = 1000;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.condition);
    std::unique_ptr<WordMatcher> matcher = MatcherFor(test.condition);
    Searched sink =
        Search(*matcher, target, test.report,
               {part, WholeFileSearcher::kKeptBytes}, Numbered(test.maxCount));
    EXPECT_EQ(sink.summary.bytes == data.size(), test.readsAll)
        << sink.summary.bytes;
  }
}

}  // namespace
}  // namespace condsearch
