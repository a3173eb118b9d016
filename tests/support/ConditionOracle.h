// Test support: an independent model of conditions, for the property tests and
// the fuzz target. It parses canonical texts on its own, evaluates trees by
// brute force over every set of present words, and generates random
// conditions together with the tree and canonical text they must compile to.

#ifndef CONDENGINE_TESTS_SUPPORT_CONDITIONORACLE_H_
#define CONDENGINE_TESTS_SUPPORT_CONDITIONORACLE_H_

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

struct Node {
  enum Kind { kWord, kAnd, kOr, kNot } kind = kWord;
  int word = 0;  // kWord: 0-based index of the word's letter ('b' is 0)
  int left = -1;
  int right = -1;
};

struct Tree {
  std::vector<Node> nodes;
  int root = -1;
  int wordCount = 0;  // distinct words, lettered in order of first appearance
};

// Parses a canonical text ("( b and( c or d ))") strictly; nullopt if it is not
// exactly in canonical form or its letters are not in first-appearance order.
std::optional<Tree> ParseCanonical(std::string_view canonical);

// The canonical text of a tree.
std::string RenderCanonical(const Tree& tree);

// Evaluates with bit i of `present` for word i, short-circuiting as the engine
// does; appends each word tested to `calls` when given.
bool Evaluate(const Tree& tree, std::uint32_t present,
              std::vector<int>* calls = nullptr);

struct Answer {
  bool canBeTrue = false;
  std::vector<bool> required;  // true when every satisfying set has the word
};

// Brute force over all 2^wordCount sets of present words.
Answer Analyse(const Tree& tree);

struct Generated {
  std::string condition;  // as a user might type it
  Tree tree;
  std::vector<std::string> words;  // distinct words by letter, lowercased
  std::vector<bool> quoted;        // by letter: written quoted at least once
  int nodeCount = 0;
};

// Whether `word` must be written as a quoted literal: typed plain it would not
// read back as this one word (empty, blanks at an end, a parenthesis, a quote,
// or "and", "or" or "not" standing alone in it).
bool NeedsQuotes(std::string_view word);

// `word` as a quoted literal: quotes and backslashes escaped, except that a
// backslash that escapes nothing may stand bare when `bareBackslashes`.
std::string Quoted(std::string_view word, bool bareBackslashes = false);

// A random condition of at most `maxNodes` nodes over words drawn from a pool
// of `poolSize` (at most 16): random case, blanks and redundant parentheses.
// With `quotedLiterals`, the pool also holds words that need quotes, and some
// other words are quoted too.
Generated Generate(std::mt19937& random, int maxNodes, int poolSize,
                   bool quotedLiterals = false);

}  // namespace oracle

#endif  // CONDENGINE_TESTS_SUPPORT_CONDITIONORACLE_H_
