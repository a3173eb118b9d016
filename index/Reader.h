// Internal to condindex: not installed. An opened index file, checked once
// when it is opened; the format is described in Writer.cc.

#ifndef CONDENGINE_INDEX_READER_H_
#define CONDENGINE_INDEX_READER_H_

#include <condindex/Index.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/Format.h"

namespace condindex {

struct Index::Internals {
  Internals() = default;
  Internals(const Internals&) = delete;
  Internals& operator=(const Internals&) = delete;
  ~Internals();

  // Maps and checks the index file at `path`. kNotFound when there is none.
  static Status Open(const std::string& path, std::unique_ptr<Internals>* file);

  // The id of the live record of `path`, if any.
  std::optional<std::uint64_t> FindFile(std::string_view path) const;
  // REQUIRES: id < header.fileCount.
  format::FileRecord Record(std::uint64_t id) const {
    return format::Load<format::FileRecord>(sections[format::kFiles].data() +
                                            id * sizeof(format::FileRecord));
  }
  std::string_view Name(const format::FileRecord& record) const {
    return sections[format::kNames].substr(record.nameOffset,
                                           record.nameLength);
  }
  // REQUIRES: index < header.trigramCount.
  format::DirectoryEntry Entry(std::uint64_t index) const {
    return format::Load<format::DirectoryEntry>(
        sections[format::kDirectory].data() +
        index * sizeof(format::DirectoryEntry));
  }
  std::optional<format::DirectoryEntry> FindList(std::uint32_t trigram) const;
  // The bytes of a list, or nullopt when they fail their checksum.
  std::optional<std::string_view> ListBytes(
      const format::DirectoryEntry& entry) const;
  // Whether a record's times are too close to the update to tell a later
  // change by them: such a file is read by every search.
  bool Racy(const format::FileRecord& record) const;

  std::string path;
  const char* mapping = nullptr;
  std::size_t mappingSize = 0;
  format::Header header{};
  std::string_view sections[format::kSectionCount];
  std::vector<std::string> roots;
};

}  // namespace condindex

#endif  // CONDENGINE_INDEX_READER_H_
