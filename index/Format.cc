/*
 * Turns file statuses, paths, metadata sections and id lists into the values an index file holds.
 * The functions keep no state between calls. Path hashes build on the directory hash, and a
 * posting list is measured in both encodings before either is written.
 */
#include "index/Format.h"

#include <xxhash.h>

namespace condindex::format {
namespace {

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Low seven bits go first, and the top bit marks that more follow: 300 becomes the bytes 0xAC
// 0x02.
void AppendVarint(std::uint32_t value, std::string& out) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::size_t VarintSize(std::uint32_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

Identity IdentityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size),
          Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_dev)};
}

// Must fill the same fields in the same order as the overload above, or an unchanged file would
// compare as changed.
Identity IdentityOf(const FileRecord& record) {
  return {record.size, record.mtimeNs, record.ctimeNs, record.inode,
          record.device};
}

std::uint64_t Checksum(const void* data, std::size_t size) {
  return XXH3_64bits(data, size);
}

std::uint32_t ListChecksum(const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(XXH3_64bits(data, size));
}

std::uint64_t DirectoryHash(std::string_view directory) {
  return XXH3_64bits(directory.data(), directory.size());
}

std::uint64_t PathHash(std::uint64_t directoryHash, std::string_view name) {
  return XXH3_64bits_withSeed(name.data(), name.size(), directoryHash);
}

// "/a/b.c" hashes "b.c" seeded with the hash of "/a". Without a slash the directory is empty, as
// it is for "/x", so "x" and "/x" hash alike.
std::uint64_t PathHash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return PathHash(DirectoryHash({}), path);
  return PathHash(DirectoryHash(path.substr(0, slash)), path.substr(slash + 1));
}

std::string ChunkChecksums(const std::string_view* sections) {
  std::string checks;
  for (unsigned s = kFirstChecked; s <= kLastChecked; ++s) {
    std::string_view section = sections[s];
    // Chunks restart with each section: 5,000 bytes give two sums, over 4,608 and 392 bytes, and
    // an empty section gives none.
    for (std::uint64_t at = 0; at < section.size(); at += kChunkBytes) {
      std::string_view chunk = section.substr(at, kChunkBytes);
      std::uint64_t sum = Checksum(chunk.data(), chunk.size());
      checks.append(reinterpret_cast<const char*>(&sum), sizeof sum);
    }
  }
  return checks;
}

std::uint32_t EncodeList(const std::vector<std::uint32_t>& ids,
                         std::string& out) {
  std::size_t varintSize = 0;
  std::int64_t previous = -1;
  for (std::uint32_t id : ids) {
    // Counting from -1 keeps every gap of an increasing list above 0, which DecodeList relies on:
    // ids 0 and 2 give gaps 1 and 2.
    varintSize += VarintSize(static_cast<std::uint32_t>(id - previous));
    previous = id;
  }
  std::size_t bitmapSize = ids.empty() ? 0 : ids.back() / 8 + 1;
  // Ids 0 to 7 take one bitmap byte against eight varint bytes; id 1000 alone takes 126 against
  // two. A tie goes to varints.
  if (bitmapSize < varintSize) {
    // Earlier lists may already be in the buffer, so bits are set relative to where this one
    // starts.
    std::size_t start = out.size();
    out.append(bitmapSize, '\0');
    for (std::uint32_t id : ids) {
      out[start + id / 8] = static_cast<char>(
          static_cast<unsigned char>(out[start + id / 8]) | (1u << (id % 8)));
    }
    return kBitmap;
  }
  previous = -1;
  for (std::uint32_t id : ids) {
    AppendVarint(static_cast<std::uint32_t>(id - previous), out);
    previous = id;
  }
  return kDeltaVarint;
}

}  // namespace condindex::format
