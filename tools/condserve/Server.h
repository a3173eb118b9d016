// condserve: a search server over one or more trees, answering exact and
// fresh results over HTTP/1.1 (cpp-httplib) from the index kept up to date
// by watching the trees (Watcher.h); the searching is condgrep's core's.
//
//   GET /api/search?q=COND[&path=GLOB]...[&context=N][&max=N][&files=1]
//   GET /api/explain?q=COND
//   GET /api/file?path=PATH[&start=A][&end=B]
//   GET /healthz, GET /metrics, GET / (the search page)
//
// Safe by default: it listens on 127.0.0.1 unless told otherwise (and warns
// then); a request whose Host header names another address is refused (DNS
// rebinding); no CORS header is sent, and every answer carries
// `Content-Security-Policy: default-src 'self'`; request lines and headers
// are bounded by the HTTP library (414, 431) and parameters by this file
// (400); at most `maxQueries` searches run at once (503 with Retry-After
// beyond); a search past `timeLimit` stops and says so in its summary; slow
// clients time out. SIGTERM and SIGINT stop taking connections, let the
// searches under way finish, and end the process.
//
//   ServeOptions options;  // from ParseServeOptions
//   return Serve(options);

#ifndef CONDENGINE_TOOLS_CONDSERVE_SERVER_H_
#define CONDENGINE_TOOLS_CONDSERVE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace condserve {

struct ServeOptions {
  std::vector<std::string> trees;
  std::string host = "127.0.0.1";
  int port = 8080;                        // 0: any free port, said in the log
  std::vector<std::string> allowedHosts;  // more Host header values
  std::string indexDirectory;             // empty: condgrep's default
  unsigned maxQueries = 8;
  unsigned workers = 64;  // connections served at once
  // Threads reading files for the searches running at once, shared among
  // them; 0: as many as there are cores.
  unsigned threads = 0;
  std::chrono::milliseconds timeLimit{10000};
  std::chrono::seconds clientTimeout{5};
  // Check every file's status against the index on every search, as
  // condgrep does, without taking the watch's word: for trees that change
  // in ways inotify does not see. Set by itself for a tree on a network
  // file system.
  bool checkStatus = false;
  // Memory for the results of files kept for the same search asked again
  // (ResultCache.h); 0 keeps none.
  std::size_t cacheMebibytes = 32;
  bool help = false;
};

extern const char kServeUsage[];

// Reads the command line; false, with a one-line reason in `error`, when it
// cannot be used.
bool ParseServeOptions(int argc, char* const* argv, ServeOptions* options,
                       std::string* error);

// Serves until SIGTERM or SIGINT; returns the exit status.
int Serve(const ServeOptions& options);

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_SERVER_H_
