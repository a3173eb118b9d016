// The search page's files (tools/condserve/web), built into the binary.

#ifndef CONDENGINE_TOOLS_CONDSERVE_WEBFILES_H_
#define CONDENGINE_TOOLS_CONDSERVE_WEBFILES_H_

#include <span>
#include <string_view>

namespace condserve {

struct WebFile {
  std::string_view name;  // relative to web/, such as "index.html"
  std::string_view content;
};

// Every file, sorted by name.
std::span<const WebFile> WebFiles();

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_WEBFILES_H_
