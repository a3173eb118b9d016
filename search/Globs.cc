#include <condsearch/Globs.h>
#include <fnmatch.h>

#include <algorithm>

namespace condsearch {
namespace {

// The pattern without its quoting `\`, or nothing when it has a wildcard.
bool Literal(const std::string& pattern, std::string* literal) {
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
  literal = Literal(pattern, &unquoted);
}

// A glob without wildcards is compared as a text; one with wildcards is
// matched with fnmatch(3).
bool NameGlobs::Glob::Matches(const char* name) const {
  return literal ? unquoted == name : fnmatch(pattern.c_str(), name, 0) == 0;
}

// The whole name, or a part after a `/`: for a glob with wildcards only a
// part that starts with another byte than `/`.
bool NameGlobs::Glob::MatchesPart(const std::string& name) const {
  if (Matches(name.c_str())) return true;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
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
    directories_.emplace_back(std::move(pattern), false);
  }
}

bool NameGlobs::SkipsAsFile(const std::string& name, bool operand) const {
  auto last =
      std::find_if(files_.rbegin(), files_.rend(), [&](const Glob& glob) {
        return operand ? glob.MatchesPart(name) : glob.Matches(name.c_str());
      });
  if (last != files_.rend()) return !last->include;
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

bool NameGlobs::SkipsFileOperand(const std::string& operand) const {
  return SkipsAsFile(operand, true);
}

bool NameGlobs::SkipsDirectoryOperand(const std::string& operand) const {
  return SkipsAsDirectory(operand, true);
}

}  // namespace condsearch
