// Internal to condindex: not installed. The index file format, and the
// pieces that reading (Reader.cc) and writing (Writer.cc) share. Users
// include <condindex/Index.h>.
//
// The index directory holds `index`, perhaps `delta`, `lock`, and while an
// update runs its temporary file `index.new.<pid>`. It is the user's own and
// no one else's to write (0700, its files 0600), and only files that start
// with the magic below are ever replaced or removed in it.
//
// An index file, little-endian, every part 8-byte aligned:
//
//   header     (176 bytes)  magic "CONDIDX\n", format version (3), header
//                           size, file count, trigram count, the time the
//                           update started (ns since the epoch), the place
//                           (offset, size) of each section below, for a delta
//                           the header checksum of its index (else 0), an
//                           XXH3-64 checksum of the checks section, and an
//                           XXH3-64 checksum of the header before it.
//   postings                the posting lists, each the file ids that hold
//                           one trigram: gaps from -1 as LEB128 varints, or a
//                           bitmap (bit i of byte i / 8: id i) when smaller.
//   roots                   the indexed trees: u32 length, the absolute path,
//                           padding to 8 bytes; one after the other.
//   files      (72 each)    one record per file id: its absolute path (offset
//                           and length in names), flags (live: a file of the
//                           tree; indexed: its trigrams are in the postings;
//                           gone, in a delta: the index's file is no more),
//                           size, mtime and ctime (ns), inode, device, mode,
//                           owner, group. Ids of files gone or changed since
//                           an earlier update stay as dead records, so that
//                           the lists of an update can be copied unchanged.
//   names                   the paths, one after the other.
//   path hash  (u32 each)   open addressing by the path's hash (XXH3-64 of
//                           its name seeded with XXH3-64 of its directory), a
//                           power of two slots, linear probing: id + 1, 0 if
//                           empty.
//   directory  (24 each)    per trigram with a list, in increasing order:
//                           trigram (low 24 bits) and encoding (top 8 bits),
//                           id count, offset in postings, length, and the low
//                           32 bits of the list's XXH3-64.
//   checks     (u64 each)   the XXH3-64 of every 4,608-byte chunk of each
//                           section from roots to directory, in order: a
//                           reader checks a chunk when it first uses it, so
//                           a query pays for the part of the index it reads.
//
// The header is completed last, at offset 0, so a file cut short anywhere
// is refused. The file is written under a temporary name in the index
// directory, synced, and renamed over `index`; the directory is synced too.
//
// A small update writes a delta instead, `delta`, in the same format: the
// records and lists of the files that changed since `index` was written. Its
// header names the index it belongs to, so a delta left from an older index
// is not used. Records of the delta come before those of the index.
//
// Every file written, the temporary one too, starts with the magic from its
// first write on, so that an update's leftovers are told from files it did
// not write.
//
// Format versions (the header's version field):
//   1  the first: one metadata checksum over all sections but the postings.
//   2  a delta holds every change since its index, the previous delta's
//      records and lists carried into the new one.
//   3  checksums per 4,608-byte chunk of the metadata (the checks section),
//      each checked when first used; paths hashed by directory, then name.
// The oldest version each side reads: a reader reads version 3 only (any
// other is reported as kVersion, and searches go without the index); an
// update writes version 3 and rebuilds an index of any other version whole.

#ifndef CONDENGINE_INDEX_FORMAT_H_
#define CONDENGINE_INDEX_FORMAT_H_

#include <condindex/Index.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace condindex::format {

inline constexpr char kMagic[8] = {'C', 'O', 'N', 'D', 'I', 'D', 'X', '\n'};
inline constexpr std::uint32_t kVersion = 3;
inline constexpr char kIndexFile[] = "index";
inline constexpr char kDeltaFile[] = "delta";
inline constexpr char kLockFile[] = "lock";
inline constexpr char kTemporaryPrefix[] = "index.new.";

inline constexpr std::uint32_t kTrigramSpace = 1u << 24;

// File times of a change after reading can equal those before it when both
// fall in one tick of the file system's clock; a file whose times lie this
// close to the update is read by every search until the next update.
inline constexpr std::int64_t kRacyWindowNs = 1000000000;

enum Section : unsigned {
  kPostings,
  kRoots,
  kFiles,
  kNames,
  kPathHash,
  kDirectory,
  kChecks,  // a checksum per chunk of the sections between kRoots and here
  kSectionCount
};

// The metadata sections are checked in chunks of this many bytes (counted
// from each section's start, the last one shorter), each when it is first
// used: a whole number of files, directory entries and hash slots.
inline constexpr std::uint64_t kChunkBytes = 4608;
inline constexpr unsigned kFirstChecked = kRoots;
inline constexpr unsigned kLastChecked = kDirectory;
inline std::uint64_t ChunkCount(std::uint64_t sectionSize) {
  return (sectionSize + kChunkBytes - 1) / kChunkBytes;
}

struct SectionPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerSize;
  std::uint64_t fileCount;     // file ids, dead ones included
  std::uint64_t trigramCount;  // directory entries
  std::int64_t updatedAtNs;
  SectionPlace sections[kSectionCount];
  // For a delta: the header checksum of the index it adds to; 0 otherwise.
  std::uint64_t baseChecksum;
  std::uint64_t checksChecksum;  // of the kChecks section
  std::uint64_t headerChecksum;  // every byte before this field
};
static_assert(sizeof(Header) == 176);

// Flags of a file record.
inline constexpr std::uint32_t kLive = 1;     // a file of the tree
inline constexpr std::uint32_t kIndexed = 2;  // its trigrams are in postings
// In a delta: the file of the index's record of this path is gone.
inline constexpr std::uint32_t kGone = 4;

struct FileRecord {
  std::uint64_t nameOffset;  // of its absolute path in the names section
  std::uint32_t nameLength;
  std::uint32_t flags;
  std::uint64_t size;
  std::int64_t mtimeNs;
  std::int64_t ctimeNs;
  std::uint64_t inode;
  std::uint64_t device;
  std::uint32_t mode;
  std::uint32_t owner;
  std::uint32_t group;
  std::uint32_t reserved;
};
static_assert(sizeof(FileRecord) == 72);

// Encodings of a posting list, in the top byte of DirectoryEntry::trigram.
inline constexpr std::uint32_t kDeltaVarint = 0;  // gaps from id -1, LEB128
inline constexpr std::uint32_t kBitmap = 1;       // bit i: file id i

struct DirectoryEntry {
  std::uint32_t trigram;   // low 24 bits; top 8 bits: the encoding
  std::uint32_t count;     // file ids in the list
  std::uint64_t offset;    // in the postings section
  std::uint32_t length;    // bytes
  std::uint32_t checksum;  // low 32 bits of the list's XXH3-64
};
static_assert(sizeof(DirectoryEntry) == 24);

// A record's view of a file's status, to compare with a later one.
struct Identity {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const struct stat& status);
Identity IdentityOf(const FileRecord& record);

std::uint64_t Checksum(const void* data, std::size_t size);
std::uint32_t ListChecksum(const void* data, std::size_t size);
// A path is hashed by its directory, then its name in it: a caller walking
// a directory hashes the directory once. `directory` is the path up to its
// last '/' (exclusive), `name` what follows.
std::uint64_t DirectoryHash(std::string_view directory);
std::uint64_t PathHash(std::uint64_t directoryHash, std::string_view name);
std::uint64_t PathHash(std::string_view path);

// The kChecks section for the metadata sections `sections` (kFirstChecked to
// kLastChecked): the checksum of each chunk, section after section.
std::string ChunkChecksums(const std::string_view* sections);

// Appends the list of increasing `ids` in the smaller encoding; returns the
// encoding.
std::uint32_t EncodeList(const std::vector<std::uint32_t>& ids,
                         std::string& out);
// Decodes a list, checking it: ids increasing and below `idLimit`, exactly
// `count` of them. Calls `onId` with each. False on any fault.
template <class OnId>
bool DecodeList(std::uint32_t encoding, std::string_view bytes,
                std::uint32_t count, std::uint64_t idLimit, OnId&& onId);

// Reads a plain value from possibly unaligned bytes.
template <class T>
T Load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <class OnId>
bool DecodeList(std::uint32_t encoding, std::string_view bytes,
                std::uint32_t count, std::uint64_t idLimit, OnId&& onId) {
  std::uint32_t seen = 0;
  if (encoding == kBitmap) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (unsigned bits = static_cast<unsigned char>(bytes[i]); bits;
           bits &= bits - 1) {
        std::uint64_t id = i * 8 + static_cast<unsigned>(__builtin_ctz(bits));
        if (id >= idLimit) return false;
        onId(static_cast<std::uint32_t>(id));
        ++seen;
      }
    }
    return seen == count;
  }
  if (encoding != kDeltaVarint) return false;
  std::int64_t previous = -1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t gap = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at == bytes.size() || shift > 28) return false;
      auto byte = static_cast<unsigned char>(bytes[at++]);
      gap |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) break;
    }
    if (gap == 0) return false;
    previous += static_cast<std::int64_t>(gap);
    if (static_cast<std::uint64_t>(previous) >= idLimit) return false;
    onId(static_cast<std::uint32_t>(previous));
    ++seen;
  }
  return seen == count;
}

}  // namespace condindex::format

#endif  // CONDENGINE_INDEX_FORMAT_H_
