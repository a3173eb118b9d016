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
 * Nothing here allocates except condengine_create, and nothing prints.
 * Passing NULL for the engine is harmless: the call does nothing and
 * returns 0, NULL or an empty text.
 *
 * Thread safety: distinct engines share nothing and may be used from
 * different threads at once. The read-only calls (evaluate, the words, the
 * canonical text, ...) may run concurrently on one engine; prepare and
 * destroy need exclusive access. The word test runs on the calling thread.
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
  CONDENGINE_REFUSAL_INVALID_ARGUMENT = -1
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONDENGINE_C_H_ */
