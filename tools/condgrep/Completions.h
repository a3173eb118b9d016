// Shell completions for condgrep, made from its option table: every long
// option that --help shows, the short options, and the values of those that
// take few (-t, --color, ...).

#ifndef CONDENGINE_TOOLS_CONDGREP_COMPLETIONS_H_
#define CONDENGINE_TOOLS_CONDGREP_COMPLETIONS_H_

#include <string>
#include <string_view>

namespace condgrep {

// The completion script for `shell`: "bash", "zsh" or "fish" (the
// --generate-completions values); empty for another.
std::string Completions(std::string_view shell);

}  // namespace condgrep

#endif  // CONDENGINE_TOOLS_CONDGREP_COMPLETIONS_H_
