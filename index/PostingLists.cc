// The posting lists of an update: built in shards, merged with the
// previous index's.

#include "index/PostingLists.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>

namespace condindex {
namespace {

// Appends without clearing `ids`, so ids decoded earlier stay in front.
void AppendDecoded(const ListBuilder& list, std::vector<std::uint32_t>& ids) {
  format::DecodeList(format::kDeltaVarint, list.gaps, list.count, UINT32_MAX,
                     [&](std::uint32_t id) { ids.push_back(id); });
}

}  // namespace

// A slot is zero while its trigram has no list, hence calloc; otherwise it is the list's position
// in its shard's pool plus one. The first trigram of a shard stores 1 and uses pool[0].
NewLists::NewLists(unsigned shards)
    : shards_(shards),
      slots_(static_cast<std::uint32_t*>(
          std::calloc(format::kTrigramSpace, sizeof(std::uint32_t)))),
      pools_(shards),
      trigrams_(shards) {
  if (slots_ == nullptr) throw std::bad_alloc();
}

NewLists::~NewLists() { std::free(slots_); }

// A trigram belongs to one shard, so joining the shards gives no duplicates; within a shard they
// stand in the order first seen, hence the sort.
std::vector<std::uint32_t> NewLists::Trigrams() const {
  std::vector<std::uint32_t> trigrams;
  for (const std::vector<std::uint32_t>& shard : trigrams_) {
    trigrams.insert(trigrams.end(), shard.begin(), shard.end());
  }
  std::sort(trigrams.begin(), trigrams.end());
  return trigrams;
}

// Merges two increasing sequences of trigrams. With old lists 5 and 9 and new ones 7 and 9, it
// copies 5, adds 7, then joins both lists of 9.
Status WriteLists(const IndexFile* previous, const NewLists& lists,
                  IndexWriter& writer) {
  std::uint64_t entries = previous ? previous->header.trigramCount : 0;
  std::vector<std::uint32_t> newTrigrams = lists.Trigrams();
  std::uint64_t at = 0;
  std::size_t next = 0;
  std::vector<std::uint32_t> ids;
  while (at < entries || next < newTrigrams.size()) {
    // The next trigram of either, in order.
    std::optional<format::DirectoryEntry> old;
    // Once the new trigrams run out, kTrigramSpace stands in: it is above every masked old
    // trigram, so the remaining old lists are taken.
    std::uint32_t trigram =
        next < newTrigrams.size() ? newTrigrams[next] : format::kTrigramSpace;
    if (at < entries) {
      format::DirectoryEntry entry = previous->Entry(at);
      std::uint32_t oldTrigram = entry.trigram & (format::kTrigramSpace - 1);
      // Equality takes the old entry too, so that a trigram in both is written once.
      if (oldTrigram <= trigram) {
        old = entry;
        trigram = oldTrigram;
        ++at;
      }
    }
    const ListBuilder* added = nullptr;
    if (next < newTrigrams.size() && newTrigrams[next] == trigram) {
      added = lists.Find(trigram);
      ++next;
    }
    std::optional<std::string_view> oldBytes;
    if (old && !(oldBytes = previous->ListBytes(*old))) {
      return Status::Error(Status::Code::kCorrupt,
                           "the index " + previous->path +
                               " is damaged (posting list checksum)");
    }
    // Without a new list the trigram came from the old directory, so `old` and `oldBytes` are set.
    if (!added) {
      if (Status status = writer.CopyList(*old, *oldBytes); !status.ok()) {
        return status;
      }
      continue;
    }
    ids.clear();
    if (old &&
        !format::DecodeList(old->trigram >> 24, *oldBytes, old->count,
                            previous->header.fileCount,
                            [&](std::uint32_t id) { ids.push_back(id); })) {
      return Status::Error(
          Status::Code::kCorrupt,
          "the index " + previous->path + " is damaged (posting list)");
    }
    // The ids are not sorted after joining: they increase only if the new files' ids are above the
    // old ones.
    AppendDecoded(*added, ids);
    if (Status status = writer.AddList(trigram, ids); !status.ok()) {
      return status;
    }
  }
  return Status();
}

}  // namespace condindex
