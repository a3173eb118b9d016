#include "search/WordAutomaton.h"

#include <condengine/Folding.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

namespace condsearch {
namespace {

// States shallower than this have dense rows, as long as the rows take at
// most kMostDenseEntries entries (32 MiB): a scan of text spends most of its
// bytes there, and a row is one load where a search among children and
// failure links is several (at 228,000 random words over the Linux tree,
// about 230 MB/s against 170 with rows to depth 2 only).
constexpr std::size_t kDenseDepth = 5;
constexpr std::size_t kMostDenseEntries = std::size_t{1} << 23;

// A scan follows kLanes runs of lines at once, in blocks of about
// kLanes * kLaneBytes; a run stops to let the earlier ones be reported once
// it holds kMostWaiting matches back. Shorter data is scanned in one run.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kLaneBytes = std::size_t{16} << 10;
constexpr std::size_t kMostWaiting = 4096;

}  // namespace

// Builds the states a level at a time, breadth first, from the words sorted:
// the words through a state are a run of the sorted words, those ending
// there first, so a state's children are the runs that the byte at its
// depth splits it into, made in order.
class WordAutomaton::Builder {
 public:
  Builder(std::span<const std::string> words, std::span<const unsigned> ids,
          bool caseless, WordAutomaton& automaton)
      : words_(words), ids_(ids), automaton_(automaton) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      char c = static_cast<char>(byte);
      automaton_.fold_[byte] = static_cast<unsigned char>(
          caseless ? condengine::LowerCaseByte(c) : c);
    }
  }

  void Build() {
    FoldAndSort();
    ClassifyBytes();
    WordAutomaton& a = automaton_;
    NewState(0, 0, static_cast<std::uint32_t>(order_.size()), 0, 0);  // root
    std::size_t depth = 0;
    std::uint32_t levelEnd = 1;
    for (std::uint32_t state = 0; state < a.states_.size(); ++state) {
      if (state == levelEnd) {
        ++depth;
        levelEnd = static_cast<std::uint32_t>(a.states_.size());
      }
      AddChildren(state, depth);
      bool dense =
          depth < kDenseDepth &&
          (std::size_t{state} + 1) * a.classCount_ <= kMostDenseEntries &&
          a.denseStates_ == state;
      if (dense) AddDenseRow(state);
    }
    // One past the last state, where the children of the last end.
    a.states_.push_back({static_cast<std::uint32_t>(a.states_.size()), 0});
    a.idsBegin_.push_back(static_cast<std::uint32_t>(a.ids_.size()));
    LinkMatches();
    for (auto* table : {&a.idsBegin_, &a.nextMatch_, &a.dense_}) {
      table->shrink_to_fit();
    }
    a.states_.shrink_to_fit();
    a.label_.shrink_to_fit();
  }

 private:
  // The words folded, end to end, and their order sorted.
  void FoldAndSort() {
    std::vector<std::uint32_t> begins;
    for (const std::string& word : words_) {
      begins.push_back(static_cast<std::uint32_t>(bytes_.size()));
      for (char c : word) {
        bytes_ +=
            static_cast<char>(automaton_.fold_[static_cast<unsigned char>(c)]);
      }
    }
    begins.push_back(static_cast<std::uint32_t>(bytes_.size()));
    begins_ = std::move(begins);
    order_.resize(words_.size());
    std::iota(order_.begin(), order_.end(), 0u);
    order_.erase(
        std::remove_if(order_.begin(), order_.end(),
                       [&](std::uint32_t i) { return Word(i).empty(); }),
        order_.end());
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t x, std::uint32_t y) {
                int order = Word(x).compare(Word(y));
                return order != 0 ? order < 0 : x < y;
              });
  }

  // Class 0 for the bytes no word holds, one class for each byte held.
  void ClassifyBytes() {
    std::array<bool, 256> held{};
    for (char c : bytes_) held[static_cast<unsigned char>(c)] = true;
    WordAutomaton& a = automaton_;
    a.startsAtLines_ = !held['\n'];
    std::array<std::uint16_t, 256> classOfFolded{};
    a.classCount_ = 1;
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (held[byte]) {
        classOfFolded[byte] = static_cast<std::uint16_t>(a.classCount_++);
      }
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
      a.class_[byte] = classOfFolded[a.fold_[byte]];
    }
  }

  std::string_view Word(std::uint32_t i) const {
    return std::string_view(bytes_).substr(begins_[i],
                                           begins_[i + 1] - begins_[i]);
  }

  // A state at `depth`, reached by `label`, over the sorted words
  // [begin, end), with its failure link `link` (and the flag of the state
  // it names): it has a match when a word ends in it or in that state.
  std::uint32_t NewState(unsigned char label, std::uint32_t begin,
                         std::uint32_t end, std::size_t depth,
                         std::uint32_t link) {
    WordAutomaton& a = automaton_;
    auto state = static_cast<std::uint32_t>(a.states_.size());
    bool ends = begin < end && Word(order_[begin]).size() == depth;
    a.label_.push_back(label);
    a.states_.push_back({0, link | (ends ? kHasMatch : 0)});
    runBegin_.push_back(begin);
    runEnd_.push_back(end);
    return state;
  }

  // The words ending at `state`, at `depth`, and its children, with their
  // failure links.
  void AddChildren(std::uint32_t state, std::size_t depth) {
    WordAutomaton& a = automaton_;
    std::uint32_t begin = runBegin_[state];
    std::uint32_t end = runEnd_[state];
    a.idsBegin_.push_back(static_cast<std::uint32_t>(a.ids_.size()));
    for (; begin < end && Word(order_[begin]).size() == depth; ++begin) {
      a.ids_.push_back(ids_[order_[begin]]);
    }
    a.states_[state].firstChild = static_cast<std::uint32_t>(a.states_.size());
    std::uint32_t parentLink = a.states_[state].fail & ~kHasMatch;
    while (begin < end) {
      auto byte = static_cast<unsigned char>(Word(order_[begin])[depth]);
      std::uint32_t runEnd = begin + 1;
      while (runEnd < end &&
             static_cast<unsigned char>(Word(order_[runEnd])[depth]) == byte) {
        ++runEnd;
      }
      // The longest proper suffix of the child's path that is a state: the
      // parent's link followed by the byte (the root's children: the root).
      std::uint32_t link = state == 0 ? 0 : a.Next(parentLink, byte);
      NewState(byte, begin, runEnd, depth + 1, link);
      begin = runEnd;
    }
  }

  // The row of `state`, just given its children (the last states made):
  // each class to the child it leads to, else where the row of the state
  // its failure link names leads (the root's: to itself).
  void AddDenseRow(std::uint32_t state) {
    WordAutomaton& a = automaton_;
    std::size_t row = a.dense_.size();
    a.dense_.resize(row + a.classCount_, 0);
    if (state != 0) {
      std::size_t linked =
          std::size_t{a.states_[state].fail & ~kHasMatch} * a.classCount_;
      std::copy_n(a.dense_.begin() + static_cast<std::ptrdiff_t>(linked),
                  a.classCount_,
                  a.dense_.begin() + static_cast<std::ptrdiff_t>(row));
    }
    for (std::uint32_t child = a.states_[state].firstChild;
         child < a.states_.size(); ++child) {
      a.dense_[row + a.class_[a.label_[child]]] =
          child | (a.states_[child].fail & kHasMatch);
    }
    ++a.denseStates_;
  }

  // For each state, the next state along its failure links that ends a
  // word.
  void LinkMatches() {
    WordAutomaton& a = automaton_;
    a.nextMatch_.assign(a.states_.size(), kNone);
    auto ends = [&](std::uint32_t state) {
      return a.idsBegin_[state] != a.idsBegin_[state + 1];
    };
    for (std::uint32_t state = 1; state < a.states_.size(); ++state) {
      std::uint32_t link = a.states_[state].fail & ~kHasMatch;
      a.nextMatch_[state] = ends(link) ? link : a.nextMatch_[link];
    }
  }

  std::span<const std::string> words_;
  std::span<const unsigned> ids_;
  WordAutomaton& automaton_;
  std::string bytes_;                    // the words folded, end to end
  std::vector<std::uint32_t> begins_;    // where word i begins in bytes_
  std::vector<std::uint32_t> order_;     // the words sorted, empty ones out
  std::vector<std::uint32_t> runBegin_;  // the sorted words through a state
  std::vector<std::uint32_t> runEnd_;
};

Status WordAutomaton::Build(std::span<const std::string> words,
                            std::span<const unsigned> ids, bool caseless,
                            std::unique_ptr<WordAutomaton>* automaton) {
  std::size_t bytes = 0;
  for (const std::string& word : words) bytes += word.size();
  if (bytes > kMostBytes) {
    return Status::Error("the words are too long to be searched for at once");
  }
  std::unique_ptr<WordAutomaton> built(new WordAutomaton());
  Builder(words, ids, caseless, *built).Build();
  *automaton = std::move(built);
  return Status();
}

template <typename Report>
bool WordAutomaton::ReportEach(std::uint32_t state, std::size_t end,
                               Report&& report) const {
  if (idsBegin_[state] == idsBegin_[state + 1]) state = nextMatch_[state];
  for (; state != kNone; state = nextMatch_[state]) {
    for (std::uint32_t i = idsBegin_[state]; i < idsBegin_[state + 1]; ++i) {
      if (!report(ids_[i], end)) return false;
    }
  }
  return true;
}

bool WordAutomaton::Scan(std::string_view data, OnMatch onMatch,
                         void* context) const {
  if (!startsAtLines_ || data.size() < 2 * kLanes * kLaneBytes) {
    return ScanRange(data, 0, data.size(), 0, onMatch, context);
  }
  for (std::size_t begin = 0; begin < data.size();) {
    // A block of whole lines: to the last line end within the block's
    // bytes, else past a longer line.
    std::size_t end = std::min(data.size(), begin + kLanes * kLaneBytes);
    if (end < data.size()) {
      const void* last = memrchr(data.data() + begin, '\n', end - begin);
      const void* next =
          std::memchr(data.data() + end, '\n', data.size() - end);
      const char* lineEnd = static_cast<const char*>(last ? last : next);
      end = lineEnd ? static_cast<std::size_t>(lineEnd - data.data()) + 1
                    : data.size();
    }
    if (!ScanBlock(data, begin, end, onMatch, context)) return false;
    begin = end;
  }
  return true;
}

bool WordAutomaton::ScanRange(std::string_view data, std::size_t begin,
                              std::size_t end, std::uint32_t state,
                              OnMatch onMatch, void* context) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  auto report = [&](unsigned id, std::size_t at) {
    return onMatch(id, 0, at, 0, context) == 0;
  };
  for (std::size_t at = begin; at < end; ++at) {
    std::uint32_t next = Next(state, bytes[at]);
    state = next & ~kHasMatch;
    if ((next & kHasMatch) != 0 && !ReportEach(state, at + 1, report)) {
      return false;
    }
  }
  return true;
}

bool WordAutomaton::ScanBlock(std::string_view data, std::size_t begin,
                              std::size_t end, OnMatch onMatch,
                              void* context) const {
  // Each lane starts at a line's start, where a scan starts at the root.
  std::size_t from[kLanes + 1];
  from[0] = begin;
  from[kLanes] = end;
  for (std::size_t lane = 1; lane < kLanes; ++lane) {
    std::size_t target =
        std::max(from[lane - 1], begin + lane * (end - begin) / kLanes);
    const void* newline = std::memchr(data.data() + target, '\n', end - target);
    from[lane] = newline
                     ? static_cast<std::size_t>(
                           static_cast<const char*>(newline) - data.data()) +
                           1
                     : end;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::uint32_t state[kLanes] = {};
  std::vector<std::pair<unsigned, std::size_t>> waiting[kLanes];
  auto direct = [&](unsigned id, std::size_t at) {
    return onMatch(id, 0, at, 0, context) == 0;
  };
  // In step while every lane has bytes left and none holds too much back.
  std::size_t steps = end - begin;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    steps = std::min(steps, from[lane + 1] - from[lane]);
  }
  std::size_t step = 0;
  for (bool full = false; step < steps && !full; ++step) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      std::size_t at = from[lane] + step;
      std::uint32_t next = Next(state[lane], bytes[at]);
      state[lane] = next & ~kHasMatch;
      if ((next & kHasMatch) == 0) continue;
      if (lane == 0) {
        if (!ReportEach(state[0], at + 1, direct)) return false;
        continue;
      }
      ReportEach(state[lane], at + 1, [&](unsigned id, std::size_t to) {
        waiting[lane].emplace_back(id, to);
        return true;
      });
      full = full || waiting[lane].size() >= kMostWaiting;
    }
  }
  // Each lane in turn: what it held back, then the rest of its lines.
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (auto [id, at] : waiting[lane]) {
      if (!direct(id, at)) return false;
    }
    if (!ScanRange(data, from[lane] + step, from[lane + 1], state[lane],
                   onMatch, context)) {
      return false;
    }
  }
  return true;
}

std::size_t WordAutomaton::MemoryBytes() const {
  auto bytesOf = [](const auto& table) {
    return table.capacity() * sizeof table[0];
  };
  return sizeof *this + bytesOf(dense_) + bytesOf(states_) + bytesOf(label_) +
         bytesOf(idsBegin_) + bytesOf(ids_) + bytesOf(nextMatch_);
}

}  // namespace condsearch
