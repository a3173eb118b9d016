// How the demonstration shows text that came from its user, such as the
// words of a condition: control bytes, which a terminal would obey instead of
// showing (an escape sequence could move the cursor or set the window title),
// appear as "\xNN", a backslash, an x and two lower-case hex digits; all else
// is written as it is. So printable ASCII, UTF-8 text and Latin-1 text come
// out byte for byte.
//
// Control bytes are 0x00 to 0x1F and 0x7F; 0x80 to 0x9F where they stand
// alone (C1 controls on an 8-bit terminal); and both bytes of a UTF-8
// encoded C1 control (U+0080 to U+009F). A backslash is not escaped, so a
// word typed as "\x1b" looks the same as one holding the byte.
//
//   VisibleText("\x1b]0;title\x07") == "\\x1b]0;title\\x07"
//   VisibleText("caf\xc3\xa9") == "caf\xc3\xa9"
//
// A pure function; safe to call from any thread.

#ifndef CONDENGINE_DEMO_VISIBLETEXT_H_
#define CONDENGINE_DEMO_VISIBLETEXT_H_

#include <string>
#include <string_view>

namespace demo {

std::string VisibleText(std::string_view text);

}  // namespace demo

#endif  // CONDENGINE_DEMO_VISIBLETEXT_H_
