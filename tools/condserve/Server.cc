#include "tools/condserve/Server.h"

#include <arpa/inet.h>
#include <condindex/Index.h>
#include <condsearch/Paths.h>
#include <getopt.h>
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>

#include "tools/condserve/ConnectionQueue.h"
#include "tools/condserve/Explain.h"
#include "tools/condserve/FileAccess.h"
#include "tools/condserve/LocalAnswer.h"
#include "tools/condserve/LocalSocket.h"
#include "tools/condserve/Metrics.h"
#include "tools/condserve/QuerySearch.h"
#include "tools/condserve/ResultCache.h"
#include "tools/condserve/TrigramOverlay.h"
#include "tools/condserve/Watcher.h"
#include "tools/condserve/WebFiles.h"

namespace condserve {

const char kServeUsage[] =
    "Usage: condserve [OPTION]... TREE...\n"
    "Serves exact, fresh searches of the trees TREE over HTTP: a JSON API\n"
    "and a search page. The index (as condgrep --index builds it) narrows\n"
    "the files read; the server keeps it up to date by watching the trees.\n"
    "\n"
    "  -l, --listen=HOST:PORT   address to listen on (default 127.0.0.1:8080;\n"
    "                           port 0 takes a free one, said on standard\n"
    "                           error)\n"
    "      --allow-host=NAME    also take requests whose Host header is NAME\n"
    "      --index-dir=DIR      the index directory (default: condgrep's)\n"
    "      --max-queries=N      searches at once, 503 beyond (default 8)\n"
    "      --workers=N          connections served at once (default 64)\n"
    "  -j, --threads=N          threads reading files for the searches at\n"
    "                           once, shared among them (default: the cores)\n"
    "      --time-limit=MS      a search's time limit (default 10000)\n"
    "      --cache-size=MIB     memory for files' results kept for the same\n"
    "                           search asked again (default 32; 0: none)\n"
    "      --client-timeout=S   a client's time to send or take (default 5)\n"
    "      --check-status       check every file's status on every search, as\n"
    "                           condgrep does (for trees changed through\n"
    "                           shared memory maps or from other machines;\n"
    "                           taken by itself for network file systems)\n"
    "  -h, --help               this text\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMostReadingThreads = 16;
// Allocation arenas: one a core, within these.
constexpr int kFewestArenas = 4;
constexpr int kMostArenas = 16;

void Log(const std::string& message) {
  std::string line = "condserve: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// `text` as a JSON string.
std::string Quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false,
                                   nlohmann::json::error_handler_t::replace);
}

bool ParseCount(const char* text, unsigned long most, unsigned long* out) {
  std::string_view value = text;
  auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), *out);
  return !value.empty() && error == std::errc() &&
         end == value.data() + value.size() && *out >= 1 && *out <= most;
}

bool ParseListen(const std::string& value, ServeOptions* options) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  std::string portText = value.substr(colon + 1);
  auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || error != std::errc() ||
      end != portText.data() + portText.size() || port > 65535) {
    return false;
  }
  options->host = host;
  options->port = static_cast<int>(port);
  return true;
}

bool IsLoopback(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return host == "::1";
}

// The Host header values that name this server: the address it listens on
// with its port, and for a loopback address the loopback names too.
std::vector<std::string> HostsOf(const ServeOptions& options, int port) {
  std::string suffix = ":" + std::to_string(port);
  bool v6 = options.host.find(':') != std::string::npos;
  std::vector<std::string> names = {v6 ? "[" + options.host + "]"
                                       : options.host};
  if (IsLoopback(options.host)) {
    names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
  }
  std::vector<std::string> hosts;
  for (const std::string& name : names) {
    hosts.push_back(name + suffix);
    if (port == 80) hosts.push_back(name);
  }
  for (const std::string& extra : options.allowedHosts) hosts.push_back(extra);
  return hosts;
}

// Types of the page's files, by the end of their names.
constexpr std::pair<std::string_view, const char*> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
};

const char* ContentTypeOf(std::string_view name) {
  for (const auto& [end, type] : kContentTypes) {
    if (name.ends_with(end)) return type;
  }
  return "application/octet-stream";
}

// Searches made in the background, one at a time, for the results they
// keep: the conditions condgrep asked about whose results were not all kept.
class Warmer {
 public:
  static constexpr std::size_t kMostWaiting = 16;
  using SearchFunction =
      std::function<void(const std::string&, const std::atomic<bool>&)>;

  explicit Warmer(SearchFunction search) : search_(std::move(search)) {}
  ~Warmer() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Stops the search under way and the thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cancel_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Ask(const std::string& condition) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || waiting_.size() >= kMostWaiting ||
          std::find(waiting_.begin(), waiting_.end(), condition) !=
              waiting_.end()) {
        return;
      }
      waiting_.push_back(condition);
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::string condition;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        condition = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
      }
      search_(condition, cancel_);
    }
  }

  SearchFunction search_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> waiting_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

// Marks the searches past their time limit cancelled.
class Deadlines {
 public:
  Deadlines() : thread_([this] { Run(); }) {}
  ~Deadlines() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::shared_ptr<std::atomic<bool>> Add(Clock::time_point deadline) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    pending_.emplace(deadline, cancel);
    wake_.notify_all();
    return cancel;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto now = Clock::now();
      while (!pending_.empty() && pending_.begin()->first <= now) {
        if (auto cancel = pending_.begin()->second.lock()) *cancel = true;
        pending_.erase(pending_.begin());
      }
      if (pending_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, pending_.begin()->first);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::weak_ptr<std::atomic<bool>>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

class Service {
 public:
  Service(const ServeOptions& options, std::vector<std::string> roots,
          std::string indexDirectory)
      : options_(options),
        roots_(std::move(roots)),
        indexDirectory_(std::move(indexDirectory)),
        cache_(options.cacheMebibytes << 20),
        watcher_(roots_, indexDirectory_, Log),
        keeper_(roots_,
                [this](std::uint64_t structure) {
                  return watcher_.ChangesSince(structure);
                }),
        local_([this](std::string_view request) { return Local(request); }) {
    watcher_.Listen(&cache_);
    // A changed file's trigrams are read as soon as its change is seen.
    watcher_.OnFileChanged([this](std::vector<std::string> paths) {
      overlay_.Want(std::move(paths));
    });
    watcher_.OnNewIndex(
        [this](const std::shared_ptr<const condindex::Index>& index) {
          if (!options_.checkStatus) keeper_.Prepare(index);
        });
  }

  int Run() {
    Configure();
    int port = options_.port;
    bool bound = port == 0 ? (port = http_.bind_to_any_port(options_.host)) > 0
                           : http_.bind_to_port(options_.host, port);
    if (!bound) {
      Log("cannot listen on " + options_.host + ":" +
          std::to_string(options_.port));
      return 2;
    }
    // The library listens with a queue of 5 connections not yet taken: in a
    // crowd, a client's connection would be turned away by the kernel and
    // tried again only seconds later. Listening again sets the system's
    // most.
    if (listening_ >= 0) listen(listening_, SOMAXCONN);
    hosts_ = HostsOf(options_, port);
    if (!IsLoopback(options_.host)) {
      Log("warning: listening on " + options_.host +
          ", reachable from other machines; anyone who can reach it may "
          "search the served trees");
    }
    watcher_.Start();
    overlay_.Start();
    warmer_.Start();
    if (std::string error; !local_.Start(indexDirectory_, &error)) {
      Log(error + "; condgrep searches without this server");
    }
    std::thread signals([this] { WaitForSignal(); });
    Log("listening on http://" + hosts_.front() + "/");
    bool listened = http_.listen_after_bind();
    stopSignals();
    signals.join();
    local_.Stop();
    warmer_.Stop();
    overlay_.Stop();
    watcher_.Stop();
    Log("stopped");
    return listened || stopping_ ? 0 : 2;
  }

 private:
  void Configure() {
    unsigned workers = options_.workers;
    http_.new_task_queue = [workers] { return new ConnectionQueue(workers); };
    auto timeout = options_.clientTimeout.count();
    http_.set_read_timeout(timeout, 0);
    http_.set_write_timeout(timeout, 0);
    http_.set_keep_alive_timeout(timeout);
    http_.set_keep_alive_max_count(100);
    http_.set_payload_max_length(4096);
    // A streamed answer ends in small pieces (the last chunk, the chunked
    // encoding's end): without this, each waits for the client's delayed
    // acknowledgement of the one before, some 40 ms.
    http_.set_tcp_nodelay(true);
    // The listening socket, remembered; its address may be taken again at
    // once after a restart, but not by a second server at the same time.
    http_.set_socket_options([this](socket_t socket) {
      int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listening_ = socket;
    });
    http_.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return Screen(request, response);
        });
    http_.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& response) {
          Secure(response);
        });
    http_.set_error_handler([this](const httplib::Request&,
                                   httplib::Response& response) {
      if (response.body.empty()) {
        Plain(response, response.status,
              "cannot answer: HTTP status " + std::to_string(response.status));
        metrics_.Refused(Refusal::kOther);
      }
    });
    http_.Get("/api/search", [this](const httplib::Request& request,
                                    httplib::Response& response) {
      SearchHandler(request, response);
    });
    http_.Get("/api/explain", [this](const httplib::Request& request,
                                     httplib::Response& response) {
      ExplainHandler(request, response);
    });
    http_.Get("/api/file", [this](const httplib::Request& request,
                                  httplib::Response& response) {
      FileHandler(request, response);
    });
    http_.Get("/healthz",
              [](const httplib::Request&, httplib::Response& response) {
                response.set_content("ok\n", "text/plain; charset=utf-8");
              });
    http_.Get("/metrics", [this](const httplib::Request&,
                                 httplib::Response& response) {
      Freshness fresh = watcher_.Fresh();
      std::size_t bytes = fresh.index ? fresh.index->Summary().indexBytes : 0;
      response.set_content(metrics_.Text(watcher_.Figures(), cache_.figures(),
                                         overlay_.figures(), keeper_.Figures(),
                                         fresh.indexUpdatedAtNs, bytes),
                           "text/plain; version=0.0.4; charset=utf-8");
    });
    http_.Get(R"(/([A-Za-z0-9_.\-/]*))", [this](const httplib::Request& request,
                                                httplib::Response& response) {
      PageHandler(request, response);
    });
  }

  // What a search searches with: the watch's word, unless told not to take
  // it.
  Freshness Fresh() {
    Freshness fresh = watcher_.Fresh();
    if (options_.checkStatus) fresh.trusted = false;
    return fresh;
  }

  // The list of the walk's files as of `fresh`: the one kept, or one
  // brought up to date when something a walk sees changed since it was made.
  std::shared_ptr<const WalkList> Listed(const Freshness& fresh,
                                         const std::atomic<bool>& cancel) {
    return keeper_.Listed(fresh.structure, cancel);
  }

  // A search's reading threads: the machine's share of each search under
  // way, so that one search alone has all of it and many share it without
  // handing files to and fro.
  unsigned ReadingThreads() {
    unsigned cores = options_.threads != 0
                         ? options_.threads
                         : std::max(1u, std::thread::hardware_concurrency());
    int running = std::max(1, metrics_.running().load());
    return std::clamp<unsigned>(cores / static_cast<unsigned>(running), 1,
                                kMostReadingThreads);
  }

  // The answer to `request` on the local socket (LocalSocket.h), with the
  // events drained first. The files in which the server's kept results of
  // its own search of each condition (as /api/search makes it) select no
  // line are left out of a list for a client that selects as it does; a
  // condition with a file whose result is not kept is searched in the
  // background after, so that the next question finds it kept.
  std::string Local(std::string_view request) {
    Freshness fresh = Fresh();
    std::atomic<bool> cancel{false};
    bool listed = false;
    std::vector<std::string> asked;
    std::vector<bool> unkept;
    std::uint64_t leftOut = 0;
    UnselectedFunction unselected =
        [&](const std::vector<std::string>& conditions)
        -> std::function<bool(const std::string&)> {
      if (options_.cacheMebibytes == 0 || !fresh.trusted) return nullptr;
      std::vector<std::uint64_t> queries;
      for (const std::string& condition : conditions) {
        SearchRequest request;
        request.condition = condition;
        queries.push_back(cache_.Query(ResultKey(request)));
      }
      asked = conditions;
      unkept.assign(conditions.size(), false);
      return [&, queries](const std::string& path) {
        bool none = true;
        for (std::size_t i = 0; i < queries.size(); ++i) {
          std::shared_ptr<const FileResult> kept =
              cache_.Find(queries[i], path, fresh);
          if (kept == nullptr) {
            unkept[i] = true;
            none = false;
          } else if (!kept->problem.ok() || kept->oversize || kept->binary ||
                     kept->selected != 0) {
            none = false;
          }
        }
        leftOut += none;
        return none;
      };
    };
    std::string answer = AnswerLocal(
        request, fresh, roots_, [&] { return Listed(fresh, cancel); },
        unselected, &listed);
    metrics_.LocalAnswer(listed);
    if (listed) metrics_.Unselected(leftOut);
    for (std::size_t i = 0; i < unkept.size(); ++i) {
      if (unkept[i]) warmer_.Ask(asked[i]);
    }
    return answer;
  }

  // A search made for the results it keeps, its answer thrown away.
  void Warm(const std::string& condition, const std::atomic<bool>& cancel) {
    Freshness fresh = Fresh();
    if (!fresh.trusted) return;
    std::shared_ptr<const WalkList> list = Listed(fresh, cancel);
    if (list == nullptr) return;
    SearchRequest request;
    request.condition = condition;
    try {
      RunSearch(
          request, roots_, fresh, list.get(), cancel,
          [](std::string_view) { return true; }, [](const std::string&) {},
          {&cache_, &compiled_, &overlay_, 2});
    } catch (const std::exception& error) {
      Log(std::string("a search in the background failed: ") + error.what());
    }
  }

  static void Secure(httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    if (!response.has_header("Cache-Control")) {
      response.set_header("Cache-Control", "no-store");
    }
  }

  static void Plain(httplib::Response& response, int status,
                    const std::string& message) {
    response.status = status;
    response.set_content(message + "\n", "text/plain; charset=utf-8");
  }

  static void JsonError(httplib::Response& response, int status,
                        const std::string& json) {
    response.status = status;
    response.set_content(json + "\n", "application/json");
  }

  // Requests for another host (DNS rebinding) and methods other than GET
  // and HEAD are answered here, before any route.
  httplib::Server::HandlerResponse Screen(const httplib::Request& request,
                                          httplib::Response& response) {
    metrics_.Request();
    std::string host = request.get_header_value("Host");
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      metrics_.Refused(Refusal::kHost);
      Plain(response, 421, "this server does not answer for that host");
      Secure(response);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      metrics_.Refused(Refusal::kOther);
      Plain(response, 405, "only GET and HEAD are served");
      response.set_header("Allow", "GET, HEAD");
      Secure(response);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void SearchHandler(const httplib::Request& request,
                     httplib::Response& response) {
    auto search = std::make_shared<SearchRequest>();
    std::string error;
    if (!ParseSearchRequest(request.params, search.get(), &error)) {
      metrics_.Refused(Refusal::kBadQuery);
      return JsonError(response, 400,
                       "{\"ok\":false,\"error\":\"bad_request\",\"message\":" +
                           Quoted(error) + "}");
    }
    condengine::ConditionEngine engine;
    std::string refusal;
    if (!PrepareForSearch(search->condition, &engine, &refusal)) {
      metrics_.Refused(Refusal::kBadQuery);
      return JsonError(response, 400, refusal);
    }
    if (metrics_.running().fetch_add(1) >=
        static_cast<int>(options_.maxQueries)) {
      metrics_.running().fetch_sub(1);
      metrics_.Refused(Refusal::kBusy);
      response.set_header("Retry-After", "1");
      return Plain(response, 503, "too many searches at once; try again");
    }
    // What finished before the request came is seen: the events are read
    // now, before the answer starts.
    auto fresh = std::make_shared<Freshness>(Fresh());
    auto start = Clock::now();
    auto cancel = deadlines_.Add(start + options_.timeLimit);
    auto slot = std::make_shared<std::atomic<bool>>(false);  // given up
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [this, search, fresh, cancel, start, slot](std::size_t,
                                                   httplib::DataSink& sink) {
          SearchOutcome outcome;
          try {
            std::shared_ptr<const WalkList> list =
                fresh->trusted ? Listed(*fresh, *cancel) : nullptr;
            outcome = RunSearch(
                *search, roots_, *fresh, list.get(), *cancel,
                [&sink](std::string_view piece) {
                  return sink.write(piece.data(), piece.size());
                },
                [this](const std::string&) { metrics_.Problem(); },
                {&cache_, &compiled_, &overlay_, ReadingThreads(), &finds_});
          } catch (const std::exception& error) {
            // Out of memory or threads: this search ends, unfinished (its
            // stream has no summary); the server goes on.
            Log(std::string("a search failed: ") + error.what());
            outcome.stopped = true;
          }
          double seconds =
              std::chrono::duration<double>(Clock::now() - start).count();
          metrics_.Query(seconds, outcome.checkedStatus, outcome.stopped,
                         outcome.cut);
          // The search's place is given up before its last chunk goes, so
          // that the client's next search finds it free.
          if (!slot->exchange(true)) metrics_.running().fetch_sub(1);
          sink.done();
          return true;
        },
        [this, slot](bool) {
          if (!slot->exchange(true)) metrics_.running().fetch_sub(1);
        });
  }

  void ExplainHandler(const httplib::Request& request,
                      httplib::Response& response) {
    if (request.params.size() != 1 || !request.has_param("q")) {
      metrics_.Refused(Refusal::kBadQuery);
      return JsonError(response, 400,
                       "{\"ok\":false,\"error\":\"bad_request\",\"message\":"
                       "\"/api/explain takes q and nothing else\"}");
    }
    response.set_content(ExplainJson(request.get_param_value("q")) + "\n",
                         "application/json");
  }

  static bool LineNumber(const httplib::Request& request, const char* name,
                         std::size_t fallback, std::size_t* out) {
    if (!request.has_param(name)) {
      *out = fallback;
      return true;
    }
    std::string value = request.get_param_value(name);
    auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), *out);
    return !value.empty() && error == std::errc() &&
           end == value.data() + value.size() && *out >= 1;
  }

  void FileHandler(const httplib::Request& request,
                   httplib::Response& response) {
    std::size_t start = 1, end = 0;
    bool known = std::all_of(
        request.params.begin(), request.params.end(), [](const auto& p) {
          return p.first == "path" || p.first == "start" || p.first == "end";
        });
    if (!known || request.get_param_value_count("path") != 1 ||
        request.get_param_value_count("start") > 1 ||
        request.get_param_value_count("end") > 1 ||
        !LineNumber(request, "start", 1, &start) ||
        !LineNumber(request, "end", start + 99, &end) || end < start ||
        end - start >= kMostFileLines) {
      metrics_.Refused(Refusal::kBadQuery);
      return JsonError(
          response, 400,
          "{\"ok\":false,\"error\":\"bad_request\",\"message\":\"/api/file "
          "takes path, and start and end from 1, at most 10000 lines\"}");
    }
    std::string path = request.get_param_value("path");
    int fd = -1;
    Access access = OpenServedFile(path, roots_, &fd);
    if (access == Access::kRefused) {
      metrics_.Refused(Refusal::kPath);
      return JsonError(response, 403,
                       "{\"ok\":false,\"error\":\"not_served\",\"message\":"
                       "\"that path is not a file of a served tree\"}");
    }
    if (access == Access::kNotFound) {
      metrics_.Refused(Refusal::kPath);
      return JsonError(response, 404,
                       "{\"ok\":false,\"error\":\"not_found\",\"message\":"
                       "\"no such file in a served tree\"}");
    }
    std::string json;
    bool read = FileLinesJson(fd, path, start, end, &json);
    close(fd);
    if (!read) {
      return JsonError(response, 500,
                       "{\"ok\":false,\"error\":\"unreadable\",\"message\":"
                       "\"the file cannot be read\"}");
    }
    response.set_content(json + "\n", "application/json");
  }

  void PageHandler(const httplib::Request& request,
                   httplib::Response& response) {
    std::string name = request.matches[1];
    if (name.empty()) name = "index.html";
    for (const WebFile& file : WebFiles()) {
      if (file.name == name) {
        response.set_content(std::string(file.content), ContentTypeOf(name));
        response.set_header("Cache-Control", "no-cache");
        return;
      }
    }
    metrics_.Refused(Refusal::kOther);
    Plain(response, 404, "not found");
  }

  void WaitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);  // sent by stopSignals to end this thread
    int signal = 0;
    sigwait(&set, &signal);
    if (signal == SIGUSR1) return;
    stopping_ = true;
    Log("stopping: no new connections; the searches under way finish");
    http_.stop();
  }

  void stopSignals() {
    if (!stopping_) kill(getpid(), SIGUSR1);
  }

  const ServeOptions& options_;
  const std::vector<std::string> roots_;
  const std::string indexDirectory_;
  ResultCache cache_;  // told of drops by watcher_, so made before it
  CompiledConditions compiled_;
  SharedFinds finds_;
  Watcher watcher_;
  ListKeeper keeper_;                 // the walk's files, kept
  TrigramOverlay overlay_{watcher_};  // made after watcher_: stopped first
  Warmer warmer_{
      [this](const std::string& condition, const std::atomic<bool>& cancel) {
        Warm(condition, cancel);
      }};
  LocalSocket local_;
  Metrics metrics_;
  Deadlines deadlines_;
  httplib::Server http_;
  int listening_ = -1;  // the listening socket, when the library made one
  std::vector<std::string> hosts_;
  std::atomic<bool> stopping_{false};
};

// File systems whose changes may come from elsewhere than this kernel,
// which inotify then does not see, by statfs's f_type.
constexpr std::pair<unsigned long, const char*> kRemoteFileSystems[] = {
    {0x6969, "NFS"},      {0x517B, "SMB"},       {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB2"}, {0x65735546, "FUSE"},  {0x00C36400, "Ceph"},
    {0x5346414F, "AFS"},  {0x01021997, "9P"},    {0x73757245, "Coda"},
    {0x01161970, "GFS2"}, {0x7461636F, "OCFS2"}, {0x0BD00BD0, "Lustre"},
};

// The name of the network file system `path` is on, or null.
const char* RemoteFileSystem(const std::string& path) {
  struct statfs status;
  if (statfs(path.c_str(), &status) != 0) return nullptr;
  for (const auto& [type, name] : kRemoteFileSystems) {
    if (static_cast<unsigned long>(status.f_type) == type) return name;
  }
  return nullptr;
}

}  // namespace

bool ParseServeOptions(int argc, char* const* argv, ServeOptions* options,
                       std::string* error) {
  enum : int {
    kAllowHost = 256,
    kIndexDir,
    kMaxQueries,
    kWorkers,
    kTimeLimit,
    kClientTimeout,
    kCheckStatus,
    kCacheSize,
  };
  static const struct option kLong[] = {
      {"listen", required_argument, nullptr, 'l'},
      {"allow-host", required_argument, nullptr, kAllowHost},
      {"index-dir", required_argument, nullptr, kIndexDir},
      {"max-queries", required_argument, nullptr, kMaxQueries},
      {"workers", required_argument, nullptr, kWorkers},
      {"threads", required_argument, nullptr, 'j'},
      {"time-limit", required_argument, nullptr, kTimeLimit},
      {"client-timeout", required_argument, nullptr, kClientTimeout},
      {"check-status", no_argument, nullptr, kCheckStatus},
      {"cache-size", required_argument, nullptr, kCacheSize},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt_long(argc, argv, "l:j:h", kLong, nullptr)) != -1;) {
    unsigned long value = 0;
    std::string name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    name = name.substr(0, name.find('='));  // the option, not its value
    switch (c) {
      case 'l':
        if (!ParseListen(optarg, options)) {
          *error = "--listen takes HOST:PORT, not " + std::string(optarg);
          return false;
        }
        break;
      case kAllowHost:
        options->allowedHosts.push_back(optarg);
        break;
      case kIndexDir:
        options->indexDirectory = optarg;
        break;
      case 'j':
        if (!ParseCount(optarg, 4096, &value)) {
          *error = "--threads takes a number from 1 to 4096";
          return false;
        }
        options->threads = static_cast<unsigned>(value);
        break;
      case kMaxQueries:
      case kWorkers:
        if (!ParseCount(optarg, 4096, &value)) {
          *error = name + " takes a number from 1 to 4096";
          return false;
        }
        (c == kMaxQueries ? options->maxQueries : options->workers) =
            static_cast<unsigned>(value);
        break;
      case kTimeLimit:
        if (!ParseCount(optarg, 3600000, &value)) {
          *error = "--time-limit takes milliseconds, from 1 to 3600000";
          return false;
        }
        options->timeLimit = std::chrono::milliseconds(value);
        break;
      case kClientTimeout:
        if (!ParseCount(optarg, 3600, &value)) {
          *error = "--client-timeout takes seconds, from 1 to 3600";
          return false;
        }
        options->clientTimeout = std::chrono::seconds(value);
        break;
      case kCheckStatus:
        options->checkStatus = true;
        break;
      case kCacheSize:
        if (std::string_view(optarg) == "0") {
          options->cacheMebibytes = 0;
        } else if (!ParseCount(optarg, 65536, &value)) {
          *error = "--cache-size takes mebibytes, from 0 to 65536";
          return false;
        } else {
          options->cacheMebibytes = value;
        }
        break;
      case 'h':
        options->help = true;
        return true;
      default:
        *error = "unknown option or missing value: " + name;
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) options->trees.push_back(argv[i]);
  if (options->trees.empty()) {
    *error = "no tree to serve";
    return false;
  }
  return true;
}

int Serve(const ServeOptions& options) {
  std::vector<std::string> roots;
  for (const std::string& tree : options.trees) {
    std::string real = condsearch::RealPath(tree);
    struct stat status;
    if (real.empty() || stat(real.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
      Log("cannot serve " + tree + ": not a readable directory");
      return 2;
    }
    if (std::find(roots.begin(), roots.end(), real) == roots.end()) {
      roots.push_back(real);
    }
  }
  ServeOptions settled = options;
  for (const std::string& root : roots) {
    if (const char* remote = RemoteFileSystem(root);
        remote != nullptr && !settled.checkStatus) {
      Log(root + " is on " + remote +
          ", whose changes from other machines inotify does not see: every "
          "search checks every file's status");
      settled.checkStatus = true;
    }
  }
  std::string indexDirectory = options.indexDirectory.empty()
                                   ? condindex::DefaultIndexDirectory()
                                   : options.indexDirectory;
#ifdef M_ARENA_MAX
  // glibc gives each thread that allocates at once an arena of its own, up
  // to eight per core, and keeps what was freed in each: with a connection's
  // thread and reading threads per search, the server's memory would follow
  // its busiest moment in every arena. One arena a core is shared instead:
  // fewer make the threads running at once wait for each other's
  // allocations (on a busy machine, for one that lost its core holding an
  // arena's lock).
  mallopt(M_ARENA_MAX,
          std::clamp(static_cast<int>(std::thread::hardware_concurrency()),
                     kFewestArenas, kMostArenas));
#endif
  // Each connection takes a descriptor, also while it waits for a worker:
  // the soft limit is raised to the hard one, so that a crowd of connections
  // waits instead of being turned away at the door with the clients among
  // them.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The signals are taken by one thread, with sigwait: blocked in all.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto service =
      std::make_unique<Service>(options, std::move(roots), indexDirectory);
  return service->Run();
}

}  // namespace condserve
