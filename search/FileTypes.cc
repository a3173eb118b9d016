/*
 * Keeps named lists of file name globs and tells from a base name whether a file belongs to the
 * selected types. The constructor fills `types_` from the built-in table, Add extends it from a
 * NAME:GLOB text, and Select compiles one type's globs into ignore rules kept in `selections_`.
 * Match reads `selections_` and `selects_`, not `types_`. A glob added after its type was selected
 * therefore has no effect on that selection, so Add has to come before Select.
 */
#include <condsearch/FileTypes.h>
#include <condsearch/Globs.h>

#include <algorithm>
#include <iterator>

namespace condsearch {
namespace {

// A built-in type: its name and its globs, separated by ", ".
struct FileTypeDefinition {
  std::string_view name;
  std::string_view globs;
};

// As ripgrep's --type-list shows them, for the types most trees hold.
constexpr FileTypeDefinition kBuiltInTypes[] = {
    {"asciidoc", "*.adoc, *.asc, *.asciidoc"},
    {"asm", "*.S, *.asm, *.s"},
    {"awk", "*.awk"},
    {"bazel", "*.BUILD, *.bazel, *.bazelrc, *.bzl, BUILD, WORKSPACE"},
    {"c", "*.[chH], *.[chH].in, *.cats"},
    {"clojure", "*.clj, *.cljc, *.cljs, *.cljx"},
    {"cmake", "*.cmake, CMakeLists.txt"},
    {"config", "*.cfg, *.conf, *.config, *.ini"},
    {"cpp",
     "*.[ChH], *.[ChH].in, *.[ch]pp, *.[ch]pp.in, *.[ch]xx, *.[ch]xx.in, *.cc, "
     "*.cc.in, *.hh, *.hh.in, *.inl"},
    {"cs", "*.cs"},
    {"css", "*.css, *.scss"},
    {"csv", "*.csv"},
    {"cython", "*.pxd, *.pxi, *.pyx"},
    {"d", "*.d"},
    {"dart", "*.dart"},
    {"diff", "*.diff, *.patch"},
    {"docker", "*Dockerfile*"},
    {"elisp", "*.el"},
    {"elixir", "*.eex, *.ex, *.exs"},
    {"erlang", "*.erl, *.hrl"},
    {"fish", "*.fish"},
    {"fortran", "*.F, *.F77, *.F90, *.F95, *.f, *.f77, *.f90, *.f95, *.pfo"},
    {"go", "*.go"},
    {"gradle", "*.gradle"},
    {"groovy", "*.gradle, *.groovy"},
    {"haskell", "*.c2hs, *.cpphs, *.hs, *.hsc, *.lhs"},
    {"html", "*.ejs, *.htm, *.html"},
    {"java", "*.java, *.jsp, *.jspx, *.properties"},
    {"jinja", "*.j2, *.jinja, *.jinja2"},
    {"js", "*.js, *.jsx, *.vue"},
    {"json", "*.json, composer.lock"},
    {"jsonl", "*.jsonl"},
    {"julia", "*.jl"},
    {"jupyter", "*.ipynb, *.jpynb"},
    {"kotlin", "*.kt, *.kts"},
    {"less", "*.less"},
    {"license",
     "*[.-]LICEN[CS]E*, AGPL-*[0-9]*, APACHE-*[0-9]*, BSD-*[0-9]*, CC-BY-*, "
     "COPYING, COPYING[.-]*, COPYRIGHT, COPYRIGHT[.-]*, EULA, EULA[.-]*, "
     "GFDL-*[0-9]*, GNU-*[0-9]*, GPL-*[0-9]*, LGPL-*[0-9]*, LICEN[CS]E, "
     "LICEN[CS]E[.-]*, MIT-*[0-9]*, MPL-*[0-9]*, NOTICE, NOTICE[.-]*, "
     "OFL-*[0-9]*, PATENTS, PATENTS[.-]*, UNLICEN[CS]E, UNLICEN[CS]E[.-]*, "
     "agpl[.-]*, gpl[.-]*, lgpl[.-]*, licen[cs]e, licen[cs]e.*"},
    {"lisp", "*.el, *.jl, *.lisp, *.lsp, *.sc, *.scm"},
    {"log", "*.log"},
    {"lua", "*.lua"},
    {"m4", "*.ac, *.m4"},
    {"make",
     "*.mak, *.mk, [Gg][Nn][Uu]makefile, [Gg][Nn][Uu]makefile.am, "
     "[Gg][Nn][Uu]makefile.in, [Mm]akefile, [Mm]akefile.am, [Mm]akefile.in"},
    {"man", "*.[0-9][cEFMmpSx], *.[0-9lnpx]"},
    {"markdown", "*.markdown, *.md, *.mdown, *.mkdn"},
    {"matlab", "*.m"},
    {"md", "*.markdown, *.md, *.mdown, *.mkdn"},
    {"meson", "meson.build, meson_options.txt"},
    {"nix", "*.nix"},
    {"objc", "*.h, *.m"},
    {"ocaml", "*.ml, *.mli, *.mll, *.mly"},
    {"pascal", "*.dpr, *.inc, *.lpr, *.pas, *.pp"},
    {"perl", "*.PL, *.perl, *.pl, *.plh, *.plx, *.pm, *.t"},
    {"php", "*.php, *.php3, *.php4, *.php5, *.phtml"},
    {"protobuf", "*.proto"},
    {"ps", "*.cdxml, *.ps1, *.ps1xml, *.psd1, *.psm1"},
    {"py", "*.py"},
    {"r", "*.R, *.Rmd, *.Rnw, *.r"},
    {"rst", "*.rst"},
    {"ruby", "*.gemspec, *.rb, *.rbw, .irbrc, Gemfile, Rakefile, config.ru"},
    {"rust", "*.rs"},
    {"sass", "*.sass, *.scss"},
    {"scala", "*.sbt, *.scala"},
    {"sh",
     "*.bash, *.bashrc, *.csh, *.cshrc, *.ksh, *.kshrc, *.sh, *.tcsh, *.zsh, "
     ".bash_login, .bash_logout, .bash_profile, .bashrc, .cshrc, .kshrc, "
     ".login, .logout, .profile, .tcshrc, .zlogin, .zlogout, .zprofile, "
     ".zshenv, .zshrc, bash_login, bash_logout, bash_profile, bashrc, profile, "
     "zlogin, zlogout, zprofile, zshenv, zshrc"},
    {"sql", "*.psql, *.sql"},
    {"svg", "*.svg"},
    {"swift", "*.swift"},
    {"systemd",
     "*.automount, *.conf, *.device, *.link, *.mount, *.path, *.scope, "
     "*.service, *.slice, *.socket, *.swap, *.target, *.timer"},
    {"tcl", "*.tcl"},
    {"tex", "*.bib, *.cls, *.dtx, *.ins, *.ltx, *.sty, *.tex"},
    {"tf", "*.tf"},
    {"toml", "*.toml, Cargo.lock"},
    {"ts", "*.ts, *.tsx"},
    {"txt", "*.txt"},
    {"vim", "*.vim"},
    {"xml",
     "*.dtd, *.rng, *.sch, *.xhtml, *.xjb, *.xml, *.xml.dist, *.xsd, *.xsl, "
     "*.xslt"},
    {"yaml", "*.yaml, *.yml"},
    {"zig", "*.zig"},
    {"zsh",
     "*.zsh, .zlogin, .zlogout, .zprofile, .zshenv, .zshrc, zlogin, zlogout, "
     "zprofile, zshenv, zshrc"},
};

// The strict `<` also rules out a name listed twice: the constructor's emplace would keep the
// first entry and silently drop the globs of the second.
constexpr bool InNameOrder() {
  for (std::size_t i = 1; i < std::size(kBuiltInTypes); ++i) {
    if (!(kBuiltInTypes[i - 1].name < kBuiltInTypes[i].name)) return false;
  }
  return true;
}
static_assert(InNameOrder(), "the built-in types are listed in name order");

// The parts of `text` between `separator`s.
std::vector<std::string> Split(std::string_view text,
                               std::string_view separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    // For the last part `end` is npos, and substr cuts the huge count `end - start` down to what
    // is left. An empty text gives one empty part, and `a,,b` split at `,` gives an empty part in
    // the middle.
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

// Accepts ASCII letters and digits whatever the locale. all_of holds for an empty range, so the
// empty name needs its own test. A valid name has no `:` or `,` and so can stand in NAME:GLOB and
// in an include list.
bool ValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
  });
}

}  // namespace

FileTypes::FileTypes() {
  for (const FileTypeDefinition& type : kBuiltInTypes) {
    // The separator must include the blank, or the globs after the first would start with one.
    types_.emplace(std::string(type.name), Split(type.globs, ", "));
  }
}

// The globs are gathered first and `types_` changes after the last check, so a failing definition
// leaves it as it was. The split is at the first `:`; later ones belong to the glob.
Status FileTypes::Add(std::string_view definition) {
  std::size_t colon = definition.find(':');
  std::string_view name = definition.substr(0, colon);
  if (colon == std::string_view::npos || !ValidName(name) ||
      colon + 1 == definition.size()) {
    return Status::Error("invalid --type-add value '" +
                         std::string(definition) +
                         "' (NAME:GLOB or NAME:include:TYPE,...)");
  }
  std::string_view rest = definition.substr(colon + 1);
  std::vector<std::string> globs;
  // Included globs are copied as they stand now, and later additions to an included type do not
  // follow. With the built-in lists, `web:include:html,css` gives a new `web` the globs `*.ejs,
  // *.htm, *.html, *.css, *.scss`. An empty list looks up the empty name and fails as an unknown
  // type.
  if (rest.substr(0, 8) == "include:") {
    for (const std::string& included : Split(rest.substr(8), ",")) {
      auto type = types_.find(included);
      if (type == types_.end()) {
        return Status::Error("unknown file type '" + included + "'");
      }
      globs.insert(globs.end(), type->second.begin(), type->second.end());
    }
  } else {
    // The expansion serves as a check and its result is dropped: the glob is kept as written, so
    // List shows its braces. Select expands it again without looking at the status, so its limit
    // must not be lower than this one.
    std::vector<std::string> expanded;
    if (Status status = ExpandAlternatives(rest, 1024, &expanded);
        !status.ok()) {
      return status;
    }
    // Select writes one pattern per line, where a newline would turn one glob into two.
    if (rest.find('\n') != std::string_view::npos) {
      return Status::Error("a glob cannot hold a newline");
    }
    globs.push_back(std::string(rest));
  }
  // Creates the type if it is new. Globs with the same text are kept once, so `c:include:c`
  // changes nothing.
  std::vector<std::string>& type = types_[std::string(name)];
  for (std::string& glob : globs) {
    if (std::find(type.begin(), type.end(), glob) == type.end()) {
      type.push_back(std::move(glob));
    }
  }
  return Status();
}

Status FileTypes::Select(std::string_view name, bool negated) {
  auto type = types_.find(name);
  if (type == types_.end()) {
    return Status::Error("unknown file type '" + std::string(name) +
                         "' (--type-list lists them)");
  }
  std::string patterns;
  for (const std::string& glob : type->second) {
    std::vector<std::string> expanded;
    // The built-in globs hold no braces and come back unchanged.
    ExpandAlternatives(glob, 1024, &expanded);  // checked when added
    for (const std::string& one : expanded) {
      // A leading `!` or `#` gets quoted here, so none of these lines is a negation or a comment.
      // Match relies on that when it reads kIgnored as "a glob of this type matched".
      patterns += AsIgnoreLine(one) + "\n";
    }
  }
  selections_.push_back({IgnoreRules(patterns), negated});
  // Once true it stays true, whatever negated selections follow.
  selects_ |= !negated;
  return Status();
}

// A negated selection that matches returns at once and so beats the others in whatever order they
// were made. With `py` selected, `a.py` is kIncluded and `a.c` is kIgnored; with just a negated
// `py`, `a.py` is kIgnored and `a.c` is kNone.
FileTypes::Verdict FileTypes::Match(std::string_view baseName) const {
  Verdict verdict = selects_ ? Verdict::kIgnored : Verdict::kNone;
  for (const Selection& selection : selections_) {
    // The name is tested as that of a file, so a glob that ends in `/` matches nothing here.
    if (selection.rules.Match(baseName, false) != Verdict::kIgnored) continue;
    if (selection.negated) return Verdict::kIgnored;
    verdict = Verdict::kIncluded;
  }
  return verdict;
}

std::vector<std::string> FileTypes::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, globs] : types_) names.push_back(name);
  return names;
}

// Gives one line per type in the table's own notation, such as `cmake: *.cmake, CMakeLists.txt`.
std::string FileTypes::List() const {
  std::string list;
  for (const auto& [name, globs] : types_) {
    list += name + ":";
    for (std::size_t i = 0; i < globs.size(); ++i) {
      list += (i == 0 ? " " : ", ") + globs[i];
    }
    list += "\n";
  }
  return list;
}

}  // namespace condsearch
