/*
 * Turns the engine's verdict on a condition into one line of JSON. Both public functions go
 * through the same private preparation step, which either leaves the engine ready or fills in a
 * refusal, so a search and an explanation refuse alike. The search keeps the caller's prepared
 * engine, while the explanation uses one of its own and reads the words back through its view.
 */
#include "tools/condserve/Explain.h"

#include <condsearch/Syntax.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace condserve {
namespace {

using condengine::RefusalReason;

// The name of each reason in the JSON, in the order of RefusalReason.
constexpr std::pair<RefusalReason, const char*> kReasonNames[] = {
    {RefusalReason::kNone, "none"},
    {RefusalReason::kUnbalancedParentheses, "unbalanced_parentheses"},
    {RefusalReason::kEmptyParentheses, "empty_parentheses"},
    {RefusalReason::kMissingLeftOperand, "missing_left_operand"},
    {RefusalReason::kMissingRightOperand, "missing_right_operand"},
    {RefusalReason::kOperandsSideBySide, "operands_side_by_side"},
    {RefusalReason::kNotBetweenOperands, "not_between_operands"},
    {RefusalReason::kTooManyNodes, "too_many_nodes"},
    {RefusalReason::kNothingToSearchFor, "nothing_to_search_for"},
    {RefusalReason::kTooManyWords, "too_many_words"},
    {RefusalReason::kTooLong, "too_long"},
    {RefusalReason::kUnclosedQuote, "unclosed_quote"},
    {RefusalReason::kEmptyQuotes, "empty_quotes"},
};

// Looks the reason up by value, so the order of the table does not matter here; a reason without a
// row gives "unknown" rather than failing.
const char* ReasonName(RefusalReason reason) {
  for (const auto& [known, name] : kReasonNames) {
    if (known == reason) return name;
  }
  return "unknown";
}

// The indent of -1 keeps the JSON on one line. With the library's default handler, dump would
// throw on a condition that is not UTF-8.
std::string Dumped(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The condition is prepared only when it fits the engine's text.
bool Prepare(std::string_view condition, condengine::ConditionEngine* engine,
             nlohmann::json* refusal) {
  // Checked before the engine sees the text. The column is the first byte that does not fit: with
  // a capacity of 255 it is 256.
  if (condition.size() > condengine::Text255::kCapacity) {
    *refusal = {{"ok", false},
                {"condition", std::string(condition)},
                {"error", ReasonName(RefusalReason::kTooLong)},
                {"message", "the condition is longer than 255 bytes"},
                {"column", condengine::Text255::kCapacity + 1}};
    return false;
  }
  if (engine->Prepare(condition, condsearch::kConditionSyntax)) return true;
  const condengine::Refusal& why = engine->Refusal();
  *refusal = {{"ok", false},
              {"condition", std::string(condition)},
              {"error", ReasonName(why.reason)},
              {"message", why.Message()},
              {"column", why.column}};
  return false;
}

}  // namespace

bool PrepareForSearch(std::string_view condition,
                      condengine::ConditionEngine* engine,
                      std::string* refusal) {
  nlohmann::json why;
  if (Prepare(condition, engine, &why)) return true;
  *refusal = Dumped(why);
  return false;
}

std::string ExplainJson(std::string_view condition) {
  condengine::ConditionEngine engine;
  nlohmann::json answer;
  if (!Prepare(condition, &engine, &answer)) return Dumped(answer);
  condengine::PreparedView view = engine.View();
  nlohmann::json words = nlohmann::json::array();
  nlohmann::json required = nlohmann::json::array();
  for (std::size_t i = 0; i < view.WordCount(); ++i) {
    // A condition that can never be true has no required words, whatever the view says of each, so
    // "required" stays empty.
    bool isRequired = view.IsRequired(i) && !view.NeverTrue();
    std::string word(view.Spelling(i));
    // Letters follow the word's index, starting from 'b': word 0 is "b", word 1 is "c", as in the
    // canonical text.
    words.push_back({{"letter", std::string(1, static_cast<char>('b' + i))},
                     {"word", word},
                     {"quoted", view.IsQuoted(i)},
                     {"required", isRequired}});
    if (isRequired) required.push_back(word);
  }
  answer = {{"ok", true},
            {"condition", std::string(condition)},
            {"canonical", std::string(view.CanonicalText())},
            {"words", std::move(words)},
            {"required", std::move(required)},
            {"never_true", view.NeverTrue()}};
  return Dumped(answer);
}

}  // namespace condserve
