/*
 * Reads a string of ':'-separated colour entries over a default Palette, skipping entries it
 * cannot use, and builds the escape sequence that starts a colour.
 */
#include <condprint/Colors.h>

#include <utility>

namespace condprint {
namespace {

// An empty value passes too, so "ms=" sets an empty colour.
bool IsSgr(std::string_view value) {
  for (char c : value) {
    if ((c < '0' || c > '9') && c != ';') return false;
  }
  return true;
}

}  // namespace

Palette Palette::FromGrepColors(const char* value) {
  Palette palette;
  if (value == nullptr) return palette;
  constexpr std::pair<std::string_view, std::string Palette::*> kEntries[] = {
      {"ms", &Palette::selectedMatch}, {"mc", &Palette::contextMatch},
      {"fn", &Palette::fileName},      {"ln", &Palette::lineNumber},
      {"bn", &Palette::byteOffset},    {"se", &Palette::separator},
  };
  std::string_view rest = value;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(':'));
    // The last entry may have no ':' after it, and removing more than is left is undefined.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "ne" && name.size() == entry.size()) {
      palette.eraseLine = false;
      continue;
    }
    if (name.size() == entry.size()) continue;
    std::string_view color = entry.substr(name.size() + 1);
    if (!IsSgr(color)) continue;
    // Later entries win: "mt=1:ms=2" leaves selectedMatch "2" and contextMatch "1".
    if (name == "mt") {
      palette.selectedMatch = palette.contextMatch = std::string(color);
    }
    for (auto [key, field] : kEntries) {
      if (key == name) palette.*field = std::string(color);
    }
  }
  return palette;
}

std::string Palette::Start(std::string_view color) const {
  std::string start = "\x1b[";
  start += color;
  // With eraseLine, "1" gives ESC[1m, then ESC[K, which erases to the line's end.
  start += eraseLine ? "m\x1b[K" : "m";
  return start;
}

}  // namespace condprint
