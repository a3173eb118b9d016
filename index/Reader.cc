// Opening an index file. Nothing in the file is trusted: the header's magic,
// version and checksum, every section's place, the metadata checksum, each
// record's name, the directory's order and bounds and the hash slots are
// checked here, and each posting list's checksum and contents when used.

#include "index/Reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace condindex {
namespace {

// File times of a change after reading can equal those before it when both
// fall in one tick of the file system's clock; a file whose times lie this
// close to the update is read by every search until the next update.
constexpr std::int64_t kRacyWindowNs = 1000000000;

Status Corrupt(const std::string& path, const std::string& why) {
  return Status::Error(Status::Code::kCorrupt,
                       "the index " + path + " is damaged (" + why + ")");
}

bool Within(const format::SectionPlace& place, std::size_t size) {
  return place.offset <= size && place.size <= size - place.offset;
}

Status CheckHeader(const Index::Internals& index) {
  const format::Header& header = index.header;
  if (index.mappingSize < sizeof header ||
      std::memcmp(header.magic, format::kMagic, sizeof header.magic) != 0) {
    return Corrupt(index.path, "not an index file");
  }
  if (header.version != format::kVersion) {
    return Status::Error(Status::Code::kVersion,
                         "the index " + index.path + " has format version " +
                             std::to_string(header.version) + ", not " +
                             std::to_string(format::kVersion));
  }
  if (header.headerSize != sizeof header ||
      header.headerChecksum !=
          format::Checksum(&header, offsetof(format::Header, headerChecksum))) {
    return Corrupt(index.path, "header checksum");
  }
  for (const format::SectionPlace& place : header.sections) {
    if (!Within(place, index.mappingSize))
      return Corrupt(index.path, "cut short");
  }
  const format::SectionPlace* sections = header.sections;
  if (sections[format::kFiles].size !=
          header.fileCount * sizeof(format::FileRecord) ||
      sections[format::kDirectory].size !=
          header.trigramCount * sizeof(format::DirectoryEntry) ||
      header.fileCount >= UINT32_MAX) {
    return Corrupt(index.path, "section sizes");
  }
  std::uint64_t slots = sections[format::kPathHash].size / 4;
  if (sections[format::kPathHash].size % 4 != 0 || slots < 16 ||
      (slots & (slots - 1)) != 0 || slots <= header.fileCount) {
    return Corrupt(index.path, "path hash size");
  }
  format::MetadataHasher hasher;
  for (unsigned s = format::kRoots; s < format::kSectionCount; ++s) {
    hasher.Add(index.mapping + sections[s].offset, sections[s].size);
  }
  if (hasher.Digest() != header.metadataChecksum) {
    return Corrupt(index.path, "metadata checksum");
  }
  return Status();
}

Status ReadRoots(Index::Internals& index) {
  std::string_view bytes = index.sections[format::kRoots];
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return Corrupt(index.path, "roots");
    auto length = format::Load<std::uint32_t>(bytes.data() + at);
    at += 4;
    if (length == 0 || length > bytes.size() - at) {
      return Corrupt(index.path, "roots");
    }
    index.roots.emplace_back(bytes.substr(at, length));
    at += length;
    at += (8 - at % 8) % 8;
  }
  return Status();
}

Status CheckTables(const Index::Internals& index) {
  const format::Header& header = index.header;
  std::uint64_t namesSize = index.sections[format::kNames].size();
  for (std::uint64_t id = 0; id < header.fileCount; ++id) {
    format::FileRecord record = index.Record(id);
    if (record.nameOffset > namesSize ||
        record.nameLength > namesSize - record.nameOffset) {
      return Corrupt(index.path, "file names");
    }
  }
  std::uint64_t postingsSize = index.sections[format::kPostings].size();
  std::int64_t previous = -1;
  for (std::uint64_t i = 0; i < header.trigramCount; ++i) {
    format::DirectoryEntry entry = index.Entry(i);
    std::int64_t trigram = entry.trigram & (format::kTrigramSpace - 1);
    if (trigram <= previous || (entry.trigram >> 24) > format::kBitmap ||
        entry.offset > postingsSize ||
        entry.length > postingsSize - entry.offset) {
      return Corrupt(index.path, "trigram directory");
    }
    previous = trigram;
  }
  std::string_view hash = index.sections[format::kPathHash];
  for (std::size_t at = 0; at < hash.size(); at += 4) {
    if (format::Load<std::uint32_t>(hash.data() + at) > header.fileCount) {
      return Corrupt(index.path, "path hash");
    }
  }
  return Status();
}

}  // namespace

Index::Internals::~Internals() {
  if (mapping != nullptr) {
    munmap(const_cast<char*>(mapping), mappingSize);
  }
}

std::optional<std::uint64_t> Index::Internals::FindFile(
    std::string_view name) const {
  std::string_view hash = sections[format::kPathHash];
  std::uint64_t slots = hash.size() / 4;
  std::uint64_t slot = format::PathHash(name) & (slots - 1);
  for (std::uint64_t probes = 0; probes < slots;
       ++probes, slot = (slot + 1) & (slots - 1)) {
    auto value = format::Load<std::uint32_t>(hash.data() + slot * 4);
    if (value == 0) return std::nullopt;
    format::FileRecord record = Record(value - 1);
    if ((record.flags & format::kLive) && Name(record) == name) {
      return value - 1;
    }
  }
  return std::nullopt;
}

std::optional<format::DirectoryEntry> Index::Internals::FindList(
    std::uint32_t trigram) const {
  std::uint64_t low = 0;
  std::uint64_t high = header.trigramCount;
  while (low < high) {
    std::uint64_t middle = low + (high - low) / 2;
    format::DirectoryEntry entry = Entry(middle);
    std::uint32_t found = entry.trigram & (format::kTrigramSpace - 1);
    if (found == trigram) return entry;
    if (found < trigram) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Index::Internals::ListBytes(
    const format::DirectoryEntry& entry) const {
  std::string_view bytes =
      sections[format::kPostings].substr(entry.offset, entry.length);
  if (format::ListChecksum(bytes.data(), bytes.size()) != entry.checksum) {
    return std::nullopt;
  }
  return bytes;
}

bool Index::Internals::Racy(const format::FileRecord& record) const {
  std::int64_t safeBefore = header.updatedAtNs - kRacyWindowNs;
  return record.mtimeNs >= safeBefore || record.ctimeNs >= safeBefore;
}

Index::Index(std::unique_ptr<Internals> base, std::unique_ptr<Internals> delta)
    : base_(std::move(base)), delta_(std::move(delta)) {}

Index::~Index() = default;

Status Index::Internals::Open(const std::string& path,
                              std::unique_ptr<Internals>* file) {
  auto internals = std::make_unique<Internals>();
  internals->path = path;
  int fd = open(internals->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    return Status::Error(
        error == ENOENT ? Status::Code::kNotFound : Status::Code::kIoError,
        "cannot open the index " + internals->path + ": " +
            std::strerror(error));
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size == 0) {
    close(fd);
    return Corrupt(internals->path, "empty");
  }
  internals->mappingSize = static_cast<std::size_t>(status.st_size);
  void* mapping =
      mmap(nullptr, internals->mappingSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) {
    return Status::Error(Status::Code::kIoError, "cannot map the index " +
                                                     internals->path + ": " +
                                                     std::strerror(errno));
  }
  internals->mapping = static_cast<const char*>(mapping);
  if (internals->mappingSize >= sizeof(format::Header)) {
    internals->header = format::Load<format::Header>(internals->mapping);
  }
  if (Status check = CheckHeader(*internals); !check.ok()) return check;
  for (unsigned s = 0; s < format::kSectionCount; ++s) {
    const format::SectionPlace& place = internals->header.sections[s];
    internals->sections[s] = {internals->mapping + place.offset, place.size};
  }
  if (Status roots = ReadRoots(*internals); !roots.ok()) return roots;
  if (Status tables = CheckTables(*internals); !tables.ok()) return tables;
  *file = std::move(internals);
  return Status();
}

Status Index::Open(const std::string& directory,
                   std::unique_ptr<Index>* index) {
  std::unique_ptr<Internals> base;
  Status opened = Internals::Open(directory + "/" + format::kIndexFile, &base);
  if (!opened.ok()) return opened;
  std::unique_ptr<Internals> delta;
  Status delta_opened =
      Internals::Open(directory + "/" + format::kDeltaFile, &delta);
  if (delta_opened.code() == Status::Code::kNotFound) {
    delta.reset();
  } else if (!delta_opened.ok()) {
    return delta_opened;
  } else if (delta->header.baseChecksum != base->header.headerChecksum) {
    delta.reset();  // left from an older index
  }
  index->reset(new Index(std::move(base), std::move(delta)));
  return Status();
}

IndexSummary Index::Summary() const {
  IndexSummary summary;
  summary.roots = base_->roots;
  auto add = [&summary](const Internals& file, const Internals* newer) {
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
      format::FileRecord record = file.Record(id);
      if (!(record.flags & format::kLive) || (record.flags & format::kGone)) {
        continue;
      }
      if (newer != nullptr && newer->FindFile(file.Name(record))) continue;
      bool direct = !(record.flags & format::kIndexed) || file.Racy(record);
      ++(direct ? summary.directFiles : summary.files);
      summary.bytes += record.size;
    }
    summary.indexBytes += file.mappingSize;
    summary.trigrams =
        std::max<std::size_t>(summary.trigrams, file.header.trigramCount);
  };
  add(*base_, delta_.get());
  if (delta_) add(*delta_, nullptr);
  summary.updatedAtNs = (delta_ ? delta_ : base_)->header.updatedAtNs;
  return summary;
}

std::string_view Index::RootOf(std::string_view absolutePath) const {
  for (const std::string& root : base_->roots) {
    if (absolutePath == root) return root;
    std::string_view prefix = root == "/" ? std::string_view() : root;
    if (absolutePath.size() > prefix.size() &&
        absolutePath.substr(0, prefix.size()) == prefix &&
        absolutePath[prefix.size()] == '/') {
      return root;
    }
  }
  return {};
}

}  // namespace condindex
