// The search server's list of files brought up to date (UpdateList) after a
// few of its directories' names changed, on a large tree: the Linux source
// tree unpacked by bench/condgrep_bench.py (~/.cache/condengine-bench/linux),
// or the tree $CONDENGINE_WALKLIST_TREE names. The directories said to have
// changed are spread over the list (every n-th) and are listed again as they
// are; an iteration makes the new list from the first one and drops it, so
// it counts the copy of every part that stayed and the freeing of the list.
// A walk of the whole tree (ListFiles) is beside it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/condserve/WalkList.h"

namespace {

using condserve::ListRecipe;
using condserve::StructureChanges;
using condserve::WalkList;

std::vector<std::string> Roots() {
  const char* named = std::getenv("CONDENGINE_WALKLIST_TREE");
  const char* home = std::getenv("HOME");
  std::string tree = named ? named
                     : home
                         ? std::string(home) + "/.cache/condengine-bench/linux"
                         : "";
  char* real = realpath(tree.c_str(), nullptr);
  if (real == nullptr) return {};
  std::vector<std::string> roots{real};
  free(real);
  return roots;
}

const std::atomic<bool> kGoOn{false};

std::shared_ptr<WalkList> Walk(const std::vector<std::string>& roots) {
  return condserve::ListFiles(roots, kGoOn, [](const std::string&) {});
}

void BM_UpdateList(benchmark::State& state) {
  std::vector<std::string> roots = Roots();
  std::shared_ptr<WalkList> old = roots.empty() ? nullptr : Walk(roots);
  if (old == nullptr || old->files.empty()) {
    state.SkipWithError("no tree to list (CONDENGINE_WALKLIST_TREE)");
    return;
  }
  StructureChanges changes;
  changes.structure = 1;
  auto changed = static_cast<std::size_t>(state.range(0));
  std::size_t step =
      std::max<std::size_t>(old->directories.size() / changed, 1);
  for (std::size_t i = step / 2; i < old->directories.size(); i += step) {
    changes.listings.emplace_back(old->directories[i]);
  }
  std::size_t files = 0;
  for (auto _ : state) {
    ListRecipe recipe;
    std::shared_ptr<WalkList> made = condserve::UpdateList(
        *old, changes, roots, kGoOn, [](const std::string&) {}, &recipe);
    files = made->files.size();
    benchmark::DoNotOptimize(made);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["directories"] = static_cast<double>(old->directories.size());
}
BENCHMARK(BM_UpdateList)
    ->ArgName("changed")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond);

void BM_ListFiles(benchmark::State& state) {
  std::vector<std::string> roots = Roots();
  if (roots.empty()) {
    state.SkipWithError("no tree to list (CONDENGINE_WALKLIST_TREE)");
    return;
  }
  for (auto _ : state) {
    std::shared_ptr<WalkList> list = Walk(roots);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
