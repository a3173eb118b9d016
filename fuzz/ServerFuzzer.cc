// Fuzzes condserve's handling of what a request brings: a query string (up
// to the first newline) parsed as the HTTP library parses it and read as
// /api/search's parameters; its `path` (or the bytes after the newline)
// judged as /api/file judges a path; and those bytes, as a file, cut into
// the lines /api/file returns. Each must end with a value, never a crash,
// and keep its promises: bounds on the request, no served path that leaves
// its tree, no more lines than asked for.

#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tools/condserve/FileAccess.h"
#include "tools/condserve/QuerySearch.h"

namespace {

const std::vector<std::string> kRoots = {"/srv/tree", "/srv/tree2", "/"};

void CheckRequest(const std::string& query) {
  httplib::Params parameters;
  httplib::detail::parse_query_text(query, parameters);
  condserve::SearchRequest request;
  std::string error;
  if (condserve::ParseSearchRequest(parameters, &request, &error)) {
    Check(parameters.count("q") == 1, "a search has one q");
    Check(request.globs.size() <= condserve::kMostGlobs, "globs bounded");
    for (const std::string& glob : request.globs) {
      Check(!glob.empty() && glob.size() <= condserve::kLongestGlob,
            "glob bounded");
    }
    Check(request.context <= condserve::kMostContext, "context bounded");
    Check(request.maxLines <= condserve::kMostLines, "max bounded");
  } else {
    Check(!error.empty(), "a refusal says why");
  }
}

void CheckPath(std::string_view path) {
  std::string root;
  std::vector<std::string> parts;
  if (condserve::CheckServedPath(path, kRoots, &root, &parts) !=
      condserve::Access::kOpened) {
    return;
  }
  std::string joined = root == "/" ? "" : root;
  for (const std::string& part : parts) {
    Check(!part.empty() && part != "." && part != ".." && part[0] != '.',
          "no empty, dot or hidden part");
    Check(part.find('/') == std::string::npos &&
              part.find('\0') == std::string::npos,
          "a part is one name");
    joined += "/" + part;
  }
  Check(!parts.empty(), "a file below the tree");
  Check(joined == path, "the parts make the path");
}

void CheckLines(std::string_view data, std::size_t start, std::size_t end) {
  int fd = memfd_create("file", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, data.data(), data.size()) ==
          static_cast<ssize_t>(data.size()) &&
      lseek(fd, 0, SEEK_SET) == 0) {
    std::string json;
    Check(condserve::FileLinesJson(fd, "/srv/tree/f", start, end, &json),
          "a memory file reads");
    nlohmann::json answer = nlohmann::json::parse(json);
    const auto& lines = answer["lines"];
    Check(lines.size() <= end - start + 1, "no more lines than asked");
    std::size_t expected = start;
    for (const auto& line : lines) {
      Check(line["line_number"] == expected++, "lines in order from start");
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size > 4096) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string query(input.substr(0, newline));
  std::string_view rest =
      newline == std::string_view::npos ? "" : input.substr(newline + 1);
  CheckRequest(query);
  httplib::Params parameters;
  httplib::detail::parse_query_text(query, parameters);
  for (auto [at, end] = parameters.equal_range("path"); at != end; ++at) {
    CheckPath(at->second);
  }
  CheckPath(rest);
  std::size_t start = size % 7 + 1;
  CheckLines(rest, start, start + size % 13);
  return 0;
}
