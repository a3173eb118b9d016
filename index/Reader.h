// Internal to condindex: not installed. An opened index file; the format is
// described in Format.h. The header is checked when the file is opened; the
// other parts either then too or, chunk by chunk, when first used.

#ifndef CONDENGINE_INDEX_READER_H_
#define CONDENGINE_INDEX_READER_H_

#include <condindex/Index.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/Format.h"

namespace condindex {

struct IndexFile {
  IndexFile() = default;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  ~IndexFile();

  // Maps and checks the index file at `path` as `checks` says. kNotFound
  // when there is none.
  static Status Open(const std::string& path, Checks checks,
                     std::unique_ptr<IndexFile>* file);

  // Whether a lookup found what it looked for, or met a damaged chunk.
  enum class Found { kNo, kYes, kDamaged };

  struct FileLookup {
    Found found = Found::kNo;
    std::uint64_t id = 0;  // with kYes
  };
  // The live record of the file `name` in `directory` (the path before its
  // last '/'), whose hash is `directoryHash`; every chunk it reads is
  // checked first.
  FileLookup Find(std::uint64_t directoryHash, std::string_view directory,
                  std::string_view name) const;
  // The same, trying the records `hint` and `hint + 1` first.
  FileLookup FindFrom(std::uint64_t hint, std::uint64_t directoryHash,
                      std::string_view directory, std::string_view name) const;
  // The id of the live record of `path`, if any (none when damaged).
  std::optional<std::uint64_t> FindFile(std::string_view path) const;

  // Whether the record `id` and its name lie in sound chunks (checking
  // them if not yet). REQUIRES: id < header.fileCount.
  bool RecordSound(std::uint64_t id) const;
  // REQUIRES: RecordSound(id), or an id found by a lookup.
  format::FileRecord Record(std::uint64_t id) const {
    return format::Load<format::FileRecord>(sections[format::kFiles].data() +
                                            id * sizeof(format::FileRecord));
  }
  std::string_view Name(const format::FileRecord& record) const {
    return sections[format::kNames].substr(record.nameOffset,
                                           record.nameLength);
  }
  // REQUIRES: index < header.trigramCount, in a sound chunk (as after
  // Checks::kAll).
  format::DirectoryEntry Entry(std::uint64_t index) const {
    return format::Load<format::DirectoryEntry>(
        sections[format::kDirectory].data() +
        index * sizeof(format::DirectoryEntry));
  }
  struct ListLookup {
    Found found = Found::kNo;
    format::DirectoryEntry entry{};  // with kYes
    std::uint64_t at = 0;            // its index in the directory
  };
  // The directory entry of `trigram`, checking the chunks it reads.
  ListLookup FindList(std::uint32_t trigram) const;
  // The bytes of a list, or nullopt when they fail their checksum.
  std::optional<std::string_view> ListBytes(
      const format::DirectoryEntry& entry) const;
  // Whether a record's times are too close to the update to tell a later
  // change by them: such a file is read by every search.
  bool Racy(const format::FileRecord& record) const;

  // Whether bytes [offset, offset + size) of metadata section `section` lie
  // in chunks that match their checksums and hold sound records; each chunk
  // is checked once, by whichever thread first needs it.
  bool Sound(unsigned section, std::uint64_t offset, std::uint64_t size) const;
  // Whether some chunk was found damaged.
  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }

  std::string path;
  const char* mapping = nullptr;
  std::size_t mappingSize = 0;
  format::Header header{};
  std::string_view sections[format::kSectionCount];
  std::vector<std::string> roots;

 private:
  enum ChunkState : std::uint8_t { kUnchecked, kSound, kBad };
  bool CheckChunk(unsigned section, std::uint64_t chunk) const;
  // Whether the sound record `id` is the live one of `name` in `directory`.
  bool IsLiveFile(std::uint64_t id, std::string_view directory,
                  std::string_view name) const;
  bool ChunkHoldsSoundRecords(unsigned section, std::uint64_t begin,
                              std::uint64_t end) const;

  // The state of every chunk, section after section; firstChunk_[s] is the
  // first of section s.
  std::unique_ptr<std::atomic<std::uint8_t>[]> chunkStates_;
  std::uint64_t firstChunk_[format::kSectionCount] = {};
  mutable std::atomic<bool> damaged_{false};
};

// The library's own access to the files of an Index.
struct IndexParts {
  static const IndexFile& Base(const Index& index) { return *index.base_; }
  // Null when there is no delta.
  static const IndexFile* Delta(const Index& index) {
    return index.delta_.get();
  }
};

}  // namespace condindex

#endif  // CONDENGINE_INDEX_READER_H_
