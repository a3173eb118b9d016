// The word automaton against a plain search for every word at every place:
// the same occurrences, in order of where they end, for sets of words that
// share prefixes and suffixes, repeat, hold any bytes and differ in case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "search/WordAutomaton.h"

namespace condsearch {
namespace {

// (end, id) of an occurrence.
using Occurrences = std::vector<std::pair<std::size_t, unsigned>>;

char Folded(char c, bool caseless) {
  return caseless && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Every occurrence of every word, by a comparison at every place.
Occurrences Plainly(const std::vector<std::string>& words,
                    const std::vector<unsigned>& ids, const std::string& text,
                    bool caseless) {
  Occurrences found;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word.empty() || word.size() > end) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k) {
        same = Folded(word[k], caseless) ==
               Folded(text[end - word.size() + k], caseless);
      }
      if (same) found.emplace_back(end, ids[i]);
    }
  }
  return found;
}

Occurrences Scanned(const WordAutomaton& automaton, const std::string& text,
                    std::size_t stopAfter = SIZE_MAX,
                    bool* finished = nullptr) {
  struct Context {
    Occurrences found;
    std::size_t stopAfter;
  } context{{}, stopAfter};
  bool done = automaton.Scan(
      text,
      [](unsigned id, unsigned long long from, unsigned long long to, unsigned,
         void* pointer) {
        auto& self = *static_cast<Context*>(pointer);
        EXPECT_EQ(from, 0u);
        self.found.emplace_back(static_cast<std::size_t>(to), id);
        return self.found.size() >= self.stopAfter ? 1 : 0;
      },
      &context);
  if (finished != nullptr) *finished = done;
  return context.found;
}

// Occurrences ending together may come in any order from the plain search.
Occurrences Sorted(Occurrences occurrences) {
  std::sort(occurrences.begin(), occurrences.end());
  return occurrences;
}

std::unique_ptr<WordAutomaton> Built(const std::vector<std::string>& words,
                                     const std::vector<unsigned>& ids,
                                     bool caseless) {
  std::unique_ptr<WordAutomaton> automaton;
  Status built = WordAutomaton::Build(words, ids, caseless, &automaton);
  EXPECT_TRUE(built.ok()) << built.message();
  return automaton;
}

TEST(WordAutomatonTest, FindsWhatAPlainSearchFinds) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> words;
    std::string text;
    bool caseless;
  };
  const Case cases[] = {
      // Words inside words, prefixes and suffixes of each other.
      {{"he", "she", "his", "hers"}, "ushers ahishe", true},
      {{"a", "aa", "aaa"}, "aaaaa", true},
      {{"abcd", "bc", "c", "bcde"}, "xabcdex abcd", true},
      // The same word twice reports both ids; an empty word matches nowhere.
      {{"phone", "PHONE", ""}, "my Phone", true},
      {{"phone", "PHONE", ""}, "my Phone PHONE phone", false},
      // Bytes past ASCII, NUL and spaces inside words; no folding there.
      {{"\xc3\xa9t\xc3\xa9", "a\0b"s, "x y"},
       "\xc3\xa9T\xc3\xa9 \xc3\x89T\xc3\x89 a\0b x y"s,
       true},
      // A failure that must fall back across several levels.
      {{"abcx", "bcy", "cz", "d"}, "abcyabczabcxd", true},
      {{"word"}, "", true},
      {{}, "anything", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < test.words.size(); ++i) {
      ids.push_back(static_cast<unsigned>(100 + i));
    }
    auto automaton = Built(test.words, ids, test.caseless);
    Occurrences scanned = Scanned(*automaton, test.text);
    EXPECT_TRUE(
        std::is_sorted(scanned.begin(), scanned.end(),
                       [](auto& x, auto& y) { return x.first < y.first; }));
    EXPECT_EQ(Sorted(scanned),
              Sorted(Plainly(test.words, ids, test.text, test.caseless)));
  }
}

// Random words over a few letters (so that they share prefixes, suffixes and
// middles everywhere), in sets small and large enough that deep states have
// no row of their own, against random texts.
TEST(WordAutomatonTest, RandomSetsAgreeWithAPlainSearch) {
  std::mt19937 random(2027);
  const std::string letters = "abcAB\xe9 ";
  auto randomString = [&](std::size_t most) {
    std::string text(random() % (most + 1), ' ');
    for (char& c : text) c = letters[random() % letters.size()];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    bool caseless = round % 3 != 0;
    std::size_t count = round % 50 == 0 ? 3000 : random() % 40;
    std::vector<std::string> words;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < count; ++i) {
      words.push_back(randomString(round % 50 == 0 ? 12 : 6));
      ids.push_back(static_cast<unsigned>(random() % 1000));
    }
    auto automaton = Built(words, ids, caseless);
    for (int text = 0; text < 3; ++text) {
      std::string data = randomString(200);
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << data);
      ASSERT_EQ(Sorted(Scanned(*automaton, data)),
                Sorted(Plainly(words, ids, data, caseless)));
    }
  }
}

// Data long enough to be scanned in runs of lines at once: lines of every
// length, one longer than a block and the last without a newline, words
// with a newline (which must be scanned in one run), and runs that hold back
// so many matches that they stop to let the earlier ones be reported.
TEST(WordAutomatonTest, LongDataAgreesWithAPlainSearch) {
  std::mt19937 random(77);
  auto randomLines = [&](const std::string& letters, std::size_t size) {
    std::string text;
    while (text.size() < size) {
      std::size_t length = random() % 7 == 0 ? random() % 3000 : random() % 80;
      if (random() % 50 == 0) length = 200000;
      for (std::size_t i = 0; i < length; ++i) {
        text += letters[random() % letters.size()];
      }
      text += '\n';
    }
    text.pop_back();
    return text;
  };
  const struct {
    std::vector<std::string> words;
    std::string letters;
  } cases[] = {
      {{"ab", "bab", "abba", "b", "aab", "Ba"}, "abAB "},
      {{"a", "aa", "aaa"}, "aaaaaaab"},  // matches at nearly every byte
      {{"a\nb", "ba"}, "ab\n"},
  };
  for (const auto& test : cases) {
    std::vector<unsigned> ids(test.words.size());
    std::iota(ids.begin(), ids.end(), 0u);
    auto automaton = Built(test.words, ids, true);
    for (int round = 0; round < 2; ++round) {
      std::string data = randomLines(test.letters, 500000);
      SCOPED_TRACE(testing::Message() << test.words[0] << ", round " << round);
      Occurrences scanned = Scanned(*automaton, data);
      ASSERT_TRUE(
          std::is_sorted(scanned.begin(), scanned.end(),
                         [](auto& x, auto& y) { return x.first < y.first; }));
      ASSERT_EQ(Sorted(scanned), Sorted(Plainly(test.words, ids, data, true)));
      // Stopped anywhere, it has reported a beginning of the same list.
      std::size_t stopAfter = 1 + random() % scanned.size();
      bool finished = true;
      Occurrences some = Scanned(*automaton, data, stopAfter, &finished);
      EXPECT_FALSE(finished && stopAfter < scanned.size());
      ASSERT_EQ(some.size(), stopAfter);
      EXPECT_TRUE(std::equal(some.begin(), some.end(), scanned.begin()));
    }
  }
}

TEST(WordAutomatonTest, AScanStopsWhenTheCallbackSaysSo) {
  auto automaton = Built({"a", "aa"}, {1, 2}, true);
  bool finished = true;
  Occurrences found = Scanned(*automaton, "aaaa", 3, &finished);
  EXPECT_FALSE(finished);
  EXPECT_EQ(found, (Occurrences{{1, 1}, {2, 2}, {2, 1}}));
  Scanned(*automaton, "aaaa", SIZE_MAX, &finished);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace condsearch
