// Test support: everything a caller can observe of a prepared condition
// (status, refusal and its column, canonical text, words by letter, required
// words, the compiled nodes and the truth table), written as one text, so
// that two preparations of the same condition compare as texts and a
// difference shows where it is.

#ifndef CONDENGINE_TESTS_SUPPORT_PREPARATIONTEXT_H_
#define CONDENGINE_TESTS_SUPPORT_PREPARATIONTEXT_H_

#include <cstdio>
#include <string>

#include "engine/EngineInternal.h"

namespace condengine {

inline std::string PreparationText(const EngineState& state) {
  std::string out = "status " + std::to_string(state.ConditionStatus);
  out += " refusal " +
         std::to_string(static_cast<int>(state.LastRefusal.reason)) + "@" +
         std::to_string(state.LastRefusal.column);
  out += " canonical [" + std::string(state.CanonicalCondition.view()) + "]";
  out += " last " + std::string(1, state.LastLetter);
  if (state.ConditionStatus == StatusError) return out;
  out += " words";
  for (char letter = 'b'; letter <= state.LastLetter; ++letter) {
    out += " [" + std::string(state.WordTable[letter].view()) + "]";
    out += state.RequiredWord[letter] ? "!" : "";
  }
  const CompiledCondition& compiled = state.Compiled;
  out += " quoted " + std::to_string(compiled.quotedWords);
  out += compiled.usable ? " nodes" : " unusable";
  for (std::size_t i = 0; i < compiled.nodeCount; ++i) {
    const CompiledNode& node = compiled.nodes[i];
    out += " " + std::to_string(node.kind) + ":" + std::to_string(node.letter) +
           "," + std::to_string(node.left) + "," + std::to_string(node.right);
  }
  out += " table";
  std::size_t rows = std::size_t{1} << compiled.wordCount;
  for (std::size_t w = 0; w < (rows + 63) / 64; ++w) {
    char hex[20];
    std::snprintf(hex, sizeof hex, " %llx",
                  static_cast<unsigned long long>(compiled.truthTable[w]));
    out += hex;
  }
  return out;
}

// The canonical text of a prepared condition with each word's letter replaced
// by the word as QuoteWord writes it: a condition that, read with quoted
// literals, prepares to the same canonical text and words.
inline std::string WithQuotedWords(const PreparedView& view) {
  std::string_view canonical = view.CanonicalText();
  std::string out;
  for (std::size_t at = 0; at < canonical.size(); ++at) {
    char c = canonical[at];
    // A word's letter is the one letter between two blanks.
    bool letter = at > 0 && at + 1 < canonical.size() &&
                  canonical[at - 1] == ' ' && canonical[at + 1] == ' ' &&
                  c >= 'b' &&
                  static_cast<std::size_t>(c - 'b') < view.WordCount();
    if (!letter) {
      out += c;
      continue;
    }
    char quoted[kMaxQuotedWordLength];
    std::string_view word = view.Word(static_cast<std::size_t>(c - 'b'));
    out.append(quoted, QuoteWord(word, quoted, sizeof quoted));
  }
  return out;
}

// The preparation of `condition` by the text-by-text stages and by the
// tokens, each as text; they must be equal.
struct BothPreparations {
  std::string byText;
  std::string byTokens;
};

inline BothPreparations PrepareBothWays(std::string_view condition) {
  EngineState byText;
  PrepareCondition(byText, Text255(condition), Analysis::kExact);
  EngineState byTokens;
  PrepareFromTokens(byTokens, condition);
  return {PreparationText(byText), PreparationText(byTokens)};
}

}  // namespace condengine

#endif  // CONDENGINE_TESTS_SUPPORT_PREPARATIONTEXT_H_
