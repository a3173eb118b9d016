// The server's figures, written in the Prometheus text format for /metrics.
//
// Thread safety: every method may be called from any thread.

#ifndef CONDENGINE_TOOLS_CONDSERVE_METRICS_H_
#define CONDENGINE_TOOLS_CONDSERVE_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/condserve/ResultCache.h"
#include "tools/condserve/TrigramOverlay.h"
#include "tools/condserve/WalkList.h"
#include "tools/condserve/Watcher.h"

namespace condserve {

// Why a request was turned away, each counted apart.
enum class Refusal : std::size_t {
  kHost,      // a Host header not of the listening address
  kBusy,      // too many queries at once
  kBadQuery,  // parameters that cannot be read, or a refused condition
  kPath,      // a file /api/file does not serve
  kOther,     // too long, bad method, unknown page
  kCount,
};

class Metrics {
 public:
  // The upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {
      0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};

  void Query(double seconds, bool checkedStatus, bool stopped, bool cut);
  void Request() { ++requests_; }
  void Refused(Refusal why) { ++refused_[static_cast<std::size_t>(why)]; }
  void Problem() { ++problems_; }
  // An answer on the local socket: the files to read, or the changes.
  void LocalAnswer(bool listed) { ++(listed ? localLists_ : localChanges_); }
  void Unselected(std::uint64_t files) { unselected_ += files; }
  std::atomic<int>& running() { return running_; }

  // The text for /metrics, with the watch's, the result cache's and the
  // walk lists' figures and the index's age.
  std::string Text(const WatchFigures& watch, const ResultCache::Figures& cache,
                   const TrigramOverlay::Figures& overlay,
                   const ListFigures& lists, std::int64_t indexUpdatedAtNs,
                   std::size_t indexBytes) const;

 private:
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> queries_{0};
  std::atomic<std::uint64_t> fallbacks_{0};
  std::atomic<std::uint64_t> stopped_{0};
  std::atomic<std::uint64_t> cut_{0};
  std::atomic<std::uint64_t> problems_{0};
  std::atomic<std::uint64_t> localLists_{0};
  std::atomic<std::uint64_t> unselected_{0};
  std::atomic<std::uint64_t> localChanges_{0};
  std::atomic<std::uint64_t> latencyNanos_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> histogram_{};
  std::array<std::atomic<std::uint64_t>,
             static_cast<std::size_t>(Refusal::kCount)>
      refused_{};
  std::atomic<int> running_{0};
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_METRICS_H_
