/* The C interface to CondEngine, a boolean search-condition engine for plain
 * text. Everything here is plain C: an opaque engine handle, integers, byte
 * strings given as a pointer and a length, and callbacks with a `void*`.
 *
 * An engine holds one prepared condition such as `phone and (mary or sue)`.
 * Preparing checks it (a refused condition gives a reason and a 1-based
 * column), compiles it to a canonical form with one letter per distinct word
 * (`( b and( c or d ))`), and works out whether it can ever be true and which
 * words every match must contain. Evaluating asks the caller's word test,
 * word by word, whether a word is present: the engine never sees the text.
 *
 *   #include <condengine/c.h>
 *
 *   static int Contains(void* context, const char* word, size_t length) {
 *     return memmem(context, strlen(context), word, length) != NULL;
 *   }
 *
 *   condengine_engine_t* engine = condengine_create();
 *   int reason, column;
 *   const char* condition = "phone and (mary or sue)";
 *   if (!condengine_prepare(engine, condition, strlen(condition), 0,
 *                           &reason, &column)) {
 *     printf("%s at column %d\n", condengine_refusal_message(reason), column);
 *   } else {
 *     int holds = condengine_evaluate(engine, Contains, "call mary by phone");
 *   }
 *   condengine_destroy(engine);
 *
 * Words reach the word test as the condition gives them: trimmed, 'A' to 'Z'
 * lowercased, possibly several words separated by blanks (a phrase). They
 * are not NUL-terminated. Texts that the engine returns are NUL-terminated
 * and stay valid until the next prepare or the destroy of their engine; a
 * condition may contain NUL bytes, so each also comes with its length.
 *
 * A condition set (condengine_set_t, below) checks many prepared conditions
 * against one text at once: it gives the distinct words of all of them, the
 * caller finds which are present, and the set reports every condition that
 * holds, by the caller's id:
 *
 *   condengine_set_t* set = condengine_set_create();
 *   condengine_set_add(set, engine, 42, &reason, &column);  // copies it
 *   // ... more conditions; then find the set's words in a line:
 *   uint32_t present[] = {0, 1};       // word ids: "phone", "mary"
 *   condengine_scratch_t* scratch = condengine_scratch_create();
 *   condengine_set_match(set, scratch, present, 2, OnHolding, context);
 *   condengine_scratch_destroy(scratch);
 *   condengine_set_destroy(set);
 *
 * Nothing here prints. The engine's calls allocate nothing except
 * condengine_create; a set allocates as it grows (and a scratch as it grows
 * to fit a set), and running out of memory is reported as a value, with the
 * set as it was. Passing NULL for the engine, set or scratch is harmless:
 * the call does nothing and returns 0, NULL, an empty text or the failure
 * value it names.
 *
 * Thread safety: distinct engines share nothing and may be used from
 * different threads at once. The read-only calls (evaluate, the words, the
 * canonical text, ...) may run concurrently on one engine; prepare and
 * destroy need exclusive access. The word test runs on the calling thread.
 * The same holds for a set: match, any_holds and the words may run
 * concurrently, each thread with its own scratch; add, word frequencies and
 * destroy need exclusive access. A scratch is used by one thread at a time.
 */
#ifndef CONDENGINE_C_H_
#define CONDENGINE_C_H_

#include <condengine/Export.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An engine holding at most one prepared condition. */
typedef struct condengine_engine_t condengine_engine_t;

/* The engine's status after a prepare. */
enum {
  CONDENGINE_STATUS_READY = 0,      /* usable */
  CONDENGINE_STATUS_ERROR = 2,      /* refused */
  CONDENGINE_STATUS_NEVER_TRUE = 4, /* usable, and no text satisfies it */
  CONDENGINE_STATUS_IDLE = 100      /* nothing prepared yet */
};

/* Why a condition was refused. */
enum {
  CONDENGINE_REFUSAL_NONE = 0,
  CONDENGINE_REFUSAL_UNBALANCED_PARENTHESES = 1,
  CONDENGINE_REFUSAL_EMPTY_PARENTHESES = 2,
  CONDENGINE_REFUSAL_MISSING_LEFT_OPERAND = 3,
  CONDENGINE_REFUSAL_MISSING_RIGHT_OPERAND = 4,
  CONDENGINE_REFUSAL_OPERANDS_SIDE_BY_SIDE = 5, /* as in `a (b)` */
  CONDENGINE_REFUSAL_NOT_BETWEEN_OPERANDS = 6,  /* as in `a not b` */
  CONDENGINE_REFUSAL_TOO_MANY_NODES = 7, /* over 24 words and operators */
  CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR = 8, /* empty, or blanks only */
  CONDENGINE_REFUSAL_TOO_MANY_WORDS = 9,
  CONDENGINE_REFUSAL_TOO_LONG = 10,       /* past 255 bytes */
  CONDENGINE_REFUSAL_UNCLOSED_QUOTE = 11, /* a quoted literal left open */
  CONDENGINE_REFUSAL_EMPTY_QUOTES = 12,   /* "" */
  /* No engine, a NULL text with a length, or unknown options. */
  CONDENGINE_REFUSAL_INVALID_ARGUMENT = -1,
  /* A set could not grow (condengine_set_add only). */
  CONDENGINE_REFUSAL_OUT_OF_MEMORY = -2
};

/* How a condition is read, as a bitwise or of these; 0 reads it as typed. */
enum {
  /* "..." is one word or phrase taken byte for byte between the quotes, so
   * that parentheses, blanks and operators inside it are part of it; inside,
   * a backslash escapes a quote or a backslash. */
  CONDENGINE_QUOTED_LITERALS = 1
};

/* The caller's word test: returns nonzero when the `length` bytes at `word`
 * are present in the caller's text. `context` is the caller's pointer. */
typedef int (*condengine_word_test_t)(void* context, const char* word,
                                      size_t length);

/* A new engine with nothing prepared, or NULL when memory runs out. */
CONDENGINE_EXPORT condengine_engine_t* condengine_create(void);

/* Frees `engine`; NULL is allowed. */
CONDENGINE_EXPORT void condengine_destroy(condengine_engine_t* engine);

/* Prepares the `length` bytes at `condition`, read as `options` (the
 * CONDENGINE_QUOTED_LITERALS flag, or 0) say, replacing the previous
 * condition. Returns 1 when the condition is usable (status READY or
 * NEVER_TRUE) and 0 when it is refused; `reason` and `column` (either may be
 * NULL) receive why and the 1-based column where, or NONE and 0. */
CONDENGINE_EXPORT int condengine_prepare(condengine_engine_t* engine,
                                         const char* condition, size_t length,
                                         unsigned options, int* reason,
                                         int* column);

/* A short text for people, such as "unbalanced parentheses", for a reason
 * given by condengine_prepare; "unknown reason" for any other value. Never
 * NULL. */
CONDENGINE_EXPORT const char* condengine_refusal_message(int reason);

/* One of the CONDENGINE_STATUS_ values. */
CONDENGINE_EXPORT int condengine_status(const condengine_engine_t* engine);

/* Evaluates the prepared condition: `test` is called for each word the
 * evaluation reaches, left to right, skipping the right operand of "or" when
 * the left is true and of "and" when it is false. Returns 1 or 0; 0 without
 * a call when nothing usable is prepared or `test` is NULL. */
CONDENGINE_EXPORT int condengine_evaluate(const condengine_engine_t* engine,
                                          condengine_word_test_t test,
                                          void* context);

/* Evaluates with bit i of `present_words` telling whether word i is present;
 * bits past the word count are ignored. One table lookup. */
CONDENGINE_EXPORT int condengine_evaluate_mask(
    const condengine_engine_t* engine, uint32_t present_words);

/* The number of distinct words of the prepared condition (at most 12). */
CONDENGINE_EXPORT size_t
condengine_word_count(const condengine_engine_t* engine);

/* Word `index` (0 for the word lettered 'b'), with its length in `length`
 * (may be NULL); NULL past the word count. */
CONDENGINE_EXPORT const char* condengine_word(const condengine_engine_t* engine,
                                              size_t index, size_t* length);

/* 1 when every match contains word `index`; 0 otherwise or past the count. */
CONDENGINE_EXPORT int condengine_is_required(const condengine_engine_t* engine,
                                             size_t index);

/* 1 when word `index` was written as a quoted literal at least once. */
CONDENGINE_EXPORT int condengine_is_quoted(const condengine_engine_t* engine,
                                           size_t index);

/* Writes the `length` bytes at `word` as a quoted literal, "...", with its
 * quotes and backslashes escaped, into `out`, as much as fits in `capacity`
 * bytes (no NUL is added); returns the literal's whole length. A word of
 * the engine reads back as itself when prepared with
 * CONDENGINE_QUOTED_LITERALS. */
CONDENGINE_EXPORT size_t condengine_quote_word(const char* word, size_t length,
                                               char* out, size_t capacity);

/* 1 when no combination of present and absent words satisfies the prepared
 * condition; 0 otherwise, or when nothing usable is prepared. */
CONDENGINE_EXPORT int condengine_never_true(const condengine_engine_t* engine);

/* The canonical text, such as "( b and( c or d ))"; empty when nothing
 * usable is prepared. `length` (may be NULL) receives its length. */
CONDENGINE_EXPORT const char* condengine_canonical_text(
    const condengine_engine_t* engine, size_t* length);

/* ---- Condition sets ----
 *
 * A set holds any number of conditions, each copied from an engine and
 * tagged with the caller's 64-bit id (never interpreted; ids may repeat).
 * The distinct words of all of them have word ids 0, 1, ... in order of
 * first appearance. Only the conditions indexed by a present word are
 * evaluated (each by one of its required words, or by all its words when it
 * has none), so the work per text follows the conditions that can hold, not
 * the size of the set. A condition that holds with no word present (`not
 * spam`) holds unless one of its words is; one that can never be true is
 * taken and never holds. */

/* A set of prepared conditions; working memory for matching against one. */
typedef struct condengine_set_t condengine_set_t;
typedef struct condengine_scratch_t condengine_scratch_t;

/* Called with the id of each condition that holds. `context` is the
 * caller's pointer. It must not change the set. */
typedef void (*condengine_holding_t)(void* context, uint64_t id);

/* What condengine_set_match returns when it cannot match. */
#define CONDENGINE_MATCH_FAILED ((size_t)-1)

/* A new, empty set, or NULL when memory runs out. */
CONDENGINE_EXPORT condengine_set_t* condengine_set_create(void);

/* Frees `set`; NULL is allowed. */
CONDENGINE_EXPORT void condengine_set_destroy(condengine_set_t* set);

/* Adds the condition prepared in `engine`, tagged `id`; the engine is only
 * read and may be prepared again afterwards. Returns 1 when it is taken (a
 * condition that can never be true too) and 0 otherwise, with the set
 * unchanged: `reason` and `column` (either may be NULL) receive the engine's
 * refusal (NOTHING_TO_SEARCH_FOR and column 0 when nothing was prepared),
 * INVALID_ARGUMENT for a NULL set or engine, OUT_OF_MEMORY, or TOO_MANY_WORDS
 * with column 0 at the set's size limit (about four billion conditions or
 * words); NONE and 0 when taken. */
CONDENGINE_EXPORT int condengine_set_add(condengine_set_t* set,
                                         const condengine_engine_t* engine,
                                         uint64_t id, int* reason, int* column);

/* The number of conditions taken, and of those that can never be true. */
CONDENGINE_EXPORT size_t
condengine_set_condition_count(const condengine_set_t* set);
CONDENGINE_EXPORT size_t
condengine_set_never_true_count(const condengine_set_t* set);

/* The id of the `number`-th condition taken (from 0); 0 past the count. */
CONDENGINE_EXPORT uint64_t condengine_set_id(const condengine_set_t* set,
                                             size_t number);

/* The number of distinct words of the set's conditions. */
CONDENGINE_EXPORT size_t condengine_set_word_count(const condengine_set_t* set);

/* The word with word id `word_id`, as the engine gives it (trimmed, 'A' to
 * 'Z' lowercased, phrases whole), NUL-terminated, with its length in
 * `length` (may be NULL); NULL past the word count. It stays valid until the
 * set is destroyed. */
CONDENGINE_EXPORT const char* condengine_set_word(const condengine_set_t* set,
                                                  uint32_t word_id,
                                                  size_t* length);

/* 1 and the word id of the `length` bytes at `word` in `word_id` (may be
 * NULL) when a condition of the set has that word; 0 otherwise. */
CONDENGINE_EXPORT int condengine_set_find_word(const condengine_set_t* set,
                                               const char* word, size_t length,
                                               uint32_t* word_id);

/* How common each word is in the caller's texts (any scale): frequencies[i]
 * for word id i, `count` of them; words past the end count as more common
 * than any. Each condition is then indexed by its rarest required word,
 * also those added later; without frequencies by its longest. Matches do not
 * change, only their cost. Returns 1, or 0 for a NULL set or NULL
 * frequencies with a count, or when memory runs out (the set as it was). */
CONDENGINE_EXPORT int condengine_set_word_frequencies(
    condengine_set_t* set, const uint64_t* frequencies, size_t count);

/* Working memory for matching, or NULL when memory runs out. One per
 * thread; it grows to fit the sets it is used with. */
CONDENGINE_EXPORT condengine_scratch_t* condengine_scratch_create(void);

/* Frees `scratch`; NULL is allowed. */
CONDENGINE_EXPORT void condengine_scratch_destroy(
    condengine_scratch_t* scratch);

/* Calls `on_holding` (may be NULL, to count only) with the id of every
 * condition that holds when exactly the words of the `count` word ids at
 * `present_words` are present, in order of addition, each condition once.
 * The word ids may come in any order and repeat; ids past the word count
 * change nothing. Returns how many conditions held; or
 * CONDENGINE_MATCH_FAILED, without a call, for a NULL set or scratch or NULL
 * present words with a count; or CONDENGINE_MATCH_FAILED when the scratch
 * cannot grow (any ids already reported stand). */
CONDENGINE_EXPORT size_t condengine_set_match(const condengine_set_t* set,
                                              condengine_scratch_t* scratch,
                                              const uint32_t* present_words,
                                              size_t count,
                                              condengine_holding_t on_holding,
                                              void* context);

/* 1 when any condition holds with the words of `present_words` present, as
 * for condengine_set_match, stopping at the first that does; 0 when none
 * does; -1 when it cannot match, as condengine_set_match fails. */
CONDENGINE_EXPORT int condengine_set_any_holds(const condengine_set_t* set,
                                               condengine_scratch_t* scratch,
                                               const uint32_t* present_words,
                                               size_t count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONDENGINE_C_H_ */
