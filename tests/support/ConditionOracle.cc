/*
 * Builds, spells, reads and evaluates condition trees kept as a flat vector of nodes, where
 * children are indices and a parent is added after its children. Generate draws a tree first, then
 * writes its text, then numbers its words. That order is needed, because writing the text records
 * which words were quoted and the numbering reads that record. ParseCanonical and RenderCanonical
 * convert between tree and canonical text, and Analyse evaluates one tree over each set of present
 * words.
 */
#include "tests/support/ConditionOracle.h"

#include <algorithm>
#include <map>

namespace oracle {
namespace {

// Recursive descent with one shared position; -1 passes up through the callers to end the parse.
// The position and tree are kept between calls, so an object serves for one Parse.
class CanonicalParser {
 public:
  explicit CanonicalParser(std::string_view text) : text_(text) {}

  std::optional<Tree> Parse() {
    int root = ParseNode();
    // Text left over after a complete node is refused: " b  b " stops at position 3 of 6.
    if (root < 0 || position_ != text_.size()) return std::nullopt;
    tree_.root = root;
    return tree_;
  }

 private:
  bool Eat(std::string_view piece) {
    // The position moves only past matched text, so it stays within the size and substr does not
    // throw. Near the end it yields a shorter piece, which compares unequal.
    if (text_.substr(position_, piece.size()) != piece) return false;
    position_ += piece.size();
    return true;
  }

  int Add(Node node) {
    tree_.nodes.push_back(node);
    return static_cast<int>(tree_.nodes.size()) - 1;
  }

  int ParseNode() {
    // Bounds the recursion: a 65th nested level fails. Skipping the decrement here is harmless, as
    // the failure ends the whole parse.
    if (++depth_ > 64) return -1;
    int result = ParseNodeBody();
    --depth_;
    return result;
  }

  int ParseNodeBody() {
    if (position_ + 3 <= text_.size() && text_[position_] == ' ' &&
        text_[position_ + 2] == ' ') {
      char letter = text_[position_ + 1];
      int index = letter - 'b';
      // A letter must be one already seen or the next new one: after two words 'b', 'c' and 'd'
      // pass, but 'e' fails. The limit of 25 ends the range at 'z'.
      if (index < 0 || index > tree_.wordCount || index >= 25) return -1;
      if (index == tree_.wordCount) ++tree_.wordCount;
      position_ += 3;
      return Add({Node::kWord, index, -1, -1});
    }
    // Tried before the bare parenthesis, which would match the start of a negation too and then
    // fail on "not".
    if (Eat("(not ")) {
      int operand = ParseNode();
      if (operand < 0 || !Eat(")")) return -1;
      return Add({Node::kNot, 0, operand, -1});
    }
    if (!Eat("(")) return -1;
    int left = ParseNode();
    if (left < 0) return -1;
    Node::Kind kind;
    // No blanks are eaten here, since a word node takes the blanks on both its sides.
    if (Eat("and")) {
      kind = Node::kAnd;
    } else if (Eat("or")) {
      kind = Node::kOr;
    } else {
      return -1;
    }
    int right = ParseNode();
    if (right < 0 || !Eat(")")) return -1;
    // For "( b and c )" the nodes are b at 0, c at 1 and this one at 2, with left 0 and right 1.
    return Add({kind, 0, left, right});
  }

  std::string_view text_;
  std::size_t position_ = 0;
  int depth_ = 0;
  Tree tree_;
};

// Must write exactly what ParseNodeBody reads, blanks included, or texts no longer survive a round
// trip.
void Render(const Tree& tree, int index, std::string& out) {
  const Node& node = tree.nodes[index];
  switch (node.kind) {
    case Node::kWord:
      out += ' ';
      out += static_cast<char>('b' + node.word);
      out += ' ';
      return;
    case Node::kNot:
      out += "(not ";
      Render(tree, node.left, out);
      out += ')';
      return;
    default:
      out += '(';
      Render(tree, node.left, out);
      out += node.kind == Node::kAnd ? "and" : "or";
      Render(tree, node.right, out);
      out += ')';
  }
}

// The built-in operators skip the right side once the left decides, so `calls` lists just the
// words tested, repeats included. For "( b and c )" with `present` 2, b is absent and `calls` gets
// only 0.
bool EvaluateNode(const Tree& tree, int index, std::uint32_t present,
                  std::vector<int>* calls) {
  const Node& node = tree.nodes[index];
  switch (node.kind) {
    case Node::kWord:
      if (calls) calls->push_back(node.word);
      // The shift needs an index below 32: the parser stops at 24, and the two word pools hold 28
      // words together.
      return (present >> node.word) & 1;
    case Node::kNot:
      return !EvaluateNode(tree, node.left, present, calls);
    case Node::kAnd:
      return EvaluateNode(tree, node.left, present, calls) &&
             EvaluateNode(tree, node.right, present, calls);
    default:
      return EvaluateNode(tree, node.left, present, calls) ||
             EvaluateNode(tree, node.right, present, calls);
  }
}

// ----- Generation ------------------------------------------------------------

// Words that look like operators in part, to exercise the boundary rules.
const char* const kPool[] = {
    "phone", "mary", "sue", "orange", "candy",  "android", "not3", "phone up",
    "x",     "b",    "for", "nota",   "a-or-b", "tom",     "snot", "cannot"};

// Words that only a quoted literal can hold.
const char* const kQuotedPool[] = {
    "malloc(", "free()",   "or", "and not", "say \"hi\"", "back\\slash",
    "ends\\",  " spaced ", "x)", "not",     "\\\"",       "a \"(\" b"};

// Keeps each word and its quoting by node index, since a node has room only for a letter's index.
class Generator {
 public:
  // The clamp keeps draws inside the 16 entries of kPool and the modulus in AddWord above zero.
  Generator(std::mt19937& random, int poolSize, bool quotedLiterals)
      : random_(random),
        poolSize_(std::clamp(poolSize, 1, 16)),
        quotedLiterals_(quotedLiterals) {}

  // A subtree of exactly `nodes` nodes.
  int Build(Generated& out, int nodes) {
    if (nodes == 1) return AddWord(out);
    // Two nodes can only be a negated word; taking that case here also keeps `nodes - 2` below
    // from being zero.
    if (nodes == 2 || Chance(4)) {
      int operand = Build(out, nodes - 1);
      return Add(out, {Node::kNot, 0, operand, -1});
    }
    // One node is the operator and each side needs at least one: of 5 nodes, the left gets 1 to 3
    // and the right the other 3 to 1.
    int leftNodes = 1 + static_cast<int>(random_() % (nodes - 2));
    Node node{Chance(2) ? Node::kAnd : Node::kOr, 0, -1, -1};
    node.left = Build(out, leftNodes);
    node.right = Build(out, nodes - 1 - leftNodes);
    return Add(out, node);
  }

  // Text of a subtree; `context` says what may stand unparenthesised.
  std::string Text(const Generated& out, int index, bool allowOr,
                   bool allowAnd) {
    const Node& node = out.tree.nodes[index];
    std::string text;
    // A chain of one operator groups to the right, so a left operand with the same operator needs
    // parentheses while a right one does not. An "or" under an "and" needs them on either side.
    bool needParens = (node.kind == Node::kOr && !allowOr) ||
                      (node.kind == Node::kAnd && !allowAnd);
    switch (node.kind) {
      case Node::kWord:
        text = WordText(words_[index], index);
        break;
      case Node::kNot:
        // "not" binds tighter than both operators, so without its own parentheses the operand may
        // show neither of them bare.
        text = Cased("not") +
               (Chance(4) ? "(" + Text(out, node.left, true, true) + ")"
                          : " " + Text(out, node.left, false, false));
        break;
      default: {
        bool isOr = node.kind == Node::kOr;
        std::string left = Text(out, node.left, false, isOr);
        std::string right = Text(out, node.right, isOr, true);
        text = left + Blanks() + Cased(isOr ? "or" : "and") + Blanks() + right;
      }
    }
    if (needParens || Chance(8))
      text = "(" + Blanks(0) + text + Blanks(0) + ")";
    return text;
  }

 private:
  bool Chance(int oneIn) { return random_() % oneIn == 0; }

  std::string Blanks(int least = 1) {
    return std::string(least + (Chance(4) ? 1 : 0), ' ');
  }

  std::string Cased(std::string_view word) {
    std::string text(word);
    for (char& c : text) {
      // Only a to z change, so the backslashes and quotes of a quoted literal survive.
      if (c >= 'a' && c <= 'z' && Chance(3)) c = static_cast<char>(c - 32);
    }
    return text;
  }

  int Add(Generated& out, Node node) {
    out.tree.nodes.push_back(node);
    return static_cast<int>(out.tree.nodes.size()) - 1;
  }

  std::string WordText(const std::string& word, int index) {
    bool quote = NeedsQuotes(word) || (quotedLiterals_ && Chance(3));
    // AssignLetters looks this up with at(), which throws for a word node whose text was not
    // written.
    quoted_[index] = quote;
    return quote ? Cased(Quoted(word, Chance(2))) : Cased(word);
  }

  int AddWord(Generated& out) {
    bool special = quotedLiterals_ && Chance(3);
    std::string word = special ? kQuotedPool[random_() % std::size(kQuotedPool)]
                               : kPool[random_() % poolSize_];
    // The word index 0 is a placeholder until AssignLetters sets it.
    int index = Add(out, {Node::kWord, 0, -1, -1});
    words_[index] = word;
    return index;
  }

  std::mt19937& random_;
  int poolSize_;
  bool quotedLiterals_;

 public:
  std::map<int, std::string> words_;
  std::map<int, bool> quoted_;  // word nodes written quoted
};

// Letters in order of first appearance: the in-order sequence of word leaves.
void AssignLetters(Generated& out, const Generator& generator, int index) {
  Node& node = out.tree.nodes[index];
  if (node.kind == Node::kWord) {
    const std::string& word = generator.words_.at(index);
    // A repeated word gets its earlier index: leaves x, b, x are numbered 0, 1, 0.
    auto found = std::find(out.words.begin(), out.words.end(), word);
    node.word = static_cast<int>(found - out.words.begin());
    if (found == out.words.end()) {
      out.words.push_back(word);
      out.quoted.push_back(false);
    }
    if (generator.quoted_.at(index)) out.quoted[node.word] = true;
    return;
  }
  // Left goes first because Text writes it first; the other order would break first-appearance
  // lettering.
  AssignLetters(out, generator, node.left);
  if (node.right >= 0) AssignLetters(out, generator, node.right);
}

}  // namespace

std::optional<Tree> ParseCanonical(std::string_view canonical) {
  return CanonicalParser(canonical).Parse();
}

std::string RenderCanonical(const Tree& tree) {
  std::string out;
  if (tree.root >= 0) Render(tree, tree.root, out);
  return out;
}

bool Evaluate(const Tree& tree, std::uint32_t present,
              std::vector<int>* calls) {
  // Needs a tree with a root, whereas RenderCanonical also accepts an empty one.
  return EvaluateNode(tree, tree.root, present, calls);
}

Answer Analyse(const Tree& tree) {
  Answer answer;
  // Words start as required and each satisfying set clears those it lacks. For "( b or c )", set 1
  // clears c and set 2 clears b. If no set satisfies the tree, all stay true and canBeTrue is
  // false.
  answer.required.assign(tree.wordCount, true);
  for (std::uint32_t set = 0; set < (1u << tree.wordCount); ++set) {
    if (!Evaluate(tree, set)) continue;
    answer.canBeTrue = true;
    for (int word = 0; word < tree.wordCount; ++word) {
      if (!((set >> word) & 1)) answer.required[word] = false;
    }
  }
  return answer;
}

bool NeedsQuotes(std::string_view word) {
  if (word.empty() || word.front() == ' ' || word.back() == ' ') return true;
  if (word.find_first_of("()\"") != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = std::min(word.find(' ', start), word.size());
    std::string_view atom = word.substr(start, end - start);
    // Whole atoms are compared, in lower case: "and not" needs quotes, "nota" and "a-or-b" do not.
    if (atom == "or" || atom == "and" || atom == "not") return true;
    start = end + 1;
  }
  return false;
}

std::string Quoted(std::string_view word, bool bareBackslashes) {
  std::string text = "\"";
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // A backslash can stand bare only before an ordinary character, as in back\slash. At the end
    // of the word it would escape the closing quote, so it is doubled.
    bool escapesNothing = c == '\\' && i + 1 < word.size() &&
                          word[i + 1] != '"' && word[i + 1] != '\\';
    if (c == '"' || (c == '\\' && !(bareBackslashes && escapesNothing))) {
      text += '\\';
    }
    text += c;
  }
  return text + "\"";
}

Generated Generate(std::mt19937& random, int maxNodes, int poolSize,
                   bool quotedLiterals) {
  Generated out;
  Generator generator(random, poolSize, quotedLiterals);
  // The inner maximum avoids a modulus of zero when maxNodes is 0.
  out.nodeCount = 1 + static_cast<int>(random() % std::max(1, maxNodes));
  out.tree.root = generator.Build(out, out.nodeCount);
  out.condition = std::string(random() % 2, ' ') +
                  generator.Text(out, out.tree.root, true, true) +
                  std::string(random() % 2, ' ');
  AssignLetters(out, generator, out.tree.root);
  out.tree.wordCount = static_cast<int>(out.words.size());
  return out;
}

}  // namespace oracle
