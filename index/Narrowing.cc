// Narrowing: per query, the set of indexed files in which the condition can
// hold. Each word's files are the intersection of its trigrams' posting
// lists, the smallest first; a file's may-be-present mask then picks its
// entry in the condition's subset closure, tabulated once.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "index/Reader.h"
#include "index/Trigrams.h"

namespace condindex {
namespace {

using Bits = std::vector<std::uint64_t>;

bool Test(const Bits& bits, std::uint64_t id) {
  return (bits[id / 64] >> (id % 64)) & 1;
}

// The files whose lists hold every trigram of `word`; all files for a word
// too short to have a trigram. False when a list is damaged.
bool FilesWithTrigrams(const Index::Internals& index, std::string_view word,
                       Bits& files) {
  std::uint64_t fileCount = index.header.fileCount;
  std::vector<format::DirectoryEntry> lists;
  for (std::uint32_t trigram : WordTrigrams(word)) {
    std::optional<format::DirectoryEntry> entry = index.FindList(trigram);
    if (!entry) {
      std::fill(files.begin(), files.end(), 0);
      return true;
    }
    lists.push_back(*entry);
  }
  std::fill(files.begin(), files.end(), ~std::uint64_t{0});
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.count < b.count; });
  Bits list(files.size());
  for (const format::DirectoryEntry& entry : lists) {
    std::optional<std::string_view> bytes = index.ListBytes(entry);
    if (!bytes) return false;
    std::fill(list.begin(), list.end(), 0);
    bool sound = format::DecodeList(entry.trigram >> 24, *bytes, entry.count,
                                    fileCount, [&](std::uint32_t id) {
                                      list[id / 64] |= std::uint64_t{1}
                                                       << (id % 64);
                                    });
    if (!sound) return false;
    bool any = false;
    for (std::size_t w = 0; w < files.size(); ++w) {
      files[w] &= list[w];
      any |= files[w] != 0;
    }
    if (!any) break;
  }
  return true;
}

}  // namespace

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

namespace {

// The candidates of one index file, given the condition's subset closure by
// may-be-present mask. False when a list is damaged.
bool CandidatesOf(const Index::Internals& file,
                  const condengine::PreparedView& view,
                  const std::vector<bool>& canHold, Bits& candidates) {
  std::uint64_t fileCount = file.header.fileCount;
  std::size_t words = view.WordCount();
  std::vector<Bits> wordFiles(words, Bits((fileCount + 63) / 64));
  for (std::size_t i = 0; i < words; ++i) {
    if (!FilesWithTrigrams(file, view.Word(i), wordFiles[i])) return false;
  }
  candidates.assign((fileCount + 63) / 64, 0);
  for (std::uint64_t id = 0; id < fileCount; ++id) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < words; ++i) {
      mask |= static_cast<std::uint32_t>(Test(wordFiles[i], id)) << i;
    }
    if (canHold[mask]) candidates[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  return true;
}

}  // namespace

Narrowing::Narrowing(const Index& index,
                     const condengine::ConditionEngine& engine)
    : index_(index), reader_(std::make_unique<Reader>()) {
  condengine::PreparedView view = engine.View();
  std::vector<bool> canHold(std::size_t{1} << view.WordCount());
  for (std::uint32_t mask = 0; mask < canHold.size(); ++mask) {
    canHold[mask] = engine.CanHold(mask);
  }
  const Index::Internals* damaged = nullptr;
  if (!CandidatesOf(index.base(), view, canHold, candidates_)) {
    damaged = &index.base();
  } else if (index.delta() != nullptr &&
             !CandidatesOf(*index.delta(), view, canHold, deltaCandidates_)) {
    damaged = index.delta();
  }
  if (damaged != nullptr) {
    status_ = Status::Error(
        Status::Code::kCorrupt,
        "the index " + damaged->path + " is damaged (posting list checksum)");
  }
}

Narrowing::~Narrowing() = default;

Verdict Narrowing::Check(std::string_view absolutePath,
                         const struct stat* now) const {
  if (!status_.ok()) return Verdict::kRead;
  // The delta's record, when it has one, is the newer.
  const Index::Internals* file = index_.delta();
  const Bits* candidates = &deltaCandidates_;
  std::optional<std::uint64_t> id;
  if (file != nullptr) id = file->FindFile(absolutePath);
  if (!id) {
    file = &index_.base();
    candidates = &candidates_;
    id = file->FindFile(absolutePath);
  }
  if (!id || Test(*candidates, *id)) return Verdict::kRead;
  format::FileRecord record = file->Record(*id);
  bool unchanged = now == nullptr ||
                   (!file->Racy(record) &&
                    format::IdentityOf(*now) == format::IdentityOf(record));
  bool trusted = (record.flags & format::kIndexed) && unchanged &&
                 reader_->MayRead(record);
  return trusted ? Verdict::kSkip : Verdict::kRead;
}

std::size_t Narrowing::CandidateCount() const {
  std::size_t count = 0;
  if (!status_.ok()) return count;
  auto add = [&count](const Index::Internals& file, const Bits& candidates,
                      const Index::Internals* newer) {
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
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
