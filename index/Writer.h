// Internal to condindex: not installed. Writes an index file beside the
// current one and puts it in place; the format is described in Format.h.

#ifndef CONDENGINE_INDEX_WRITER_H_
#define CONDENGINE_INDEX_WRITER_H_

#include <condindex/Index.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/Format.h"

namespace condindex {

class IndexWriter {
 public:
  IndexWriter() = default;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Removes the new file unless Commit succeeded.
  ~IndexWriter();

  // Creates the new file in `directory`.
  Status Create(const std::string& directory);
  // Adds the list of `trigram`, in increasing trigram order; `ids` are
  // increasing. An empty list is left out.
  Status AddList(std::uint32_t trigram, const std::vector<std::uint32_t>& ids);
  // Adds a list as another index holds it, unchanged.
  Status CopyList(const format::DirectoryEntry& entry, std::string_view bytes);
  // Writes the rest, syncs the file and renames it over `name` in the
  // directory: the index, or with a `baseChecksum` its delta.
  Status Commit(const std::vector<std::string>& roots,
                const std::vector<format::FileRecord>& records,
                const std::string& names, std::int64_t updatedAtNs,
                const char* name, std::uint64_t baseChecksum);

 private:
  Status Write(const void* data, std::size_t size);
  Status Flush();
  Status WriteSection(format::Section section, const void* data,
                      std::size_t size, format::Header& header);
  Status Fail(const std::string& what, int error);

  std::string directory_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
  std::uint64_t offset_ = 0;  // of the next byte written
  std::string buffer_;
  std::string list_;
  std::vector<format::DirectoryEntry> directory_entries_;
};

}  // namespace condindex

#endif  // CONDENGINE_INDEX_WRITER_H_
