// The ways to find a large set's words, side by side: Hyperscan's literal
// database (or, with CHUNK, databases of CHUNK words each, scanned one after
// the other) and the word automaton, each built for the first N words of a
// file (one a line), caseless, and scanned over MiB of a tree's .c and .h
// files on one thread. Prints, for each N: the build's seconds and the peak
// memory it added, the matcher's size, the scan's MB/s (both in the
// thread's CPU time) and the matches,
// which must be the same for both. Give one N a run for the peaks.
//
// Usage: word_scan_bench WORDS_FILE TREE MiB CHUNK N...

#include <dirent.h>
#include <hs.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "search/DatabaseCache.h"
#include "search/WordAutomaton.h"

namespace {

// The thread's CPU time, which a busy machine's waits for a core leave out.
struct Clock {
  using time_point = double;
  static double now() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) +
           static_cast<double>(time.tv_nsec) / 1e9;
  }
};

double SecondsSince(Clock::time_point start) { return Clock::now() - start; }

// The bytes of the tree's .c and .h files, until `most` bytes.
void ReadTree(const std::string& directory, std::size_t most,
              std::string* text) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> entries;
  while (dirent* entry = readdir(listing)) entries.emplace_back(entry->d_name);
  closedir(listing);
  for (const std::string& name : entries) {
    if (text->size() >= most) break;
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      ReadTree(path, most, text);
    } else if (S_ISREG(status.st_mode) && name.size() > 2 &&
               (name.ends_with(".c") || name.ends_with(".h"))) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      *text += bytes.str();
    }
  }
}

// The peak resident memory so far, in MB.
double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

int Count(unsigned, unsigned long long, unsigned long long, unsigned,
          void* context) {
  ++*static_cast<std::size_t*>(context);
  return 0;
}

struct Row {
  double buildSeconds = 0;
  double peakAdded = 0;
  double megabytes = 0;
  double scanMBs = 0;
  std::size_t matches = 0;
};

void Print(const char* name, std::size_t words, const Row& row) {
  std::printf("| %zu | %s | %.3f | %.0f | %.1f | %.0f | %zu |\n", words, name,
              row.buildSeconds, row.peakAdded, row.megabytes, row.scanMBs,
              row.matches);
  std::fflush(stdout);
}

Row Hyperscan(const condsearch::LiteralSet& set, const std::string& text) {
  Row row;
  double before = PeakMegabytes();
  Clock::time_point start = Clock::now();
  hs_database* database = nullptr;
  if (!condsearch::CompileLiteralSet(set, &database).ok()) std::exit(1);
  row.buildSeconds = SecondsSince(start);
  row.peakAdded = PeakMegabytes() - before;
  std::size_t size = 0;
  hs_database_size(database, &size);
  row.megabytes = static_cast<double>(size) / 1e6;
  hs_scratch* scratch = nullptr;
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) std::exit(1);
  start = Clock::now();
  hs_scan(database, text.data(), static_cast<unsigned>(text.size()), 0, scratch,
          Count, &row.matches);
  row.scanMBs = static_cast<double>(text.size()) / 1e6 / SecondsSince(start);
  hs_free_scratch(scratch);
  hs_free_database(database);
  return row;
}

// The set compiled as databases of `chunk` words each, one after the other,
// and the text scanned with each in turn.
Row HyperscanInChunks(const condsearch::LiteralSet& set, std::size_t chunk,
                      const std::string& text) {
  Row row;
  double before = PeakMegabytes();
  Clock::time_point start = Clock::now();
  std::vector<hs_database*> databases;
  for (std::size_t first = 0; first < set.literals.size(); first += chunk) {
    std::size_t last = std::min(set.literals.size(), first + chunk);
    auto part = [&](const auto& all) {
      return std::vector(all.begin() + static_cast<std::ptrdiff_t>(first),
                         all.begin() + static_cast<std::ptrdiff_t>(last));
    };
    condsearch::LiteralSet piece{part(set.literals), part(set.flags),
                                 part(set.ids)};
    databases.push_back(nullptr);
    if (!condsearch::CompileLiteralSet(piece, &databases.back()).ok()) {
      std::exit(1);
    }
  }
  row.buildSeconds = SecondsSince(start);
  row.peakAdded = PeakMegabytes() - before;
  hs_scratch* scratch = nullptr;
  for (hs_database* database : databases) {
    std::size_t size = 0;
    hs_database_size(database, &size);
    row.megabytes += static_cast<double>(size) / 1e6;
    if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) std::exit(1);
  }
  start = Clock::now();
  for (hs_database* database : databases) {
    hs_scan(database, text.data(), static_cast<unsigned>(text.size()), 0,
            scratch, Count, &row.matches);
  }
  row.scanMBs = static_cast<double>(text.size()) / 1e6 / SecondsSince(start);
  hs_free_scratch(scratch);
  for (hs_database* database : databases) hs_free_database(database);
  return row;
}

Row Automaton(const condsearch::LiteralSet& set, const std::string& text) {
  Row row;
  double before = PeakMegabytes();
  Clock::time_point start = Clock::now();
  std::unique_ptr<condsearch::WordAutomaton> automaton;
  if (!condsearch::WordAutomaton::Build(set.literals, set.ids, true, &automaton)
           .ok()) {
    std::exit(1);
  }
  row.buildSeconds = SecondsSince(start);
  row.peakAdded = PeakMegabytes() - before;
  row.megabytes = static_cast<double>(automaton->MemoryBytes()) / 1e6;
  start = Clock::now();
  automaton->Scan(text, Count, &row.matches);
  row.scanMBs = static_cast<double>(text.size()) / 1e6 / SecondsSince(start);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: word_scan_bench WORDS_FILE TREE MiB CHUNK N...\n");
    return 2;
  }
  std::size_t chunk = std::strtoull(argv[4], nullptr, 10);
  std::vector<std::string> words;
  std::ifstream in(argv[1]);
  for (std::string word; std::getline(in, word);) {
    if (!word.empty()) words.push_back(word);
  }
  std::string text;
  ReadTree(argv[2], std::strtoull(argv[3], nullptr, 10) << 20, &text);
  std::printf("%zu words, %.1f MiB of text\n\n", words.size(),
              static_cast<double>(text.size()) / (1 << 20));
  std::printf(
      "| words | matcher | build s | peak MB added | size MB | scan MB/s "
      "| matches |\n|---|---|---|---|---|---|---|\n");
  for (int i = 5; i < argc; ++i) {
    std::size_t count = std::strtoull(argv[i], nullptr, 10);
    condsearch::LiteralSet set;
    for (std::size_t k = 0; k < count && k < words.size(); ++k) {
      set.literals.push_back(words[k]);
      set.flags.push_back(HS_FLAG_CASELESS);
      set.ids.push_back(static_cast<unsigned>(k));
    }
    // The automaton first: Hyperscan's peak would hide its own.
    Row automaton = Automaton(set, text);
    malloc_trim(0);
    Row hyperscan =
        chunk == 0 ? Hyperscan(set, text) : HyperscanInChunks(set, chunk, text);
    Print("automaton", set.literals.size(), automaton);
    Print(chunk == 0 ? "Hyperscan" : "Hyperscan in chunks", set.literals.size(),
          hyperscan);
    if (automaton.matches != hyperscan.matches) {
      std::fprintf(stderr, "the matchers disagree\n");
      return 1;
    }
  }
  return 0;
}
