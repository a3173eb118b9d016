/* The C interface, from C11: preparation and refusals, the texts handed out,
 * evaluation through a callback and a mask, and calls with NULL. */
#include <condengine/c.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition, ...)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      ++failures;                                                     \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                   \
      fputc('\n', stderr);                                            \
    }                                                                 \
  } while (0)

struct PrepareCase {
  const char* condition;
  int usable;
  int reason;
  int column;
  const char* canonical;
  const char* words;    /* the words joined by '|' */
  const char* required; /* one '1' or '0' per word */
  int never_true;
};

static const struct PrepareCase kPrepareCases[] = {
    {"phone and (mary or sue)", 1, CONDENGINE_REFUSAL_NONE, 0,
     "( b and( c or d ))", "phone|mary|sue", "100", 0},
    {"  Phone  Up ", 1, CONDENGINE_REFUSAL_NONE, 0, " b ", "phone  up", "1", 0},
    {"a and not a", 1, CONDENGINE_REFUSAL_NONE, 0, "( b and(not  b ))", "a",
     "1", 1},
    {"phone and (mary", 0, CONDENGINE_REFUSAL_UNBALANCED_PARENTHESES, 11, "",
     "", "", 0},
    {"a (b)", 0, CONDENGINE_REFUSAL_OPERANDS_SIDE_BY_SIDE, 3, "", "", "", 0},
    {"a not b", 0, CONDENGINE_REFUSAL_NOT_BETWEEN_OPERANDS, 3, "", "", "", 0},
    {"   ", 0, CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR, 1, "", "", "", 0},
};

static void JoinWords(const condengine_engine_t* engine, char* words,
                      char* required) {
  size_t count = condengine_word_count(engine);
  words[0] = '\0';
  for (size_t index = 0; index < count; ++index) {
    if (index > 0) strcat(words, "|");
    strcat(words, condengine_word(engine, index, NULL));
    required[index] = condengine_is_required(engine, index) ? '1' : '0';
  }
  required[count] = '\0';
}

static void TestPrepare(condengine_engine_t* engine) {
  size_t count = sizeof kPrepareCases / sizeof kPrepareCases[0];
  for (size_t i = 0; i < count; ++i) {
    const struct PrepareCase* c = &kPrepareCases[i];
    int reason = -1, column = -1;
    int usable = condengine_prepare(engine, c->condition, strlen(c->condition),
                                    0, &reason, &column);
    char words[300], required[16];
    JoinWords(engine, words, required);
    const char* canonical = condengine_canonical_text(engine, NULL);
    CHECK(usable == c->usable, "%s", c->condition);
    CHECK(reason == c->reason && column == c->column, "%s: %d at %d",
          c->condition, reason, column);
    CHECK(strcmp(canonical, c->canonical) == 0, "%s: <%s>", c->condition,
          canonical);
    CHECK(strcmp(words, c->words) == 0, "%s: %s", c->condition, words);
    CHECK(strcmp(required, c->required) == 0, "%s: %s", c->condition, required);
    CHECK(condengine_never_true(engine) == c->never_true, "%s", c->condition);
    CHECK(condengine_status(engine) == (!c->usable ? CONDENGINE_STATUS_ERROR
                                        : c->never_true
                                            ? CONDENGINE_STATUS_NEVER_TRUE
                                            : CONDENGINE_STATUS_READY),
          "%s", c->condition);
  }
}

static void TestTooLongAndEmbeddedNul(condengine_engine_t* engine) {
  char longer[300];
  memset(longer, 'a', sizeof longer);
  int reason = 0, column = 0;
  CHECK(!condengine_prepare(engine, longer, 256, 0, &reason, &column),
        "256 bytes");
  CHECK(reason == CONDENGINE_REFUSAL_TOO_LONG, "reason %d", reason);
  CHECK(strcmp(condengine_refusal_message(reason), "condition too long") == 0,
        "%s", condengine_refusal_message(reason));
  CHECK(condengine_prepare(engine, longer, 255, 0, NULL, NULL), "255 bytes");

  /* A NUL inside a word is part of it; the length says so. */
  static const char kWithNul[] = "x\0y or z";
  CHECK(
      condengine_prepare(engine, kWithNul, sizeof kWithNul - 1, 0, NULL, NULL),
      "NUL inside a word");
  size_t length = 0;
  const char* word = condengine_word(engine, 0, &length);
  CHECK(length == 3 && memcmp(word, "x\0y", 3) == 0 && word[3] == '\0',
        "length %zu", length);
  CHECK(condengine_word(engine, 2, &length) == NULL && length == 0,
        "past the words");
}

struct QuotedCase {
  const char* condition;
  int reason;
  int column;
  const char* words;  /* the words joined by '|' */
  const char* quoted; /* one '1' or '0' per word */
};

static const struct QuotedCase kQuotedCases[] = {
    {"\"malloc(\" and not \"free()\"", CONDENGINE_REFUSAL_NONE, 0,
     "malloc(|free()", "11"},
    {"\"A or B\" or a", CONDENGINE_REFUSAL_NONE, 0, "a or b|a", "10"},
    {"\"say \\\"hi\\\"\"", CONDENGINE_REFUSAL_NONE, 0, "say \"hi\"", "1"},
    {"a and \"b", CONDENGINE_REFUSAL_UNCLOSED_QUOTE, 7, "", ""},
    {"a and \"\"", CONDENGINE_REFUSAL_EMPTY_QUOTES, 7, "", ""},
};

static void TestQuotedLiterals(condengine_engine_t* engine) {
  size_t count = sizeof kQuotedCases / sizeof kQuotedCases[0];
  for (size_t i = 0; i < count; ++i) {
    const struct QuotedCase* c = &kQuotedCases[i];
    int reason = -2, column = -2;
    int usable =
        condengine_prepare(engine, c->condition, strlen(c->condition),
                           CONDENGINE_QUOTED_LITERALS, &reason, &column);
    char words[300], required[16], quoted[16];
    JoinWords(engine, words, required);
    size_t words_count = condengine_word_count(engine);
    for (size_t index = 0; index < words_count; ++index)
      quoted[index] = condengine_is_quoted(engine, index) ? '1' : '0';
    quoted[words_count] = '\0';
    CHECK(usable == (c->reason == CONDENGINE_REFUSAL_NONE), "%s", c->condition);
    CHECK(reason == c->reason && column == c->column, "%s: %d at %d",
          c->condition, reason, column);
    CHECK(strcmp(words, c->words) == 0, "%s: %s", c->condition, words);
    CHECK(strcmp(quoted, c->quoted) == 0, "%s: %s", c->condition, quoted);
  }
  /* Without the option a quote is an ordinary byte of a word. */
  const char* typed = "\"a or b\"";
  CHECK(condengine_prepare(engine, typed, strlen(typed), 0, NULL, NULL), "%s",
        typed);
  CHECK(condengine_word_count(engine) == 2 &&
            strcmp(condengine_word(engine, 0, NULL), "\"a") == 0,
        "%s", typed);
  int reason = 0;
  CHECK(!condengine_prepare(engine, typed, strlen(typed), 2, &reason, NULL),
        "an unknown option");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT, "%d", reason);
}

/* Every word, quoted, reads back as itself; a short buffer gets what fits. */
static void TestQuoteWord(condengine_engine_t* engine) {
  static const char* const kWords[] = {"plain", "a \"b\" c", "back\\slash",
                                       "(and) or not", "\\\""};
  for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
    char literal[600];
    size_t length = condengine_quote_word(kWords[i], strlen(kWords[i]), literal,
                                          sizeof literal);
    CHECK(length < sizeof literal && literal[0] == '"' &&
              literal[length - 1] == '"',
          "%s", kWords[i]);
    CHECK(condengine_prepare(engine, literal, length,
                             CONDENGINE_QUOTED_LITERALS, NULL, NULL) &&
              condengine_word_count(engine) == 1 &&
              strcmp(condengine_word(engine, 0, NULL), kWords[i]) == 0,
          "%s reads back as %s", kWords[i], condengine_word(engine, 0, NULL));
  }
  char small[4] = {'x', 'x', 'x', 'x'};
  CHECK(condengine_quote_word("a\"b", 3, small, 3) == 6 &&
            memcmp(small, "\"a\\x", 4) == 0,
        "short buffer: %.4s", small);
  CHECK(condengine_quote_word(NULL, 1, small, 3) == 0, "NULL word");
}

/* The word test: present when the word is in `text`; it records the calls. */
struct Sentence {
  const char* text;
  char calls[200];
};

static int SentenceContains(void* context, const char* word, size_t length) {
  struct Sentence* sentence = context;
  strncat(sentence->calls, word, length);
  strcat(sentence->calls, ";");
  const char* text = sentence->text;
  for (size_t at = 0; text[at] != '\0'; ++at)
    if (strncmp(text + at, word, length) == 0) return 1;
  return 0;
}

struct EvaluateCase {
  const char* condition;
  const char* text;
  int holds;
  const char* calls; /* the words asked for, in order */
};

static const struct EvaluateCase kEvaluateCases[] = {
    {"phone and (mary or sue)", "call mary by phone", 1, "phone;mary;"},
    {"phone and (mary or sue)", "call sue", 0, "phone;"},
    {"phone and (mary or sue)", "phone sue", 1, "phone;mary;sue;"},
    {"not phone or Up", "phone up", 1, "phone;up;"},
};

static void TestEvaluate(condengine_engine_t* engine) {
  size_t count = sizeof kEvaluateCases / sizeof kEvaluateCases[0];
  for (size_t i = 0; i < count; ++i) {
    const struct EvaluateCase* c = &kEvaluateCases[i];
    CHECK(condengine_prepare(engine, c->condition, strlen(c->condition), 0,
                             NULL, NULL),
          "%s", c->condition);
    struct Sentence sentence = {c->text, ""};
    int holds = condengine_evaluate(engine, SentenceContains, &sentence);
    CHECK(holds == c->holds, "%s in %s", c->condition, c->text);
    CHECK(strcmp(sentence.calls, c->calls) == 0, "%s in %s: %s", c->condition,
          c->text, sentence.calls);
  }
  CHECK(condengine_evaluate(engine, NULL, NULL) == 0, "NULL word test");
}

static void TestMask(condengine_engine_t* engine) {
  const char* condition = "phone and (mary or sue)";
  CHECK(condengine_prepare(engine, condition, strlen(condition), 0, NULL, NULL),
        "%s", condition);
  /* Bit 0 phone, bit 1 mary, bit 2 sue. */
  static const int kExpected[8] = {0, 0, 0, 1, 0, 1, 0, 1};
  for (uint32_t mask = 0; mask < 8; ++mask)
    CHECK(condengine_evaluate_mask(engine, mask | 0xfff0u) == kExpected[mask],
          "mask %u", mask);
  CHECK(!condengine_prepare(engine, "(", 1, 0, NULL, NULL), "refused");
  CHECK(condengine_evaluate_mask(engine, 0xffffffffu) == 0, "after a refusal");
  struct Sentence sentence = {"", ""};
  CHECK(condengine_evaluate(engine, SentenceContains, &sentence) == 0 &&
            sentence.calls[0] == '\0',
        "evaluated a refused condition");
}

static void TestNullAndIdle(void) {
  int reason = 0, column = 7;
  CHECK(!condengine_prepare(NULL, "a", 1, 0, &reason, &column), "NULL engine");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT && column == 0, "%d %d",
        reason, column);
  CHECK(condengine_word_count(NULL) == 0 &&
            condengine_word(NULL, 0, NULL) == NULL &&
            strcmp(condengine_canonical_text(NULL, NULL), "") == 0 &&
            condengine_evaluate_mask(NULL, 1) == 0 &&
            condengine_never_true(NULL) == 0,
        "NULL engine reads");
  condengine_destroy(NULL);
  static const int kUnknown[] = {-2, 13, 257, 100000};
  for (size_t i = 0; i < sizeof kUnknown / sizeof kUnknown[0]; ++i)
    CHECK(
        strcmp(condengine_refusal_message(kUnknown[i]), "unknown reason") == 0,
        "reason %d: %s", kUnknown[i], condengine_refusal_message(kUnknown[i]));

  condengine_engine_t* engine = condengine_create();
  CHECK(engine != NULL, "create");
  CHECK(condengine_status(engine) == CONDENGINE_STATUS_IDLE, "idle");
  CHECK(condengine_evaluate_mask(engine, 1) == 0, "nothing prepared");
  CHECK(!condengine_prepare(engine, NULL, 3, 0, &reason, NULL), "NULL text");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT, "%d", reason);
  CHECK(!condengine_prepare(engine, NULL, 0, 0, &reason, NULL),
        "NULL empty text");
  CHECK(reason == CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR, "%d", reason);
  condengine_destroy(engine);
}

int main(void) {
  condengine_engine_t* engine = condengine_create();
  if (engine == NULL) return 1;
  TestPrepare(engine);
  TestTooLongAndEmbeddedNul(engine);
  TestEvaluate(engine);
  TestQuotedLiterals(engine);
  TestQuoteWord(engine);
  TestMask(engine);
  condengine_destroy(engine);
  TestNullAndIdle();
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
