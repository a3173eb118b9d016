// grep's colours: the escape sequences that mark matches, file names, line
// numbers, byte offsets and separators, from GREP_COLORS.

#ifndef CONDENGINE_PRINTER_COLORS_H_
#define CONDENGINE_PRINTER_COLORS_H_

#include <string>
#include <string_view>

namespace condprint {

struct Palette {
  std::string selectedMatch = "01;31";  // ms (mt sets both)
  std::string contextMatch = "01;31";   // mc
  std::string fileName = "35";          // fn
  std::string lineNumber = "32";        // ln
  std::string byteOffset = "32";        // bn
  std::string separator = "36";         // se
  bool eraseLine = true;                // without ne: "\x1b[K" after each

  // The palette GREP_COLORS describes ("ms=01;31:fn=35:ne", say). Entries
  // that are unknown or whose value is not made of digits and ";" are
  // passed over, so that the variable cannot put other bytes on a terminal.
  static Palette FromGrepColors(const char* value);

  // The sequence that starts `color`, and the one that ends it.
  std::string Start(std::string_view color) const;
  std::string_view End() const { return eraseLine ? "\x1b[m\x1b[K" : "\x1b[m"; }
};

}  // namespace condprint

#endif  // CONDENGINE_PRINTER_COLORS_H_
