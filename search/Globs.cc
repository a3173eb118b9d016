/*
 * Matches names and paths against globs in two ways. NameGlobs tests names itself, by text
 * comparison or fnmatch(3): the last matching file glob decides, while one matching directory glob
 * is enough. PathGlobs rewrites its globs as lines of an ignore file and leaves the matching to
 * IgnoreRules. Since braces mean nothing there, ExpandAlternatives runs first, then CaselessGlob
 * if case is to be ignored, and AsIgnoreLine last.
 */
#include <condsearch/Globs.h>
#include <fnmatch.h>

#include <algorithm>

namespace condsearch {
namespace {

// The pattern without its quoting `\`, or nothing when it has a wildcard.
bool Literal(const std::string& pattern, std::string* literal) {
  // A `\` takes the next byte with it before that byte is tested, so `a\*b` gives the text `a*b`;
  // a lone `\` at the end stays. On false, `literal` holds just the part before the wildcard and
  // must not be used.
  literal->clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') return false;
    if (c == '\\' && i + 1 < pattern.size()) c = pattern[++i];
    literal->push_back(c);
  }
  return true;
}

}  // namespace

NameGlobs::Glob::Glob(std::string glob, bool includes)
    : pattern(std::move(glob)), include(includes) {
  // Reads `pattern` because `glob` has been moved from by now.
  literal = Literal(pattern, &unquoted);
}

// A glob without wildcards is compared as a text; one with wildcards is
// matched with fnmatch(3).
bool NameGlobs::Glob::Matches(const char* name) const {
  // With flags of 0, `*` and `?` also match a `/` and a leading dot: `*.c` matches all of
  // `src/.a.c`.
  return literal ? unquoted == name : fnmatch(pattern.c_str(), name, 0) == 0;
}

// The whole name, or a part after a `/`: for a glob with wildcards only a
// part that starts with another byte than `/`.
bool NameGlobs::Glob::MatchesPart(const std::string& name) const {
  if (Matches(name.c_str())) return true;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    // In `a//b` the part `/b` is left to literal globs, while `b` is tried for both kinds.
    bool part = literal || (slash + 1 < name.size() && name[slash + 1] != '/');
    if (part && Matches(name.c_str() + slash + 1)) return true;
  }
  return false;
}

NameGlobs::NameGlobs(std::vector<FileGlob> files,
                     std::vector<std::string> directories) {
  for (FileGlob& glob : files) {
    files_.emplace_back(std::move(glob.pattern), glob.include);
  }
  for (std::string& pattern : directories) {
    // Trailing slashes go, as a directory's name has none.
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    // A lone `/` has kept its slash. The `false` has no effect, as SkipsAsDirectory does not read
    // `include`.
    directories_.emplace_back(std::move(pattern), false);
  }
}

// Searches from the back, so a later glob overrides an earlier one. With an include of `*.c` and
// then an exclude of `test.c`, `main.c` is kept and `test.c` skipped.
bool NameGlobs::SkipsAsFile(const std::string& name, bool operand) const {
  auto last =
      std::find_if(files_.rbegin(), files_.rend(), [&](const Glob& glob) {
        return operand ? glob.MatchesPart(name) : glob.Matches(name.c_str());
      });
  if (last != files_.rend()) return !last->include;
  // No glob matched: the name is skipped if the list starts with an include, and kept if it starts
  // with an exclude or is empty.
  return !files_.empty() && files_.front().include;
}

bool NameGlobs::SkipsAsDirectory(const std::string& name, bool operand) const {
  return std::any_of(
      directories_.begin(), directories_.end(), [&](const Glob& glob) {
        return operand ? glob.MatchesPart(name) : glob.Matches(name.c_str());
      });
}

bool NameGlobs::SkipsFile(const std::string& baseName) const {
  return SkipsAsFile(baseName, false);
}

bool NameGlobs::SkipsDirectory(const std::string& baseName) const {
  return SkipsAsDirectory(baseName, false);
}

// An operand may hold a `/`, so its parts are tried as well, unlike the base names above.
bool NameGlobs::SkipsFileOperand(const std::string& operand) const {
  return SkipsAsFile(operand, true);
}

bool NameGlobs::SkipsDirectoryOperand(const std::string& operand) const {
  return SkipsAsDirectory(operand, true);
}

namespace {

// The `}` that closes the `{` at `open`, past nested ones and quoted bytes;
// npos when there is none.
std::size_t Closing(std::string_view glob, std::size_t open) {
  // The `{` at `open` itself brings the depth to 1. In `{a,{b,c}}` the inner `}` takes it from 2
  // to 1 and the last one to 0.
  int depth = 0;
  for (std::size_t i = open; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
    } else if (glob[i] == '{') {
      ++depth;
    } else if (glob[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Resolves the first unquoted `{` and calls itself for the rest: `{a,b}{1,2}` becomes `a{1,2}` and
// `b{1,2}`, then `a1`, `a2`, `b1`, `b2`. `glob` must not point into `*expanded`, which is cleared
// first. On failure `*expanded` may hold part of the result.
Status ExpandAlternatives(std::string_view glob, std::size_t most,
                          std::vector<std::string>* expanded) {
  expanded->clear();
  std::size_t open = 0;
  while (open < glob.size() && glob[open] != '{') {
    // A `\` at the very end moves `open` one past the size, hence the `>=` below.
    open += glob[open] == '\\' ? 2 : 1;
  }
  if (open >= glob.size()) {
    expanded->emplace_back(glob);
    return Status();
  }
  std::size_t close = Closing(glob, open);
  if (close == std::string_view::npos) {
    return Status::Error("unclosed '{' in glob '" + std::string(glob) + "'");
  }
  // The alternatives at this level, split at commas outside nested braces.
  std::vector<std::string_view> alternatives;
  std::size_t start = open + 1;
  int depth = 0;
  for (std::size_t i = start; i < close; ++i) {
    char c = glob[i];
    // A quoted comma or brace is passed over and its `\` stays in the alternative, for the matcher
    // to unquote.
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      alternatives.push_back(glob.substr(start, i - start));
      start = i + 1;
    }
  }
  alternatives.push_back(glob.substr(start, close - start));
  std::vector<std::string> rest;  // the alternatives of what follows
  for (std::string_view alternative : alternatives) {
    // Text and braces on both sides are kept, so nested braces and later groups are resolved by
    // the next call: `{a,b{c,d}}` passes on `a` and `b{c,d}`.
    std::string joined = std::string(glob.substr(0, open)) +
                         std::string(alternative) +
                         std::string(glob.substr(close + 1));
    if (Status status = ExpandAlternatives(joined, most, &rest); !status.ok()) {
      return status;
    }
    // Tested before the insert, at each level, so a few groups in a row cannot grow the list far
    // beyond `most`.
    if (expanded->size() + rest.size() > most) {
      return Status::Error("glob '" + std::string(glob) + "' has more than " +
                           std::to_string(most) + " alternatives");
    }
    expanded->insert(expanded->end(), rest.begin(), rest.end());
  }
  return Status();
}

// Writes each ASCII letter outside brackets as a bracket with both cases: `a*.[b-d]` becomes
// `[aA]*.[b-dB-D]`. Other bytes, for which `other` gives 0, stay as they are.
std::string CaselessGlob(std::string_view glob) {
  auto other = [](char c) -> char {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return 0;
  };
  std::string caseless;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '\\' && i + 1 < glob.size()) {
      // A quoted letter needs no quote inside its new bracket, so `\a` becomes `[aA]`; another
      // quoted byte such as `\*` keeps its `\`.
      c = glob[++i];
      if (other(c) == 0) {
        caseless += '\\';
        caseless += c;
        continue;
      }
    } else if (c == '[') {
      // A bracket takes the other case of its letters and ranges too.
      std::size_t end = i + 1;
      if (end < glob.size() && (glob[end] == '!' || glob[end] == '^')) ++end;
      if (end < glob.size() && glob[end] == ']') ++end;
      while (end < glob.size() && glob[end] != ']') ++end;
      if (end < glob.size()) {
        std::string_view inside = glob.substr(i + 1, end - i - 1);
        // The `!` or `^` must stay in front and not be repeated among the added members: `[!a]`
        // becomes `[!aA]`.
        std::size_t negation =
            !inside.empty() && (inside[0] == '!' || inside[0] == '^');
        std::string others;
        for (char member : inside.substr(negation)) {
          others += other(member) != 0 ? other(member) : member;
        }
        caseless += "[" + std::string(inside) + others + "]";
        i = end;
        continue;
      }
    }
    if (other(c) == 0) {
      caseless += c;
    } else {
      caseless += std::string("[") + c + other(c) + "]";
    }
  }
  return caseless;
}

std::string AsIgnoreLine(std::string_view glob) {
  std::string line;
  if (!glob.empty() && (glob[0] == '!' || glob[0] == '#')) line += '\\';
  std::size_t blanks = glob.size();
  while (blanks > 0 && glob[blanks - 1] == ' ') --blanks;
  line += glob.substr(0, blanks);
  for (std::size_t i = blanks; i < glob.size(); ++i) line += "\\ ";
  return line;
}

Status PathGlobs::Add(std::string_view glob, bool caseless) {
  if (glob.find('\n') != std::string_view::npos) {
    return Status::Error("a glob cannot hold a newline");
  }
  // In an ignore file a pattern ignores, and `!` takes back: the other way.
  bool skips = !glob.empty() && glob[0] == '!';
  // The `!` comes off before the expansion, so it applies to all alternatives: `!*.{o,a}` adds the
  // lines `*.o` and `*.a`, and `*.c` adds `!*.c`.
  std::string_view body = skips ? glob.substr(1) : glob;
  std::vector<std::string> expanded;
  if (Status status = ExpandAlternatives(body, kMostAlternatives, &expanded);
      !status.ok()) {
    return status;
  }
  for (const std::string& one : expanded) {
    std::string line = AsIgnoreLine(caseless ? CaselessGlob(one) : one);
    patterns_ += (skips ? "" : "!") + line + "\n";
  }
  selects_ |= !skips;
  // Rebuilt from all the globs so far, in their order, as a later pattern wins over an earlier
  // one.
  rules_ = IgnoreRules(patterns_);
  return Status();
}

// kIncluded means that a glob without `!` decided, kIgnored one with `!`, and kNone that no glob
// matched.
PathGlobs::Verdict PathGlobs::Match(std::string_view path,
                                    bool isDirectory) const {
  return rules_.Match(path, isDirectory);
}

}  // namespace condsearch
