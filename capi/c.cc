// The C interface: a ConditionEngine behind an opaque handle, with
// NUL-terminated copies of the texts it hands out.

#include <condengine/CondEngine.h>
#include <condengine/c.h>

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

using condengine::ConditionEngine;
using condengine::kMaxWords;
using condengine::PreparedView;
using condengine::RefusalReason;
using condengine::Text255;

struct condengine_engine_t {
  ConditionEngine engine;
  // What PreparedView gives, each followed by a NUL.
  std::array<char, Text255::kCapacity + 1> canonical{};
  std::array<std::array<char, Text255::kCapacity + 1>, kMaxWords> words{};
};

namespace {

constexpr int kLastReason = CONDENGINE_REFUSAL_EMPTY_QUOTES;
constexpr unsigned kKnownOptions = CONDENGINE_QUOTED_LITERALS;

template <class Value, class Field>
void Store(Field* field, Value value) {
  if (field != nullptr) *field = static_cast<Field>(value);
}

void CopyTerminated(std::string_view text, char* into) {
  *std::copy(text.begin(), text.end(), into) = '\0';
}

// Keeps the NUL-terminated copies in step with the prepared condition.
void CopyTexts(condengine_engine_t& handle) {
  PreparedView view = handle.engine.View();
  bool usable = handle.engine.Status() != condengine::StatusError;
  CopyTerminated(usable ? view.CanonicalText() : std::string_view(),
                 handle.canonical.data());
  for (std::size_t index = 0; index < view.WordCount(); ++index)
    CopyTerminated(view.Word(index), handle.words[index].data());
}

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
static_assert(CONDENGINE_STATUS_READY == condengine::StatusReady &&
              CONDENGINE_STATUS_ERROR == condengine::StatusError &&
              CONDENGINE_STATUS_NEVER_TRUE == condengine::StatusNeverTrue &&
              CONDENGINE_STATUS_IDLE == condengine::StatusIdle);

}  // namespace

extern "C" {

condengine_engine_t* condengine_create(void) {
  return new (std::nothrow) condengine_engine_t();
}

void condengine_destroy(condengine_engine_t* engine) { delete engine; }

int condengine_prepare(condengine_engine_t* engine, const char* condition,
                       size_t length, unsigned options, int* reason,
                       int* column) {
  if (engine == nullptr || (condition == nullptr && length != 0) ||
      (options & ~kKnownOptions) != 0) {
    Store(reason, CONDENGINE_REFUSAL_INVALID_ARGUMENT);
    Store(column, 0);
    return 0;
  }
  condengine::PrepareOptions prepareOptions;
  prepareOptions.quotedLiterals = (options & CONDENGINE_QUOTED_LITERALS) != 0;
  bool usable = engine->engine.Prepare(std::string_view(condition, length),
                                       prepareOptions);
  CopyTexts(*engine);
  Store(reason, engine->engine.Refusal().reason);
  Store(column, engine->engine.Refusal().column);
  return usable ? 1 : 0;
}

const char* condengine_refusal_message(int reason) {
  if (reason == CONDENGINE_REFUSAL_INVALID_ARGUMENT) return "invalid argument";
  if (reason < CONDENGINE_REFUSAL_NONE || reason > kLastReason)
    return "unknown reason";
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
  if (index >= condengine_word_count(engine)) {
    Store(length, 0);
    return nullptr;
  }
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
  Store(length, std::string_view(engine->canonical.data()).size());
  return engine->canonical.data();
}

}  // extern "C"
