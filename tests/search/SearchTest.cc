// The fast scan against the slow reference that evaluates every line with
// the module-level engine, on generated conditions and texts.

#include <condengine/CondEngine.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ConditionOracle.h"
#include "tests/support/SearchReference.h"

namespace condsearch {

namespace {

using reference::ReferenceLines;

// A matcher for `condition` and a searcher on it, both ready.
struct Scan {
  explicit Scan(const std::string& condition) {
    condengine::ConditionEngine engine;
    EXPECT_TRUE(engine.Prepare(condition)) << condition;
    Status built = WordMatcher::Create(engine, {}, &matcher);
    EXPECT_TRUE(built.ok()) << built.message();
    searcher = std::make_unique<Searcher>(*matcher, SearchSettings{});
    EXPECT_TRUE(searcher->Init().ok());
  }
  std::vector<std::string> Lines(std::string_view data, bool invert) {
    return reference::SelectedLines(*searcher, data, invert);
  }
  std::unique_ptr<WordMatcher> matcher;
  std::unique_ptr<Searcher> searcher;
};

// Lines mixing the generator's words, in any case, with other text.
std::string RandomText(std::mt19937& random) {
  static const char* const kPieces[] = {
      "phone",  "MARY",     "Sue",  "orange",   "candy",    "android",
      "not3",   "phone up", "x",    "b",        "for",      "nota",
      "a-or-b", "tom",      "snot", "cannot",   " ",        " ",
      "\r",     "\t",       "zzz",  "\xc3\xa9", "Phone Up", "\0"};
  std::string text;
  int lines = static_cast<int>(random() % 30);
  for (int line = 0; line < lines; ++line) {
    int pieces = static_cast<int>(random() % 8);
    for (int i = 0; i < pieces; ++i) {
      const char* piece = kPieces[random() % std::size(kPieces)];
      text += *piece ? std::string(piece) : std::string(1, '\0');
    }
    if (line + 1 < lines || random() % 2) text += '\n';
  }
  return text;
}

TEST(SearchTest, AgreesWithTheLineByLineReference) {
  std::mt19937 random(31337);
  for (int round = 0; round < 1500; ++round) {
    oracle::Generated generated = oracle::Generate(random, 12, 16);
    Scan scan(generated.condition);
    condengine::InitCondEngine();
    condengine::PrepareCondition(condengine::Text255(generated.condition));
    for (int text = 0; text < 4; ++text) {
      std::string data = RandomText(random);
      for (bool invert : {false, true}) {
        SCOPED_TRACE(generated.condition + (invert ? " (inverted)" : ""));
        ASSERT_EQ(scan.Lines(data, invert), ReferenceLines(data, invert))
            << data;
      }
    }
  }
}

TEST(SearchTest, LinesOfAnyLengthAndNoFinalNewline) {
  Scan scan("needle and not hay");
  std::string longLine = std::string(1 << 20, 'x') + "NEEDLE";
  std::string data = longLine + "\nneedle hay\n\nlast needle";
  EXPECT_EQ(scan.Lines(data, false),
            (std::vector<std::string>{longLine, "last needle"}));
  EXPECT_EQ(scan.Lines(data, true),
            (std::vector<std::string>{"needle hay", ""}));
  EXPECT_TRUE(scan.Lines("", false).empty());
}

// Hyperscan 5.4 fails with an internal error on some long literals (this
// one with another word, for one); the lines it has not decided are then
// decided without it, in every kind of scan.
TEST(SearchTest, AFailingMatcherLeavesNoLineUndecided) {
  const std::string word = "e0c" + std::string(34, '0');
  const std::string data = "before x\n" + word + " x\nE0C" +
                           std::string(34, '0') + "\nx\nnothing\nlast " + word;
  const std::string conditions[] = {
      word + " and x",            // lines holding the required word
      word + " or x",             // lines holding any word
      "not " + word,              // lines without words are selected too
      "not (" + word + " or x)",  //
  };
  for (const std::string& condition : conditions) {
    SCOPED_TRACE(condition);
    Scan scan(condition);
    condengine::InitCondEngine();
    condengine::PrepareCondition(condengine::Text255(condition));
    for (bool invert : {false, true}) {
      EXPECT_EQ(scan.Lines(data, invert), ReferenceLines(data, invert));
    }
  }
}

// Matches as grep -o takes them: leftmost, the longest of those starting
// together, never overlapping; where words must stand, and how case counts.
TEST(SearchTest, WordRangesAreLeftmostLongestWithoutOverlap) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::string condition;
    MatchSettings settings;
    std::string line;
    Ranges ranges;
  };
  MatchSettings anywhere{Boundary::kAnywhere, false};
  MatchSettings word{Boundary::kWord, false};
  MatchSettings whole{Boundary::kLine, false};
  MatchSettings exact{Boundary::kAnywhere, true};
  const Case cases[] = {
      {"phone or phone up or one",
       anywhere,
       "my PHONE UP, one",
       {{3, 11}, {13, 16}}},
      {"phone", anywhere, "phonePhone", {{0, 5}, {5, 10}}},
      {"aa", anywhere, "aaaaa", {{0, 2}, {2, 4}}},
      {"a or aa or aaa", anywhere, "aaaa", {{0, 3}, {3, 4}}},
      {"phone", word, "phones phone_x phone.", {{15, 20}}},
      {"phone up", word, "a phone up", {{2, 10}}},
      {"phone", whole, "phone", {{0, 5}}},
      {"phone", whole, "phone ", {}},
      {"Phone or x", exact, "phone Phone X x", {{6, 11}, {14, 15}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.condition + " in " + test.line);
    condengine::ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(test.condition));
    std::unique_ptr<WordMatcher> matcher;
    ASSERT_TRUE(WordMatcher::Create(engine, test.settings, &matcher).ok());
    EXPECT_EQ(matcher->WordRanges(test.line), test.ranges);
  }
}

// A line of one repeated letter with words that overlap everywhere: the
// matches come in one pass, not one a position and word.
TEST(SearchTest, WordRangesOfALongRepetitiveLine) {
  condengine::ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("a or aa or aaa or aaaa"));
  std::unique_ptr<WordMatcher> matcher;
  ASSERT_TRUE(WordMatcher::Create(engine, {}, &matcher).ok());
  std::size_t count = 0;
  std::size_t covered = 0;
  matcher->ForEachMarkedRange(std::string(1 << 22, 'a'),
                              [&](std::size_t begin, std::size_t end) {
                                EXPECT_EQ(begin, covered);
                                covered = end;
                                ++count;
                              });
  EXPECT_EQ(count, (std::size_t{1} << 22) / 4);
  EXPECT_EQ(covered, std::size_t{1} << 22);
}

}  // namespace
}  // namespace condsearch
