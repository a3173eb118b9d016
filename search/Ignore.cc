/*
 * Parses the text of an ignore file into patterns and finds the last one that matches a path,
 * which ignores the path or takes it back. AddPattern sorts a line into one of three kinds: a
 * whole text, a plain ending, or a glob that Compile turns into tokens. The byte sets of brackets
 * go to `classes_`, which the patterns share and tokens refer to by index. Match walks the
 * patterns from the back, and Matches runs a pattern's tokens as a set of states without
 * backtracking, so its time is bounded by text length times token count.
 */
#include <condsearch/Ignore.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace condsearch {
namespace {

// `\` is listed too, so a pattern with a quoted byte is compiled and not compared as it stands.
constexpr std::string_view kWildcards = "*?[\\";

// The bytes of a text kept as a pattern: a trailing run of unquoted blanks
// goes, and nothing goes from a line that ends in a lone `\`.
std::string_view WithoutTrailingBlanks(std::string_view line) {
  std::size_t firstTrailingBlank = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (firstTrailingBlank == std::string_view::npos) firstTrailingBlank = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    firstTrailingBlank = std::string_view::npos;
  }
  return line.substr(0, firstTrailingBlank);
}

// Plain ASCII tests, independent of the locale; bytes from 128 up are in no class. An unknown name
// gives false just like a byte outside the class, so KnownClass has to be asked first.
bool InClass(std::string_view name, unsigned char c) {
  bool ascii = c < 128;
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
  bool digit = c >= '0' && c <= '9';
  bool graph = c > ' ' && c < 127;
  const std::pair<std::string_view, bool> kClasses[] = {
      {"alnum", upper || lower || digit},
      {"alpha", upper || lower},
      {"blank", c == ' ' || c == '\t'},
      {"cntrl", ascii && (c < ' ' || c == 127)},
      {"digit", digit},
      {"graph", graph},
      {"lower", lower},
      {"print", graph || c == ' '},
      {"punct", graph && !upper && !lower && !digit},
      {"space", c == ' ' || (c >= '\t' && c <= '\r')},
      {"upper", upper},
      {"xdigit", digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')},
  };
  for (const auto& [className, member] : kClasses) {
    if (className == name) return member;
  }
  return false;
}

// Must list the same names as kClasses in InClass. A name missing here makes its brackets invalid,
// and one missing there makes a class without members.
bool KnownClass(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "alnum", "alpha", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "xdigit"};
  for (std::string_view known : kNames) {
    if (known == name) return true;
  }
  return false;
}

// The states of a pattern's steps reached so far: bit i is step i. Patterns
// of fewer than 64 steps (nearly all) use one word.
class StateSet {
 public:
  // Rounds up to whole words: 64 bits take one, 65 take two. Matches asks for one bit more than
  // there are steps.
  explicit StateSet(std::size_t size) : count_((size + 63) / 64) {
    if (count_ > 1) {
      more_.assign(count_, 0);
      words_ = more_.data();
    }
  }
  // `words_` may point to the object's own `one_`, so a copied pointer would refer to the other
  // object.
  StateSet(const StateSet&) = delete;
  StateSet& operator=(const StateSet&) = delete;

  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  // The 1 must be 64 bits wide, as a shift of an int by 32 or more is undefined.
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void clear() { std::fill(words_, words_ + count_, 0); }
  bool any() const {
    return std::any_of(words_, words_ + count_,
                       [](std::uint64_t word) { return word != 0; });
  }
  // Both sets must have the same size, as `count_` is not swapped. The pointers are set anew
  // because `one_` stays inside its object while its value moves.
  void swap(StateSet& other) {
    std::swap(one_, other.one_);
    std::swap(more_, other.more_);
    words_ = count_ > 1 ? more_.data() : &one_;
    other.words_ = other.count_ > 1 ? other.more_.data() : &other.one_;
  }

 private:
  std::size_t count_;
  std::uint64_t one_ = 0;
  std::vector<std::uint64_t> more_;
  std::uint64_t* words_ = &one_;
};

}  // namespace

IgnoreRules::IgnoreRules(std::string_view text) {
  // Without this a UTF-8 byte order mark would become part of the first pattern.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Goes before AddPattern trims blanks; otherwise the `\r` would shield the blanks before it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    AddPattern(line);
  }
}

// Returns false for a line that holds no pattern or one that can match
// nothing (an open bracket, a lone `\` at the end).
bool IgnoreRules::AddPattern(std::string_view line) {
  if (line.empty() || line[0] == '#') return false;
  // Trimmed before the test for a final `/`, so `build/ ` still means a directory.
  line = WithoutTrailingBlanks(line);
  Pattern pattern;
  if (!line.empty() && line[0] == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.directoryOnly = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return false;
  // The final `/` is gone by now and does not count: `build/` is compared with base names at any
  // depth, `/build` and `a/b` with the whole path. The leading `/` is dropped after this test, as
  // it has done its work.
  pattern.wholePath = line.find('/') != std::string_view::npos;
  if (line[0] == '/') line.remove_prefix(1);
  std::size_t wildcard = line.find_first_of(kWildcards);
  if (wildcard == std::string_view::npos) {
    pattern.kind = Kind::kWhole;
    pattern.literal = line;
  } else if (!pattern.wholePath && line[0] == '*' &&
             line.find_first_of(kWildcards, 1) == std::string_view::npos) {
    // A single `*` followed by plain text, such as `*.o`, needs just a comparison of endings.
    // Patterns with a `/` are kept out, as there the `*` must not cross one.
    pattern.kind = Kind::kEnd;
    pattern.literal = line.substr(1);
  } else if (!Compile(line, pattern)) {
    return false;
  } else {
    pattern.literal = LongestRequiredRun(pattern.tokens);
  }
  patterns_.push_back(std::move(pattern));
  return true;
}

// Appends the tokens of `glob` to the pattern; false means that the glob is malformed and
// AddPattern must drop the pattern.
bool IgnoreRules::Compile(std::string_view glob, Pattern& pattern) {
  std::vector<Token>& tokens = pattern.tokens;
  for (std::size_t i = 0; i < glob.size();) {
    char c = glob[i];
    if (c == '*') {
      std::size_t after = glob.find_first_not_of('*', i);
      if (after == std::string_view::npos) after = glob.size();
      bool wholeName = after - i >= 2 && (i == 0 || glob[i - 1] == '/');
      if (wholeName && after < glob.size() && glob[after] == '/') {
        // `**/`: nothing, or anything that ends in a `/`.
        std::size_t either = tokens.size();
        tokens.push_back({Step::kEitherWay});
        tokens.push_back({Step::kAnything});
        tokens.push_back({Step::kByte, '/'});
        tokens[either].index = tokens.size();
        i = after + 1;
        continue;
      }
      tokens.push_back(
          {wholeName && after == glob.size() ? Step::kAnything : Step::kStar});
      i = after;
    } else if (c == '?') {
      tokens.push_back({Step::kOne});
      ++i;
    } else if (c == '[') {
      if (!CompileClass(glob, i, pattern)) return false;
    } else if (c == '\\') {
      if (i + 1 == glob.size()) return false;
      tokens.push_back({Step::kByte, static_cast<unsigned char>(glob[i + 1])});
      i += 2;
    } else {
      tokens.push_back({Step::kByte, static_cast<unsigned char>(c)});
      ++i;
    }
  }
  return true;
}

// The longest run of bytes that every text the tokens match holds: bytes in
// a row, outside the optional part of a `**/`.
std::string IgnoreRules::LongestRequiredRun(const std::vector<Token>& tokens) {
  std::string longest, run;
  std::size_t optionalUntil = 0;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    const Token& token = tokens[s];
    // The steps up to `index` can be jumped over, so the `/` among them is not required.
    if (token.step == Step::kEitherWay) optionalUntil = token.index;
    if (token.step == Step::kByte && s >= optionalUntil) {
      run.push_back(static_cast<char>(token.byte));
      if (run.size() > longest.size()) longest = run;
    } else {
      run.clear();
    }
  }
  return longest;
}

// A bracket from glob[at], which is `[`: `!` or `^` first negates it, a `]`
// first is a member, `a-z` is a range, `[:alpha:]` a class, `\` quotes.
// Moves `at` past the closing `]`; false when there is none.
bool IgnoreRules::CompileClass(std::string_view glob, std::size_t& at,
                               Pattern& pattern) {
  std::size_t i = at + 1;
  bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  i += negated;
  std::bitset<256> members;
  int previous = -1;  // a byte that may start a range
  // `first` lets a `]` right after the opening or the negation in as a member, as in `[]a]`.
  for (bool first = true; first || (i < glob.size() && glob[i] != ']');
       first = false) {
    if (i >= glob.size()) return false;
    unsigned char c = static_cast<unsigned char>(glob[i]);
    if (c == '\\') {
      if (++i == glob.size()) return false;
      c = static_cast<unsigned char>(glob[i]);
      members.set(c);
      previous = c;
    } else if (c == '-' && previous >= 0 && i + 1 < glob.size() &&
               glob[i + 1] != ']') {
      // Reached with a start byte before the `-` and an end after it. A `-` at the start, before
      // the closing `]`, or after a range or class is a plain member.
      ++i;
      if (glob[i] == '\\' && ++i == glob.size()) return false;
      unsigned char last = static_cast<unsigned char>(glob[i]);
      // An int counter, since an unsigned char would wrap and loop forever for a range up to 255.
      // A reversed range such as `z-a` adds nothing here, but its `z` is already a member.
      for (int member = previous; member <= last; ++member) members.set(member);
      previous = -1;
    } else if (c == '[' && i + 1 < glob.size() && glob[i + 1] == ':') {
      std::size_t close = glob.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      // A class needs `:]` at its end, with the second `:` apart from the first. In `[[:alpha]`
      // the inner `[` and the bytes after it are plain members.
      if (close < i + 3 || glob[close - 1] != ':') {
        members.set('[');  // not a class: a `[` like any other
        previous = '[';
      } else {
        // In `[[:digit:]]`, `i` is 1 and `close` is 9, so the name is the 5 bytes from position 3.
        std::string_view name = glob.substr(i + 2, close - 1 - (i + 2));
        if (!KnownClass(name)) return false;
        for (int member = 0; member < 256; ++member) {
          if (InClass(name, static_cast<unsigned char>(member)))
            members.set(member);
        }
        i = close;
        previous = -1;
      }
    } else {
      members.set(c);
      previous = c;
    }
    ++i;
  }
  if (i >= glob.size()) return false;
  if (negated) members.flip();
  // Comes after the flip, which would put `/` back: a bracket does not match a `/`, even `[!a]`.
  members.reset('/');
  // The index is taken before the push_back and so is that of the new set.
  pattern.tokens.push_back({Step::kClass, 0, classes_.size()});
  classes_.push_back(members);
  at = i + 1;
  return true;
}

// State s means that the steps before s have matched the text so far; state `end` means that all
// have. For `a*b` and `axb` the states go from {0} to {1,2}, stay {1,2} at `x`, and reach {1,2,3}
// at `b`, where 3 is `end`.
bool IgnoreRules::Matches(const Pattern& pattern, std::string_view text) const {
  if (pattern.kind == Kind::kWhole) return text == pattern.literal;
  if (pattern.kind == Kind::kEnd) {
    return text.size() >= pattern.literal.size() &&
           text.substr(text.size() - pattern.literal.size()) == pattern.literal;
  }
  // A cheap test that spares most of the work when a required run is absent; an empty literal is
  // found in all texts.
  if (text.find(pattern.literal) == std::string_view::npos) return false;
  const std::vector<Token>& tokens = pattern.tokens;
  const std::size_t end = tokens.size();
  // Adds what the steps that may match nothing reach; they only lead on.
  auto close = [&](StateSet& states) {
    // One pass in rising order is enough, as the states added here lie after s.
    for (std::size_t s = 0; s < end; ++s) {
      if (!states.test(s)) continue;
      Step step = tokens[s].step;
      if (step == Step::kStar || step == Step::kAnything) states.set(s + 1);
      if (step == Step::kEitherWay) {
        states.set(s + 1);
        states.set(tokens[s].index);
      }
    }
  };
  StateSet current(end + 1), next(end + 1);
  current.set(0);
  close(current);
  for (char byte : text) {
    unsigned char c = static_cast<unsigned char>(byte);
    next.clear();
    for (std::size_t s = 0; s < end; ++s) {
      if (!current.test(s)) continue;
      const Token& token = tokens[s];
      switch (token.step) {
        case Step::kByte:
          if (c == token.byte) next.set(s + 1);
          break;
        case Step::kOne:
          if (c != '/') next.set(s + 1);
          break;
        case Step::kClass:
          if (classes_[token.index].test(c)) next.set(s + 1);
          break;
        case Step::kStar:
          // The `*` keeps its own state while it takes bytes; `close` adds the state after it.
          if (c != '/') next.set(s);
          break;
        case Step::kAnything:
          next.set(s);
          break;
        case Step::kEitherWay:
          break;
      }
    }
    close(next);
    // No state is left, so no further byte can lead to a match.
    if (!next.any()) return false;
    current.swap(next);
  }
  return current.test(end);
}

// The last matching pattern decides: after `*.log` and `!keep.log`, `keep.log` is kIncluded and
// `a.log` kIgnored. Parent directories are not looked at: with just `build/`, the file `build/a.o`
// gets kNone.
IgnoreRules::Verdict IgnoreRules::Match(std::string_view path,
                                        bool isDirectory) const {
  // Without a `/`, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  std::string_view baseName = path.substr(path.rfind('/') + 1);
  for (auto pattern = patterns_.rbegin(); pattern != patterns_.rend();
       ++pattern) {
    if (pattern->directoryOnly && !isDirectory) continue;
    if (Matches(*pattern, pattern->wholePath ? path : baseName)) {
      return pattern->negated ? Verdict::kIncluded : Verdict::kIgnored;
    }
  }
  return Verdict::kNone;
}

}  // namespace condsearch
