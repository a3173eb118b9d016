// Narrowing: per query, the set of indexed files in which a condition can
// hold. A query is a list of terms, each the trigrams of a smallest set of
// words that lets one of its conditions hold; a term's files are the
// intersection of its trigrams' posting lists, the smallest first, and the
// candidates are the union of the terms' files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "index/Reader.h"
#include "index/Trigrams.h"

namespace condindex {
namespace {

using Bits = std::vector<std::uint64_t>;
using Found = Index::Internals::Found;

bool Test(const Bits& bits, std::uint64_t id) {
  return (bits[id / 64] >> (id % 64)) & 1;
}

// The smallest sets of the condition's words (as masks) with which it holds:
// true rows of its truth table with no true row below them.
std::vector<std::uint32_t> MinimalRows(
    const condengine::ConditionEngine& engine) {
  std::size_t words = engine.View().WordCount();
  std::vector<bool> canHold(std::size_t{1} << words);
  for (std::uint32_t mask = 0; mask < canHold.size(); ++mask) {
    canHold[mask] = engine.CanHold(mask);
  }
  std::vector<std::uint32_t> rows;
  for (std::uint32_t mask = 0; mask < canHold.size(); ++mask) {
    bool minimal = canHold[mask];
    for (std::uint32_t bits = mask; minimal && bits; bits &= bits - 1) {
      minimal = !canHold[mask & ~(bits & -bits)];
    }
    if (minimal) rows.push_back(mask);
  }
  return rows;
}

// ANDs the list of `entry` into `files`, using `list` for room. False when
// the list is damaged.
bool Intersect(const Index::Internals& index,
               const format::DirectoryEntry& entry, Bits& files, Bits& list) {
  std::optional<std::string_view> bytes = index.ListBytes(entry);
  if (!bytes) return false;
  std::uint64_t fileCount = index.header.fileCount;
  std::uint32_t encoding = entry.trigram >> 24;
  if (encoding == format::kBitmap) {
    // Word by word; every bit set must name a file, and be counted.
    if (bytes->size() > (fileCount + 7) / 8) return false;
    std::uint64_t count = 0;
    for (std::size_t w = 0; w < files.size(); ++w) {
      std::uint64_t word = 0;
      if (w * 8 < bytes->size()) {
        std::memcpy(&word, bytes->data() + w * 8,
                    std::min<std::size_t>(8, bytes->size() - w * 8));
      }
      if (w == files.size() - 1 && fileCount % 64 != 0) {
        if (word >> (fileCount % 64)) return false;
      }
      count += static_cast<std::uint64_t>(std::popcount(word));
      files[w] &= word;
    }
    return count == entry.count;
  }
  std::fill(list.begin(), list.end(), 0);
  bool sound = format::DecodeList(
      encoding, *bytes, entry.count, fileCount, [&](std::uint32_t id) {
        list[id / 64] |= std::uint64_t{1} << (id % 64);
      });
  if (!sound) return false;
  for (std::size_t w = 0; w < files.size(); ++w) files[w] &= list[w];
  return true;
}

// ORs into `candidates` the files whose lists hold every trigram of `term`.
// False when the index is damaged where it is needed.
bool AddFilesWithTrigrams(const Index::Internals& index,
                          const std::vector<std::uint32_t>& term,
                          Bits& candidates, Bits& files, Bits& list) {
  std::vector<format::DirectoryEntry> lists;
  for (std::uint32_t trigram : term) {
    Index::Internals::ListLookup lookup = index.FindList(trigram);
    if (lookup.found == Found::kDamaged) return false;
    if (lookup.found == Found::kNo) return true;  // in no file
    lists.push_back(lookup.entry);
  }
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.count < b.count; });
  std::fill(files.begin(), files.end(), ~std::uint64_t{0});
  for (const format::DirectoryEntry& entry : lists) {
    if (!Intersect(index, entry, files, list)) return false;
    if (std::all_of(files.begin(), files.end(),
                    [](std::uint64_t w) { return w == 0; })) {
      return true;
    }
  }
  for (std::size_t w = 0; w < files.size(); ++w) candidates[w] |= files[w];
  return true;
}

// The candidates of one index file. False when it is damaged where the
// query needs it.
bool CandidatesOf(const Index::Internals& file,
                  const std::vector<std::vector<std::uint32_t>>& terms,
                  Bits& candidates) {
  std::size_t words = (file.header.fileCount + 63) / 64;
  candidates.assign(words, 0);
  Bits files(words);
  Bits list(words);
  for (const std::vector<std::uint32_t>& term : terms) {
    if (term.empty()) {
      std::fill(candidates.begin(), candidates.end(), ~std::uint64_t{0});
      return true;
    }
    if (!AddFilesWithTrigrams(file, term, candidates, files, list)) {
      return false;
    }
  }
  return true;
}

Status Damaged(const Index::Internals& file, const char* what) {
  return Status::Error(Status::Code::kCorrupt,
                       "the index " + file.path + " is damaged (" + what + ")");
}

}  // namespace

void Query::Add(const condengine::ConditionEngine& engine) {
  condengine::PreparedView view = engine.View();
  for (std::uint32_t row : MinimalRows(engine)) {
    std::vector<std::uint32_t> term;
    for (std::uint32_t bits = row; bits; bits &= bits - 1) {
      std::vector<std::uint32_t> trigrams = WordTrigrams(
          view.Word(static_cast<std::size_t>(std::countr_zero(bits))));
      term.insert(term.end(), trigrams.begin(), trigrams.end());
    }
    std::sort(term.begin(), term.end());
    term.erase(std::unique(term.begin(), term.end()), term.end());
    auto place = std::lower_bound(terms_.begin(), terms_.end(), term);
    if (place == terms_.end() || *place != term) terms_.insert(place, term);
  }
}

// The calling user, to tell by a record's mode and owner whether it may read
// the file (as it could not, the file must be read and the error shown).
struct Narrowing::Reader {
  uid_t user = geteuid();
  std::vector<gid_t> groups;

  Reader() {
    int count = getgroups(0, nullptr);
    groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    groups.push_back(getegid());
  }
  bool MayRead(const format::FileRecord& record) const {
    if (user == 0) return true;
    if (record.owner == user) return record.mode & S_IRUSR;
    bool member =
        std::find(groups.begin(), groups.end(), record.group) != groups.end();
    return record.mode & (member ? S_IRGRP : S_IROTH);
  }
};

Narrowing::Directory::Directory(std::string_view path)
    : path_(path == "/" ? std::string_view() : path),
      hash_(format::DirectoryHash(path_)) {}

Narrowing::Narrowing(const Index& index, const Query& query)
    : index_(index), reader_(std::make_unique<Reader>()) {
  const Index::Internals* damaged = nullptr;
  if (!CandidatesOf(index.base(), query.terms_, candidates_)) {
    damaged = &index.base();
  } else if (index.delta() != nullptr &&
             !CandidatesOf(*index.delta(), query.terms_, deltaCandidates_)) {
    damaged = index.delta();
  }
  if (damaged != nullptr) {
    status_ = Damaged(*damaged, damaged->damaged() ? "metadata checksum"
                                                   : "posting list checksum");
  }
}

Narrowing::Narrowing(const Index& index,
                     const condengine::ConditionEngine& engine)
    : Narrowing(index, [&engine] {
        Query query;
        query.Add(engine);
        return query;
      }()) {}

Narrowing::~Narrowing() = default;

Verdict Narrowing::Check(Directory& directory, std::string_view name,
                         const struct stat* now) const {
  if (!status_.ok()) return Verdict::kRead;
  // The delta's record, when it has one, is the newer.
  const Index::Internals* file = index_.delta();
  const Bits* candidates = &deltaCandidates_;
  Index::Internals::FileLookup lookup;
  if (file != nullptr) {
    lookup = file->Find(directory.hash_, directory.path_, name);
  }
  if (lookup.found == Found::kNo) {
    file = &index_.base();
    candidates = &candidates_;
    lookup =
        file->FindFrom(directory.last_, directory.hash_, directory.path_, name);
    if (lookup.found == Found::kYes) directory.last_ = lookup.id;
  }
  if (lookup.found == Found::kDamaged) return Verdict::kDamaged;
  if (lookup.found == Found::kNo || Test(*candidates, lookup.id)) {
    return Verdict::kRead;
  }
  format::FileRecord record = file->Record(lookup.id);
  bool unchanged = now == nullptr ||
                   (!file->Racy(record) &&
                    format::IdentityOf(*now) == format::IdentityOf(record));
  bool trusted = (record.flags & format::kIndexed) && unchanged &&
                 reader_->MayRead(record);
  return trusted ? Verdict::kSkip : Verdict::kRead;
}

Verdict Narrowing::Check(std::string_view absolutePath,
                         const struct stat* now) const {
  std::size_t slash = absolutePath.rfind('/');
  if (slash == std::string_view::npos) return Verdict::kRead;
  Directory directory(absolutePath.substr(0, slash));
  return Check(directory, absolutePath.substr(slash + 1), now);
}

Status Narrowing::damage() const {
  for (const Index::Internals* file : {index_.delta(), &index_.base()}) {
    if (file != nullptr && file->damaged()) {
      return Damaged(*file, "metadata checksum");
    }
  }
  return status_;
}

std::size_t Narrowing::CandidateCount() const {
  std::size_t count = 0;
  if (!status_.ok()) return count;
  auto add = [&count](const Index::Internals& file, const Bits& candidates,
                      const Index::Internals* newer) {
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
      if (!file.RecordSound(id)) continue;
      format::FileRecord record = file.Record(id);
      if ((record.flags & format::kIndexed) && Test(candidates, id) &&
          !(newer && newer->FindFile(file.Name(record)))) {
        ++count;
      }
    }
  };
  add(index_.base(), candidates_, index_.delta());
  if (index_.delta()) add(*index_.delta(), deltaCandidates_, nullptr);
  return count;
}

}  // namespace condindex
