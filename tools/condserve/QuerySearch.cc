#include "tools/condserve/QuerySearch.h"

#include <condindex/Index.h>
#include <condprint/Printers.h>
#include <condsearch/IndexUpdate.h>
#include <condsearch/Search.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tools/condserve/Explain.h"
#include "tools/condserve/ResultCache.h"
#include "tools/condserve/TrigramOverlay.h"

namespace condserve {
namespace {

using condsearch::EntryKind;
using condsearch::ReportedLine;
using condsearch::Target;
using condsearch::WalkDirectory;
using condsearch::WalkEntry;

bool ParseNumber(const std::string& text, std::size_t most, std::size_t* out) {
  std::size_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() ||
      end != text.data() + text.size() || value > most) {
    return false;
  }
  *out = value;
  return true;
}

// The parameters /api/search takes, each with what reads it.
using Reader = bool (*)(const std::string& value, SearchRequest* request);
constexpr std::pair<const char*, Reader> kParameters[] = {
    {"q",
     [](const std::string& value, SearchRequest* request) {
       request->condition = value;
       return true;
     }},
    {"path",
     [](const std::string& value, SearchRequest* request) {
       if (value.empty() || value.size() > kLongestGlob ||
           request->globs.size() == kMostGlobs) {
         return false;
       }
       request->globs.push_back(value);
       return true;
     }},
    {"context",
     [](const std::string& value, SearchRequest* request) {
       return ParseNumber(value, kMostContext, &request->context);
     }},
    {"max",
     [](const std::string& value, SearchRequest* request) {
       return ParseNumber(value, kMostLines, &request->maxLines);
     }},
    {"files",
     [](const std::string& value, SearchRequest* request) {
       request->wholeFiles = value == "1";
       return value == "0" || value == "1";
     }},
};

// The sinks below count no line of a binary file found by the walk, as
// condgrep's JSON printer leaves such a file out of its figures (every file
// the server searches is found by the walk): "binary files uncounted".

// Passes the lines to the printer until `most` are printed, then counts
// the rest: the context that follows the last printed line is printed, no
// line after the next selected one is.
class CuttingSink : public condsearch::Sink {
 public:
  CuttingSink(condsearch::Sink& printer, std::size_t most, std::size_t after)
      : printer_(printer), most_(most), after_(after) {}

  void Begin(const Target& target) override {
    lastPrinted_ = 0;
    fileSelected_ = 0;
    closed_ = false;
    printing_ = !cut_;
    if (printing_) printer_.Begin(target);
  }
  bool Selected(const ReportedLine& line) override {
    ++selected_;
    ++fileSelected_;
    if (printing_ && !closed_ && printed_ < most_) {
      bool more = printer_.Selected(line);
      if (more) {
        ++printed_;
        lastPrinted_ = line.number;
      }
      return more;
    }
    if (printing_) closed_ = true;
    cut_ = true;
    return true;
  }
  void Context(const ReportedLine& line) override {
    if (printing_ && (!closed_ || line.number <= lastPrinted_ + after_)) {
      printer_.Context(line);
    }
  }
  void MoreMatches(const ReportedLine& line) override {
    if (printing_ && line.number == lastPrinted_) printer_.MoreMatches(line);
  }
  void ContextBreak() override {
    if (printing_ && !closed_) printer_.ContextBreak();
  }
  void PartDone() override {
    if (printing_) printer_.PartDone();
  }
  void End(const condsearch::FileSummary& summary) override {
    if (printing_) printer_.End(summary);
    if (summary.binary) selected_ -= fileSelected_;  // binary files uncounted
  }

  // A file searched elsewhere: `selected` lines, `printed` of them printed.
  void Account(std::size_t selected, std::size_t printed) {
    selected_ += selected;
    printed_ += printed;
  }

  bool cut() const { return cut_; }
  std::size_t selected() const { return selected_; }
  std::size_t printed() const { return printed_; }
  bool printing() const { return printing_; }

 private:
  condsearch::Sink& printer_;
  const std::size_t most_, after_;
  std::size_t selected_ = 0;
  std::size_t fileSelected_ = 0;  // of the file being searched
  std::size_t printed_ = 0;
  std::size_t lastPrinted_ = 0;
  bool cut_ = false;       // a selected line was not printed
  bool printing_ = false;  // the file's lines go to the printer
  bool closed_ = false;    // the file's printing ended at the cut
};

// Counts the lines a printer takes, passing everything on; or, without a
// printer, counts the selected lines alone, as CuttingSink does past the cut.
class CountingSink : public condsearch::Sink {
 public:
  explicit CountingSink(condsearch::Sink* printer) : printer_(printer) {}
  void Begin(const Target& target) override {
    selected_ = printed_ = 0;
    if (printer_) printer_->Begin(target);
  }
  bool Selected(const ReportedLine& line) override {
    ++selected_;
    if (!printer_) return true;
    bool more = printer_->Selected(line);
    printed_ += more;
    return more;
  }
  void Context(const ReportedLine& line) override {
    if (printer_) printer_->Context(line);
  }
  void MoreMatches(const ReportedLine& line) override {
    if (printer_) printer_->MoreMatches(line);
  }
  void ContextBreak() override {
    if (printer_) printer_->ContextBreak();
  }
  void PartDone() override {
    if (printer_) printer_->PartDone();
  }
  void End(const condsearch::FileSummary& summary) override {
    if (printer_) printer_->End(summary);
    binary_ = summary.binary;
    if (summary.binary) selected_ = 0;  // binary files uncounted
  }
  std::size_t selected() const { return selected_; }
  bool binary() const { return binary_; }
  std::size_t printed() const { return printed_; }

 private:
  condsearch::Sink* printer_;
  std::size_t selected_ = 0, printed_ = 0;
  bool binary_ = false;
};

// Where a printer's output collects: `take` is called with it when the
// printer may or must write it (past its bound), and Done tells the printer
// it was written.
class CollectedOutput : public condprint::PrintOutput {
 public:
  explicit CollectedOutput(std::function<void(bool full)> take)
      : take_(std::move(take)) {}
  void MayWrite(bool full) override { take_(full); }
  void Done() { Written(); }

 private:
  std::function<void(bool)> take_;
};

// The output, written in pieces of a useful size, or at once when a while
// has passed since the last piece.
class Output {
 public:
  explicit Output(const std::function<bool(std::string_view)>& write)
      : write_(write) {}

  bool Add(std::string_view text) {
    pending_ += text;
    auto now = Clock::now();
    if (pending_.size() >= kPiece || now - last_ >= kPatience) Flush();
    return ok_;
  }
  bool Flush() {
    if (ok_ && !pending_.empty()) ok_ = write_(pending_);
    pending_.clear();
    last_ = Clock::now();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPiece = 1 << 15;
  static constexpr std::chrono::milliseconds kPatience{10};
  const std::function<bool(std::string_view)>& write_;
  std::string pending_;
  Clock::time_point last_ = Clock::now();
  bool ok_ = true;
};

// One search, in the order of the walk, on the calling thread.
class Search {
 public:
  Search(const SearchRequest& request, const std::vector<std::string>& roots,
         const Freshness& fresh, const std::atomic<bool>& cancel,
         const condsearch::WordMatcher& matcher,
         const condengine::ConditionEngine& engine, Output& output,
         const std::function<void(const std::string&)>& problem,
         SearchOutcome& outcome, const SearchWith& with)
      : request_(request),
        fresh_(fresh),
        cache_(with.results != nullptr && fresh.trusted && fresh.dirty
                   ? with.results
                   : nullptr),
        overlay_(with.overlay != nullptr && fresh.trusted && fresh.dirty
                     ? with.overlay
                     : nullptr),
        finds_(with.finds != nullptr && fresh.trusted && fresh.dirty
                   ? with.finds
                   : nullptr),
        threads_(std::max(1u, with.threads)),
        cancel_(cancel),
        output_(output),
        problem_(problem),
        outcome_(outcome),
        directories_(roots),
        walk_(settings_, directories_),
        matcher_(&matcher),
        collected_([this](bool) {
          Emit(collected_.text());
          collected_.Done();
        }),
        printer_(condprint::MakeJsonPrinter(PrintSettings(request.context),
                                            collected_)),
        cutting_(*printer_, request.maxLines, request.context),
        searcher_(matcher, SearchSettingsOf(request, cancel)),
        wholeFile_(matcher, SearchSettingsOf(request, cancel),
                   condsearch::WholeFileReport::kLines) {
    settings_.operands = roots;
    settings_.globs = condsearch::NameGlobs(IncludeGlobs(request.globs), {});
    if (fresh.index != nullptr) {
      narrowing_.emplace(*fresh.index, engine);
      if (!narrowing_->narrows()) narrowing_.reset();
    }
    outcome_.checkedStatus = narrowing_ && !fresh.trusted;
    if (cache_) query_ = cache_->Query(ResultKey(request));
    // Output past the printer's bound is written as it comes, as condgrep
    // writes it.
  }

  condsearch::Status Init() {
    return request_.wholeFiles ? wholeFile_.Init() : searcher_.Init();
  }

  void Run() {
    WalkDirectory operands = walk_.Operands();
    Entries(operands, -1, nullptr);
  }

  // Searches the files of `list` the globs leave, as the walk would: the
  // files to read are found first, then searched by several threads when
  // there are enough of them, their results taken in order.
  //
  // While the watch vouches, the index's verdict on every file not changed
  // since its update comes from the list's places in it (one bit test a
  // file); a changed file, or one in a changed directory, is checked as the
  // walk checks it, its status looked at.
  void RunListed(const WalkList& list) {
    std::vector<std::uint64_t> changes;
    std::vector<const WalkList::File*> targets;
    std::shared_ptr<const SharedFinds::Found> found;
    bool finder = false;
    if (finds_) {
      std::string lineage = Lineage(list);
      found = finds_->Find(
          FindKey(lineage), lineage, [this] { return Stopped(); },
          [&](const std::shared_ptr<const SharedFinds::Found>& last,
              const SharedFinds::Share& share)
              -> std::shared_ptr<const SharedFinds::Found> {
            finder = true;
            std::size_t skipped = outcome_.filesSkipped;
            auto made = std::make_shared<SharedFinds::Found>();
            share_ = &share;
            made->targets = ToRead(list, &made->changes, Since(last));
            share_ = nullptr;
            made->skipped = outcome_.filesSkipped - skipped;
            made->sequence = fresh_.sequence;
            made->index = fresh_.index;
            if (Stopped()) return nullptr;
            return made;
          });
    }
    if (found) {
      targets = found->targets;
      changes = found->changes;
      if (!finder) outcome_.filesSkipped += found->skipped;
    } else if (!finder) {
      targets = ToRead(list, &changes);
    }
    if (Stopped()) return;
    // The results kept of earlier searches of the same query.
    std::vector<std::shared_ptr<const FileResult>> kept(targets.size());
    std::size_t unkept = targets.size();
    if (cache_) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        Aim(list, *targets[i], target_);
        kept[i] = cache_->Find(query_, target_.path, fresh_, changes[i]);
        unkept -= kept[i] != nullptr;
      }
    }
    if (unkept >= kParallelFrom && threads_ > 1) {
      SearchInParallel(list, targets, changes, kept);
    } else if (cache_) {
      // Few to read, or one thread to read them: read here, in turn, and
      // keep their results.
      std::optional<FileSearch> here;
      for (std::size_t i = 0; i < targets.size() && !Stopped(); ++i) {
        std::shared_ptr<const FileResult> result = std::move(kept[i]);
        if (result == nullptr) {
          if (!here) here.emplace(*this);
          result = here->Read(list, *targets[i], changes[i], cutting_.cut());
        }
        Take(list, *targets[i], *result);
      }
    } else {
      for (const WalkList::File* file : targets) {
        if (Stopped()) break;
        Aim(list, *file, target_);
        File();
      }
    }
  }

  // What the files to read of `list` depend on besides it and the changes
  // the watch records: the query, the globs, the index, the drops, the
  // structure, and whether this search reads changed files into the
  // overlay (as those that share the machine do).
  std::string Lineage(const WalkList& list) const {
    std::string key = ResultKey(request_);
    for (const std::string& glob : request_.globs) key += '\0' + glob;
    for (std::uint64_t value :
         {list.serial,
          static_cast<std::uint64_t>(
              reinterpret_cast<std::uintptr_t>(fresh_.index.get())),
          fresh_.drops, fresh_.structure, std::uint64_t{Shared()}}) {
      key += '\0' + std::to_string(value);
    }
    return key;
  }
  // ... and the changes: the set and its last event.
  std::string FindKey(const std::string& lineage) const {
    return lineage + '\0' +
           std::to_string(
               reinterpret_cast<std::uintptr_t>(fresh_.dirty.get())) +
           '\0' + std::to_string(fresh_.sequence);
  }
  // Whether this search reads the changed files it needs into the overlay.
  bool Shared() const { return overlay_ && threads_ < kSharedBelow; }

  // The earlier find whose verdicts on the files unchanged since stand,
  // when `last` is one (see ToRead).
  const SharedFinds::Found* Since(
      const std::shared_ptr<const SharedFinds::Found>& last) const {
    if (last == nullptr || !Shared() || last->sequence > fresh_.sequence ||
        last->index.lock() != fresh_.index) {
      return nullptr;
    }
    return last.get();
  }

  // The files of `list` the globs leave that are to be read, in the list's
  // order (see RunListed); those left when the search stopped. With
  // `changes`, each one's last change under the search's freshness too (0:
  // none recorded).
  //
  // With `last`, a find of the same lineage (Lineage) under an earlier
  // freshness by a search that read the changed files it needed into the
  // overlay, as this one does: the changes recorded then are recorded now
  // (the drops are the same), and its verdict on each file that did not
  // change since stands, so that only the files changed since are looked
  // at, in the layers of the changed set that hold them.
  std::vector<const WalkList::File*> ToRead(
      const WalkList& list, std::vector<std::uint64_t>* changes = nullptr,
      const SharedFinds::Found* last = nullptr) {
    std::vector<bool> toRead;
    bool placed = narrowing_ && fresh_.trusted && fresh_.dirty;
    // A search sharing the machine with others reads the changed files the
    // overlay lacks into it, once for all of them (ReadIntoOverlay).
    bool shared = placed && Shared();
    if (!shared || changes == nullptr) last = nullptr;
    // The earliest event `last` does not know of.
    const std::uint64_t since = last ? last->sequence + 1 : 0;
    if (placed && last == nullptr) toRead = narrowing_->ToRead(PlacesOf(list));
    const DirtyFiles* dirty = fresh_.trusted ? fresh_.dirty.get() : nullptr;
    if (dirty != nullptr && dirty->size() == 0) dirty = nullptr;
    bool globs = !request_.globs.empty();
    std::vector<const WalkList::File*> targets;  // the files to read
    auto add = [&](const WalkList::File& file, std::uint64_t change) {
      targets.push_back(&file);
      if (changes) changes->push_back(change);
    };
    if (changes) changes->clear();
    // Nothing changed and no globs: the index's verdict is every file's.
    if (placed && !globs && dirty == nullptr && last == nullptr) {
      for (std::size_t i = 0; i < list.files.size(); ++i) {
        if (toRead[i]) add(list.files[i], 0);
      }
      outcome_.filesSkipped += list.files.size() - targets.size();
      return targets;
    }
    DirectoryChanges changed(list, dirty, since);
    std::size_t prior = 0;  // in last->targets
    std::optional<condindex::Narrowing::Directory> indexed;
    std::uint32_t current = UINT32_MAX;
    std::uint64_t directoryChange = 0;  // of the directory or one above it
    DirtyFiles::Names names;            // the directory's changed files
    TrigramOverlay::Directory kept;     // their trigrams the overlay has
    std::vector<Unknown> unknown;
    for (std::size_t i = 0; i < list.files.size(); ++i) {
      const WalkList::File& file = list.files[i];
      if (globs && settings_.globs.SkipsFile(std::string(file.name))) continue;
      std::string_view directory = list.directories[file.directory];
      if (file.directory != current) {
        kept.Close();
        if (Stopped()) return targets;
        current = file.directory;
        indexed.reset();
        directoryChange = changed.Of(file.directory, &names);
        if (placed && overlay_ && (directoryChange != 0 || !names.empty())) {
          overlay_->Open(directory, &kept);
        }
      }
      // The file's last change: only a directory holding a changed file has
      // its files looked up, by name.
      std::uint64_t change = directoryChange;
      if (!names.empty()) change = std::max(change, names.Of(file.name));
      if (last && change < since) {
        // Unchanged since `last` was found: its verdict stands.
        const auto& before = last->targets;
        while (prior < before.size() && before[prior] < &file) ++prior;
        if (prior < before.size() && before[prior] == &file) {
          add(file, last->changes[prior]);
        } else {
          ++outcome_.filesSkipped;
        }
        continue;
      }
      if (change != 0 || (narrowing_ && !placed)) Aim(list, file, target_);
      if (placed && change == 0) {
        // As the index recorded it: its verdict stands.
        if (toRead[i]) {
          add(file, 0);
        } else {
          ++outcome_.filesSkipped;
        }
        continue;
      }
      // A changed file's trigrams, when the overlay has them, decide it
      // without a look at its status; else the index's record with it.
      TrigramOverlay::Verdict overlaid = TrigramOverlay::Verdict::kUnknown;
      if (placed && overlay_) {
        // (A search sharing the machine reads those it lacks itself.)
        overlaid = Overlaid(kept, file.name, change, /*want=*/!shared);
        if (overlaid == TrigramOverlay::Verdict::kCannotHold) continue;
      }
      // A changed file the overlay has not read yet is read without a look at
      // its status: it changed since the index read it, most likely in what
      // it holds (the look would then only delay the reading, which several
      // threads share, on the thread that finds the files).
      bool unread = placed && overlay_ && change != 0;
      if (unread && shared && overlaid == TrigramOverlay::Verdict::kUnknown) {
        unknown.push_back({&file, change});
        continue;
      }
      if (narrowing_ && !unread && !(placed && toRead[i]) &&
          overlaid == TrigramOverlay::Verdict::kUnknown) {
        if (!indexed) {
          indexed.emplace(directory == "/" ? std::string_view()
                                           : std::string_view(directory));
        }
        if (Unread(*indexed, file.name, /*vouched=*/false)) {
          ++outcome_.filesSkipped;
          continue;
        }
      }
      add(file, change);
    }
    kept.Close();
    if (overlay_) overlay_->Want(std::move(wanted_));
    if (!unknown.empty()) ReadIntoOverlay(list, unknown, &targets, changes);
    return targets;
  }

  // A changed file the overlay lacked when the files' loop met it.
  struct Unknown {
    const WalkList::File* file;
    std::uint64_t change;
  };

  // The changed files a search reads into the overlay, shared with the
  // searches waiting for its find (SharedFinds::Share): each file is taken
  // in turn, by whichever comes first.
  //
  // Its files are views into the list, which the waiting searches hold too
  // (it is in the finds' key) while they help.
  struct OverlayWork {
    const WalkList* list = nullptr;
    std::vector<const WalkList::File*> files;  // in the order they are taken
    Freshness fresh;
    TrigramOverlay* overlay = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> over{false};  // the search took its verdicts

    // Reads the files not yet taken, on a waiting search's thread.
    void Help(const std::function<bool()>& stopped) {
      std::unique_ptr<condindex::ContentReader> reader;
      std::string path;
      while (!over.load(std::memory_order_relaxed) && !stopped()) {
        std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= files.size()) return;
        if (!reader) reader = condsearch::NewContentReader();
        PathOf(*list, *files[k], &path);
        overlay->ReadNow(path, fresh, *reader);
      }
    }
  };

  // Reads the changed files `unknown` into the overlay, each by this thread,
  // by a search waiting for this one's find, or by another that came first
  // (waited for after the rest), and adds those whose trigrams do not rule
  // them out to `targets` (and `changes`), in the list's order.
  void ReadIntoOverlay(const WalkList& list,
                       const std::vector<Unknown>& unknown,
                       std::vector<const WalkList::File*>* targets,
                       std::vector<std::uint64_t>* changes) {
    if (!trigramReader_) trigramReader_ = condsearch::NewContentReader();
    std::vector<const Unknown*> toRead;
    auto says = [&](const Unknown& file) {
      TrigramOverlay::Directory kept;
      overlay_->Open(list.directories[file.file->directory], &kept);
      return kept.Says(file.file->name, file.change, *narrowing_);
    };
    std::string path;
    auto readNow = [&](const Unknown& file) {
      PathOf(list, *file.file, &path);
      return overlay_->ReadNow(path, fresh_, *trigramReader_);
    };
    auto take = [&](const Unknown& file, TrigramOverlay::Verdict verdict) {
      if (verdict == TrigramOverlay::Verdict::kCannotHold) {
        ++outcome_.filesSkipped;
      } else {
        toRead.push_back(&file);
      }
    };
    // Searches asking at once begin at different places in their files,
    // so that each reads files the others are not reading.
    // (The golden ratio's fractions of their number spread any count of
    // them evenly.)
    static std::atomic<std::uint64_t> searches{0};
    std::uint64_t turn = searches.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = unknown.size();
    auto start = static_cast<std::size_t>(
        ((turn * 0x9E3779B97F4A7C15ULL) >> 32) * n >> 32);
    auto nth = [&](std::size_t k) -> const Unknown& {
      return unknown[(start + k) % n];
    };
    auto work = std::make_shared<OverlayWork>();
    struct Over {
      OverlayWork& work;
      ~Over() { work.over = true; }
    } over{*work};
    if (share_ != nullptr && n > 1) {
      work->list = &list;
      work->files.reserve(n);
      for (std::size_t k = 0; k < n; ++k) work->files.push_back(nth(k).file);
      work->fresh = fresh_;
      work->overlay = overlay_;
      (*share_)([work](const std::function<bool()>& stopped) {
        work->Help(stopped);
      });
    }
    std::vector<bool> taken(n, false);
    for (;;) {
      if (Stopped()) return;
      std::size_t k = work->next.fetch_add(1, std::memory_order_relaxed);
      if (k >= n) break;
      const Unknown& file = nth(k);
      // Read by another thread since the files' loop met it.
      if (auto verdict = says(file);
          verdict != TrigramOverlay::Verdict::kUnknown) {
        take(file, verdict);
        taken[k] = true;
        continue;
      }
      switch (readNow(file)) {
        case TrigramOverlay::Now::kRead:
          take(file, says(file));
          taken[k] = true;
          break;
        case TrigramOverlay::Now::kBusy:
          break;  // after the rest
        case TrigramOverlay::Now::kDeclined:
          toRead.push_back(&file);
          taken[k] = true;
          break;
      }
    }
    // Those read, or being read, by others: waited for, or read here when
    // the one that took it has not begun.
    for (std::size_t k = 0; k < n; ++k) {
      if (taken[k]) continue;
      if (Stopped()) return;
      const Unknown& file = nth(k);
      TrigramOverlay::Verdict verdict = says(file);
      if (verdict == TrigramOverlay::Verdict::kUnknown) {
        switch (readNow(file)) {
          case TrigramOverlay::Now::kBusy:
            overlay_->AwaitRead(path,
                                std::chrono::steady_clock::now() + kAwaitMost);
            [[fallthrough]];
          case TrigramOverlay::Now::kRead:
            verdict = says(file);
            break;
          case TrigramOverlay::Now::kDeclined:
            break;  // read in full
        }
      }
      take(file, verdict);
    }
    // Merged into the list's order: the files are in one array.
    std::sort(
        toRead.begin(), toRead.end(),
        [](const Unknown* a, const Unknown* b) { return a->file < b->file; });
    std::vector<const WalkList::File*> merged;
    std::vector<std::uint64_t> mergedChanges;
    merged.reserve(targets->size() + toRead.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < targets->size() || at < toRead.size();) {
      bool theirs = at < toRead.size() &&
                    (i == targets->size() || toRead[at]->file < (*targets)[i]);
      merged.push_back(theirs ? toRead[at]->file : (*targets)[i]);
      if (changes)
        mergedChanges.push_back(theirs ? toRead[at]->change : (*changes)[i]);
      theirs ? ++at : ++i;
    }
    *targets = std::move(merged);
    if (changes) *changes = std::move(mergedChanges);
  }

  // The last change of each directory of a list, or of one above it, and
  // its changed files, found as the files' loop meets the directory: from
  // the directory's own records and its parent's, its path hashed from its
  // parent's, one lookup a directory.
  class DirectoryChanges {
   public:
    // `since`: as DirtyFiles::Look takes it.
    DirectoryChanges(const WalkList& list, const DirtyFiles* dirty,
                     std::uint64_t since)
        : list_(list), dirty_(dirty), since_(since) {
      if (dirty_ && list.listed.size() == list.directories.size()) {
        known_.assign(list.directories.size(), Known());
      }
    }
    // `directory`'s last change, its changed files in `names`.
    std::uint64_t Of(std::uint32_t directory, DirtyFiles::Names* names) {
      names->clear();
      if (dirty_ == nullptr) return 0;
      std::string_view path = list_.directories[directory];
      if (known_.empty()) {
        dirty_->FilesIn(path, names, since_);
        return dirty_->DirectoryChanged(path, since_);
      }
      if (!known_[directory].done) {
        // Up to the nearest one known (or a tree's top), then down again.
        climb_.clear();
        std::uint32_t at = directory;
        while (at != WalkList::Listed::kNone && !known_[at].done) {
          climb_.push_back(at);
          std::uint32_t parent = list_.listed[at].parent;
          at = parent != WalkList::Listed::kNone && Below(at, parent)
                   ? parent
                   : WalkList::Listed::kNone;  // a top, or not its parent
        }
        for (auto d = climb_.rbegin(); d != climb_.rend(); ++d) {
          Known& known = known_[*d];
          std::string_view own = list_.directories[*d];
          std::uint32_t parent = list_.listed[*d].parent;
          if (d == climb_.rbegin() && at == WalkList::Listed::kNone) {
            known.hash = DirtyFiles::PathHash(own);
            known.change = dirty_->DirectoryChanged(own, since_);
            dirty_->Look(own, known.hash, names, since_);
          } else {
            const Known& up = known_[parent];
            std::size_t from = list_.directories[parent] == "/"
                                   ? 0
                                   : list_.directories[parent].size();
            known.hash = DirtyFiles::PathHashOn(
                list_.directories[parent] == "/" ? DirtyFiles::PathHash("")
                                                 : up.hash,
                std::string_view(own).substr(from));
            known.change = std::max(
                up.change, dirty_->Look(own, known.hash, names, since_));
          }
          known.done = true;
        }
        return known_[directory].change;  // `names` are its own: the last
      }
      dirty_->Look(path, known_[directory].hash, names, since_);
      return known_[directory].change;
    }

   private:
    struct Known {
      bool done = false;
      std::uint64_t hash = 0;    // of its path
      std::uint64_t change = 0;  // its last change, or one above it
    };
    // Whether directory `child`'s path is `parent`'s and a name.
    bool Below(std::uint32_t child, std::uint32_t parent) const {
      std::string_view path = list_.directories[child];
      std::string_view up = list_.directories[parent];
      std::size_t length = up == "/" ? 0 : up.size();
      return path.size() > length + 1 &&
             path.compare(0, length, up, 0, length) == 0 &&
             path[length] == '/' &&
             path.find('/', length + 1) == std::string::npos;
    }
    const WalkList& list_;
    const DirtyFiles* dirty_;
    const std::uint64_t since_;
    std::vector<Known> known_;
    std::vector<std::uint32_t> climb_;
  };

  // Narrows by `query` in place of the request's condition: by a set of
  // conditions, a file read when any of them can hold in it.
  void NarrowBy(const condindex::Query& query) {
    narrowing_.emplace(*fresh_.index, query);
    if (!narrowing_->narrows()) narrowing_.reset();
  }
  bool narrows() const { return narrowing_.has_value(); }

  // What the trigrams kept in the overlay show of the changed file `name` of
  // the directory open in `kept` (the file aimed at), whose last change is
  // `change`: it need not be read, it is to be read (its status need not be
  // looked at), or nothing stands (they are asked for).
  TrigramOverlay::Verdict Overlaid(const TrigramOverlay::Directory& kept,
                                   std::string_view name, std::uint64_t change,
                                   bool want = true) {
    TrigramOverlay::Verdict verdict = kept.Says(name, change, *narrowing_);
    if (verdict == TrigramOverlay::Verdict::kCannotHold) {
      ++outcome_.filesSkipped;
    } else if (verdict == TrigramOverlay::Verdict::kUnknown && want) {
      wanted_.push_back(target_.path);
    }
    return verdict;
  }

  // Where the files of `list` are in the index searched, kept with the list.
  const condindex::Narrowing::Places& PlacesOf(const WalkList& list) {
    placesHeld_ = list.PlacesOn(fresh_.index);
    return *placesHeld_;
  }

  // The path of the file `file` of `list`, into `path`.
  static void PathOf(const WalkList& list, const WalkList::File& file,
                     std::string* path) {
    std::string_view directory = list.directories[file.directory];
    *path = directory == "/" ? "" : directory;
    *path += '/';
    *path += file.name;
  }

  // `target` made the file `file` of `list`, as the walk would make it.
  static void Aim(const WalkList& list, const WalkList::File& file,
                  Target& target) {
    PathOf(list, file, &target.path);
    target.label = target.path;
    target.base = AT_FDCWD;
    target.relative = 0;
    target.alreadyRead = false;
    target.operand = false;
    target.regular = file.regular;
  }

  static constexpr std::size_t kParallelFrom = 16;
  // Searches of fewer reading threads than this share the machine.
  static constexpr unsigned kSharedBelow = 4;
  // The longest wait for another thread's reading of a file.
  static constexpr std::chrono::seconds kAwaitMost{1};
  static constexpr std::size_t kAhead = 256;  // files done ahead of the writer

  // Searches files one at a time, each into a result of its own, for the
  // writer to take in its turn; keeps each complete result in the cache.
  class FileSearch {
   public:
    explicit FileSearch(class Search& search)
        : search_(search),
          searcher_(*search.matcher_,
                    SearchSettingsOf(search.request_, search.cancel_)),
          wholeFile_(*search.matcher_,
                     SearchSettingsOf(search.request_, search.cancel_),
                     condsearch::WholeFileReport::kLines),
          collected_([this](bool full) {
            if (!full) return;
            oversize_ = true;  // searched again by the writer, streamed
            collected_.Done();
          }),
          printer_(condprint::MakeJsonPrinter(
              PrintSettings(search.request_.context), collected_)) {
      // One that cannot search hands each of its files back.
      ready_ =
          (search.request_.wholeFiles ? wholeFile_.Init() : searcher_.Init())
              .ok();
    }

    // `file`'s result, whose last change is `change`; its lines only
    // counted when `countOnly`. A result another search of the same query
    // kept since this one began is taken as it is.
    std::shared_ptr<const FileResult> Read(const WalkList& list,
                                           const WalkList::File& file,
                                           std::uint64_t change,
                                           bool countOnly) {
      Aim(list, file, target_);
      if (search_.cache_) {
        if (std::shared_ptr<const FileResult> kept = search_.cache_->Find(
                search_.query_, target_.path, search_.fresh_, change)) {
          return kept;
        }
      }
      auto result = std::make_shared<FileResult>();
      if (!ready_) {
        result->oversize = true;
        return result;
      }
      CountingSink counting(countOnly ? nullptr : printer_.get());
      oversize_ = false;
      result->problem = search_.request_.wholeFiles
                            ? wholeFile_.Search(target_, counting)
                            : searcher_.Search(target_, counting);
      result->selected = counting.selected();
      result->printed = counting.printed();
      result->binary = counting.binary();
      result->countOnly = countOnly;
      if (!countOnly) {
        result->oversize = oversize_;
        result->stats = printer_->stats();
        result->output = collected_.text();
        collected_.Done();
      }
      // A search the deadline stopped may have stopped short.
      if (search_.cache_ && !search_.cancel_.load()) {
        search_.cache_->Keep(search_.query_, target_.path, search_.fresh_,
                             result);
      }
      return result;
    }

   private:
    class Search& search_;
    condsearch::Searcher searcher_;
    condsearch::WholeFileSearcher wholeFile_;
    bool ready_ = false;
    bool oversize_ = false;
    CollectedOutput collected_;
    std::unique_ptr<condprint::Printer> printer_;
    Target target_;
  };

  // The files of `targets` searched by helper threads, those without a
  // result in `kept`, all taken here in order.
  void SearchInParallel(
      const WalkList& list, const std::vector<const WalkList::File*>& targets,
      const std::vector<std::uint64_t>& changes,
      const std::vector<std::shared_ptr<const FileResult>>& kept) {
    // The results of the files from the one the writer takes next: file i
    // in slots[i % kAhead], since no thread runs further ahead.
    std::vector<std::shared_ptr<const FileResult>> slots(kAhead);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, written = 0;
    bool cut = false, quit = false;
    auto work = [&] {
      FileSearch files(*this);
      for (;;) {
        std::size_t i;
        bool countOnly;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] {
            while (next < targets.size() && kept[next] != nullptr) ++next;
            return quit || next < written + kAhead;
          });
          if (quit || next == targets.size()) return;
          i = next++;
          countOnly = cut;
        }
        std::shared_ptr<const FileResult> result =
            files.Read(list, *targets[i], changes[i], countOnly);
        std::lock_guard lock(mutex);
        slots[i % kAhead] = std::move(result);
        changed.notify_all();
      }
    };
    std::vector<std::thread> threads;
    unsigned count = static_cast<unsigned>(
        std::min<std::size_t>(threads_, Unkept(kept) / 4));
    for (unsigned t = 0; t < count; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the system has no more threads to give
      }
    }
    if (threads.empty()) {
      for (std::size_t i = 0; i < targets.size() && !Stopped(); ++i) {
        if (kept[i] != nullptr) {
          Take(list, *targets[i], *kept[i]);
          continue;
        }
        Aim(list, *targets[i], target_);
        File();
      }
      return;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // `kept` is only read while the helpers run: they look at it too.
      std::shared_ptr<const FileResult> result = kept[i];
      if (result == nullptr) {
        std::unique_lock lock(mutex);
        std::shared_ptr<const FileResult>& done = slots[i % kAhead];
        while (done == nullptr && !Stopped()) {
          changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (done == nullptr) break;
        result = std::move(done);
      } else if (Stopped()) {
        break;
      }
      {
        std::lock_guard lock(mutex);
        written = i + 1;
        changed.notify_all();
      }
      Take(list, *targets[i], *result);
      if (cutting_.cut()) {
        std::lock_guard lock(mutex);
        cut = true;
      }
    }
    {
      std::lock_guard lock(mutex);
      quit = true;
      changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
  }

  static std::size_t Unkept(
      const std::vector<std::shared_ptr<const FileResult>>& kept) {
    return static_cast<std::size_t>(
        std::count(kept.begin(), kept.end(), nullptr));
  }

  // A file's result, in its turn: written as is when all its lines fit
  // under the cut, counted when past it; searched again here, through the
  // cut, otherwise.
  void Take(const WalkList& list, const WalkList::File& file,
            const FileResult& result) {
    bool past = cutting_.cut();
    bool fits = !result.countOnly && !result.oversize &&
                cutting_.printed() + result.selected <= request_.maxLines;
    if (past ? result.oversize : !fits) {
      Aim(list, file, target_);
      File();
      return;
    }
    ++outcome_.filesRead;
    if (!result.problem.ok()) Problem(result.problem);
    cutting_.Account(result.selected, past ? 0 : result.printed);
    if (past) return;
    if (result.problem.ok()) totals_.Add(result.stats);
    Emit(result.output);
    fileStarted_ = false;
  }

  const condprint::SearchStats& totals() const { return totals_; }

 private:
  // As condgrep's for --json with `context` lines of context.
  static condprint::PrintSettings PrintSettings(std::size_t context) {
    condprint::PrintSettings print;
    print.mode = condprint::OutputMode::kJson;
    print.showNames = true;
    print.lineNumbers = true;
    print.countMatches = true;
    print.context = context > 0;
    return print;
  }

  static condsearch::SearchSettings SearchSettingsOf(
      const SearchRequest& request, const std::atomic<bool>& cancel) {
    condsearch::SearchSettings search;
    search.lineNumbers = true;
    search.before = search.after = request.context;
    search.contextBreaks = request.context > 0;
    search.matches = condprint::MatchesNeeded(PrintSettings(request.context));
    search.cancel = &cancel;
    return search;
  }

  static std::vector<condsearch::FileGlob> IncludeGlobs(
      const std::vector<std::string>& globs) {
    std::vector<condsearch::FileGlob> include;
    for (const std::string& glob : globs) include.push_back({glob, true});
    return include;
  }

  bool Stopped() {
    if (!outcome_.stopped && (cancel_.load() || !output_.ok())) {
      outcome_.stopped = true;
    }
    return outcome_.stopped;
  }

  void Problem(const condsearch::Status& status) {
    ++outcome_.problems;
    problem_(status.message());
  }

  // The entries of `directory`, open as `fd` (-1: by path), below the
  // directories `above`.
  void Entries(WalkDirectory& directory, int fd,
               const std::vector<condsearch::DirectoryId>* above) {
    std::string realDirectory;
    std::optional<condindex::Narrowing::Directory> indexed;
    bool dirty = false;
    for (std::size_t i = 0; i < directory.entries.size() && !Stopped(); ++i) {
      WalkEntry& entry = directory.entries[i];
      if (entry.kind == EntryKind::kUnknown) {
        condsearch::Status looked = walk_.Resolve(directory, fd, entry);
        if (!looked.ok()) {
          Problem(looked);
          continue;
        }
      }
      if (entry.kind == EntryKind::kSkipped) continue;
      if (entry.kind == EntryKind::kDirectory) {
        List(directory, i, fd, above);
        continue;
      }
      walk_.Aim(directory, fd, entry, target_);
      if (narrowing_ && !indexed) {
        std::size_t slash = target_.path.rfind('/');
        realDirectory = target_.path.substr(0, slash == 0 ? 1 : slash);
        if (slash == std::string::npos) realDirectory.clear();
        indexed.emplace(realDirectory == "/" ? std::string_view()
                                             : std::string_view(realDirectory));
        dirty = fresh_.dirty && fresh_.dirty->DirectoryDirty(realDirectory);
      }
      if (narrowing_ && !realDirectory.empty() &&
          Unread(*indexed, entry.name,
                 fresh_.trusted && !dirty &&
                     !fresh_.dirty->FileDirty(target_.path))) {
        ++outcome_.filesSkipped;
        continue;
      }
      File();
    }
  }

  // Whether the index shows the file just aimed at need not be read; its
  // status is looked at unless the watch `vouched` for it.
  bool Unread(condindex::Narrowing::Directory& directory, std::string_view name,
              bool vouched) {
    condindex::Verdict verdict = narrowing_->Check(directory, name, nullptr);
    if (verdict != condindex::Verdict::kSkip || vouched) {
      return verdict == condindex::Verdict::kSkip;
    }
    struct stat now;
    if (fstatat(target_.base, target_.path.c_str() + target_.relative, &now,
                0) != 0) {
      return false;
    }
    return narrowing_->Check(directory, name, &now) ==
           condindex::Verdict::kSkip;
  }

  void List(const WalkDirectory& parent, std::size_t index, int parentFd,
            const std::vector<condsearch::DirectoryId>* above) {
    WalkDirectory child;
    std::vector<condsearch::Status> problems;
    int fd = -1;
    std::vector<condsearch::DirectoryId> ids = above ? *above : decltype(ids)();
    bool listed = walk_.List(
        parent, index, parentFd,
        [&](const condsearch::DirectoryId& id) {
          for (const condsearch::DirectoryId& seen : ids) {
            if (seen == id) return true;
          }
          return false;
        },
        child, &fd, problems);
    for (const condsearch::Status& problem : problems) Problem(problem);
    if (listed) {
      ids.push_back(child.id);
      Entries(child, fd, &ids);
    }
    if (fd >= 0) close(fd);
  }

  void File() {
    ++outcome_.filesRead;
    condsearch::Status searched = request_.wholeFiles
                                      ? wholeFile_.Search(target_, cutting_)
                                      : searcher_.Search(target_, cutting_);
    if (!searched.ok()) Problem(searched);
    if (cutting_.printing()) {
      if (searched.ok()) totals_.Add(printer_->stats());
      Emit(collected_.text());
      collected_.Done();
    }
    fileStarted_ = false;
  }

  // Writes a file's output, or a piece of it, parted from the last file's
  // as condgrep's writer parts them (in JSON, not at all).
  void Emit(std::string_view text) {
    if (text.empty()) return;
    if (!separator_.empty() && !fileStarted_ && wrote_) {
      totals_.bytesPrinted += separator_.size();
      output_.Add(separator_);
    }
    fileStarted_ = wrote_ = true;
    totals_.bytesPrinted += text.size();
    output_.Add(text);
  }

  const SearchRequest& request_;
  const Freshness& fresh_;
  ResultCache* const cache_;       // null: none, or the watch cannot vouch
  TrigramOverlay* const overlay_;  // likewise
  SharedFinds* const finds_;       // likewise
  // While this search finds the files to read for others too: hands them
  // work.
  const SharedFinds::Share* share_ = nullptr;
  std::vector<std::string> wanted_;  // changed files the overlay lacks
  // Reads changed files into the overlay (ReadIntoOverlay), made once.
  std::unique_ptr<condindex::ContentReader> trigramReader_;
  const unsigned threads_;   // reading threads, at most
  std::uint64_t query_ = 0;  // the request's, in the cache
  const std::atomic<bool>& cancel_;
  Output& output_;
  const std::function<void(const std::string&)>& problem_;
  SearchOutcome& outcome_;
  condsearch::WalkSettings settings_;
  condsearch::OperandDirectories directories_;
  condsearch::Walk walk_;
  const condsearch::WordMatcher* matcher_;
  CollectedOutput collected_;
  std::unique_ptr<condprint::Printer> printer_;

 public:
  CuttingSink cutting_;

 private:
  condsearch::Searcher searcher_;
  condsearch::WholeFileSearcher wholeFile_;
  std::optional<condindex::Narrowing> narrowing_;
  std::shared_ptr<const condindex::Narrowing::Places> placesHeld_;
  condprint::SearchStats totals_;
  const std::string separator_ =
      condprint::FileSeparator(PrintSettings(request_.context));
  bool wrote_ = false;        // some file's output was written
  bool fileStarted_ = false;  // of the file being searched
  Target target_;
};

// The summary: condgrep's, with the server's figures after its stats.
std::string Summary(const condprint::SearchStats& totals, double seconds,
                    const SearchOutcome& outcome) {
  std::string summary = condprint::JsonSummary(totals, seconds);
  constexpr std::string_view kEnd = "},\"type\":\"summary\"}\n";
  std::string added =
      ",\"cut\":" + std::string(outcome.cut ? "true" : "false") +
      ",\"selected_lines\":" + std::to_string(outcome.selected) +
      ",\"stopped\":" + std::string(outcome.stopped ? "true" : "false");
  if (summary.ends_with(kEnd)) {
    summary.insert(summary.size() - kEnd.size(), added);
  }
  return summary;
}

}  // namespace

std::shared_ptr<const SharedFinds::Found> SharedFinds::Find(
    const std::string& key, const std::string& lineage,
    const std::function<bool()>& stopped, const FindFunction& find) {
  std::shared_ptr<Finding> finding;
  std::shared_ptr<const Found> last;
  bool first;
  {
    std::lock_guard lock(mutex_);
    auto [entry, made] = finding_.try_emplace(key);
    if (made) entry->second = std::make_shared<Finding>();
    finding = entry->second;
    first = made;
    if (first) {
      if (auto kept = last_.find(lineage); kept != last_.end()) {
        last = kept->second;
      }
    }
  }
  if (!first) {
    std::unique_lock lock(finding->mutex);
    std::size_t helped = 0;
    while (!finding->done && !stopped()) {
      if (helped < finding->help.size()) {
        std::shared_ptr<const Help> help = finding->help[helped++];
        lock.unlock();
        (*help)(stopped);
        lock.lock();
        continue;
      }
      finding->found.wait_for(lock, std::chrono::milliseconds(10));
    }
    return finding->done ? finding->result : nullptr;
  }
  Share share = [finding](Help help) {
    {
      std::lock_guard lock(finding->mutex);
      if (finding->done) return;
      finding->help.push_back(std::make_shared<const Help>(std::move(help)));
    }
    finding->found.notify_all();
  };
  std::shared_ptr<const Found> result;
  auto publish = [&] {
    {
      std::lock_guard lock(mutex_);
      finding_.erase(key);
      if (result) Keep(lineage, result);
    }
    {
      std::lock_guard lock(finding->mutex);
      finding->done = true;
      finding->result = result;
      finding->help.clear();
    }
    finding->found.notify_all();
  };
  try {
    result = find(last, share);
  } catch (...) {
    result = nullptr;
    publish();
    throw;
  }
  publish();
  return result;
}

void SharedFinds::Keep(const std::string& lineage,
                       const std::shared_ptr<const Found>& found) {
  auto kept = last_.find(lineage);
  if (kept != last_.end()) {
    if (kept->second->sequence > found->sequence) return;  // found later
    keptTargets_ -= kept->second->targets.size();
    last_.erase(kept);
  }
  if (found->targets.size() > kMostKeptTargets) return;
  if (last_.size() >= kMostKept ||
      keptTargets_ + found->targets.size() > kMostKeptTargets) {
    last_.clear();
    keptTargets_ = 0;
  }
  last_.emplace(lineage, found);
  keptTargets_ += found->targets.size();
}

std::string ResultKey(const SearchRequest& request) {
  return request.condition + '\n' + std::to_string(request.context) +
         (request.wholeFiles ? "\nfiles" : "\nlines");
}

std::shared_ptr<const CompiledConditions::Compiled> CompiledConditions::Compile(
    const std::string& condition) {
  auto compiled = std::make_shared<Compiled>();
  if (!PrepareForSearch(condition, &compiled->engine,
                        &compiled->refused.json)) {
    compiled->refused.refused = true;
    return compiled;
  }
  condsearch::Status built = condsearch::WordMatcher::Create(
      compiled->engine, condsearch::MatchSettings(), &compiled->matcher);
  if (!built.ok()) {
    compiled->refused = {
        true, "{\"ok\":false,\"error\":\"matcher\",\"message\":" +
                  nlohmann::json(built.message()).dump() + ",\"column\":0}"};
  }
  return compiled;
}

std::shared_ptr<const CompiledConditions::Compiled> CompiledConditions::Get(
    const std::string& condition) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = kept_.find(condition); found != kept_.end()) {
      return found->second;
    }
  }
  std::shared_ptr<const Compiled> compiled = Compile(condition);
  std::lock_guard lock(mutex_);
  if (kept_.size() >= kMost) kept_.clear();
  kept_.emplace(condition, compiled);
  return compiled;
}

bool ParseSearchRequest(const Parameters& parameters, SearchRequest* request,
                        std::string* error) {
  *request = SearchRequest();
  for (const auto& [name, value] : parameters) {
    Reader reader = nullptr;
    for (const auto& [known, read] : kParameters) {
      if (name == known) reader = read;
    }
    if (reader == nullptr) {
      *error = "unknown parameter: " + name;
      return false;
    }
    if (name != "path" && parameters.count(name) > 1) {
      *error = "parameter given twice: " + name;
      return false;
    }
    if (!reader(value, request)) {
      *error = "bad value for " + name;
      return false;
    }
  }
  if (parameters.count("q") == 0) {
    *error = "missing parameter: q";
    return false;
  }
  return true;
}

SearchOutcome RunSearch(const SearchRequest& request,
                        const std::vector<std::string>& roots,
                        const Freshness& fresh, const WalkList* list,
                        const std::atomic<bool>& cancel,
                        const std::function<bool(std::string_view)>& write,
                        const std::function<void(const std::string&)>& problem,
                        const SearchWith& with) {
  auto start = std::chrono::steady_clock::now();
  SearchOutcome outcome;
  std::shared_ptr<const CompiledConditions::Compiled> compiled =
      with.compiled != nullptr ? with.compiled->Get(request.condition)
                               : CompiledConditions::Compile(request.condition);
  if (compiled->refused.refused) {
    outcome.refused = compiled->refused;
    return outcome;
  }
  const condengine::ConditionEngine& engine = compiled->engine;
  const condsearch::WordMatcher* matcher = compiled->matcher.get();
  Output output(write);
  auto search =
      std::make_unique<Search>(request, roots, fresh, cancel, *matcher, engine,
                               output, problem, outcome, with);
  if (condsearch::Status ready = search->Init(); !ready.ok()) {
    problem(ready.message());
    outcome.stopped = true;
  } else if (list != nullptr) {
    search->RunListed(*list);
  } else {
    search->Run();
  }
  outcome.selected = search->cutting_.selected();
  outcome.printed = search->cutting_.printed();
  outcome.cut = search->cutting_.cut();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::string summary = Summary(search->totals(), seconds, outcome);
  output.Add(summary);
  output.Flush();
  return outcome;
}

namespace {

// A matcher for a search that reads nothing.
struct NoWords {
  NoWords() {
    if (!engine.Prepare("x", condsearch::kConditionSyntax) ||
        !condsearch::WordMatcher::Create(engine, {}, &matcher).ok()) {
      matcher.reset();
    }
  }
  condengine::ConditionEngine engine;
  std::unique_ptr<condsearch::WordMatcher> matcher;
};

}  // namespace

bool FilesToRead(const std::vector<std::string>& conditions,
                 const std::vector<std::string>& roots, const Freshness& fresh,
                 const WalkList& list, const std::atomic<bool>& cancel,
                 std::vector<std::uint32_t>* read) {
  read->clear();
  if (fresh.index == nullptr || conditions.empty()) return false;
  condindex::Query query;
  condengine::ConditionEngine engine;
  for (const std::string& condition : conditions) {
    if (!engine.Prepare(condition, condsearch::kConditionSyntax)) return false;
    query.Add(engine);
  }
  // Nothing is read: the search is made with a matcher of a word that
  // needs no compiling, made once.
  static const NoWords kNoWords;
  if (!kNoWords.matcher) return false;
  std::function<bool(std::string_view)> write = [](std::string_view) {
    return true;
  };
  std::function<void(const std::string&)> problem = [](const std::string&) {};
  Output output(write);
  SearchOutcome outcome;
  SearchRequest request;
  auto search =
      std::make_unique<Search>(request, roots, fresh, cancel, *kNoWords.matcher,
                               engine, output, problem, outcome, SearchWith());
  // One condition narrows as the search made it narrow.
  if (conditions.size() > 1) search->NarrowBy(query);
  if (!search->narrows()) return false;
  std::vector<const WalkList::File*> files = search->ToRead(list);
  if (outcome.stopped) return false;
  read->reserve(files.size());
  for (const WalkList::File* file : files) {
    read->push_back(static_cast<std::uint32_t>(file - list.files.data()));
  }
  return true;
}

}  // namespace condserve
