/*
 * Counts what the search server does and renders the counts as a page in the Prometheus text
 * format. A finished search is folded into the counters and the latency histogram by Query, while
 * the header's inline methods raise the rest. Text then reads them and joins them with the figures
 * its caller passes for the watch, the cache, the overlay, the lists and the index. The counters
 * are separate atomics read without a lock, so a page made while searches finish can mix counts
 * from slightly different moments.
 */
#include "tools/condserve/Metrics.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace condserve {
namespace {

// The label values of condserve_refused_total. The order here sets just the order on the page,
// since Text finds a count by the enum value and not by the position in this table.
constexpr std::pair<Refusal, const char*> kRefusalNames[] = {
    {Refusal::kHost, "host"},          {Refusal::kBusy, "busy"},
    {Refusal::kBadQuery, "bad_query"}, {Refusal::kPath, "path"},
    {Refusal::kOther, "other"},
};
// Stops the build when a Refusal is added without a name. It compares counts alone, so a value
// must not be listed twice in place of another.
static_assert(std::size(kRefusalNames) ==
              static_cast<std::size_t>(Refusal::kCount));

// Writes a metric that has a single sample and no labels; those with labels or buckets are put
// together in Text. Nothing is escaped, so `help` must hold no line break or backslash.
void Line(std::string& out, const char* name, const char* type,
          const char* help, const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " +
         type + "\n" + name + " " + value + "\n";
}

}  // namespace

void Metrics::Query(double seconds, bool checkedStatus, bool stopped,
                    bool cut) {
  ++queries_;
  fallbacks_ += checkedStatus;
  stopped_ += stopped;
  cut_ += cut;
  // Kept as whole nanoseconds so that the sum is an integer atomic: 0.25 s adds 250000000.
  // `seconds` must not be negative, as the conversion to unsigned would then be undefined.
  latencyNanos_ += static_cast<std::uint64_t>(seconds * 1e9);
  // Finds the first bound not below `seconds`: 0.003 passes 0.001 and 0.002 and lands in slot 2
  // (0.005), while exactly 0.002 stays in slot 1, as the label "le" demands. Above 5 the loop ends
  // at 12, the extra slot for +Inf.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  ++histogram_[bucket];
}

// Monitoring stores its series under these names and labels, so renaming one breaks the queries
// and alerts built on it.
std::string Metrics::Text(const WatchFigures& watch,
                          const ResultCache::Figures& cache,
                          const TrigramOverlay::Figures& overlay,
                          const ListFigures& lists,
                          std::int64_t indexUpdatedAtNs,
                          std::size_t indexBytes) const {
  std::string out;
  // The parameter type makes an atomic member load its value here; std::to_string given the atomic
  // itself would find its overloads ambiguous.
  auto count = [](std::uint64_t value) { return std::to_string(value); };
  Line(out, "condserve_requests_total", "counter", "HTTP requests received.",
       count(requests_));
  Line(out, "condserve_queries_total", "counter", "Searches answered.",
       count(queries_));
  Line(out, "condserve_queries_running", "gauge", "Searches running now.",
       std::to_string(running_.load()));
  Line(out, "condserve_fallbacks_total", "counter",
       "Searches that checked every file's status (the watch could not "
       "vouch).",
       count(fallbacks_));
  Line(out, "condserve_queries_stopped_total", "counter",
       "Searches stopped by their time limit or their client.",
       count(stopped_));
  Line(out, "condserve_queries_cut_total", "counter",
       "Searches whose lines were cut at max.", count(cut_));
  Line(out, "condserve_search_problems_total", "counter",
       "Files or directories a search could not read.", count(problems_));
  // Two samples share this name, and the format wants HELP and TYPE once, ahead of both, so Line
  // does not fit.
  out +=
      "# HELP condserve_local_answers_total Answers to condgrep on the local "
      "socket, by kind: the files to read, or the changes.\n"
      "# TYPE condserve_local_answers_total counter\n"
      "condserve_local_answers_total{kind=\"files\"} " +
      count(localLists_) +
      "\n"
      "condserve_local_answers_total{kind=\"changes\"} " +
      count(localChanges_) + "\n";
  Line(out, "condserve_local_unselected_total", "counter",
       "Files left out of lists for condgrep, whose kept results select no "
       "line.",
       count(unselected_));
  out +=
      "# HELP condserve_refused_total Requests turned away, by reason.\n"
      "# TYPE condserve_refused_total counter\n";
  for (const auto& [why, name] : kRefusalNames) {
    out += std::string("condserve_refused_total{reason=\"") + name + "\"} " +
           count(refused_[static_cast<std::size_t>(why)]) + "\n";
  }
  out +=
      "# HELP condserve_query_seconds Time to answer a search.\n"
      "# TYPE condserve_query_seconds histogram\n";
  // histogram_ counts a search in one slot, but Prometheus buckets include those below them. With
  // one search in slot 1 and one in slot 2, the buckets read 0, 1, 2 and stay at 2 up to +Inf.
  std::uint64_t cumulative = 0;
  char bound[32];
  for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
    cumulative += histogram_[i];
    if (i < kBuckets.size()) {
      std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    out += std::string("condserve_query_seconds_bucket{le=\"") + bound +
           "\"} " + count(cumulative) + "\n";
  }
  char sum[32];
  std::snprintf(sum, sizeof sum, "%.9f", latencyNanos_ / 1e9);
  // The count is the running total, not queries_, so that it equals the +Inf bucket even when a
  // search finishes while the page is made.
  out += std::string("condserve_query_seconds_sum ") + sum +
         "\ncondserve_query_seconds_count " + count(cumulative) + "\n";
  Line(out, "condserve_watch_events_total", "counter",
       "File events read from inotify.", count(watch.events));
  Line(out, "condserve_watch_overflows_total", "counter",
       "Overflows of inotify's event queue.", count(watch.overflows));
  Line(out, "condserve_watch_failures_total", "counter",
       "Directories that could not be watched.", count(watch.watchFailures));
  Line(out, "condserve_watch_resyncs_total", "counter",
       "Times the watches were set again after trust was lost.",
       count(watch.resyncs));
  Line(out, "condserve_watches", "gauge", "Directories watched.",
       count(watch.watches));
  Line(out, "condserve_watch_trusted", "gauge",
       "1 when the watch vouches for the files it saw no change of.",
       watch.trusted ? "1" : "0");
  Line(out, "condserve_list_walks_total", "counter",
       "Lists of the walk's files made by walking every served tree.",
       count(lists.walks));
  Line(out, "condserve_list_updates_total", "counter",
       "Lists of the walk's files made from the one before, by listing again "
       "the directories that changed.",
       count(lists.updates));
  Line(out, "condserve_overlay_entries", "gauge",
       "Files and directories changed since the index was brought up to "
       "date, read directly by searches.",
       count(watch.dirty));
  Line(out, "condserve_index_updates_total", "counter",
       "Updates of the on-disk index done by the server.", count(watch.folds));
  Line(out, "condserve_index_update_failures_total", "counter",
       "Updates of the on-disk index that failed.", count(watch.foldFailures));
  Line(out, "condserve_overlay_trigram_files", "gauge",
       "Changed files whose trigrams the overlay keeps.", count(overlay.files));
  Line(out, "condserve_overlay_trigrams", "gauge",
       "Trigrams the overlay keeps, in all.", count(overlay.trigrams));
  Line(out, "condserve_overlay_reads_total", "counter",
       "Changed files the overlay read for their trigrams.",
       count(overlay.reads));
  Line(out, "condserve_cache_hits_total", "counter",
       "Files whose result a search took from the result cache.",
       count(cache.hits));
  Line(out, "condserve_cache_misses_total", "counter",
       "Files a search looked for in the result cache and read.",
       count(cache.misses));
  Line(out, "condserve_cache_results", "gauge",
       "Files' results kept in the result cache.", count(cache.results));
  Line(out, "condserve_cache_bytes", "gauge",
       "Memory the result cache's results take, roughly.", count(cache.bytes));
  Line(out, "condserve_index_bytes", "gauge", "Size of the index file.",
       count(indexBytes));
  // An update time of 0 stands for no index and gives -1. Otherwise nanoseconds are brought to
  // seconds first: a clock at 100 and an update at 97500000000 give 2.500.
  double age = indexUpdatedAtNs == 0 ? -1
                                     : static_cast<double>(std::time(nullptr)) -
                                           indexUpdatedAtNs / 1e9;
  char ageText[32];
  std::snprintf(ageText, sizeof ageText, "%.3f", age);
  Line(out, "condserve_index_age_seconds", "gauge",
       "Seconds since the index's last update began (-1: no index).", ageText);
  return out;
}

}  // namespace condserve
