// File types for -t, -T and --type-add: named sets of globs matched against a
// file's base name, ripgrep's common types built in.
//
// Selecting a type (-t) takes only the files of the selected types; negating
// one (-T) skips its files, whatever else selects them, as in ripgrep.
// Types judge files only, never directories.
//
//   FileTypes types;
//   types.Add("web:*.{html,css}");  // a new type, or more globs for one
//   types.Select("c", false);       // -t c
//   types.Select("web", true);      // -T web
//   types.Match("a.h");             // kIncluded
//   types.Match("a.css");           // kIgnored
//
// Thread safety: const methods may be called from several threads at once;
// Add and Select change the types.

#ifndef CONDENGINE_SEARCH_FILETYPES_H_
#define CONDENGINE_SEARCH_FILETYPES_H_

#include <condsearch/Ignore.h>
#include <condsearch/Status.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace condsearch {

class FileTypes {
 public:
  using Verdict = IgnoreRules::Verdict;

  FileTypes();  // the built-in types, none selected

  // --type-add: `name:glob` adds a glob to the type `name` (made if new);
  // `name:include:a,b` adds the globs of the types a and b. Fails on a text
  // of another form or an unknown type to include.
  Status Add(std::string_view definition);
  // -t (`negated` false) or -T; fails on an unknown type.
  Status Select(std::string_view name, bool negated);

  bool empty() const { return selections_.empty(); }
  // kIncluded: taken by a selection, kIgnored: skipped, kNone: no type
  // selected. A file no selection matches is skipped if one is -t.
  Verdict Match(std::string_view baseName) const;
  // The names of the types.
  std::vector<std::string> Names() const;
  // One line a type, "name: glob, glob", in name order.
  std::string List() const;

 private:
  struct Selection {
    IgnoreRules rules;  // the type's globs, each as a pattern that ignores
    bool negated;
  };

  std::map<std::string, std::vector<std::string>, std::less<>> types_;
  std::vector<Selection> selections_;
  bool selects_ = false;  // some -t
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_FILETYPES_H_
