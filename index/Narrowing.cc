// Narrowing: per query, the set of indexed files in which a condition can
// hold. A query is a list of terms, each the trigrams of a smallest set of
// words that lets one of its conditions hold; a term's files are the
// intersection of its trigrams' posting lists, the smallest first, and the
// candidates are the union of the terms' files.

#include <condindex/Trigrams.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "index/Reader.h"

namespace condindex {
namespace {

using Bits = std::vector<std::uint64_t>;
using Found = IndexFile::Found;

bool Test(const Bits& bits, std::uint64_t id) {
  return (bits[id / 64] >> (id % 64)) & 1;
}

// The posting lists of one index file as a query reads them: each checked
// (its checksum, and a bitmap's bits against its count and the file count)
// the first time it is used.
class Lists {
 public:
  explicit Lists(const IndexFile& index)
      : index_(index), checked_(index.header.trigramCount) {}

  // The bytes of the list of directory entry `at`; nullopt when damaged.
  std::optional<std::string_view> Bytes(std::uint64_t at,
                                        const format::DirectoryEntry& entry) {
    std::optional<std::string_view> bytes = index_.ListBytes(entry);
    if (!bytes || checked_[at]) return bytes;
    if ((entry.trigram >> 24) == format::kBitmap &&
        !SoundBitmap(entry, *bytes)) {
      return std::nullopt;
    }
    checked_[at] = true;
    return bytes;
  }
  std::uint64_t fileCount() const { return index_.header.fileCount; }

 private:
  bool SoundBitmap(const format::DirectoryEntry& entry,
                   std::string_view bytes) const {
    std::uint64_t fileCount = index_.header.fileCount;
    std::uint64_t whole = (fileCount + 7) / 8;  // bytes for every file
    if (bytes.size() > whole) return false;
    if (bytes.size() == whole && fileCount % 8 != 0 &&
        (static_cast<unsigned char>(bytes.back()) >> (fileCount % 8)) != 0) {
      return false;  // a file past the last
    }
    // Eight bytes at a time: a bitmap is fileCount / 8 bytes, and this is
    // done once per list a search uses.
    std::uint64_t count = 0;
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      count += static_cast<unsigned>(std::popcount(word));
    }
    for (; at < bytes.size(); ++at) {
      count += static_cast<unsigned>(
          std::popcount(static_cast<unsigned char>(bytes[at])));
    }
    return count == entry.count;
  }

  const IndexFile& index_;
  std::vector<bool> checked_;  // by directory entry
};

bool InBitmap(std::string_view bytes, std::uint32_t id) {
  return id / 8 < bytes.size() &&
         ((static_cast<unsigned char>(bytes[id / 8]) >> (id % 8)) & 1);
}

// The ids of a list. False when it is damaged.
bool Decode(Lists& lists, std::uint64_t at, const format::DirectoryEntry& entry,
            std::vector<std::uint32_t>& ids) {
  std::optional<std::string_view> bytes = lists.Bytes(at, entry);
  if (!bytes) return false;
  ids.clear();
  return format::DecodeList(entry.trigram >> 24, *bytes, entry.count,
                            lists.fileCount(),
                            [&](std::uint32_t id) { ids.push_back(id); });
}

// Keeps of the increasing `ids` those in the list. False when it is damaged.
bool KeepListed(Lists& lists, std::uint64_t at,
                const format::DirectoryEntry& entry,
                std::vector<std::uint32_t>& ids) {
  std::optional<std::string_view> bytes = lists.Bytes(at, entry);
  if (!bytes) return false;
  std::size_t kept = 0;
  if ((entry.trigram >> 24) == format::kBitmap) {
    for (std::uint32_t id : ids) {
      if (InBitmap(*bytes, id)) ids[kept++] = id;
    }
    ids.resize(kept);
    return true;
  }
  std::size_t next = 0;  // of ids, in step with the list
  bool sound = format::DecodeList(entry.trigram >> 24, *bytes, entry.count,
                                  lists.fileCount(), [&](std::uint32_t id) {
                                    while (next < ids.size() && ids[next] < id)
                                      ++next;
                                    if (next < ids.size() && ids[next] == id)
                                      ids[kept++] = ids[next++];
                                  });
  ids.resize(kept);
  return sound;
}

// Narrowing reads at most this many ids per file of the index (and a few
// thousand more); a query whose lists are longer costs more than reading
// the files saves, and narrows nothing.
constexpr std::uint64_t kIdsReadPerFile = 32;

// The lists of a term's trigrams, smallest first, and the ids reading them
// takes: all of the first, then of each other a bitmap's test per id kept, a
// varint list whole.
struct TermLists {
  struct Placed {
    std::uint64_t at;  // in the directory
    format::DirectoryEntry entry;
  };
  bool inNoFile = false;  // a trigram has no list
  std::vector<Placed> lists;
  std::uint64_t cost = 0;
};

// Finds the lists of `term`, each trigram looked up once per query in
// `found`. False when the directory is damaged.
bool PlaceTerm(const IndexFile& index, const std::vector<std::uint32_t>& term,
               std::unordered_map<std::uint32_t, IndexFile::ListLookup>& found,
               TermLists& placed) {
  for (std::uint32_t trigram : term) {
    auto [entry, added] = found.try_emplace(trigram);
    if (added) entry->second = index.FindList(trigram);
    const IndexFile::ListLookup& lookup = entry->second;
    if (lookup.found == Found::kDamaged) return false;
    if (lookup.found == Found::kNo) {
      placed.inNoFile = true;
      return true;
    }
    placed.lists.push_back({lookup.at, lookup.entry});
  }
  std::sort(placed.lists.begin(), placed.lists.end(),
            [](const auto& a, const auto& b) {
              return a.entry.count < b.entry.count;
            });
  std::uint64_t first = placed.lists.front().entry.count;
  for (const TermLists::Placed& list : placed.lists) {
    bool bitmap = (list.entry.trigram >> 24) == format::kBitmap;
    placed.cost +=
        &list == &placed.lists.front() || !bitmap ? list.entry.count : first;
  }
  return true;
}

// ORs into `candidates` the files whose lists hold every trigram of a term:
// the ids of its smallest list, kept while the others hold them. False when
// a list is damaged.
bool AddFilesWithTrigrams(Lists& lists, const TermLists& term, Bits& candidates,
                          std::vector<std::uint32_t>& ids) {
  const auto& placed = term.lists;
  if (!Decode(lists, placed[0].at, placed[0].entry, ids)) return false;
  for (std::size_t i = 1; i < placed.size() && !ids.empty(); ++i) {
    if (!KeepListed(lists, placed[i].at, placed[i].entry, ids)) return false;
  }
  for (std::uint32_t id : ids) {
    candidates[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  return true;
}

// What finding the candidates of an index file came to.
enum class Outcome { kNarrowed, kEveryFile, kDamaged };

// The candidates of one index file: kEveryFile when every file may hold the
// terms, or when their lists are too long to be worth reading.
Outcome CandidatesOf(const IndexFile& file,
                     const std::vector<std::vector<std::uint32_t>>& terms,
                     Bits& candidates) {
  std::uint64_t fileCount = file.header.fileCount;
  candidates.assign((fileCount + 63) / 64, ~std::uint64_t{0});
  std::unordered_map<std::uint32_t, IndexFile::ListLookup> found;
  std::vector<TermLists> placed(terms.size());
  std::uint64_t cost = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].empty()) return Outcome::kEveryFile;
    if (!PlaceTerm(file, terms[i], found, placed[i])) return Outcome::kDamaged;
    cost += placed[i].cost;
    if (cost > kIdsReadPerFile * fileCount + 4096) return Outcome::kEveryFile;
  }
  std::fill(candidates.begin(), candidates.end(), 0);
  Lists lists(file);
  std::vector<std::uint32_t> ids;
  for (const TermLists& term : placed) {
    if (!term.inNoFile && !AddFilesWithTrigrams(lists, term, candidates, ids)) {
      return Outcome::kDamaged;
    }
  }
  return Outcome::kNarrowed;
}

Status Damaged(const IndexFile& file, const char* what) {
  return Status::Error(Status::Code::kCorrupt,
                       "the index " + file.path + " is damaged (" + what + ")");
}

}  // namespace

void Query::Add(const condengine::ConditionEngine& engine) {
  condengine::PreparedView view = engine.View();
  for (std::uint32_t row : view.MinimalWordSets()) {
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

// Where Narrowing::Check finds the record of a file: the delta's when it has
// one (the newer), else the base's, in `*file`.
struct Locator {
  static IndexFile::FileLookup Find(const Index& index,
                                    Narrowing::Directory& directory,
                                    std::string_view name,
                                    const IndexFile** file) {
    *file = IndexParts::Delta(index);
    IndexFile::FileLookup lookup;
    if (*file != nullptr) {
      lookup = (*file)->Find(directory.hash_, directory.path_, name);
    }
    if (lookup.found == Found::kNo) {
      *file = &IndexParts::Base(index);
      lookup = (*file)->FindFrom(directory.last_, directory.hash_,
                                 directory.path_, name);
      if (lookup.found == Found::kYes) directory.last_ = lookup.id;
    }
    return lookup;
  }
};

Narrowing::Directory::Directory(std::string_view path)
    : path_(path == "/" ? std::string_view() : path),
      hash_(format::DirectoryHash(path_)) {}

Narrowing::Narrowing(const Index& index, const Query& query)
    : index_(index), reader_(std::make_unique<Reader>()), terms_(query.terms_) {
  const IndexFile* damaged = nullptr;
  std::size_t narrowed = 0;
  for (auto [file, candidates] :
       {std::pair{&IndexParts::Base(index), &candidates_},
        std::pair{IndexParts::Delta(index), &deltaCandidates_}}) {
    if (file == nullptr || damaged != nullptr) continue;
    Outcome outcome = CandidatesOf(*file, query.terms_, *candidates);
    if (outcome == Outcome::kDamaged) damaged = file;
    narrowed += outcome == Outcome::kNarrowed;
  }
  narrows_ = narrowed > 0;
  std::vector<std::uint32_t> flat;  // each term's size, then its trigrams
  for (const std::vector<std::uint32_t>& term : terms_) {
    flat.push_back(static_cast<std::uint32_t>(term.size()));
    flat.insert(flat.end(), term.begin(), term.end());
  }
  fingerprint_ = format::Checksum(flat.data(), flat.size() * sizeof flat[0]);
  // For MayHoldWhere, each term's trigrams held by the fewest of the base's
  // files first: a file that lacks the term most often lacks the first.
  const IndexFile& base = IndexParts::Base(index);
  rareFirst_ = terms_;
  for (std::vector<std::uint32_t>& term : rareFirst_) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counted;
    for (std::uint32_t trigram : term) {
      IndexFile::ListLookup lookup = base.FindList(trigram);
      std::uint32_t count = lookup.found == Found::kYes  ? lookup.entry.count
                            : lookup.found == Found::kNo ? 0
                                                         : UINT32_MAX;
      counted.emplace_back(count, trigram);
    }
    std::sort(counted.begin(), counted.end());
    for (std::size_t i = 0; i < term.size(); ++i) term[i] = counted[i].second;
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
  const IndexFile* file = nullptr;
  IndexFile::FileLookup lookup = Locator::Find(index_, directory, name, &file);
  const Bits* candidates =
      file == IndexParts::Delta(index_) ? &deltaCandidates_ : &candidates_;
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

Narrowing::Places::Places(const Index& index)
    : index_(&index), reader_(std::make_unique<Reader>()) {}

Narrowing::Places::~Places() = default;

void Narrowing::Places::Add(Directory& directory, std::string_view name) {
  const IndexFile* file = nullptr;
  IndexFile::FileLookup lookup = Locator::Find(*index_, directory, name, &file);
  std::uint32_t place = kAlways;
  if (lookup.found == Found::kYes && lookup.id < kDelta) {
    format::FileRecord record = file->Record(lookup.id);
    if ((record.flags & format::kIndexed) && reader_->MayRead(record)) {
      place = static_cast<std::uint32_t>(lookup.id);
      if (file == IndexParts::Delta(*index_)) place |= kDelta;
    }
  }
  places_.push_back(place);
}

void Narrowing::Places::Copy(const Places& other, std::size_t begin,
                             std::size_t end) {
  if (other.index_ != index_) {
    places_.insert(places_.end(), end - begin, kAlways);
    return;
  }
  places_.insert(places_.end(), other.places_.begin() + begin,
                 other.places_.begin() + end);
}

std::vector<bool> Narrowing::ToRead(const Places& places) const {
  std::vector<bool> read(places.places_.size(), true);
  if (!status_.ok() || places.index_ != &index_) return read;
  for (std::size_t i = 0; i < read.size(); ++i) {
    std::uint32_t place = places.places_[i];
    if (place == Places::kAlways) continue;
    const Bits& candidates =
        (place & Places::kDelta) ? deltaCandidates_ : candidates_;
    read[i] = Test(candidates, place & ~Places::kDelta);
  }
  return read;
}

Verdict Narrowing::Check(std::string_view absolutePath,
                         const struct stat* now) const {
  std::size_t slash = absolutePath.rfind('/');
  if (slash == std::string_view::npos) return Verdict::kRead;
  Directory directory(absolutePath.substr(0, slash));
  return Check(directory, absolutePath.substr(slash + 1), now);
}

bool Narrowing::MayHold(const std::vector<std::uint32_t>& trigrams) const {
  if (!status_.ok()) return true;
  // A term holds a few trigrams, a file thousands: each of the term's
  // (sorted, each once) is searched for past the one before.
  auto holds = [&](const std::vector<std::uint32_t>& term) {
    auto from = trigrams.begin();
    for (std::uint32_t trigram : term) {
      from = std::lower_bound(from, trigrams.end(), trigram);
      if (from == trigrams.end() || *from != trigram) return false;
      ++from;
    }
    return true;
  };
  return std::any_of(terms_.begin(), terms_.end(), holds);
}

bool Narrowing::MayHoldWhere(
    condengine::FunctionRef<bool(std::uint32_t)> has) const {
  if (!status_.ok()) return true;
  return std::any_of(rareFirst_.begin(), rareFirst_.end(),
                     [&](const auto& term) {
                       return std::all_of(term.begin(), term.end(), has);
                     });
}

Status Narrowing::damage() const {
  for (const IndexFile* file :
       {IndexParts::Delta(index_), &IndexParts::Base(index_)}) {
    if (file != nullptr && file->damaged()) {
      return Damaged(*file, "metadata checksum");
    }
  }
  return status_;
}

std::size_t Narrowing::CandidateCount() const {
  std::size_t count = 0;
  if (!status_.ok()) return count;
  auto add = [&count](const IndexFile& file, const Bits& candidates,
                      const IndexFile* newer) {
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
      if (!file.RecordSound(id)) continue;
      format::FileRecord record = file.Record(id);
      if ((record.flags & format::kIndexed) && Test(candidates, id) &&
          !(newer && newer->FindFile(file.Name(record)))) {
        ++count;
      }
    }
  };
  add(IndexParts::Base(index_), candidates_, IndexParts::Delta(index_));
  if (IndexParts::Delta(index_))
    add(*IndexParts::Delta(index_), deltaCandidates_, nullptr);
  return count;
}

}  // namespace condindex
