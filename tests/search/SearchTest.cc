// The fast scan against the slow reference that evaluates every line with
// the module-level engine, on generated conditions and texts.

#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>
#include <condsearch/Matcher.h>
#include <condsearch/Searcher.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  explicit Scan(const std::string& condition,
                const MatchSettings& settings = {}) {
    condengine::ConditionEngine engine;
    EXPECT_TRUE(engine.Prepare(condition)) << condition;
    Status built = WordMatcher::Create(engine, settings, &matcher);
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

// Settings whose matcher finds the words with the automaton, as a large
// set's does.
MatchSettings WithTheAutomaton() {
  MatchSettings settings;
  settings.automatonWords = 0;
  return settings;
}

// With Hyperscan, and with the automaton that large sets take.
TEST(SearchTest, AgreesWithTheLineByLineReference) {
  std::mt19937 random(31337);
  for (int round = 0; round < 1500; ++round) {
    oracle::Generated generated = oracle::Generate(random, 12, 16);
    Scan scan(generated.condition);
    Scan byAutomaton(generated.condition, WithTheAutomaton());
    condengine::InitCondEngine();
    condengine::PrepareCondition(condengine::Text255(generated.condition));
    for (int text = 0; text < 4; ++text) {
      std::string data = RandomText(random);
      for (bool invert : {false, true}) {
        SCOPED_TRACE(generated.condition + (invert ? " (inverted)" : ""));
        std::vector<std::string> expected = ReferenceLines(data, invert);
        ASSERT_EQ(scan.Lines(data, invert), expected) << data;
        ASSERT_EQ(byAutomaton.Lines(data, invert), expected) << data;
      }
    }
  }
}

// A set's scan, with Hyperscan and with the automaton, against each of its
// conditions evaluated alone on each line: the lines selected either way
// round, and with --which the conditions that hold on each.
TEST(SearchTest, SetsAgreeWithEachConditionEvaluatedAlone) {
  std::mt19937 random(4711);
  for (int round = 0; round < 400; ++round) {
    std::vector<condengine::ConditionEngine> engines(1 + random() % 12);
    std::vector<std::string> conditions(engines.size());
    for (std::size_t i = 0; i < engines.size(); ++i) {
      while (!engines[i].Prepare(conditions[i])) {
        conditions[i] = oracle::Generate(random, 12, 16).condition;
      }
    }
    // The conditions holding on each line of `data`, by id (from 1).
    auto holdingOn = [&](std::string_view line) {
      std::string lowered = condengine::LowerCased(line);
      std::vector<condengine::ConditionId> ids;
      for (std::size_t i = 0; i < engines.size(); ++i) {
        if (engines[i].Evaluate([&](std::string_view word) {
              return lowered.find(word) != std::string::npos;
            })) {
          ids.push_back(i + 1);
        }
      }
      return ids;
    };
    for (const MatchSettings& settings :
         {MatchSettings{}, WithTheAutomaton()}) {
      auto set = std::make_unique<condengine::ConditionSet>();
      for (std::size_t i = 0; i < engines.size(); ++i) {
        ASSERT_TRUE(set->Add(engines[i], i + 1));
      }
      std::unique_ptr<WordMatcher> matcher;
      ASSERT_TRUE(WordMatcher::Create(std::move(set), settings, &matcher).ok());
      SearchSettings which;
      which.whichConditions = true;
      Searcher searcher(*matcher, which);
      ASSERT_TRUE(searcher.Init().ok());
      for (int text = 0; text < 3; ++text) {
        // Now and then a text long enough for the automaton to scan in runs
        // of lines at once.
        std::string data = RandomText(random);
        while (round % 100 == 0 && text == 0 && data.size() < (200 << 10)) {
          data += "\n" + RandomText(random);
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", automaton from "
                     << settings.automatonWords << " words: "
                     << (data.size() < 1000 ? data : "(a long text)"));
        for (bool invert : {false, true}) {
          std::vector<std::string> expected;
          for (std::size_t begin = 0; begin < data.size();) {
            std::size_t end = std::min(data.find('\n', begin), data.size());
            std::string_view line(data.data() + begin, end - begin);
            if (holdingOn(line).empty() == invert) expected.emplace_back(line);
            begin = end + 1;
          }
          std::vector<std::string> lines;
          auto onSelected = [&](std::string_view line, std::uint32_t) {
            lines.emplace_back(line);
            if (!invert) {
              std::span<const condengine::ConditionId> held =
                  searcher.Holding();
              EXPECT_EQ(std::vector(held.begin(), held.end()), holdingOn(line))
                  << line;
            }
            return true;
          };
          searcher.SearchBuffer(data, invert, onSelected);
          ASSERT_EQ(lines, expected) << (invert ? "inverted" : "");
        }
      }
    }
  }
}

// Where words must stand and how case counts, alike with both matchers.
TEST(SearchTest, BothMatchersKeepCaseAndBoundaries) {
  using Lines = std::vector<std::string>;
  const std::string data = "Phone\nphone\nphones\nmy phone_x\nPHONE\nx";
  const struct {
    std::string condition;
    Boundary boundary;
    bool caseSensitive;
    Lines lines;
  } cases[] = {
      {"phone",
       Boundary::kAnywhere,
       false,
       {"Phone", "phone", "phones", "my phone_x", "PHONE"}},
      {"Phone or x", Boundary::kAnywhere, true, {"Phone", "my phone_x", "x"}},
      {"phone", Boundary::kWord, false, {"Phone", "phone", "PHONE"}},
      {"phone or x", Boundary::kLine, false, {"Phone", "phone", "PHONE", "x"}},
      {"PHONE and not phones", Boundary::kLine, true, {"PHONE"}},
  };
  for (const auto& test : cases) {
    for (std::size_t automatonWords : {kAutomatonWords, std::size_t{0}}) {
      SCOPED_TRACE(test.condition + ", automaton from " +
                   std::to_string(automatonWords));
      MatchSettings settings{test.boundary, test.caseSensitive, automatonWords};
      EXPECT_EQ(Scan(test.condition, settings).Lines(data, false), test.lines);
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
