/*
 * Builds a shell script that completes condgrep's command line, returned as one string that the
 * caller prints. The getopt tables and the help text are first merged into a single list of
 * offered options, which one of three writers then turns into bash, zsh or fish syntax.
 * Descriptions are cut out of kUsage by its layout, so a change to the columns of --help also
 * changes what zsh and fish show. Nothing is kept between calls.
 */
#include "tools/condgrep/Completions.h"

#include <algorithm>
#include <vector>

#include "tools/condgrep/Options.h"

namespace condgrep {
namespace {

// An option as the completions offer it.
struct Offered {
  std::string longName;  // empty for a letter without a long name
  char letter = 0;       // 0 for a long name without a letter
  // One of getopt's no_argument, required_argument or optional_argument.
  int hasArgument = no_argument;
  std::vector<std::string> values;  // the few it takes, if so
  std::string description;          // from --help
};

// The text --help gives `spelling` ("--line-number", "-I"): its line, after
// the column of option names; empty when --help does not show it.
std::string DescriptionOf(std::string_view spelling) {
  std::string_view usage = kUsage;
  // The search goes on past hits that are only part of a longer name or stand in running text.
  for (std::size_t at = usage.find(spelling); at != std::string_view::npos;
       at = usage.find(spelling, at + 1)) {
    std::size_t after = at + spelling.size();
    char next = after < usage.size() ? usage[after] : '\n';
    // "--type" is not whole inside "--type-list", but it is in "--type=NAME" or "--type ", since
    // only a lowercase letter or a dash continues a name.
    bool whole = (next < 'a' || next > 'z') && next != '-' &&
                 (at == 0 || usage[at - 1] == ' ');
    // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the text.
    std::size_t lineStart = usage.rfind('\n', at) + 1;
    // Only an option column: the line starts with blanks and a dash.
    bool column = usage.substr(lineStart, 3) == "  -" ||
                  usage.substr(lineStart, 7) == "      -";
    if (!whole || !column) continue;
    std::size_t lineEnd = usage.find('\n', after);
    // Two blanks in a row end the option column, so a single blank inside it, as in "-A NUM", does
    // not.
    std::size_t gap = usage.find("  ", after);
    // Without a gap on this line the option has no text beside it; npos compares as past any line
    // end.
    if (gap >= lineEnd) return "";
    std::size_t text = usage.find_first_not_of(' ', gap);
    return std::string(usage.substr(text, lineEnd - text));
  }
  return "";
}

// Merges the two getopt tables: long names first, each with its letter if it has one, then the
// letters left over. Hidden names are skipped before pairing, so a letter whose long names are all
// hidden is still offered, by itself.
std::vector<Offered> OfferedOptions() {
  std::vector<Offered> offered;
  std::string_view letters = ShortOptions();
  std::vector<char> paired;
  for (const option& o : LongOptions()) {
    if (IsHidden(o)) continue;
    Offered one;
    one.longName = o.name;
    one.hasArgument = o.has_arg;
    // Only a value that fits a byte and is also in the short option string is a letter; other
    // values merely identify a long option.
    if (o.val > 0 && o.val < 256 &&
        letters.find(static_cast<char>(o.val)) != std::string_view::npos) {
      // A letter goes with the first long name that has it.
      char letter = static_cast<char>(o.val);
      if (std::find(paired.begin(), paired.end(), letter) == paired.end()) {
        one.letter = letter;
        paired.push_back(letter);
      }
    }
    // Looked up by value, so a second long name for the same option gets the same values even
    // though it gets no letter.
    one.values = OptionValues(o.val);
    one.description = DescriptionOf("--" + one.longName);
    offered.push_back(std::move(one));
  }
  for (std::size_t i = 0; i < letters.size(); ++i) {
    char letter = letters[i];
    if (letter == ':') continue;
    // In getopt's string a colon after a letter means it takes an argument: in "A:n", A does and n
    // does not.
    bool value = i + 1 < letters.size() && letters[i + 1] == ':';
    if (std::find(paired.begin(), paired.end(), letter) != paired.end()) {
      continue;
    }
    Offered one;
    one.letter = letter;
    one.hasArgument = value ? required_argument : no_argument;
    one.values = OptionValues(letter);
    one.description = DescriptionOf(std::string("-") + letter);
    offered.push_back(std::move(one));
  }
  return offered;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    joined += (joined.empty() ? "" : " ") + word;
  }
  return joined;
}

// `text` with each byte in `special` after a backslash, and `'` closing and
// reopening a single-quoted shell word.
std::string Escaped(std::string_view text, std::string_view special) {
  // For example, "don't" becomes "don'\''t", and with ':' special "a:b" becomes "a\:b".
  std::string escaped;
  for (char c : text) {
    if (c == '\'') {
      escaped += "'\\''";
      continue;
    }
    if (special.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Options with a fixed set of values get a case branch on the previous word, such as "--type|-t)";
// the rest fall through to option names or files. Descriptions are not used. The joined lists
// stand in single quotes and compgen splits them at blanks, so a value must hold neither a quote
// nor a blank.
std::string Bash(const std::vector<Offered>& options) {
  std::vector<std::string> names, withValue;
  std::string valueCases;
  for (const Offered& o : options) {
    std::vector<std::string> spellings;
    if (!o.longName.empty()) spellings.push_back("--" + o.longName);
    if (o.letter != 0) spellings.push_back(std::string("-") + o.letter);
    names.insert(names.end(), spellings.begin(), spellings.end());
    if (o.values.empty()) continue;
    std::string pattern;
    for (const std::string& spelling : spellings) {
      pattern += (pattern.empty() ? "" : "|") + spelling;
    }
    valueCases += "    " + pattern + ")\n      COMPREPLY=($(compgen -W '" +
                  Joined(o.values) + "' -- \"$cur\"))\n      return ;;\n";
  }
  return "# bash completion for condgrep; made by condgrep "
         "--generate-completions bash\n"
         "_condgrep() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} "
         "prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  # --type=c comes as three words: --type, = and c.\n"
         "  if [[ $cur == = ]]; then\n"
         "    cur=\n"
         "  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n"
         "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
         "  fi\n"
         "  case $prev in\n" +
         valueCases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         Joined(names) +
         "' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "}\n"
         "complete -o bashdefault -o default -F _condgrep condgrep\n";
}

// Writes one _arguments spec per spelling, so an option with a long name and a letter gives two
// with the same description and action, in the form '--type=[text]:value:(c cpp)'.
std::string Zsh(const std::vector<Offered>& options) {
  std::string specs;
  for (const Offered& o : options) {
    // Brackets and colons delimit the parts of a spec, so those in the description must be
    // escaped.
    std::string description = "[" + Escaped(o.description, "[]:\\") + "]";
    std::string action =
        o.values.empty() ? (o.hasArgument == no_argument ? "" : ":value:_files")
                         : ":value:(" + Joined(o.values) + ")";
    // A second leading colon makes the argument optional: ":value:_files" becomes
    // "::value:_files".
    if (o.hasArgument == optional_argument) action = ":" + action;
    std::vector<std::string> spellings;
    if (!o.longName.empty()) {
      // "=" accepts the value after an equals sign or as the next word; "=-" only after the sign,
      // so that an optional argument does not swallow a following path.
      const char* form = o.hasArgument == no_argument         ? ""
                         : o.hasArgument == optional_argument ? "=-"
                                                              : "=";
      spellings.push_back("--" + o.longName + form);
    }
    if (o.letter != 0) {
      // "+" lets the value follow the letter directly or come as the next word.
      spellings.push_back(std::string("-") + o.letter +
                          (o.hasArgument == no_argument ? "" : "+"));
    }
    for (const std::string& spelling : spellings) {
      specs += "  '" + spelling + description + action + "'\n";
    }
  }
  return "#compdef condgrep\n"
         "# zsh completion for condgrep; made by condgrep "
         "--generate-completions zsh\n"
         "local -a specs\n"
         "specs=(\n" +
         specs +
         "  '*:path:_files'\n"
         ")\n"
         "_arguments -s -S $specs\n";
}

std::string Fish(const std::vector<Offered>& options) {
  std::string lines =
      "# fish completion for condgrep; made by condgrep "
      "--generate-completions fish\n";
  for (const Offered& o : options) {
    std::string line = "complete -c condgrep";
    if (o.letter != 0) line += std::string(" -s ") + o.letter;
    if (!o.longName.empty()) line += " -l " + o.longName;
    // -x requires an argument and keeps file names out of the offers; -r below requires one but
    // leaves files offered.
    if (!o.values.empty()) {
      line += " -x -a '" + Joined(o.values) + "'";
    } else if (o.hasArgument == required_argument) {
      line += " -r";
    }
    if (!o.description.empty()) {
      // Inside single quotes fish takes a backslash before a quote or a backslash, unlike the
      // POSIX form that Escaped writes.
      std::string quoted;
      for (char c : o.description) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
      }
      line += " -d '" + quoted + "'";
    }
    lines += line + "\n";
  }
  return lines;
}

}  // namespace

// Another shell needs a writer over the same list and a branch here.
std::string Completions(std::string_view shell) {
  std::vector<Offered> options = OfferedOptions();
  if (shell == "bash") return Bash(options);
  if (shell == "zsh") return Zsh(options);
  if (shell == "fish") return Fish(options);
  return "";
}

}  // namespace condgrep
