// The caller-owned engine: its diagnostics, its view, and agreement with the
// module-level engine on generated conditions.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineInternal.h"
#include "tests/TestPrinters.h"
#include "tests/support/ConditionOracle.h"
#include "tests/support/PreparationText.h"

namespace condengine {
namespace {

// 13 words and 12 operators make 25 nodes, one more than a condition may have.
std::string Thirteen() {
  std::string text = "w0";
  for (int i = 1; i < 13; ++i) text += " and w" + std::to_string(i);
  return text;
}

// `column` is the 1-based byte of the condition that the refusal points at.
struct RefusalCase {
  std::string condition;
  RefusalReason reason;
  int column;
};

TEST(ConditionEngineTest, RefusalsSayWhyAndWhere) {
  using R = RefusalReason;
  // The column names the piece at fault, not the place where reading stopped: the parenthesis
  // without a partner, the operator lacking an operand ("a and not" gives 7, the "not"), or the
  // start of the second of two adjacent operands. For Thirteen() it is 87, where "w12" starts, the
  // word that brings the 25th node.
  const RefusalCase cases[] = {
      {"phone and (mary", R::kUnbalancedParentheses, 11},
      {"a) or (b", R::kUnbalancedParentheses, 2},
      {"((a)", R::kUnbalancedParentheses, 1},
      {"()", R::kEmptyParentheses, 1},
      {"( )", R::kEmptyParentheses, 1},
      {"a and ()", R::kEmptyParentheses, 7},
      {"a and (  )", R::kEmptyParentheses, 7},
      {"or a", R::kMissingLeftOperand, 1},
      {"a or or b", R::kMissingLeftOperand, 6},
      {"a and", R::kMissingRightOperand, 3},
      {"a and not", R::kMissingRightOperand, 7},
      {"a (b)", R::kOperandsSideBySide, 3},
      {"a not b", R::kNotBetweenOperands, 3},
      {"phone not mary", R::kNotBetweenOperands, 7},
      {Thirteen(), R::kTooManyNodes, 87},
      {"", R::kNothingToSearchFor, 1},
      {"   ", R::kNothingToSearchFor, 1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.condition);
    ConditionEngine engine;
    EXPECT_FALSE(engine.Prepare(c.condition));
    EXPECT_EQ(engine.Status(), StatusError);
    EXPECT_EQ(engine.Refusal().reason, c.reason) << engine.Refusal().Message();
    EXPECT_EQ(engine.Refusal().column, c.column);
    // A refused condition is false even when the callback finds each word, and for a mask with all
    // bits set.
    EXPECT_FALSE(engine.Evaluate([](std::string_view) { return true; }));
    EXPECT_FALSE(engine.EvaluateMask(~0u));
  }
  Refusal unbalanced{R::kUnbalancedParentheses, 1};
  EXPECT_STREQ(unbalanced.Message(), "unbalanced parentheses");
}

TEST(ConditionEngineTest, OverlongConditionIsRefusedNotCut) {
  ConditionEngine engine;
  // An accepted condition comes first, so the word count of 0 below shows that the refusal also
  // drops the earlier words.
  ASSERT_TRUE(engine.Prepare("phone"));
  // 9 + 250 = 259 bytes, past the limit of 255. The same text cut to 255 by the caller is accepted
  // at the end.
  std::string condition = "phone or " + std::string(250, 'x');
  EXPECT_FALSE(engine.Prepare(condition));
  EXPECT_EQ(engine.Refusal().reason, RefusalReason::kTooLong);
  EXPECT_EQ(engine.View().WordCount(), 0u);
  EXPECT_FALSE(engine.Evaluate([](std::string_view) { return true; }));
  EXPECT_TRUE(engine.Prepare(condition.substr(0, 255)));
}

TEST(ConditionEngineTest, AcceptedConditionHasNoRefusalAndAView) {
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("  Phone AND (Mary or Sue) "));
  EXPECT_EQ(engine.Refusal().reason, RefusalReason::kNone);
  PreparedView view = engine.View();
  EXPECT_EQ(view.CanonicalText(), "( b and( c or d ))");
  ASSERT_EQ(view.WordCount(), 3u);
  EXPECT_EQ(view.Word(0), "phone");
  EXPECT_EQ(view.Word(2), "sue");
  // An index past the last word gives an empty text, and IsRequired(7) below gives false, rather
  // than an error.
  EXPECT_EQ(view.Word(3), "");
  EXPECT_TRUE(view.IsRequired(0));
  EXPECT_FALSE(view.IsRequired(1));
  EXPECT_FALSE(view.IsRequired(7));
  EXPECT_FALSE(view.NeverTrue());
  // Bit i stands for word i: 0b011 is "phone" and "mary", which satisfies the condition; 0b110 is
  // "mary" and "sue" without the required "phone".
  EXPECT_TRUE(engine.EvaluateMask(0b011));
  EXPECT_FALSE(engine.EvaluateMask(0b110));

  ASSERT_TRUE(engine.Prepare("phone and not phone"));
  EXPECT_TRUE(engine.View().NeverTrue());
  EXPECT_EQ(engine.Status(), StatusNeverTrue);
}

// Unlike the module-level analysis, which settles nothing for six words, a ConditionEngine finds
// the contradiction among six words and the required ones among eight.
TEST(ConditionEngineTest, ExactAnalysisPastFiveWords) {
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare(
      "one and not one and two and three and four and five and six"));
  EXPECT_TRUE(engine.View().NeverTrue());
  ASSERT_TRUE(engine.Prepare("a and b and c and d and e and f and (g or h)"));
  EXPECT_FALSE(engine.View().NeverTrue());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(engine.View().IsRequired(i));
  EXPECT_FALSE(engine.View().IsRequired(6));
  EXPECT_FALSE(engine.View().IsRequired(7));
}

// ----- Quoted literals -------------------------------------------------------

constexpr PrepareOptions kQuoted{.quotedLiterals = true};

// Adds " (quoted)" to words written as literals, so that one comparison checks both the text and
// IsQuoted.
std::vector<std::string> WordsOf(const ConditionEngine& engine) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < engine.View().WordCount(); ++i) {
    words.emplace_back(engine.View().Word(i));
    if (engine.View().IsQuoted(i)) words.back() += " (quoted)";
  }
  return words;
}

struct QuotedCase {
  std::string condition;
  std::string canonical;
  std::vector<std::string> words;
};

TEST(ConditionEngineQuotedTest, QuotedLiteralIsOneWordTakenByteForByte) {
  // Operators, parentheses and blanks inside quotes belong to the word, but 'A' to 'Z' are still
  // folded. A backslash escapes only a quote or another backslash, so "a\b" keeps its own. A
  // quoted and an unquoted spelling of the same text share one letter, as "Phone  Up" and phone
  // up do; that word counts as quoted here, where the literal came first.
  const QuotedCase cases[] = {
      {R"~("malloc(" and not "free()")~",
       "( b and(not  c ))",
       {"malloc( (quoted)", "free() (quoted)"}},
      {R"("or" or "AND NOT")",
       "( b or c )",
       {"or (quoted)", "and not (quoted)"}},
      {R"("Phone  Up" and phone  up)", "( b and b )", {"phone  up (quoted)"}},
      {R"(" (a) " or x)", "( b or c )", {" (a)  (quoted)", "x"}},
      {R"("say \"hi\"" or "back\\slash" or "a\b")",
       "( b or( c or d ))",
       {R"(say "hi" (quoted))", R"(back\slash (quoted))", R"(a\b (quoted))"}},
      {R"("a"or"b")", "( b or c )", {"a (quoted)", "b (quoted)"}},
      {R"(not"x" and("y"))", "((not  b )and c )", {"x (quoted)", "y (quoted)"}},
      {R"(("x") and not (y or "z"))",
       "( b and(not ( c or d )))",
       {"x (quoted)", "y", "z (quoted)"}},
  };
  for (const QuotedCase& c : cases) {
    SCOPED_TRACE(c.condition);
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition, kQuoted))
        << engine.Refusal().Message() << " at " << int(engine.Refusal().column);
    EXPECT_EQ(engine.View().CanonicalText(), c.canonical);
    EXPECT_EQ(WordsOf(engine), c.words);
  }
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare(R"~("malloc(" and not "free()")~", kQuoted));
  EXPECT_TRUE(engine.View().IsRequired(0));
  EXPECT_FALSE(engine.View().IsRequired(1));
  // "malloc(" is in the line, so the result hangs on "free()", which must be asked too; it is
  // found as well, and "not" makes the condition false.
  std::vector<std::string> asked;
  std::string_view line = "p = malloc(n); q = p; free();";
  EXPECT_FALSE(engine.Evaluate([&](std::string_view word) {
    asked.emplace_back(word);
    return line.find(word) != std::string_view::npos;
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"malloc(", "free()"}));
  // Both literals fold to "x", so the condition contradicts itself.
  ASSERT_TRUE(engine.Prepare(R"("x" and not "X")", kQuoted));
  EXPECT_TRUE(engine.View().NeverTrue());
}

TEST(ConditionEngineQuotedTest, QuotedLiteralRefusalsSayWhyAndWhere) {
  using R = RefusalReason;
  // An escaped quote does not close its literal, so "b\" stays open. Doubling a quote is no
  // escape: "a""b" is two literals side by side, with the second at column 4. An unclosed quote is
  // reported before the open parenthesis around it, and a parenthesis inside quotes balances
  // nothing, so the ')' at column 8 has no partner.
  const RefusalCase cases[] = {
      {R"("abc)", R::kUnclosedQuote, 1},
      {R"(a and "b\")", R::kUnclosedQuote, 7},
      {R"((a "b))", R::kUnclosedQuote, 4},
      {R"(a or "")", R::kEmptyQuotes, 6},
      {R"("a" b)", R::kOperandsSideBySide, 5},
      {R"(b "a")", R::kOperandsSideBySide, 3},
      {R"("a""b")", R::kOperandsSideBySide, 4},
      {R"(ab"c")", R::kOperandsSideBySide, 3},
      {R"("a" not "b")", R::kNotBetweenOperands, 5},
      {R"("a"not "b")", R::kNotBetweenOperands, 4},
      {R"("(" or ))", R::kUnbalancedParentheses, 8},
      {R"("a" or)", R::kMissingRightOperand, 5},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.condition);
    ConditionEngine engine;
    EXPECT_FALSE(engine.Prepare(c.condition, kQuoted));
    EXPECT_EQ(engine.Refusal().reason, c.reason) << engine.Refusal().Message();
    EXPECT_EQ(engine.Refusal().column, c.column);
  }
  EXPECT_STREQ((Refusal{R::kUnclosedQuote, 1}).Message(),
               "quote without its closing quote");
}

TEST(ConditionEngineQuotedTest, WithoutTheOptionAQuoteIsAnOrdinaryByte) {
  // The quotes stay part of the word. They do keep "or" from being read as an operator, since the
  // word is then the four bytes with its quotes.
  const QuotedCase cases[] = {
      {R"("a" or b)", "( b or c )", {R"("a")", "b"}},
      {R"("or" and "a b")", "( b and c )", {R"("or")", R"("a b")"}},
      {R"("abc)", " b ", {R"("abc)"}},
  };
  for (const QuotedCase& c : cases) {
    SCOPED_TRACE(c.condition);
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition));
    EXPECT_EQ(engine.View().CanonicalText(), c.canonical);
    EXPECT_EQ(WordsOf(engine), c.words);
  }
  // Without the option the '(' between the quotes is a real parenthesis, and nothing closes it.
  ConditionEngine engine;
  EXPECT_FALSE(engine.Prepare(R"("malloc(")"));
  EXPECT_EQ(engine.Refusal().reason, RefusalReason::kUnbalancedParentheses);
}

TEST(ConditionEngineQuotedTest, QuoteWordEscapesQuotesAndBackslashesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"phone", R"("phone")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b\)", R"("a\\b\\")"},
      {"(x) or y", R"("(x) or y")"},
  };
  for (const auto& [word, quoted] : cases) {
    char out[kMaxQuotedWordLength];
    std::size_t length = QuoteWord(word, out, sizeof out);
    EXPECT_EQ(std::string_view(out, length), quoted);
  }
  // QuoteWord returns the full length, 7 for "phone" with its quotes, even when the buffer is
  // smaller. Told of 3 bytes, it writes those and no terminator: the fourth '-' must survive.
  char small[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(QuoteWord("phone", small, 3), 7u);
  EXPECT_EQ(std::string_view(small, 4), "\"ph-");
  // The longest result: 255 quotes, each preceded by a backslash, and the two around them make 512
  // bytes. A size of 0 with a null buffer only measures.
  std::string worst(Text255::kCapacity, '"');
  EXPECT_EQ(QuoteWord(worst, nullptr, 0), kMaxQuotedWordLength);
}

// Each word as first written: letter case kept, blanks inside a phrase kept,
// quoted literals unescaped; later spellings of the same word change nothing.
TEST(ConditionEngineTest, SpellingIsTheWordAsFirstWritten) {
  struct Case {
    std::string_view condition;
    bool quoted;
    std::vector<std::string> spellings;
  };
  // Blanks around a phrase are dropped, those inside it kept. In the case with "A B", the later a
  // b is the same word, so only two spellings remain. The bytes of the accented letter are not
  // folded; only the 'C' before them is.
  const Case cases[] = {
      {"Phone and (MARY or sue)", false, {"Phone", "MARY", "sue"}},
      {"  Phone   Up  or phone   UP", false, {"Phone   Up"}},
      {"mary OR Mary or MARY", false, {"mary"}},
      {"NOT Spam", false, {"Spam"}},
      {R"("Say \"Hi\"" or "Back\\Slash" or "A\b")",
       true,
       {R"(Say "Hi")", R"(Back\Slash)", R"(A\b)"}},
      {R"("A B" and a b and C)", true, {"A B", "C"}},
      {R"(x"Or"y)", false, {R"(x"Or"y)"}},  // no literals: a quote is a byte
      {"caf\xc3\xa9 and Caf\xc3\xa9", false, {"caf\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition));
    ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(c.condition, {.quotedLiterals = c.quoted}));
    PreparedView view = engine.View();
    std::vector<std::string> spellings;
    for (std::size_t i = 0; i < view.WordCount(); ++i) {
      spellings.emplace_back(view.Spelling(i));
    }
    EXPECT_EQ(spellings, c.spellings);
  }
  // A refusal leaves no words to spell, and a new condition its own.
  ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("Long Word or Other"));
  ASSERT_FALSE(engine.Prepare("Alpha and ("));
  EXPECT_EQ(engine.View().WordCount(), 0u);
  ASSERT_TRUE(engine.Prepare("B"));
  EXPECT_EQ(engine.View().Spelling(0), "B");
}

// Generated conditions with quoted words prepare to what the oracle says, and
// each accepted condition, its words written back with QuoteWord in place of
// their letters, prepares to the same canonical text and words.
TEST(ConditionEngineQuotedTest, GeneratedQuotedConditionsMatchTheOracle) {
  // The fixed seed gives the same numbers on each run, so a failing round can be repeated.
  std::mt19937 random(1414);
  ConditionEngine engine;
  ConditionEngine again;
  for (int round = 0; round < 3000; ++round) {
    oracle::Generated generated =
        oracle::Generate(random, kNodeLimit, 2 + round % 15, true);
    // Quotes and escapes can push a generated text past 255 bytes, which the engine refuses for
    // its length alone; such rounds say nothing about the oracle's answer.
    if (generated.condition.size() > Text255::kCapacity) continue;
    SCOPED_TRACE(generated.condition);
    ASSERT_TRUE(engine.Prepare(generated.condition, kQuoted))
        << engine.Refusal().Message() << " at " << int(engine.Refusal().column);
    PreparedView view = engine.View();
    ASSERT_EQ(view.CanonicalText(), oracle::RenderCanonical(generated.tree));
    ASSERT_EQ(view.WordCount(), generated.words.size());
    for (std::size_t i = 0; i < view.WordCount(); ++i) {
      EXPECT_EQ(view.Word(i), generated.words[i]);
      EXPECT_EQ(view.IsQuoted(i), generated.quoted[i]);
      // Spelling keeps the letter case of the condition and Word does not, so the two agree only
      // once the spelling is lowered.
      EXPECT_EQ(LowerCased(view.Spelling(i)), view.Word(i));
    }
    std::string rewritten = WithQuotedWords(view);
    oracle::Answer answer = oracle::Analyse(generated.tree);
    EXPECT_EQ(view.NeverTrue(), !answer.canBeTrue);
    // The rewritten text can be longer than the first, as each word now has quotes and the
    // operators their parentheses, so its length is checked again.
    if (rewritten.size() > Text255::kCapacity) continue;
    ASSERT_TRUE(again.Prepare(rewritten, kQuoted)) << rewritten;
    EXPECT_EQ(again.View().CanonicalText(), view.CanonicalText());
    // Only the counts are compared here: WordsOf marks quoted words, and all words of `again` are
    // quoted while those of `engine` need not be.
    EXPECT_EQ(WordsOf(again).size(), view.WordCount());
    for (std::size_t i = 0; i < view.WordCount(); ++i) {
      EXPECT_EQ(again.View().Word(i), view.Word(i));
      EXPECT_TRUE(again.View().IsQuoted(i));
      // The text was rebuilt from the folded words, so the second engine's spelling is already in
      // lower case and equals Word, not the first spelling.
      EXPECT_EQ(again.View().Spelling(i), view.Word(i));  // unescaped
    }
  }
}

// Words of the last prepared module-level condition, by letter index.
int ModuleIndexOf(std::string_view word) {
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    if (WordTable[letter] == word) return letter - 'b';
  }
  return -1;
}

// ModuleTest is a plain function and can capture nothing, so the list it records into and the
// words it calls present are kept here. `moduleCalls` must point at a live vector before
// EvaluateCondition runs, as ModuleTest writes through it unchecked.
std::vector<int>* moduleCalls = nullptr;
std::uint32_t modulePresent = 0;

void ModuleTest(const Text255& word, bool& found) {
  int index = ModuleIndexOf(word.view());
  moduleCalls->push_back(index);
  // An unknown word has index -1, and the test before the shift keeps it from being used as a
  // shift count.
  found = index >= 0 && ((modulePresent >> index) & 1);
}

// Prepares the same condition in both engines and requires the same acceptance, canonical text and
// words, then the same result and callback calls for eight random sets of present words. A
// condition both refuse ends the comparison early, as there is nothing to evaluate.
void ExpectSameAsModule(const std::string& condition, std::uint32_t seed) {
  SCOPED_TRACE(condition);
  InitCondEngine();
  PrepareCondition(Text255(condition));
  ConditionEngine engine;
  bool usable = engine.Prepare(condition);
  ASSERT_EQ(usable, ConditionStatus != StatusError);
  if (!usable) return;
  PreparedView view = engine.View();
  std::size_t words = static_cast<std::size_t>(LastLetter - 'a');
  ASSERT_EQ(view.WordCount(), words);
  EXPECT_EQ(view.CanonicalText(), ModuleState().CanonicalCondition.view());
  for (std::size_t i = 0; i < words; ++i) {
    char letter = static_cast<char>('b' + i);
    EXPECT_EQ(view.Word(i), WordTable[letter].view());
    // Beyond five words the two differ on purpose: only the ConditionEngine still works out the
    // required words exactly. The status below is compared under the same bound.
    if (words <= 5) {
      EXPECT_EQ(view.IsRequired(i), RequiredWord[letter]);
    }
  }
  if (words <= 5) {
    EXPECT_EQ(engine.Status(), ConditionStatus);
  }
  std::mt19937 random(seed);
  for (int round = 0; round < 8; ++round) {
    // Keeps one random bit for each word: with 3 words the mask is 0b111.
    modulePresent = random() & ((1u << words) - 1);
    std::vector<int> expected;
    std::vector<int> actual;
    moduleCalls = &expected;
    bool moduleResult = EvaluateCondition(ModuleTest);
    bool engineResult = engine.Evaluate([&](std::string_view word) {
      int index = ModuleIndexOf(word);
      actual.push_back(index);
      return index >= 0 && ((modulePresent >> index) & 1);
    });
    EXPECT_EQ(engineResult, moduleResult);
    // Compares which words were asked, in what order and how often, so an engine that skipped or
    // repeated a question would fail even with the right result.
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(engine.EvaluateMask(modulePresent), moduleResult);
  }
}

TEST(ConditionEngineTest, AgreesWithTheModuleLevelEngine) {
  std::mt19937 random(99);
  for (int round = 0; round < 1500; ++round) {
    // 26 stands where the other tests pass kNodeLimit, so conditions slightly over the limit can
    // occur and the refusals are compared too.
    ExpectSameAsModule(oracle::Generate(random, 26, 2 + round % 15).condition,
                       static_cast<std::uint32_t>(round));
  }
  // The letters of "and", "or" and "not" with blanks and parentheses, so that random texts of 0 to
  // 29 characters often hit operators and malformed groupings. The blank is listed twice and so
  // drawn twice as often.
  const std::string alphabet = "ab ()ornt dAN";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = static_cast<int>(random() % 30); i > 0; --i) {
      text += alphabet[random() % alphabet.size()];
    }
    ExpectSameAsModule(text, static_cast<std::uint32_t>(round));
  }
}

TEST(ConditionEngineTest, ExactAnalysisMatchesBruteForceUpToTwelveWords) {
  std::mt19937 random(4242);
  ConditionEngine engine;
  for (int round = 0; round < 2000; ++round) {
    oracle::Generated generated = oracle::Generate(random, kNodeLimit, 16);
    SCOPED_TRACE(generated.condition);
    ASSERT_TRUE(engine.Prepare(generated.condition));
    oracle::Answer answer = oracle::Analyse(generated.tree);
    EXPECT_EQ(engine.View().NeverTrue(), !answer.canBeTrue);
    for (int i = 0; i < generated.tree.wordCount; ++i) {
      // A condition that is never true has no match to contradict a requirement, so all of its
      // words count as required.
      EXPECT_EQ(engine.View().IsRequired(i),
                !answer.canBeTrue || answer.required[i]);
    }
    // Tries masks 0 to 7 one by one, then in growing steps (9, 11, 13, 15, 18), which keeps 2000
    // rounds quick when twelve words allow 4096 masks.
    for (std::uint32_t present = 0; present < (1u << generated.tree.wordCount);
         present += 1 + present / 7) {
      ASSERT_EQ(engine.EvaluateMask(present),
                oracle::Evaluate(generated.tree, present));
    }
  }
}

// Several threads prepare and evaluate their own engines at once and agree
// with a single-threaded run.
TEST(ConditionEngineThreadTest, EnginesOnManyThreadsAgreeWithOneThread) {
  std::mt19937 random(5);
  std::vector<std::string> conditions;
  for (int i = 0; i < 64; ++i) {
    conditions.push_back(oracle::Generate(random, kNodeLimit, 12).condition);
  }
  // Runs all conditions through one engine, starting at `first` and wrapping round, and records
  // each answer in order. The engine is local, while the shared conditions are only read.
  auto resultsOf = [&](std::size_t first) {
    std::vector<int> results;
    ConditionEngine engine;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      const std::string& condition =
          conditions[(first + i) % conditions.size()];
      results.push_back(engine.Prepare(condition));
      for (std::uint32_t mask = 0; mask < 64; ++mask) {
        // Multiplying by 37 spreads 64 masks over more words: the largest is 63 * 37 = 2331, which
        // reaches bit 11, the twelfth word.
        results.push_back(engine.EvaluateMask(mask * 37));
        results.push_back(engine.Evaluate([&](std::string_view word) {
          // The answer depends on the word's length and the mask alone, so it is the same on any
          // thread: a word of 5 letters is present for masks 1, 4, 7 and so on.
          return (word.size() + mask) % 3 == 0;
        }));
      }
    }
    return results;
  };
  constexpr std::size_t kThreads = 8;
  std::vector<std::vector<int>> expected;
  // Worked out on this thread before the others start. Thread t begins at condition t * 8, so at
  // any moment the threads tend to be busy with different conditions.
  for (std::size_t t = 0; t < kThreads; ++t)
    expected.push_back(resultsOf(t * 8));
  // Given its full size beforehand, so that each thread assigns to its own element and the outer
  // vector never moves meanwhile.
  std::vector<std::vector<int>> actual(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) actual[t] = resultsOf(t * 8);
    });
  }
  // The results may be read only after all threads have ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace condengine
