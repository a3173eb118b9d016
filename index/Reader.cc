// Opening an index file. Nothing in the file is trusted: the header's magic,
// version and checksum, every section's place and the checksum of the chunk
// checksums are checked when it is opened; each chunk of the metadata (its
// checksum, the bounds of its records' names, its directory entries' order
// and bounds, its hash slots) when opened or when first used; each posting
// list's checksum and contents when used.

#include "index/Reader.h"

#include <condindex/PrivateDirectory.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "index/IndexDirectory.h"

namespace condindex {
namespace {

Status Corrupt(const std::string& path, const std::string& why) {
  return Status::Error(Status::Code::kCorrupt,
                       "the index " + path + " is damaged (" + why + ")");
}

// Subtracts instead of adding, since offset + size could wrap. In a file of 100 bytes, offset 90
// with size 2^64 - 1 would add up to 89, but it is more than the 10 bytes left.
bool Within(const format::SectionPlace& place, std::size_t size) {
  return place.offset <= size && place.size <= size - place.offset;
}

// Runs before Open fills `sections`, so it uses the places in the header. Each test relies on
// those before it: places are bounded before the checksum table is read through them.
Status CheckHeader(const IndexFile& index) {
  const format::Header& header = index.header;
  if (index.mappingSize < sizeof header ||
      std::memcmp(header.magic, format::kMagic, sizeof header.magic) != 0) {
    return Corrupt(index.path, "not an index file");
  }
  // Tested before the header's size and checksum, so that a file of another version is reported as
  // kVersion and not as damaged.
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
  // Must come before anything is read at a section's offset.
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
  // Find wraps around with a mask, which needs a power of two, and stops at an empty slot, so
  // there must be more slots than files. For 20 files, 16 slots are refused and 32 pass.
  std::uint64_t slots = sections[format::kPathHash].size / 4;
  if (sections[format::kPathHash].size % 4 != 0 || slots < 16 ||
      (slots & (slots - 1)) != 0 || slots <= header.fileCount) {
    return Corrupt(index.path, "path hash size");
  }
  // The table holds one 64-bit checksum per chunk of the checked sections. Only the table is
  // verified here; CheckChunk then compares single chunks against it.
  std::uint64_t chunks = 0;
  for (unsigned s = format::kFirstChecked; s <= format::kLastChecked; ++s) {
    chunks += format::ChunkCount(sections[s].size);
  }
  const format::SectionPlace& checks = sections[format::kChecks];
  if (checks.size != chunks * sizeof(std::uint64_t) ||
      header.checksChecksum !=
          format::Checksum(index.mapping + checks.offset, checks.size)) {
    return Corrupt(index.path, "metadata checksum");
  }
  return Status();
}

// Each root is a 4-byte length, the path, and padding to a multiple of 8. A 5-byte path in the
// first record ends at 9, so the next record starts at 16. Needs the chunk states, since it calls
// Sound.
Status ReadRoots(IndexFile& index) {
  std::string_view bytes = index.sections[format::kRoots];
  if (!index.Sound(format::kRoots, 0, bytes.size())) {
    return Corrupt(index.path, "metadata checksum");
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return Corrupt(index.path, "roots");
    auto length = format::Load<std::uint32_t>(bytes.data() + at);
    at += 4;
    // The length is compared with what is left, so the substr below stays whole; an empty root
    // counts as damage.
    if (length == 0 || length > bytes.size() - at) {
      return Corrupt(index.path, "roots");
    }
    index.roots.emplace_back(bytes.substr(at, length));
    at += length;
    at += (8 - at % 8) % 8;
  }
  return Status();
}

// The size of one record of a checked section; 1 for sections of bytes.
constexpr std::uint64_t RecordSize(unsigned section) {
  switch (section) {
    case format::kFiles:
      return sizeof(format::FileRecord);
    case format::kDirectory:
      return sizeof(format::DirectoryEntry);
    case format::kPathHash:
      return sizeof(std::uint32_t);
    default:
      return 1;
  }
}
// No record may straddle two chunks, because ChunkHoldsSoundRecords loads whole records between a
// chunk's ends.
static_assert(format::kChunkBytes % RecordSize(format::kFiles) == 0 &&
              format::kChunkBytes % RecordSize(format::kDirectory) == 0 &&
              format::kChunkBytes % RecordSize(format::kPathHash) == 0);

}  // namespace

// `mapping` is null when Open failed before mapping; a failure after that unmaps here.
IndexFile::~IndexFile() {
  if (mapping != nullptr) {
    munmap(const_cast<char*>(mapping), mappingSize);
  }
}

// `begin` and `end` are byte offsets in the section. A matching checksum does not bound the values
// inside, so this tests those that later reads use as offsets or ids. Sections without a branch
// pass.
bool IndexFile::ChunkHoldsSoundRecords(unsigned section, std::uint64_t begin,
                                       std::uint64_t end) const {
  const char* bytes = sections[section].data();
  if (section == format::kFiles) {
    std::uint64_t namesSize = sections[format::kNames].size();
    for (std::uint64_t at = begin; at < end; at += sizeof(format::FileRecord)) {
      auto record = format::Load<format::FileRecord>(bytes + at);
      if (record.nameOffset > namesSize ||
          record.nameLength > namesSize - record.nameOffset) {
        return false;
      }
    }
  } else if (section == format::kDirectory) {
    std::uint64_t postingsSize = sections[format::kPostings].size();
    // Increasing from the entry before the chunk on, so that a search
    // through sound chunks finds what is there.
    std::int64_t previous = -1;
    // The entry before belongs to the neighbouring chunk, which may not be checked yet; it is used
    // only for comparison. In the first chunk `previous` stays -1, so trigram 0 is accepted.
    if (begin > 0) {
      previous = format::Load<format::DirectoryEntry>(
                     bytes + begin - sizeof(format::DirectoryEntry))
                     .trigram &
                 (format::kTrigramSpace - 1);
    }
    for (std::uint64_t at = begin; at < end;
         at += sizeof(format::DirectoryEntry)) {
      auto entry = format::Load<format::DirectoryEntry>(bytes + at);
      std::int64_t trigram = entry.trigram & (format::kTrigramSpace - 1);
      // The top byte is the list's encoding, and kBitmap is the highest one accepted.
      if (trigram <= previous || (entry.trigram >> 24) > format::kBitmap ||
          entry.offset > postingsSize ||
          entry.length > postingsSize - entry.offset) {
        return false;
      }
      previous = trigram;
    }
  } else if (section == format::kPathHash) {
    for (std::uint64_t at = begin; at < end; at += 4) {
      // A slot holds 0 when empty, else a file's id plus one, so fileCount itself is valid: with 3
      // files, 1 to 3 mean ids 0 to 2 and 4 is refused.
      if (format::Load<std::uint32_t>(bytes + at) > header.fileCount) {
        return false;
      }
    }
  }
  return true;
}

// The result is remembered, so a chunk is normally checked once. Threads that meet an unchecked
// chunk together may each check it, which costs time only, as they read the same bytes.
// firstChunk_ gives the chunk's number in both the states and the checksum table.
bool IndexFile::CheckChunk(unsigned section, std::uint64_t chunk) const {
  std::atomic<std::uint8_t>& state = chunkStates_[firstChunk_[section] + chunk];
  std::uint8_t known = state.load(std::memory_order_acquire);
  if (known != kUnchecked) return known == kSound;
  std::string_view bytes = sections[section];
  std::uint64_t begin = chunk * format::kChunkBytes;
  std::uint64_t end =
      std::min<std::uint64_t>(begin + format::kChunkBytes, bytes.size());
  auto expected = format::Load<std::uint64_t>(sections[format::kChecks].data() +
                                              (firstChunk_[section] + chunk) *
                                                  sizeof(std::uint64_t));
  // The records are looked at only when the checksum matches.
  bool sound =
      format::Checksum(bytes.data() + begin, end - begin) == expected &&
      ChunkHoldsSoundRecords(section, begin, end);
  state.store(sound ? kSound : kBad, std::memory_order_release);
  if (!sound) damaged_.store(true, std::memory_order_relaxed);
  return sound;
}

// Checks every chunk the range touches: two bytes that start at the last byte of chunk 0 need
// chunks 0 and 1. The caller keeps the range inside the section.
bool IndexFile::Sound(unsigned section, std::uint64_t offset,
                      std::uint64_t size) const {
  // An empty range at offset 0 would make the subtraction below wrap.
  if (size == 0) return true;
  std::uint64_t last = (offset + size - 1) / format::kChunkBytes;
  for (std::uint64_t chunk = offset / format::kChunkBytes; chunk <= last;
       ++chunk) {
    if (!CheckChunk(section, chunk)) return false;
  }
  return true;
}

// The record's own chunk comes first: only then are its name's offset and length known to lie
// within the names section.
bool IndexFile::RecordSound(std::uint64_t id) const {
  if (!Sound(format::kFiles, id * sizeof(format::FileRecord),
             sizeof(format::FileRecord))) {
    return false;
  }
  format::FileRecord record = Record(id);
  return Sound(format::kNames, record.nameOffset, record.nameLength);
}

// Linear probing from the path's hash. `directory` has no trailing slash and is empty for the
// root. Damage on the way is reported as kDamaged, not kNo, since the file could lie beyond it.
IndexFile::FileLookup IndexFile::Find(std::uint64_t directoryHash,
                                      std::string_view directory,
                                      std::string_view name) const {
  std::string_view hash = sections[format::kPathHash];
  std::uint64_t slots = hash.size() / 4;
  std::uint64_t slot = format::PathHash(directoryHash, name) & (slots - 1);
  // The mask wraps the probe: of 16 slots, 15 is followed by 0. Counting probes ends the search
  // even when no slot is empty.
  for (std::uint64_t probes = 0; probes < slots;
       ++probes, slot = (slot + 1) & (slots - 1)) {
    if (!Sound(format::kPathHash, slot * 4, 4)) return {Found::kDamaged};
    auto value = format::Load<std::uint32_t>(hash.data() + slot * 4);
    if (value == 0) return {Found::kNo};
    if (!RecordSound(value - 1)) return {Found::kDamaged};
    // Another path, or a record that is not live, does not end the chain.
    if (IsLiveFile(value - 1, directory, name)) return {Found::kYes, value - 1};
  }
  return {Found::kNo};
}

// Compares without building the joined path: "/a" and "b" match "/a/b", of size 2 + 1 + 1. The
// size test comes first, so that the index of the slash is in range. Call only after
// RecordSound(id).
bool IndexFile::IsLiveFile(std::uint64_t id, std::string_view directory,
                           std::string_view name) const {
  format::FileRecord record = Record(id);
  std::string_view path = Name(record);
  return (record.flags & format::kLive) &&
         path.size() == directory.size() + 1 + name.size() &&
         path.starts_with(directory) && path[directory.size()] == '/' &&
         path.ends_with(name);
}

IndexFile::FileLookup IndexFile::FindFrom(std::uint64_t hint,
                                          std::uint64_t directoryHash,
                                          std::string_view directory,
                                          std::string_view name) const {
  // A path has one live record: the hint's or the next one's, when it is
  // that path, is the one the hash would find.
  for (std::uint64_t id = hint; id < header.fileCount && id <= hint + 1; ++id) {
    // A damaged record is passed over here; Find gives the final answer.
    if (RecordSound(id) && IsLiveFile(id, directory, name)) {
      return {Found::kYes, id};
    }
  }
  return Find(directoryHash, directory, name);
}

// Damage and absence both give nullopt, so callers that must tell them apart need Find.
std::optional<std::uint64_t> IndexFile::FindFile(std::string_view path) const {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;  // not absolute
  std::string_view directory = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  FileLookup lookup = Find(format::DirectoryHash(directory), directory, name);
  if (lookup.found != Found::kYes) return std::nullopt;
  return lookup.id;
}

// Binary search that checks only the chunks it lands in; ChunkHoldsSoundRecords makes sure of the
// order it relies on. The position is returned too, and Narrowing uses it to remember which lists
// it has checked.
IndexFile::ListLookup IndexFile::FindList(std::uint32_t trigram) const {
  std::uint64_t low = 0;
  std::uint64_t high = header.trigramCount;
  while (low < high) {
    std::uint64_t middle = low + (high - low) / 2;
    if (!Sound(format::kDirectory, middle * sizeof(format::DirectoryEntry),
               sizeof(format::DirectoryEntry))) {
      return {Found::kDamaged};
    }
    format::DirectoryEntry entry = Entry(middle);
    std::uint32_t found = entry.trigram & (format::kTrigramSpace - 1);
    if (found == trigram) return {Found::kYes, entry, middle};
    if (found < trigram) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return {Found::kNo};
}

// The entry must come from a sound directory chunk: substr throws when the offset is past the end.
// The checksum is computed on every call.
std::optional<std::string_view> IndexFile::ListBytes(
    const format::DirectoryEntry& entry) const {
  std::string_view bytes =
      sections[format::kPostings].substr(entry.offset, entry.length);
  if (format::ListChecksum(bytes.data(), bytes.size()) != entry.checksum) {
    return std::nullopt;
  }
  return bytes;
}

// A file whose times are this close to the update, or later, may change again and keep the same
// times, so they cannot prove it unchanged. With an update at 1000 and a window of 100, 900 is
// racy and 899 is not.
bool IndexFile::Racy(const format::FileRecord& record) const {
  std::int64_t safeBefore = header.updatedAtNs - format::kRacyWindowNs;
  return record.mtimeNs >= safeBefore || record.ctimeNs >= safeBefore;
}

Index::Index(std::unique_ptr<IndexFile> base, std::unique_ptr<IndexFile> delta)
    : base_(std::move(base)), delta_(std::move(delta)) {}

Index::~Index() = default;

// `*file` is set only on success. The steps must keep their order: the header is checked before
// the sections are set from it, and the chunk states exist before the roots are read.
Status IndexFile::Open(const std::string& path, Checks checks,
                       std::unique_ptr<IndexFile>* file) {
  auto internals = std::make_unique<IndexFile>();
  internals->path = path;
  // Not blocking: a FIFO put in the index's place must not hold a search.
  int fd = open(internals->path.c_str(),
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    int error = errno;
    return Status::Error(
        error == ENOENT ? Status::Code::kNotFound : Status::Code::kIoError,
        "cannot open the index " + internals->path + ": " +
            std::strerror(error));
  }
  struct stat status;
  // A FIFO opens without blocking and is turned away here.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return Corrupt(internals->path, "not a regular file");
  }
  // Another user's file, or one others may write, could be forged.
  if (Status ours = CheckPrivateFile(fd, internals->path); !ours.ok()) {
    close(fd);
    return Status::Error(Status::Code::kRefused,
                         "not an index to trust: " + ours.message(), 0,
                         internals->path);
  }
  // mmap refuses a length of zero, so an empty file gets its own message.
  if (status.st_size == 0) {
    close(fd);
    return Corrupt(internals->path, "empty");
  }
  internals->mappingSize = static_cast<std::size_t>(status.st_size);
  void* mapping =
      mmap(nullptr, internals->mappingSize, PROT_READ, MAP_SHARED, fd, 0);
  // A mapping stays valid after its descriptor is closed.
  close(fd);
  if (mapping == MAP_FAILED) {
    return Status::Error(Status::Code::kIoError, "cannot map the index " +
                                                     internals->path + ": " +
                                                     std::strerror(errno));
  }
  internals->mapping = static_cast<const char*>(mapping);
  // A shorter file leaves the header unread, and CheckHeader refuses it by its size.
  if (internals->mappingSize >= sizeof(format::Header)) {
    internals->header = format::Load<format::Header>(internals->mapping);
  }
  if (Status check = CheckHeader(*internals); !check.ok()) return check;
  for (unsigned s = 0; s < format::kSectionCount; ++s) {
    const format::SectionPlace& place = internals->header.sections[s];
    internals->sections[s] = {internals->mapping + place.offset, place.size};
  }
  // Must number the chunks in the order CheckHeader counts them, as the numbers index the checksum
  // table.
  std::uint64_t chunks = 0;
  for (unsigned s = format::kFirstChecked; s <= format::kLastChecked; ++s) {
    internals->firstChunk_[s] = chunks;
    chunks += format::ChunkCount(internals->sections[s].size());
  }
  // The states start at zero, which CheckChunk must read as kUnchecked.
  internals->chunkStates_ =
      std::make_unique<std::atomic<std::uint8_t>[]>(chunks);
  if (Status roots = ReadRoots(*internals); !roots.ok()) return roots;
  // Otherwise a chunk is checked when first used.
  if (checks == Checks::kAll) {
    for (unsigned s = format::kFirstChecked; s <= format::kLastChecked; ++s) {
      if (!internals->Sound(s, 0, internals->sections[s].size())) {
        return Corrupt(internals->path, "metadata checksum");
      }
    }
  }
  *file = std::move(internals);
  return Status();
}

// The base is required and the delta optional. `*index` is set only when both are settled.
Status Index::Open(const std::string& directory, std::unique_ptr<Index>* index,
                   Checks checks) {
  if (Status checked = CheckIndexDirectory(directory); !checked.ok()) {
    return checked;
  }
  std::unique_ptr<IndexFile> base;
  Status opened =
      IndexFile::Open(directory + "/" + format::kIndexFile, checks, &base);
  if (!opened.ok()) return opened;
  std::unique_ptr<IndexFile> delta;
  Status delta_opened =
      IndexFile::Open(directory + "/" + format::kDeltaFile, checks, &delta);
  if (delta_opened.code() == Status::Code::kNotFound) {
    delta.reset();
  } else if (!delta_opened.ok()) {
    // A delta that exists but cannot be opened fails the whole call: the base alone would answer
    // with older records.
    return delta_opened;
  } else if (delta->header.baseChecksum != base->header.headerChecksum) {
    delta.reset();  // left from an older index
  }
  index->reset(new Index(std::move(base), std::move(delta)));
  return Status();
}

// Counts each path once, in the delta if it has a live record there. Records that are not sound
// are left out.
IndexSummary Index::Summary() const {
  IndexSummary summary;
  summary.roots = Roots();
  auto add = [&summary](const IndexFile& file, const IndexFile* newer) {
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
      if (!file.RecordSound(id)) continue;
      format::FileRecord record = file.Record(id);
      // A record that is live and gone is not counted, but in the delta it still hides the base's
      // record of its path, as FindFile asks only for kLive.
      if (!(record.flags & format::kLive) || (record.flags & format::kGone)) {
        continue;
      }
      if (newer != nullptr && newer->FindFile(file.Name(record))) continue;
      bool direct = !(record.flags & format::kIndexed) || file.Racy(record);
      ++(direct ? summary.directFiles : summary.files);
      summary.bytes += record.size;
    }
    summary.indexBytes += file.mappingSize;
    // The larger count, not the sum, because both files can list the same trigram.
    summary.trigrams =
        std::max<std::size_t>(summary.trigrams, file.header.trigramCount);
  };
  add(*base_, delta_.get());
  if (delta_) add(*delta_, nullptr);
  summary.updatedAtNs = (delta_ ? delta_ : base_)->header.updatedAtNs;
  return summary;
}

// The first root that matches wins. "/a" holds "/a/b" but not "/ab", as a slash must follow the
// prefix; "/" becomes an empty prefix, so that "/x" passes the same test. The result points into
// the index's own strings and must not outlive it.
std::string_view Index::RootOf(std::string_view absolutePath) const {
  for (const std::string& root : Roots()) {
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

namespace condindex {

const std::vector<std::string>& Index::Roots() const {
  // A delta is written with every tree of its update, added ones too.
  return delta_ ? delta_->roots : base_->roots;
}

// Gathers all the damage it finds instead of stopping at the first, so it reads each checked
// section and each list it can reach.
Status Index::Verify() const {
  std::string damage;
  auto add = [&damage](const IndexFile& file, const std::string& what) {
    damage += (damage.empty() ? "" : "; ") + file.path + ": " + what;
  };
  for (const IndexFile* file : {base_.get(), delta_.get()}) {
    if (file == nullptr) continue;
    // Indexed by section number, so the order must follow the sections'.
    static constexpr const char* kNames[] = {
        "postings", "trees",     "file records",
        "names",    "path hash", "trigram directory"};
    bool directorySound = true;
    for (unsigned s = format::kFirstChecked; s <= format::kLastChecked; ++s) {
      if (!file->Sound(s, 0, file->sections[s].size())) {
        add(*file, std::string(kNames[s]) + " (checksum)");
        // Damage in other sections does not keep the lists from being checked.
        directorySound &= s != format::kDirectory;
      }
    }
    if (!directorySound) continue;  // its lists cannot be found
    std::uint64_t badLists = 0;
    for (std::uint64_t at = 0; at < file->header.trigramCount; ++at) {
      format::DirectoryEntry entry = file->Entry(at);
      // Its checksum: a list is decoded, and its ids checked, when used.
      badLists += !file->ListBytes(entry).has_value();
    }
    if (badLists > 0) {
      add(*file, std::to_string(badLists) + " of " +
                     std::to_string(file->header.trigramCount) +
                     " posting lists");
    }
  }
  if (damage.empty()) return Status();
  return Status::Error(Status::Code::kCorrupt, "damaged: " + damage);
}

}  // namespace condindex
