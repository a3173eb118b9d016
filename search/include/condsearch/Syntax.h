// How a search reads its conditions: with quoted literals, so that "malloc("
// is one word. Every front end prepares conditions with it, so that a
// condition means the same in each.

#ifndef CONDENGINE_SEARCH_SYNTAX_H_
#define CONDENGINE_SEARCH_SYNTAX_H_

#include <condengine/CondEngine.h>

namespace condsearch {

inline constexpr condengine::PrepareOptions kConditionSyntax{.quotedLiterals =
                                                                 true};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_SYNTAX_H_
