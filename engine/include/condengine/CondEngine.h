// CondEngine: a boolean search-condition engine for plain text.
//
// A condition is built from words, the operators "and", "or" and "not" (any
// letter case) and parentheses, as in `phone and (mary or sue)`. The engine
// checks it, compiles it to a canonical form with one letter per distinct
// word ('b' for the first word, 'c' for the next, ...), works out whether it
// can ever be true and which words every match must contain, and evaluates it.
//
// The caller does the matching, the engine does the logic: the engine never
// sees the caller's text. At each word an evaluation reaches, it asks the
// caller's word test "is this word present?" and combines the answers with
// "or", "and" and "not", skipping the right operand of "or" when the left is
// true and of "and" when the left is false.
//
// Two ways to use it:
//
//   1. The module-level engine: one prepared condition at a time, in state of
//      fixed size that lives for the whole run.
//
//        InitCondEngine();
//        PrepareCondition(Text255("phone and (mary or sue)"));
//        if (ConditionStatus != StatusError &&
//            ConditionStatus != StatusNeverTrue) {
//          bool holds = EvaluateCondition(MyWordTest);
//          // RequiredWord['b'] is true: "phone" is in every match.
//        }
//
//   2. A caller-owned ConditionEngine: a value of fixed size holding one
//      prepared condition, with diagnostics for refused conditions, exact
//      analysis for every accepted condition, compiled evaluation with any
//      callable word test or a bit mask of present words, and, as an option,
//      quoted literals such as `"malloc(" and not "free()"`.
//
//        ConditionEngine engine;
//        if (engine.Prepare("phone and (mary or sue)")) {
//          bool holds = engine.Evaluate([&](std::string_view word) {
//            return document.find(word) != std::string_view::npos;
//          });
//          PreparedView view = engine.View();  // words, required words, ...
//        } else {
//          std::puts(engine.Refusal().Message());  // and .column: where
//        }
//
// Errors are values: no routine throws, allocates memory or writes messages.
//
// Thread safety: the module-level engine is not re-entrant; prepare and
// evaluate from one thread at a time. Distinct ConditionEngine values share
// nothing and may be used from different threads at once; const methods of one
// engine may be called concurrently, non-const ones need external locking.
//
// The engine's working state, which a ConditionEngine holds by value, is in
// <condengine/internal/EngineState.h>; it is included here and is not for
// callers.

#ifndef CONDENGINE_CONDENGINE_H_
#define CONDENGINE_CONDENGINE_H_

#include <condengine/Export.h>
#include <condengine/FunctionRef.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace condengine {

// ---------------------------------------------------------------------------
// Texts, letters and status values.

// A text of at most 255 bytes, stored inline with its length. Any byte value
// is allowed, 0 and 128 to 255 included. Assigning or appending past the
// capacity keeps the first 255 bytes; taking a piece that runs past the end
// keeps what there is. Comparison is exact, length included.
class Text255 {
 public:
  static constexpr std::size_t kCapacity = 255;

  constexpr Text255() {
    // Constant evaluation needs every byte set; at run time the bytes past
    // the length are never read, so they are left as they are.
    if (std::is_constant_evaluated()) std::fill_n(bytes_, kCapacity, '\0');
  }
  // Copies move only the bytes in use.
  constexpr Text255(const Text255& other) : Text255() { Assign(other.view()); }
  constexpr Text255& operator=(const Text255& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  constexpr Text255(std::string_view text) : Text255() {
    Assign(text);
  }  // NOLINT
  constexpr Text255(const char* text) : Text255(std::string_view(text)) {}
  Text255(const std::string& text) : Text255(std::string_view(text)) {}

  constexpr void Assign(std::string_view text) {
    length_ = 0;
    Append(text);
  }
  constexpr void Append(std::string_view text) {
    std::size_t room = kCapacity - length_;
    std::size_t count = text.size() < room ? text.size() : room;
    std::copy_n(text.data(), count, bytes_ + length_);
    length_ = static_cast<std::uint8_t>(length_ + count);
  }
  constexpr void Append(char c) {
    if (length_ < kCapacity) bytes_[length_++] = c;
  }
  constexpr void Clear() { length_ = 0; }
  // Keeps the first `length` bytes; a larger value changes nothing.
  constexpr void Truncate(std::size_t length) {
    if (length < length_) length_ = static_cast<std::uint8_t>(length);
  }

  constexpr std::size_t size() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  // REQUIRES: index < size().
  constexpr char operator[](std::size_t index) const { return bytes_[index]; }
  constexpr char& operator[](std::size_t index) { return bytes_[index]; }
  constexpr const char* data() const { return bytes_; }
  constexpr std::string_view view() const { return {bytes_, length_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT

  // The `count` bytes from 1-based `position` on, or fewer at the end; empty
  // when position is 0 or past the end.
  constexpr Text255 Piece(std::size_t position, std::size_t count) const {
    if (position == 0 || position > length_) return {};
    return Text255(view().substr(position - 1, count));
  }

  friend constexpr bool operator==(const Text255& a, const Text255& b) {
    return a.view() == b.view();
  }
  template <class Other>
  requires(!std::is_same_v<Other, Text255> &&
           std::is_convertible_v<const Other&,
                                 std::string_view>) friend constexpr bool
  operator==(const Text255& a, const Other& b) {
    return a.view() == std::string_view(b);
  }

 private:
  std::uint8_t length_ = 0;
  char bytes_[kCapacity];  // bytes past length_ are never read
};
static_assert(sizeof(Text255) == 256, "a length byte and 255 bytes");

// An array indexed by the letters 'a' to 'z'. Reading a letter outside that
// range gives a default value; writing one is a no-op.
template <class T>
class LetterArray {
 public:
  static constexpr std::size_t kLetters = 26;

  constexpr const T& operator[](char letter) const {
    return InRange(letter) ? entries_[Index(letter)] : kOutside;
  }
  constexpr void Set(char letter, const T& value) {
    if (InRange(letter)) entries_[Index(letter)] = value;
  }
  static constexpr bool InRange(char letter) {
    return letter >= 'a' && letter <= 'z';
  }

 private:
  static constexpr std::size_t Index(char letter) {
    return static_cast<std::size_t>(letter - 'a');
  }
  static constexpr T kOutside{};
  std::array<T, kLetters> entries_{};
};

using StatusCode = std::uint8_t;
inline constexpr StatusCode StatusReady = 0;      // compiled: usable
inline constexpr StatusCode StatusPreparing = 1;  // a preparation is under way
inline constexpr StatusCode StatusError = 2;      // unusable condition
inline constexpr StatusCode StatusNeverTrue = 4;  // compiled, never true
inline constexpr StatusCode StatusIdle = 100;     // nothing prepared yet

// Limits. A preparation compiles at most kNodeLimit nodes (words and
// operators, counted over the whole condition), so a condition holds at most
// kMaxWords distinct words, lettered 'b' to kMaxLastLetter, and its canonical
// text is at most kMaxCanonicalLength characters.
inline constexpr std::uint8_t kNodeLimit = 24;
inline constexpr std::size_t kMaxWords = (kNodeLimit + 1) / 2;
inline constexpr char kMaxLastLetter = static_cast<char>('a' + kMaxWords);
inline constexpr std::size_t kMaxCanonicalLength = 6 * (kNodeLimit - 1) + 3;
static_assert(kMaxWords == 12 && kMaxLastLetter == 'm');
static_assert(kMaxCanonicalLength == 141 &&
              kMaxCanonicalLength <= Text255::kCapacity);

// The caller's word test: sets `found` to whether `word` is present in the
// caller's text. It is called with words as the condition gives them:
// trimmed, 'A' to 'Z' lowercased, possibly several words separated by blanks.
using WordTest = void (*)(const Text255& word, bool& found);

// Why a condition was refused, and where.
enum class RefusalReason : std::uint8_t {
  kNone = 0,
  kUnbalancedParentheses,
  kEmptyParentheses,
  kMissingLeftOperand,   // an "and" or "or" with nothing before it
  kMissingRightOperand,  // an operator with nothing after it
  kOperandsSideBySide,   // operands with no operator between, as in `a (b)`
  kNotBetweenOperands,   // "not" used as an infix operator, as in `a not b`
  kTooManyNodes,         // more than kNodeLimit words and operators
  kNothingToSearchFor,   // an empty condition, or one of blanks only
  kTooManyWords,         // more words than letters
  kTooLong,              // past 255 bytes, as typed or compiled
  kUnclosedQuote,        // a quoted literal without its closing quote
  kEmptyQuotes,          // a quoted literal with nothing in it
};

struct Refusal {
  RefusalReason reason = RefusalReason::kNone;
  // 1-based column in the condition as given to the preparation; 0 if none.
  std::uint8_t column = 0;

  // A short text for people, such as "unbalanced parentheses".
  CONDENGINE_EXPORT const char* Message() const;
};

// ---------------------------------------------------------------------------
// The module-level engine.

// Sets the node limit to 24 and the status to StatusIdle. Call once at start.
CONDENGINE_EXPORT void InitCondEngine();

// Removes blanks (character 32 only) from both ends of `text` and lowercases
// 'A' to 'Z'; a text of blanks only becomes empty. No other byte changes.
CONDENGINE_EXPORT void NormalizeCondition(Text255& text);

// Returns `text` with 'A' to 'Z' lowercased; nothing else changes.
CONDENGINE_EXPORT Text255 LowerCaseText(Text255 text);

// Prepares `condition` (the caller's text is not changed), replacing the
// previous condition. Afterwards ConditionStatus is StatusReady, StatusError
// or StatusNeverTrue. On StatusError, LastLetter is 'a' and RequiredWord is
// unchanged. Otherwise WordTable['b'] to WordTable[LastLetter] hold the
// distinct words, and for up to five words RequiredWord['b'] to
// RequiredWord[LastLetter] tell which words every match contains (with six
// or more words none is marked, and the status is StatusReady).
CONDENGINE_EXPORT void PrepareCondition(Text255 condition);

// Evaluates the prepared condition through `test`, which is called for each
// word occurrence the evaluation reaches, left to right. Returns false without
// calling `test` when ConditionStatus is StatusError, when nothing has been
// prepared (the status becomes StatusError) or when `test` is null.
[[nodiscard]] CONDENGINE_EXPORT bool EvaluateCondition(WordTest test);

// Readable state of the module-level engine. Callers never write it.
CONDENGINE_EXPORT extern const StatusCode& ConditionStatus;
CONDENGINE_EXPORT extern const char& LastLetter;
CONDENGINE_EXPORT extern const LetterArray<Text255>& WordTable;
CONDENGINE_EXPORT extern const LetterArray<bool>& RequiredWord;

// ---------------------------------------------------------------------------
// Caller-owned engines.

// How ConditionEngine::Prepare reads a condition. The default reads it exactly
// as PrepareCondition does.
struct PrepareOptions {
  // Quoted literals: "..." is one word or phrase, taken byte for byte between
  // the quotes, so that parentheses, blanks and the words "and", "or" and
  // "not" inside it are part of it: `"malloc(" and not "free()"`. Inside, \"
  // stands for a quote and \\ for a backslash; every other byte stands for
  // itself, a backslash before any other byte included. 'A' to 'Z' are
  // lowercased as in every word. A quote opens a literal wherever it stands
  // and, like a parenthesis, separates what is before and after it; a literal
  // is a whole operand, never part of a phrase. Refused besides: a literal
  // without its closing quote (kUnclosedQuote, at the opening quote), an
  // empty one (kEmptyQuotes) and a literal next to another word with no
  // operator between (kOperandsSideBySide). A condition without a quote
  // prepares the same with and without this option.
  bool quotedLiterals = false;
};

// The most bytes QuoteWord writes for a word of Text255.
inline constexpr std::size_t kMaxQuotedWordLength = 2 * Text255::kCapacity + 2;

// Writes `word` as a quoted literal, "...", with its quotes and backslashes
// escaped, into `out`, as much of it as fits; returns its whole length. A
// buffer of kMaxQuotedWordLength bytes always suffices. Prepared with
// quotedLiterals, the literal reads back as `word` for any word that is
// already lowercase (every word a prepared condition holds).
CONDENGINE_EXPORT std::size_t QuoteWord(std::string_view word, char* out,
                                        std::size_t capacity);

// Sets of a condition's words, each a mask (bit i: the word lettered
// 'b' + i), none holding another, in increasing order of their masks. Of
// twelve words at most C(12, 6) = 924 sets can be such that none holds
// another (Sperner), so the sets are held inline.
class WordSets {
 public:
  static constexpr std::size_t kCapacity = 924;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // REQUIRES: index < size().
  std::uint32_t operator[](std::size_t index) const { return sets_[index]; }
  const std::uint32_t* begin() const { return sets_.data(); }
  const std::uint32_t* end() const { return sets_.data() + count_; }

 private:
  friend class PreparedView;
  std::array<std::uint32_t, kCapacity> sets_;  // past count_: never read
  std::size_t count_ = 0;
};

struct EngineState;

// A read-only view of a prepared condition.
class PreparedView {
 public:
  explicit PreparedView(const EngineState& state) : state_(&state) {}

  // The canonical text, such as "( b and( c or d ))".
  CONDENGINE_EXPORT std::string_view CanonicalText() const;
  // The number of distinct words; they are lettered 'b' on.
  CONDENGINE_EXPORT std::size_t WordCount() const;
  // REQUIRES: index < WordCount(). The word lettered 'b' + index.
  CONDENGINE_EXPORT std::string_view Word(std::size_t index) const;
  // Whether every match contains Word(index); false past WordCount().
  CONDENGINE_EXPORT bool IsRequired(std::size_t index) const;
  // Whether no combination of present and absent words satisfies it.
  CONDENGINE_EXPORT bool NeverTrue() const;
  // Whether Word(index) was written as a quoted literal at least once; false
  // past WordCount(). Shows where QuoteWord gives the word as it was typed.
  CONDENGINE_EXPORT bool IsQuoted(std::size_t index) const;
  // REQUIRES: index < WordCount(). Word(index) as first written in the
  // condition given to ConditionEngine::Prepare: the letter case kept and, for
  // a quoted literal, unescaped. Word(index) is it with 'A' to 'Z' lowercased.
  CONDENGINE_EXPORT std::string_view Spelling(std::size_t index) const;

  // The smallest sets of words with which the condition holds: the present
  // words of the true rows of its truth table that have no true row among
  // their subsets. The condition implies the "or" over the sets of the "and"
  // of their words, and holds when the words of any one set are present and
  // no other: a text whose words include none of the sets cannot satisfy it.
  // With `amongWords` (bit i: the word lettered 'b' + i), the same for the
  // rows cut down to those words: the smallest sets S of them such that the
  // condition holds for some text whose words among `amongWords` are S. The
  // set 0 (alone then) means some text without any of them satisfies it.
  // Empty when the condition is never true or nothing usable is prepared.
  // Exact for every condition a ConditionEngine accepts; bit-parallel over
  // the truth table (some 16,000 instructions for twelve words, a few hundred
  // for one), nothing allocated.
  CONDENGINE_EXPORT WordSets
  MinimalWordSets(std::uint32_t amongWords = ~std::uint32_t{0}) const;

 private:
  const EngineState* state_;
};

}  // namespace condengine

// The working state a ConditionEngine holds.
#include <condengine/internal/EngineState.h>  // IWYU pragma: export

namespace condengine {

// One prepared condition, owned by the caller: 8,408 bytes on x86-64, no heap.
// It accepts and refuses exactly the conditions the module-level engine does,
// with the same canonical text and letters, in one pass over the condition;
// its analysis is exact for every accepted condition (up to twelve words) and
// its evaluation runs on the compiled condition without reading any text.
class ConditionEngine {
 public:
  ConditionEngine() = default;

  // Prepares `condition`, read as `options` say, replacing the previous one.
  // Returns true when it is usable, that is Status() is StatusReady or
  // StatusNeverTrue; on false, Refusal() says why and where. A condition of
  // more than 255 bytes is refused as kTooLong.
  [[nodiscard]] CONDENGINE_EXPORT bool Prepare(std::string_view condition,
                                               PrepareOptions options = {});

  // StatusIdle before the first Prepare; then StatusReady, StatusError or
  // StatusNeverTrue.
  StatusCode Status() const { return state_.ConditionStatus; }
  // Why the last Prepare refused its condition; reason kNone if it did not.
  const condengine::Refusal& Refusal() const { return state_.LastRefusal; }
  PreparedView View() const { return PreparedView(state_); }

  // Evaluates the prepared condition: `test` answers whether a word is
  // present and is called exactly as EvaluateCondition calls a WordTest.
  // False without a call when nothing usable is prepared.
  [[nodiscard]] CONDENGINE_EXPORT bool Evaluate(
      FunctionRef<bool(std::string_view word)> test) const;

  // Evaluates with bit i of `presentWords` telling whether the word lettered
  // 'b' + i is present; bits past WordCount() are ignored. One table lookup.
  [[nodiscard]] bool EvaluateMask(std::uint32_t presentWords) const {
    const CompiledCondition& compiled = state_.Compiled;
    if (!compiled.usable) return false;
    std::uint32_t row = presentWords & ((1u << compiled.wordCount) - 1);
    return (compiled.truthTable[row >> 6] >> (row & 63)) & 1;
  }

  // Whether the condition can hold in a text whose present words are all
  // among `mayBePresentWords` (bit i: the word lettered 'b' + i; bits past
  // WordCount() are ignored): true when some combination of present words,
  // each of them in the mask, satisfies the condition. This is the subset
  // closure of the truth table, for a caller with an index that knows which
  // words a document may contain: false means that no text in which only
  // those words may occur satisfies the condition, so the document can be
  // skipped. False when nothing usable is prepared and for a condition that
  // is never true. At most 64 tests of 64-row table words.
  [[nodiscard]] CONDENGINE_EXPORT bool CanHold(
      std::uint32_t mayBePresentWords) const;

 private:
  EngineState state_;
};

}  // namespace condengine

#endif  // CONDENGINE_CONDENGINE_H_
