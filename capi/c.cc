// The C interface: a ConditionEngine and a ConditionSet behind opaque
// handles, with NUL-terminated copies of the texts they hand out. Nothing
// thrown crosses into C: the set's std::bad_alloc becomes a value.

#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>
#include <condengine/c.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

using condengine::ConditionEngine;
using condengine::kMaxWords;
using condengine::PreparedView;
using condengine::RefusalReason;
using condengine::Text255;

// Lets C callers prepare, inspect and evaluate one condition, or match many at once, through
// heap-allocated handles. Each call checks its pointers first, then forwards to the wrapped C++
// object and turns the outcome into integers, pointers and optional out-parameters. Preparing
// refreshes the texts stored beside the engine, so the read-only getters can return pointers into
// the handle without allocating. A prepared engine is then evaluated directly or added to a set,
// whose own word copies must stay aligned with the set's word ids. Matching a set also takes a
// scratch handle, which holds the memory that changes during a match.
struct condengine_engine_t {
  ConditionEngine engine;
  // What PreparedView gives, each followed by a NUL.
  std::array<char, Text255::kCapacity + 1> canonical{};
  // Indexed by word number, one fixed slot per possible word. Slots past the current word count
  // may still hold text of an earlier condition, and condengine_word refuses those indexes.
  std::array<std::array<char, Text255::kCapacity + 1>, kMaxWords> words{};
};

struct condengine_set_t {
  condengine::ConditionSet set;
  // By word id, a NUL-terminated copy of each word, which never moves.
  std::vector<std::unique_ptr<char[]>> words;
};

struct condengine_scratch_t {
  condengine::SetScratch scratch;
};

namespace {

// The highest code condengine_refusal_message passes to the engine; ReasonsAgree ties it to the
// last entry of its table.
constexpr int kLastReason = CONDENGINE_REFUSAL_EMPTY_QUOTES;
// The option bits condengine_prepare accepts; a new option must be added here or it is rejected as
// an invalid argument.
constexpr unsigned kKnownOptions = CONDENGINE_QUOTED_LITERALS;

template <class Value, class Field>
void Store(Field* field, Value value) {
  // A null `field` means the caller does not want the value. The cast narrows to the caller's
  // type, such as a size_t into an int.
  if (field != nullptr) *field = static_cast<Field>(value);
}

// `into` needs room for text.size() + 1 bytes. NUL bytes inside `text` are copied like others, so
// a reader of a word needs its separate length.
void CopyTerminated(std::string_view text, char* into) {
  *std::copy(text.begin(), text.end(), into) = '\0';
}

// Keeps the NUL-terminated copies in step with the prepared condition.
void CopyTexts(condengine_engine_t& handle) {
  PreparedView view = handle.engine.View();
  bool usable = handle.engine.Status() != condengine::StatusError;
  // After a refusal the canonical copy becomes empty, so the text of the previous condition does
  // not linger.
  CopyTerminated(usable ? view.CanonicalText() : std::string_view(),
                 handle.canonical.data());
  for (std::size_t index = 0; index < view.WordCount(); ++index)
    CopyTerminated(view.Word(index), handle.words[index].data());
}

// Makes room for `more` elements in `vector`, growing it geometrically.
template <class Vector>
void ReserveMore(Vector& vector, std::size_t more) {
  // Taking at least twice the old capacity keeps repeated small additions from reallocating each
  // time: with size and capacity 4 and `more` 1, it reserves max(5, 8) = 8.
  if (vector.capacity() - vector.size() < more)
    vector.reserve(std::max(vector.size() + more, 2 * vector.capacity()));
}

// NUL-terminated copies of the words of a condition that a set lacks, in
// letter order: the order in which the set numbers them when it takes the
// condition.
struct NewWords {
  std::array<std::unique_ptr<char[]>, kMaxWords> copies;
  std::size_t count = 0;
};

// Must run before the set takes the condition, because afterwards FindWord would find every word.
// If the set has "phone" and "mary" and the condition has "phone" and "sue", only "sue" is copied;
// it later lands at index 2, its word id.
NewWords CopyNewWords(const condengine::ConditionSet& set, PreparedView view) {
  NewWords fresh;
  for (std::size_t index = 0; index < view.WordCount(); ++index) {
    std::string_view word = view.Word(index);
    if (set.FindWord(word)) continue;
    // One byte more than the word, for the NUL that CopyTerminated writes.
    fresh.copies[fresh.count] = std::make_unique<char[]>(word.size() + 1);
    CopyTerminated(word, fresh.copies[fresh.count++].get());
  }
  return fresh;
}

void StoreRefusal(int* reason, int* column, int reasonCode, int columnNumber) {
  Store(reason, reasonCode);
  Store(column, columnNumber);
}

// Runs `work`, or gives `failed` when it throws: the set throws only
// std::bad_alloc, and nothing may unwind into C.
template <class Result, class Work>
Result OrOnFailure(Result failed, Work&& work) {
  // The type of `failed` fixes the result type, and `work` must return something convertible to
  // it. Each caller picks a `failed` value that its normal results do not use.
  try {
    return work();
  } catch (...) {
    return failed;
  }
}

// A null word list is accepted when `count` is 0: that is a text with no known word present, for
// which a condition such as `not spam` can still hold.
bool CanMatch(const condengine_set_t* set, const condengine_scratch_t* scratch,
              const uint32_t* presentWords, size_t count) {
  return set != nullptr && scratch != nullptr &&
         (presentWords != nullptr || count == 0);
}

// Evaluated at compile time. It compares each listed pair and then checks that the last one equals
// kLastReason, so a reason appended to the table without moving kLastReason stops the build.
constexpr bool ReasonsAgree() {
  constexpr std::pair<RefusalReason, int> kReasons[] = {
      {RefusalReason::kNone, CONDENGINE_REFUSAL_NONE},
      {RefusalReason::kUnbalancedParentheses,
       CONDENGINE_REFUSAL_UNBALANCED_PARENTHESES},
      {RefusalReason::kEmptyParentheses, CONDENGINE_REFUSAL_EMPTY_PARENTHESES},
      {RefusalReason::kMissingLeftOperand,
       CONDENGINE_REFUSAL_MISSING_LEFT_OPERAND},
      {RefusalReason::kMissingRightOperand,
       CONDENGINE_REFUSAL_MISSING_RIGHT_OPERAND},
      {RefusalReason::kOperandsSideBySide,
       CONDENGINE_REFUSAL_OPERANDS_SIDE_BY_SIDE},
      {RefusalReason::kNotBetweenOperands,
       CONDENGINE_REFUSAL_NOT_BETWEEN_OPERANDS},
      {RefusalReason::kTooManyNodes, CONDENGINE_REFUSAL_TOO_MANY_NODES},
      {RefusalReason::kNothingToSearchFor,
       CONDENGINE_REFUSAL_NOTHING_TO_SEARCH_FOR},
      {RefusalReason::kTooManyWords, CONDENGINE_REFUSAL_TOO_MANY_WORDS},
      {RefusalReason::kTooLong, CONDENGINE_REFUSAL_TOO_LONG},
      {RefusalReason::kUnclosedQuote, CONDENGINE_REFUSAL_UNCLOSED_QUOTE},
      {RefusalReason::kEmptyQuotes, CONDENGINE_REFUSAL_EMPTY_QUOTES},
  };
  return std::all_of(std::begin(kReasons), std::end(kReasons),
                     [](auto entry) {
                       return static_cast<int>(entry.first) == entry.second;
                     }) &&
         static_cast<int>(std::end(kReasons)[-1].first) == kLastReason;
}
static_assert(ReasonsAgree(), "C refusal codes are the engine's");
// condengine_status returns the engine's number unchanged, so the two sets of values have to be
// equal.
static_assert(CONDENGINE_STATUS_READY == condengine::StatusReady &&
              CONDENGINE_STATUS_ERROR == condengine::StatusError &&
              CONDENGINE_STATUS_NEVER_TRUE == condengine::StatusNeverTrue &&
              CONDENGINE_STATUS_IDLE == condengine::StatusIdle);

}  // namespace

extern "C" {

condengine_engine_t* condengine_create(void) {
  // The nothrow form gives null instead of throwing when the allocation fails, and the `()` starts
  // the texts zeroed, so they read as empty before the first prepare.
  return new (std::nothrow) condengine_engine_t();
}

void condengine_destroy(condengine_engine_t* engine) { delete engine; }

int condengine_prepare(condengine_engine_t* engine, const char* condition,
                       size_t length, unsigned options, int* reason,
                       int* column) {
  // Rejected before the engine is touched, so the earlier condition and its texts stay. Unknown
  // option bits are refused too: options 3 leaves bit 2 after the known bit 1 is masked off.
  if (engine == nullptr || (condition == nullptr && length != 0) ||
      (options & ~kKnownOptions) != 0) {
    StoreRefusal(reason, column, CONDENGINE_REFUSAL_INVALID_ARGUMENT, 0);
    return 0;
  }
  condengine::PrepareOptions prepareOptions;
  prepareOptions.quotedLiterals = (options & CONDENGINE_QUOTED_LITERALS) != 0;
  bool usable = engine->engine.Prepare(std::string_view(condition, length),
                                       prepareOptions);
  // Runs for refused conditions as well, so that the copies match whatever the engine now holds.
  CopyTexts(*engine);
  condengine::Refusal refusal = engine->engine.Refusal();
  StoreRefusal(reason, column, static_cast<int>(refusal.reason),
               refusal.column);
  return usable ? 1 : 0;
}

const char* condengine_refusal_message(int reason) {
  // The two negative codes belong to this interface and not to the engine, so they are answered
  // before the range check would call them unknown.
  if (reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT) return "invalid argument";
  if (reason == CONDENGINE_REFUSAL_OUT_OF_MEMORY) return "out of memory";
  if (reason < CONDENGINE_REFUSAL_NONE || reason > kLastReason)
    return "unknown reason";
  // The cast is valid because the range was just checked and ReasonsAgree matched the codes to the
  // enum.
  return condengine::Refusal{static_cast<RefusalReason>(reason), 0}.Message();
}

int condengine_status(const condengine_engine_t* engine) {
  if (engine == nullptr) return CONDENGINE_STATUS_IDLE;
  return engine->engine.Status();
}

int condengine_evaluate(const condengine_engine_t* engine,
                        condengine_word_test_t test, void* context) {
  if (engine == nullptr || test == nullptr) return 0;
  return engine->engine.Evaluate([&](std::string_view word) {
    return test(context, word.data(), word.size()) != 0;
  });
}

int condengine_evaluate_mask(const condengine_engine_t* engine,
                             uint32_t present_words) {
  return engine != nullptr && engine->engine.EvaluateMask(present_words);
}

size_t condengine_word_count(const condengine_engine_t* engine) {
  return engine == nullptr ? 0 : engine->engine.View().WordCount();
}

const char* condengine_word(const condengine_engine_t* engine, size_t index,
                            size_t* length) {
  // A null engine counts 0 words, so this one test covers it along with an index that is too
  // large.
  if (index >= condengine_word_count(engine)) {
    Store(length, 0);
    return nullptr;
  }
  // The length comes from the view, since the copy may hold NUL bytes that would cut a strlen
  // short.
  Store(length, engine->engine.View().Word(index).size());
  return engine->words[index].data();
}

int condengine_is_required(const condengine_engine_t* engine, size_t index) {
  return engine != nullptr && engine->engine.View().IsRequired(index);
}

int condengine_is_quoted(const condengine_engine_t* engine, size_t index) {
  return engine != nullptr && engine->engine.View().IsQuoted(index);
}

size_t condengine_quote_word(const char* word, size_t length, char* out,
                             size_t capacity) {
  // Null with size 0 passes on both sides, so a caller can ask for the needed length first: `a"b`
  // needs 6 bytes, its 3 plus two quotes and a backslash.
  if ((word == nullptr && length != 0) || (out == nullptr && capacity != 0))
    return 0;
  return condengine::QuoteWord(std::string_view(word, length), out, capacity);
}

int condengine_never_true(const condengine_engine_t* engine) {
  return engine != nullptr && engine->engine.View().NeverTrue();
}

const char* condengine_canonical_text(const condengine_engine_t* engine,
                                      size_t* length) {
  if (engine == nullptr) {
    Store(length, 0);
    return "";
  }
  // Measured up to the first NUL of the copy, which gives 0 before a prepare and after a refusal.
  Store(length, std::string_view(engine->canonical.data()).size());
  return engine->canonical.data();
}

condengine_set_t* condengine_set_create(void) {
  return new (std::nothrow) condengine_set_t();
}

void condengine_set_destroy(condengine_set_t* set) { delete set; }

int condengine_set_add(condengine_set_t* set, const condengine_engine_t* engine,
                       uint64_t id, int* reason, int* column) {
  if (set == nullptr || engine == nullptr) {
    StoreRefusal(reason, column, CONDENGINE_REFUSAL_INVALID_ARGUMENT, 0);
    return 0;
  }
  try {
    // Copied first, so that nothing can fail once the set took the condition.
    NewWords fresh = CopyNewWords(set->set, engine->engine.View());
    // With the room reserved here, the push_back calls after Add cannot allocate, and so cannot
    // fail once the set has changed.
    ReserveMore(set->words, fresh.count);
    if (!set->set.Add(engine->engine, id)) {
      // A failed Add leaves its reason as the last refusal. The fresh copies are freed on return
      // and `words` keeps its size.
      condengine::Refusal refusal = set->set.Refusals().back().refusal;
      StoreRefusal(reason, column, static_cast<int>(refusal.reason),
                   refusal.column);
      return 0;
    }
    // Appending in the order of CopyNewWords makes each copy's index equal to its word id, which
    // condengine_set_word relies on.
    for (std::size_t index = 0; index < fresh.count; ++index)
      set->words.push_back(std::move(fresh.copies[index]));
  } catch (...) {  // std::bad_alloc, with the set as it was
    StoreRefusal(reason, column, CONDENGINE_REFUSAL_OUT_OF_MEMORY, 0);
    return 0;
  }
  StoreRefusal(reason, column, CONDENGINE_REFUSAL_NONE, 0);
  return 1;
}

size_t condengine_set_condition_count(const condengine_set_t* set) {
  return set == nullptr ? 0 : set->set.ConditionCount();
}

size_t condengine_set_never_true_count(const condengine_set_t* set) {
  return set == nullptr ? 0 : set->set.NeverTrueCount();
}

uint64_t condengine_set_id(const condengine_set_t* set, size_t number) {
  // A null set has a count of 0 and ends here too. The 0 returned may also be a real id, so
  // callers should compare with the count.
  if (number >= condengine_set_condition_count(set)) return 0;
  return set->set.Id(number);
}

size_t condengine_set_word_count(const condengine_set_t* set) {
  return set == nullptr ? 0 : set->words.size();
}

const char* condengine_set_word(const condengine_set_t* set, uint32_t word_id,
                                size_t* length) {
  if (word_id >= condengine_set_word_count(set)) {
    Store(length, 0);
    return nullptr;
  }
  Store(length, set->set.Word(word_id).size());
  // Growing `words` moves the owning pointers but not the characters, so pointers handed out
  // earlier survive later additions.
  return set->words[word_id].get();
}

int condengine_set_find_word(const condengine_set_t* set, const char* word,
                             size_t length, uint32_t* word_id) {
  if (set == nullptr || (word == nullptr && length != 0)) return 0;
  std::optional<condengine::ConditionSet::WordId> found =
      set->set.FindWord(std::string_view(word, length));
  // `word_id` is left untouched when the word is not found.
  if (!found) return 0;
  Store(word_id, *found);
  return 1;
}

int condengine_set_word_frequencies(condengine_set_t* set,
                                    const uint64_t* frequencies, size_t count) {
  if (set == nullptr || (frequencies == nullptr && count != 0)) return 0;
  // A failed allocation gives 0, the same value as for bad arguments.
  return OrOnFailure(0, [&] {
    set->set.SetWordFrequencies(std::span(frequencies, count));
    return 1;
  });
}

condengine_scratch_t* condengine_scratch_create(void) {
  return new (std::nothrow) condengine_scratch_t();
}

void condengine_scratch_destroy(condengine_scratch_t* scratch) {
  delete scratch;
}

size_t condengine_set_match(const condengine_set_t* set,
                            condengine_scratch_t* scratch,
                            const uint32_t* present_words, size_t count,
                            condengine_holding_t on_holding, void* context) {
  if (!CanMatch(set, scratch, present_words, count))
    return CONDENGINE_MATCH_FAILED;
  return OrOnFailure(CONDENGINE_MATCH_FAILED, [&]() -> size_t {
    auto report = [&](condengine::ConditionId id) {
      // Without a callback the conditions are still matched and counted.
      if (on_holding != nullptr) on_holding(context, id);
    };
    return set->set
        .Match(std::span(present_words, count), scratch->scratch, report)
        .holding;
  });
}

// Three outcomes share the int: 1 and 0 are answers, and -1 is a failure, so a caller must not
// treat any nonzero result as a match.
int condengine_set_any_holds(const condengine_set_t* set,
                             condengine_scratch_t* scratch,
                             const uint32_t* present_words, size_t count) {
  if (!CanMatch(set, scratch, present_words, count)) return -1;
  return OrOnFailure(-1, [&] {
    return set->set.AnyHolds(std::span(present_words, count), scratch->scratch)
               ? 1
               : 0;
  });
}

}  // extern "C"
