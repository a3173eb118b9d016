/* The C interface, from C11: preparation and refusals, the texts handed out,
 * evaluation through a callback and a mask, calls with NULL, and condition
 * sets, matched against each condition evaluated alone. */
#include <condengine/c.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

/* Counts the failed checks of the whole run; main turns it into the exit status. It is a plain int
   without a lock, so CHECK belongs on the main thread only: MatchRounds stores its results and
   leaves the checking to its caller. */
static int failures = 0;

/* Counts and prints a failure, then goes on, so one run reports every failed check and the code
   after a failed CHECK still runs. The arguments after the condition are a printf format and its
   values, evaluated only on failure. The do/while makes the macro one statement, usable as the
   body of an unbraced for or if. */
#define CHECK(condition, ...)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      ++failures;                                                     \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                   \
      fputc('\n', stderr);                                            \
    }                                                                 \
  } while (0)

/* One row of the preparation table: a condition and everything the engine must say about it. A
   refused condition leaves the engine with no words and an empty canonical text, hence the empty
   strings in those rows. */
struct PrepareCase {
  const char* condition;
  int usable;
  int reason;
  /* Counted from 1, and 0 when nothing was refused. In "phone and (mary" the unclosed parenthesis
     is the 11th byte, so 11 is expected. */
  int column;
  /* The condition with each distinct word replaced by a letter from b on, in order of first
     appearance: phone, mary and sue become b, c and d, and both uses of a in "a and not a" become
     b. */
  const char* canonical;
  const char* words;    /* the words joined by '|' */
  const char* required; /* one '1' or '0' per word */
  /* Apart from `usable`: "a and not a" is accepted by prepare, yet no text can make it hold. */
  int never_true;
};

/* The accepted rows also fix how words are read: "  Phone  Up " gives the single word "phone  up",
   in lower case, trimmed at both ends but with its two inner spaces kept. */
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

/* Writes the engine's words joined by '|' and a string of '1' and '0' telling which are required.
   The caller provides the room: `required` needs one byte per word and one more, and `words` all
   words with their separators. With no words both come out as empty strings. It relies on strcat,
   so a word with a NUL inside would be cut short. */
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
    /* The column starts at a value no row expects, so a successful prepare passes only if it
       writes 0 there itself. */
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
    /* The refusal has to be asked about first: a refused row has never_true 0 and would otherwise
       be taken for READY. An accepted condition that can't hold has a status of its own, apart
       from both error and ready. */
    CHECK(condengine_status(engine) == (!c->usable ? CONDENGINE_STATUS_ERROR
                                        : c->never_true
                                            ? CONDENGINE_STATUS_NEVER_TRUE
                                            : CONDENGINE_STATUS_READY),
          "%s", c->condition);
  }
}

/* Tests both sides of the length limit, 255 bytes accepted and 256 refused, with one buffer of 300
   bytes. The buffer has no terminating NUL, so the length argument alone decides where the
   condition ends. */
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
  /* sizeof less one counts the inner NUL but leaves out the terminator: 8 bytes, where strlen
     would stop after the first. */
  CHECK(
      condengine_prepare(engine, kWithNul, sizeof kWithNul - 1, 0, NULL, NULL),
      "NUL inside a word");
  size_t length = 0;
  /* The word is 3 bytes long and followed by a NUL that the length doesn't count, so word[3] may
     be read. */
  const char* word = condengine_word(engine, 0, &length);
  CHECK(length == 3 && memcmp(word, "x\0y", 3) == 0 && word[3] == '\0',
        "length %zu", length);
  /* The words are x\0y and z, so index 2 is the first one past them. The length still holds 3 from
     the call before and must be set back to 0. */
  CHECK(condengine_word(engine, 2, &length) == NULL && length == 0,
        "past the words");
}

/* One row for the quoted-literals option. It has no field for success: a row is expected to be
   accepted exactly when its reason is CONDENGINE_REFUSAL_NONE. */
struct QuotedCase {
  const char* condition;
  int reason;
  int column;
  const char* words;  /* the words joined by '|' */
  const char* quoted; /* one '1' or '0' per word */
};

/* Inside quotes, parentheses and operators are plain bytes of the word, and \" stands for a quote.
   Quoted words are lowered in case too: "A or B" becomes the one word a or b. For the two refusals
   the column is that of the opening quote, the 7th byte in both. */
static const struct QuotedCase kQuotedCases[] = {
    {"\"malloc(\" and not \"free()\"", CONDENGINE_REFUSAL_NONE, 0,
     "malloc(|free()", "11"},
    {"\"A or B\" or a", CONDENGINE_REFUSAL_NONE, 0, "a or b|a", "10"},
    {"\"say \\\"hi\\\"\"", CONDENGINE_REFUSAL_NONE, 0, "say \"hi\"", "1"},
    {"a and \"b", CONDENGINE_REFUSAL_UNCLOSED_QUOTE, 7, "", ""},
    {"a and \"\"", CONDENGINE_REFUSAL_EMPTY_QUOTES, 7, "", ""},
};

/* Runs the table with the option on, then prepares one quoted text without it to show that the
   option alone gives quotes their meaning. */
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
  /* The same bytes now split at the operator into two words, and the first one keeps its quote:
     "a. */
  CHECK(condengine_word_count(engine) == 2 &&
            strcmp(condengine_word(engine, 0, NULL), "\"a") == 0,
        "%s", typed);
  int reason = 0;
  /* Option bits the library doesn't know are refused and not ignored, even though the text itself
     was accepted just above. */
  CHECK(!condengine_prepare(engine, typed, strlen(typed), 2, &reason, NULL),
        "an unknown option");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT, "%d", reason);
}

/* Every word, quoted, reads back as itself; a short buffer gets what fits. */
static void TestQuoteWord(condengine_engine_t* engine) {
  /* Each word holds something that quoting has to preserve: inner quotes, a backslash, operators
     and parentheses, and a backslash directly before a quote, where both need escaping. */
  static const char* const kWords[] = {"plain", "a \"b\" c", "back\\slash",
                                       "(and) or not", "\\\""};
  for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
    char literal[600];
    /* The result is the length of the literal, which is what prepare is given afterwards; it must
       be below the buffer's size for the literal to be whole. */
    size_t length = condengine_quote_word(kWords[i], strlen(kWords[i]), literal,
                                          sizeof literal);
    CHECK(length < sizeof literal && literal[0] == '"' &&
              literal[length - 1] == '"',
          "%s", kWords[i]);
    /* The round trip: the literal must be accepted as a condition with exactly one word, and that
       word must equal the one that was quoted. */
    CHECK(condengine_prepare(engine, literal, length,
                             CONDENGINE_QUOTED_LITERALS, NULL, NULL) &&
              condengine_word_count(engine) == 1 &&
              strcmp(condengine_word(engine, 0, NULL), kWords[i]) == 0,
          "%s reads back as %s", kWords[i], condengine_word(engine, 0, NULL));
  }
  /* One byte more than the call is told about, filled with x, so that a write past the given size
     would show. */
  char small[4] = {'x', 'x', 'x', 'x'};
  /* Quoted in full, a"b takes 6 bytes: two outer quotes, three bytes of the word and one
     backslash. The call returns that 6 although only the first 3 bytes fit, so a caller can tell a
     cut literal by a result larger than its buffer. The fourth byte keeps its x: no terminator is
     written there. */
  CHECK(condengine_quote_word("a\"b", 3, small, 3) == 6 &&
            memcmp(small, "\"a\\x", 4) == 0,
        "short buffer: %.4s", small);
  CHECK(condengine_quote_word(NULL, 1, small, 3) == 0, "NULL word");
}

/* The word test: present when the word is in `text`; it records the calls. */
struct Sentence {
  const char* text;
  /* The words asked for, each followed by a semicolon. It has to start as an empty string, since
     SentenceContains only appends, and its room must cover all the words of one evaluation. */
  char calls[200];
};

/* The callback handed to condengine_evaluate. It notes the word before searching, so absent words
   are recorded as well. The search is for a plain substring at any position, with no regard to
   word boundaries, and strncmp stops at the text's end, so a word longer than what remains simply
   doesn't match. */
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

/* The calls show that evaluation stops once the result is settled. Without phone, "phone and (mary
   or sue)" is false and neither other word is asked for; with phone and mary it is true and sue is
   left out. In the last row phone is present, so "not phone" fails and up has to be asked for. */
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
    /* A fresh record for each row, or the calls of earlier rows would be counted into this one. */
    struct Sentence sentence = {c->text, ""};
    int holds = condengine_evaluate(engine, SentenceContains, &sentence);
    CHECK(holds == c->holds, "%s in %s", c->condition, c->text);
    CHECK(strcmp(sentence.calls, c->calls) == 0, "%s in %s: %s", c->condition,
          c->text, sentence.calls);
  }
  /* The last row's condition is still prepared here, so the 0 comes from the missing callback and
     not from an idle engine. */
  CHECK(condengine_evaluate(engine, NULL, NULL) == 0, "NULL word test");
}

/* The mask replaces the callback: bit i says whether the engine's word i is present. All eight
   combinations of the three words are tried. Only 3, 5 and 7 hold, the masks with phone and at
   least one of the other two. */
static void TestMask(condengine_engine_t* engine) {
  const char* condition = "phone and (mary or sue)";
  CHECK(condengine_prepare(engine, condition, strlen(condition), 0, NULL, NULL),
        "%s", condition);
  /* Bit 0 phone, bit 1 mary, bit 2 sue. */
  static const int kExpected[8] = {0, 0, 0, 1, 0, 1, 0, 1};
  /* Bits 4 to 15 are set as well; they belong to no word of this condition and must not change the
     result. */
  for (uint32_t mask = 0; mask < 8; ++mask)
    CHECK(condengine_evaluate_mask(engine, mask | 0xfff0u) == kExpected[mask],
          "mask %u", mask);
  CHECK(!condengine_prepare(engine, "(", 1, 0, NULL, NULL), "refused");
  /* The refusal must also have dropped the condition prepared before it, which would hold with
     every bit set. */
  CHECK(condengine_evaluate_mask(engine, 0xffffffffu) == 0, "after a refusal");
  struct Sentence sentence = {"", ""};
  /* Both the result and the record matter: a refused condition gives 0 without asking for a single
     word. */
  CHECK(condengine_evaluate(engine, SentenceContains, &sentence) == 0 &&
            sentence.calls[0] == '\0',
        "evaluated a refused condition");
}

/* Calls with a NULL engine and on an engine that has prepared nothing. It creates its own engine,
   because the one main shares among the tests has already been used. */
static void TestNullAndIdle(void) {
  /* The column starts at 7 so that the 0 expected below must have been written by the failing
     call. */
  int reason = 0, column = 7;
  CHECK(!condengine_prepare(NULL, "a", 1, 0, &reason, &column), "NULL engine");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT && column == 0, "%d %d",
        reason, column);
  /* Reads on NULL give neutral values. The canonical text is an empty string and not NULL, so it
     can go straight into strcmp, whereas condengine_word does return NULL. */
  CHECK(condengine_word_count(NULL) == 0 &&
            condengine_word(NULL, 0, NULL) == NULL &&
            strcmp(condengine_canonical_text(NULL, NULL), "") == 0 &&
            condengine_evaluate_mask(NULL, 1) == 0 &&
            condengine_never_true(NULL) == 0,
        "NULL engine reads");
  condengine_destroy(NULL);
  /* Values on both sides of the known reasons; each must give the fixed text and not read outside
     a table of messages. */
  static const int kUnknown[] = {-3, 13, 257, 100000};
  for (size_t i = 0; i < sizeof kUnknown / sizeof kUnknown[0]; ++i)
    CHECK(
        strcmp(condengine_refusal_message(kUnknown[i]), "unknown reason") == 0,
        "reason %d: %s", kUnknown[i], condengine_refusal_message(kUnknown[i]));

  condengine_engine_t* engine = condengine_create();
  CHECK(engine != NULL, "create");
  CHECK(condengine_status(engine) == CONDENGINE_STATUS_IDLE, "idle");
  CHECK(condengine_evaluate_mask(engine, 1) == 0, "nothing prepared");
  /* NULL with a length is an invalid argument, but NULL with length 0 counts as an empty condition
     and gets the same reason as one of blanks only. */
  CHECK(!condengine_prepare(engine, NULL, 3, 0, &reason, NULL), "NULL text");
  CHECK(reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT, "%d", reason);
  CHECK(!condengine_prepare(engine, NULL, 0, 0, &reason, NULL),
        "NULL empty text");
  CHECK(reason == CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR, "%d", reason);
  condengine_destroy(engine);
}

/* ---- Condition sets ---- */

/* Conditions of every kind a set treats apart: with required words, true
 * with no word present, never true, six words without a required one; ten
 * distinct words in all. */
static const char* const kSetConditions[] = {
    "phone and (mary or sue)",
    "not spam",
    "phone and not phone",
    "Mary or  phone ",
    "(a and b and c) or (d and e and f)",
    "spam and not (a or sue)",
    "not (mary and sue)",
    "sue",
    "a and b and c and d and e and f and phone and mary and spam and sue",
};
/* Enumerators and not const variables, because C needs constant expressions for the sizes of the
   arrays declared with them. */
enum { kSetConditionCount = sizeof kSetConditions / sizeof kSetConditions[0] };
/* Must equal the number of distinct words in kSetConditions: phone, mary, sue, spam and a to f.
   CheckEverySubset uses it as the number of bits to run through and to make an id outside the set,
   so a new word above means a new number here. */
enum { kSetWords = 10 };

/* The ids a match reported, in order. */
struct Holding {
  uint64_t ids[64];
  size_t count;
};

/* The match callback. Ids beyond the array are dropped but still counted, so too many reports show
   up as a wrong count instead of overwriting memory. */
static void Record(void* context, uint64_t id) {
  struct Holding* holding = context;
  if (holding->count < sizeof holding->ids / sizeof holding->ids[0])
    holding->ids[holding->count] = id;
  ++holding->count;
}

/* The id of condition i: from 100 on, the last one repeating the first's. */
static uint64_t SetId(size_t i) {
  /* The shared id shows that a match reports conditions and not distinct ids. With all ten words
     present the conditions at 0, 3, 4, 7 and 8 hold, and the ids are 100, 103, 104, 107 and 100
     again. */
  return i + 1 == kSetConditionCount ? 100 : 100 + i;
}

/* Whether `engine` holds when the set's words of the bits of `present`
 * (bit i: word id i) are present, evaluated alone. */
static int HoldsAlone(const condengine_set_t* set,
                      const condengine_engine_t* engine, uint32_t present) {
  /* Word numbers differ between the two sides: `present` counts by the set's ids, the engine's
     mask by its own order of words. For "spam and not (a or sue)" the engine has spam at 0, a at 1
     and sue at 2; with spam at id 3 and sue at id 2 in the set, present 0xc becomes mask 0x5. */
  uint32_t mask = 0;
  for (size_t index = 0; index < condengine_word_count(engine); ++index) {
    size_t length = 0;
    const char* word = condengine_word(engine, index, &length);
    uint32_t id = 0;
    CHECK(condengine_set_find_word(set, word, length, &id), "%s", word);
    if ((present >> id) & 1) mask |= 1u << index;
  }
  return condengine_evaluate_mask(engine, mask);
}

/* Every combination of present words, against each condition alone; the
 * present word ids come backwards, one twice, with one past the words. */
static void CheckEverySubset(const condengine_set_t* set,
                             condengine_scratch_t* scratch,
                             condengine_engine_t* const* engines) {
  /* 1024 rounds, one for each subset of the ten words, including the empty one. */
  for (uint32_t present = 0; present < (1u << kSetWords); ++present) {
    /* Room for every word, one repeated id and one unknown id. */
    uint32_t ids[kSetWords + 2];
    size_t count = 0;
    /* The decrement is part of the test, so the body sees 9 down to 0 and the unsigned counter
       isn't compared with a negative value. */
    for (uint32_t id = kSetWords; id-- > 0;)
      if ((present >> id) & 1) ids[count++] = id;
    /* Repeats the highest present id. For present 0x5 the list ends up as 2, 0, 2, 17. The empty
       subset has nothing to repeat and passes 17 alone. */
    if (count > 0) ids[count++] = ids[0];
    ids[count++] = kSetWords + 7;

    struct Holding expected = {{0}, 0}, holding = {{0}, 0};
    for (size_t i = 0; i < kSetConditionCount; ++i)
      if (HoldsAlone(set, engines[i], present)) Record(&expected, SetId(i));
    /* The expected ids were recorded in the order the conditions were added, and the comparison is
       byte for byte, so the match must report in that order too, whatever the order of the words
       passed in. */
    size_t held =
        condengine_set_match(set, scratch, ids, count, Record, &holding);
    CHECK(held == expected.count && holding.count == expected.count &&
              memcmp(holding.ids, expected.ids,
                     expected.count * sizeof expected.ids[0]) == 0,
          "present %#x: %zu held, %zu expected", present, held, expected.count);
    /* Compared with a 0 or 1, so the call must return exactly 1 when something holds. */
    CHECK(condengine_set_any_holds(set, scratch, ids, count) ==
              (expected.count > 0),
          "present %#x", present);
    /* Without a callback the match still returns the full count. */
    CHECK(condengine_set_match(set, scratch, ids, count, NULL, NULL) == held,
          "counting only, present %#x", present);
  }
}

static void TestSetMatchesEachConditionAlone(void) {
  condengine_set_t* set = condengine_set_create();
  condengine_scratch_t* scratch = condengine_scratch_create();
  /* One engine per condition, kept until the end: HoldsAlone evaluates them as the reference the
     set is measured against. */
  condengine_engine_t* engines[kSetConditionCount];
  CHECK(set != NULL && scratch != NULL, "create");
  for (size_t i = 0; i < kSetConditionCount; ++i) {
    const char* condition = kSetConditions[i];
    engines[i] = condengine_create();
    CHECK(condengine_prepare(engines[i], condition, strlen(condition), 0, NULL,
                             NULL),
          "%s", condition);
    int reason = -1, column = -1;
    CHECK(condengine_set_add(set, engines[i], SetId(i), &reason, &column), "%s",
          condition);
    CHECK(reason == CONDENGINE_REFUSAL_NONE && column == 0, "%d %d", reason,
          column);
  }
  /* The condition that can't hold is counted among the nine and once more in a count of its own.
     Repeated words such as phone are counted once. */
  CHECK(condengine_set_condition_count(set) == kSetConditionCount &&
            condengine_set_never_true_count(set) == 1 &&
            condengine_set_word_count(set) == kSetWords,
        "%zu conditions, %zu words", condengine_set_condition_count(set),
        condengine_set_word_count(set));
  /* Ids are read back by position of adding, so the repeated id appears at both ends. */
  for (size_t i = 0; i < kSetConditionCount; ++i)
    CHECK(condengine_set_id(set, i) == SetId(i), "id %zu", i);
  CheckEverySubset(set, scratch, engines);

  /* Frequencies change what a condition is indexed by, never a match. */
  static const uint64_t kRareLast[kSetWords] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  /* Fewer entries than the set has words, which is accepted. */
  static const uint64_t kSome[3] = {0, 0, 5};
  /* The whole comparison is run again after each change of frequencies, with the same scratch, so
     results that depended on the earlier indexing would show. */
  CHECK(condengine_set_word_frequencies(set, kRareLast, kSetWords), "set");
  CheckEverySubset(set, scratch, engines);
  CHECK(condengine_set_word_frequencies(set, kSome, 3), "some");
  CheckEverySubset(set, scratch, engines);
  /* NULL is accepted together with a count of 0; the check below has NULL with a count of 2
     refused. */
  CHECK(condengine_set_word_frequencies(set, NULL, 0), "none");
  CheckEverySubset(set, scratch, engines);
  CHECK(!condengine_set_word_frequencies(set, NULL, 2) &&
            !condengine_set_word_frequencies(NULL, kSome, 3),
        "NULL frequencies or set");

  for (size_t i = 0; i < kSetConditionCount; ++i)
    condengine_destroy(engines[i]);
  condengine_scratch_destroy(scratch);
  condengine_set_destroy(set);
}

/* The set's words: its own NUL-terminated copies, kept while it grows. */
static void TestSetWords(void) {
  condengine_set_t* set = condengine_set_create();
  condengine_engine_t* engine = condengine_create();
  static const char kWithNul[] = "Phone and (x\0y or  Mary  Sue )";
  CHECK(
      condengine_prepare(engine, kWithNul, sizeof kWithNul - 1, 0, NULL, NULL),
      "with a NUL");
  CHECK(condengine_set_add(set, engine, 1, NULL, NULL), "add");
  size_t length = 0;
  /* This pointer is kept on purpose and compared again after the set has grown by a thousand
     words. */
  const char* first = condengine_set_word(set, 0, &length);
  CHECK(length == 5 && strcmp(first, "phone") == 0, "%s", first);
  const char* nul = condengine_set_word(set, 1, &length);
  /* Compares 4 bytes for a word of 3, which takes in the terminator. */
  CHECK(length == 3 && memcmp(nul, "x\0y", 4) == 0, "length %zu", length);
  CHECK(strcmp(condengine_set_word(set, 2, NULL), "mary  sue") == 0, "phrase");
  CHECK(condengine_set_word(set, 3, &length) == NULL && length == 0,
        "past the words");

  /* The engine prepared again, and many more words added. */
  const char* again = "phone or mary";
  /* Preparing again replaces the engine's own words, so the set's word 0 can only stay right if it
     doesn't depend on the engine. */
  CHECK(condengine_prepare(engine, again, strlen(again), 0, NULL, NULL), "%s",
        again);
  CHECK(condengine_set_add(set, engine, 2, NULL, NULL), "add again");
  for (int i = 0; i < 500; ++i) {
    char condition[32];
    int written = snprintf(condition, sizeof condition, "w%d or v%d", i, i);
    CHECK(
        condengine_prepare(engine, condition, (size_t)written, 0, NULL, NULL) &&
            condengine_set_add(set, engine, (uint64_t)i, NULL, NULL),
        "%s", condition);
  }
  /* The four are phone, x\0y, "mary  sue" and mary; the phrase and the single word are different
     words, while the second phone adds nothing. The loop brings w0 to w499 and v0 to v499. */
  CHECK(condengine_set_word_count(set) == 4 + 1000, "%zu",
        condengine_set_word_count(set));
  CHECK(
      condengine_set_word(set, 0, NULL) == first && strcmp(first, "phone") == 0,
      "a word moved or changed");
  /* New words take the next id, so mary, the fourth distinct word, gets 3. */
  uint32_t id = 99;
  CHECK(condengine_set_find_word(set, "mary", 4, &id) && id == 3, "mary: %u",
        id);
  CHECK(condengine_set_find_word(set, "x\0y", 3, &id) && id == 1, "x\\0y");
  /* The id may be left out when only presence matters. */
  CHECK(condengine_set_find_word(set, "v499", 4, NULL), "v499");
  /* The lookup doesn't change case: the set stores mary, so Mary isn't found. Callers have to pass
     words in the form condengine_word gives. */
  CHECK(!condengine_set_find_word(set, "Mary", 4, &id) &&
            !condengine_set_find_word(set, "", 0, &id) &&
            !condengine_set_find_word(set, NULL, 1, &id) &&
            !condengine_set_find_word(NULL, "mary", 4, &id),
        "not found");
  condengine_destroy(engine);
  condengine_set_destroy(set);
}

/* What a set refuses, and the set unchanged after it. */
static void TestSetRefusals(void) {
  condengine_set_t* set = condengine_set_create();
  condengine_engine_t* engine = condengine_create();
  condengine_scratch_t* scratch = condengine_scratch_create();
  int reason = 0, column = 0;
  /* An engine that has prepared nothing is refused like an empty condition, but with column 0, as
     there is no text to point into. */
  CHECK(!condengine_set_add(set, engine, 1, &reason, &column), "idle engine");
  CHECK(reason == CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR && column == 0,
        "%d %d", reason, column);
  const char* refused = "phone and (mary";
  CHECK(!condengine_prepare(engine, refused, strlen(refused), 0, NULL, NULL),
        "%s", refused);
  /* Prepare was called without places for reason and column, so the values reported here come from
     what the engine remembers of its refusal: column 11, the parenthesis. */
  CHECK(!condengine_set_add(set, engine, 2, &reason, &column), "refused");
  CHECK(reason == CONDENGINE_REFUSAL_UNBALANCED_PARENTHESES && column == 11,
        "%d %d", reason, column);
  CHECK(condengine_set_condition_count(set) == 0 &&
            condengine_set_word_count(set) == 0,
        "the set changed");
  /* Record would write through its NULL context, so this also relies on an empty set making no
     callback. A NULL list of words is accepted here because its count is 0. */
  CHECK(condengine_set_match(set, scratch, NULL, 0, Record, NULL) == 0 &&
            condengine_set_any_holds(set, scratch, NULL, 0) == 0,
        "an empty set matched");

  CHECK(!condengine_set_add(NULL, engine, 3, &reason, &column) &&
            reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT && column == 0,
        "NULL set");
  CHECK(!condengine_set_add(set, NULL, 3, &reason, NULL) &&
            reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT,
        "NULL engine");
  CHECK(strcmp(condengine_refusal_message(CONDENGINE_REFUSAL_OUT_OF_MEMORY),
               "out of memory") == 0,
        "message");

  /* A condition that holds without any word, so the set is no longer empty when the NULL arguments
     are tried. */
  const char* spam = "not spam";
  CHECK(condengine_prepare(engine, spam, strlen(spam), 0, NULL, NULL) &&
            condengine_set_add(set, engine, 4, NULL, NULL),
        "%s", spam);
  uint32_t present = 0;
  struct Holding holding = {{0}, 0};
  /* Each call has one NULL among set, scratch and words, the last with a count of 1. A failure has
     its own return value, distinct from a match of 0 conditions, and nothing is reported through
     the callback. */
  CHECK(condengine_set_match(set, NULL, &present, 1, Record, &holding) ==
                CONDENGINE_MATCH_FAILED &&
            condengine_set_match(NULL, scratch, &present, 1, Record,
                                 &holding) == CONDENGINE_MATCH_FAILED &&
            condengine_set_match(set, scratch, NULL, 1, Record, &holding) ==
                CONDENGINE_MATCH_FAILED &&
            holding.count == 0,
        "matched with NULL");
  /* Three outcomes: 1 and 0 are answers, -1 is a failure, so the result can't be used as a plain
     truth value. */
  CHECK(condengine_set_any_holds(set, NULL, &present, 1) == -1 &&
            condengine_set_any_holds(NULL, scratch, &present, 1) == -1 &&
            condengine_set_any_holds(set, scratch, NULL, 1) == -1,
        "any holds with NULL");
  /* The set holds one condition, so position 1 is past the end and gives 0. As 0 is also an id a
     caller may choose, the count of conditions is what tells the two apart. */
  CHECK(condengine_set_condition_count(NULL) == 0 &&
            condengine_set_word_count(NULL) == 0 &&
            condengine_set_word(NULL, 0, NULL) == NULL &&
            condengine_set_id(NULL, 0) == 0 && condengine_set_id(set, 1) == 0,
        "NULL set reads");
  condengine_set_destroy(NULL);
  condengine_scratch_destroy(NULL);
  condengine_scratch_destroy(scratch);
  condengine_destroy(engine);
  condengine_set_destroy(set);
}

/* One scratch for sets of different sizes, taking turns. */
static void TestScratchAcrossSets(void) {
  condengine_set_t* small = condengine_set_create();
  condengine_set_t* large = condengine_set_create();
  condengine_engine_t* engine = condengine_create();
  condengine_scratch_t* scratch = condengine_scratch_create();
  /* The first two conditions go to the small set, the other 298 to the large one. The x of each
     set is a separate word with its own id, so ids of one set mean nothing in the other. */
  for (int i = 0; i < 300; ++i) {
    char condition[32];
    int written = snprintf(condition, sizeof condition, "w%d and not x", i);
    CHECK(
        condengine_prepare(engine, condition, (size_t)written, 0, NULL, NULL) &&
            condengine_set_add(i < 2 ? small : large, engine, (uint64_t)i, NULL,
                               NULL),
        "%s", condition);
  }
  /* Here w1 receives the id of the word w299, not of w1, which is in the small set only. */
  uint32_t w1 = 0, x = 0;
  CHECK(condengine_set_find_word(large, "w299", 4, &w1) &&
            condengine_set_find_word(large, "x", 1, &x),
        "words");
  /* The large set goes first, so the small one meets a scratch already used for more words and
     conditions; the later rounds also cover the way back. Anything left over from the other set
     would show as a wrong count or id. */
  for (int round = 0; round < 3; ++round) {
    struct Holding holding = {{0}, 0};
    uint32_t present[] = {w1};
    CHECK(condengine_set_match(large, scratch, present, 1, Record, &holding) ==
                  1 &&
              holding.ids[0] == 299,
          "large, round %d", round);
    uint32_t both[] = {0, 1}; /* w0 and x in the small set */
    /* Record appends, so the count must go back to 0 for the next ids to start at ids[0]. */
    holding.count = 0;
    CHECK(condengine_set_match(small, scratch, both, 2, Record, &holding) == 0,
          "small, round %d", round);
    uint32_t first[] = {0};
    CHECK(
        condengine_set_match(small, scratch, first, 1, Record, &holding) == 1 &&
            holding.ids[0] == 0,
        "small, round %d", round);
    /* Every condition of the large set requires x to be absent, so adding x to a word that matched
       before leaves nothing holding. */
    uint32_t with_x[] = {w1, x};
    CHECK(condengine_set_any_holds(large, scratch, with_x, 2) == 0,
          "large, round %d", round);
  }
  condengine_scratch_destroy(scratch);
  condengine_destroy(engine);
  condengine_set_destroy(small);
  condengine_set_destroy(large);
}

/* Threads matching one set at once, each with its own scratch, must each
 * get what one thread gets. */
enum { kMatchingThreads = 4, kThreadConditions = 400 };

/* What one thread reads and writes. The set is shared and const; `held` is written by its own
   thread alone and read by the main thread after the join, so no lock is needed. */
struct Matching {
  const condengine_set_t* set;
  uint32_t present[3];
  size_t held[50]; /* per round */
};

/* Thread body. The scratch is created here because a match writes to it, and it can't be shared
   between matches running at once. Results are only stored, including a possible failure value,
   which the main thread then checks. */
static void* MatchRounds(void* context) {
  struct Matching* matching = context;
  condengine_scratch_t* scratch = condengine_scratch_create();
  for (size_t round = 0; round < 50; ++round) {
    /* Goes through 1, 2, 3, 1 and so on, so successive matches on one scratch differ in their
       words. The check in TestSetFromThreads must use the same formula. */
    size_t count = 1 + round % 3;
    matching->held[round] = condengine_set_match(
        matching->set, scratch, matching->present, count, NULL, NULL);
  }
  condengine_scratch_destroy(scratch);
  return NULL;
}

static void TestSetFromThreads(void) {
  condengine_set_t* set = condengine_set_create();
  condengine_engine_t* engine = condengine_create();
  for (int i = 0; i < kThreadConditions; ++i) {
    char condition[48];
    /* The modulo keeps the set to forty words, w0 to w39, so many conditions share each word. For
       i = 1 the text is (w1 or w7) and not w13. The texts repeat after 40 steps, each being added
       ten times under different ids. */
    int written =
        snprintf(condition, sizeof condition, "(w%d or w%d) and not w%d",
                 i % 40, (i * 7) % 40, (i * 13) % 40);
    CHECK(
        condengine_prepare(engine, condition, (size_t)written, 0, NULL, NULL) &&
            condengine_set_add(set, engine, (uint64_t)i, NULL, NULL),
        "%s", condition);
  }
  struct Matching matchings[kMatchingThreads];
  pthread_t threads[kMatchingThreads];
  /* All conditions have been added by now; from here until the joins the set is only read. */
  for (int t = 0; t < kMatchingThreads; ++t) {
    matchings[t].set = set;
    /* Word ids, not the numbers in the words' names. Thread 1 gets 5, 16 and 27; the modulo keeps
       them within the forty words. */
    for (uint32_t i = 0; i < 3; ++i)
      matchings[t].present[i] = (uint32_t)(t * 5 + i * 11) % 40;
    CHECK(pthread_create(&threads[t], NULL, MatchRounds, &matchings[t]) == 0,
          "thread %d", t);
  }
  /* The joins must come before any `held` is read: they make the threads' writes complete and
     visible here. */
  for (int t = 0; t < kMatchingThreads; ++t) pthread_join(threads[t], NULL);
  condengine_scratch_t* scratch = condengine_scratch_create();
  size_t total = 0;
  for (int t = 0; t < kMatchingThreads; ++t) {
    for (size_t round = 0; round < 50; ++round) {
      total += matchings[t].held[round];
      size_t alone = condengine_set_match(set, scratch, matchings[t].present,
                                          1 + round % 3, NULL, NULL);
      /* Equality alone would also pass if both matches had failed in the same way, so the failure
         value is ruled out separately. */
      CHECK(
          matchings[t].held[round] == alone && alone != CONDENGINE_MATCH_FAILED,
          "thread %d, round %zu: %zu, alone %zu", t, round,
          matchings[t].held[round], alone);
    }
  }
  /* Without this the comparison could pass on nothing but zeros. */
  CHECK(total > 0, "nothing held in any round");
  condengine_scratch_destroy(scratch);
  condengine_destroy(engine);
  condengine_set_destroy(set);
}

/* The tests up to TestMask share one engine, and each prepares its own conditions on it, which
   also exercises reuse after refusals. The others create what they need. The exit status is 1 if
   any check failed or the first engine couldn't be created. */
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
  TestSetMatchesEachConditionAlone();
  TestSetWords();
  TestSetRefusals();
  TestScratchAcrossSets();
  TestSetFromThreads();
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
