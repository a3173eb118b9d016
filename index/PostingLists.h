// Internal to condindex: not installed. The posting lists an update builds
// for the files it reads, sharded by trigram so that each thread appends to
// its own shard, and their merge with the previous index's lists.

#ifndef CONDENGINE_INDEX_POSTINGLISTS_H_
#define CONDENGINE_INDEX_POSTINGLISTS_H_

#include <condindex/Status.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/Reader.h"
#include "index/Writer.h"

namespace condindex {

// One list being built, as varint gaps.
struct ListBuilder {
  std::string gaps;  // LEB128 gaps from the previous id, the first from -1
  std::uint32_t nextGapBase = 0;  // last id + 1
  std::uint32_t count = 0;

  void Append(std::uint32_t id) {
    std::uint32_t gap = id + 1 - nextGapBase;
    while (gap >= 0x80) {
      gaps += static_cast<char>((gap & 0x7f) | 0x80);
      gap >>= 7;
    }
    gaps += static_cast<char>(gap);
    nextGapBase = id + 1;
    ++count;
  }
};

// The lists of the new files, sharded by trigram modulo `shards`: each shard
// is written by one thread only.
class NewLists {
 public:
  explicit NewLists(unsigned shards);
  ~NewLists();
  NewLists(const NewLists&) = delete;
  NewLists& operator=(const NewLists&) = delete;

  // REQUIRES: trigram % shards == shard, and calls for one shard from one
  // thread, in increasing id order.
  void Append(unsigned shard, std::uint32_t trigram, std::uint32_t id) {
    std::uint32_t& slot = slots_[trigram];
    std::vector<ListBuilder>& pool = pools_[shard];
    if (slot == 0) {
      pool.emplace_back();
      slot = static_cast<std::uint32_t>(pool.size());
      trigrams_[shard].push_back(trigram);
    }
    pool[slot - 1].Append(id);
  }
  // Every trigram with a list, in increasing order.
  std::vector<std::uint32_t> Trigrams() const;
  const ListBuilder* Find(std::uint32_t trigram) const {
    std::uint32_t slot = slots_[trigram];
    return slot == 0 ? nullptr : &pools_[trigram % shards_][slot - 1];
  }

 private:
  unsigned shards_;
  std::uint32_t* slots_;  // calloc: untouched pages cost nothing
  std::vector<std::vector<ListBuilder>> pools_;
  std::vector<std::vector<std::uint32_t>> trigrams_;  // by shard
};

// Writes every list: those of `previous` (may be null), copied when no new
// id joins them, and the new files'.
Status WriteLists(const IndexFile* previous, const NewLists& lists,
                  IndexWriter& writer);

}  // namespace condindex

#endif  // CONDENGINE_INDEX_POSTINGLISTS_H_
