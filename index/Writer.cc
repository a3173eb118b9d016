// Writing an index file, in the format described in Format.h.

#include "index/Writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace condindex {
namespace {

// Builds an index file in one forward pass. Create makes a temporary file and reserves the
// header's place, AddList and CopyList append posting lists through a shared buffer while
// collecting a directory entry for each, and Commit appends the remaining sections, fills in the
// header and renames the file over its target. The calls must come in that order, because offset_
// runs from the header on and gives each list and section its place. After a failure the caller
// drops the writer, whose destructor removes the temporary file.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr char kPadding[8] = {};

// Bytes needed to reach the next multiple of 8: a size of 13 gives 3, and 16 gives 0 because of
// the outer remainder.
std::size_t Padding(std::uint64_t size) { return (8 - size % 8) % 8; }

}  // namespace

IndexWriter::~IndexWriter() {
  if (fd_ >= 0) close(fd_);
  // An empty path_ means Create made no file, and after a successful rename the temporary name is
  // gone, so neither case may unlink.
  if (!committed_ && !path_.empty()) unlink(path_.c_str());
}

Status IndexWriter::Fail(const std::string& what, int error) {
  return Status::Error(Status::Code::kIoError, "cannot " + what + " " + path_ +
                                                   ": " + std::strerror(error));
}

Status IndexWriter::Create(const std::string& directory) {
  directory_ = directory;
  path_ = directory + "/" + format::kTemporaryPrefix + std::to_string(getpid());
  // A new file, never one found there, nor a link's target.
  fd_ = open(path_.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Saved first, since the string work below may change errno.
    int error = errno;
    std::string path = std::move(path_);
    path_.clear();  // nothing to remove
    return Status::Error(Status::Code::kIoError,
                         "cannot write the index in " + directory + ": " +
                             std::strerror(error) + " (" + path + ")");
  }
  if (fchmod(fd_, 0600) != 0) return Fail("write", errno);  // any umask
  buffer_.reserve(kBufferSize);
  // Room for the header, written last; the magic from the first write on,
  // so that what a killed update leaves is known for the index's.
  format::Header blank{};
  std::memcpy(blank.magic, format::kMagic, sizeof blank.magic);
  if (Status status = Write(&blank, sizeof blank); !status.ok()) {
    return status;
  }
  // Without this flush the magic would sit in the buffer until a full buffer's worth of data had
  // gathered.
  return Flush();
}

Status IndexWriter::Write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // Counts bytes accepted, including those still in the buffer, so offset_ can run ahead of what
  // the file holds.
  offset_ += size;
  while (size > 0) {
    std::size_t room = kBufferSize - buffer_.size();
    std::size_t now = size < room ? size : room;
    buffer_.append(bytes, now);
    bytes += now;
    size -= now;
    // Flushing as soon as the buffer is full keeps room above zero on the next turn, so the loop
    // always advances.
    if (buffer_.size() == kBufferSize) {
      if (Status status = Flush(); !status.ok()) return status;
    }
  }
  return Status();
}

Status IndexWriter::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t written = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk.
    if (written <= 0) return Fail("write", written < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(written);
  }
  buffer_.clear();
  return Status();
}

Status IndexWriter::AddList(std::uint32_t trigram,
                            const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return Status();
  list_.clear();
  std::uint32_t encoding = format::EncodeList(ids, list_);
  format::DirectoryEntry entry{};
  // The top byte holds the encoding and the low 24 bits the trigram: trigram 0x616263 with
  // encoding 1 becomes 0x01616263.
  entry.trigram = trigram | (encoding << 24);
  entry.count = static_cast<std::uint32_t>(ids.size());
  entry.checksum = format::ListChecksum(list_.data(), list_.size());
  return CopyList(entry, list_);
}

Status IndexWriter::CopyList(const format::DirectoryEntry& entry,
                             std::string_view bytes) {
  format::DirectoryEntry placed = entry;
  // Offsets count from the end of the header, where the postings start. An entry copied from
  // another index gets a new place here but keeps its trigram, count and checksum.
  placed.offset = offset_ - sizeof(format::Header);
  placed.length = static_cast<std::uint32_t>(bytes.size());
  directory_entries_.push_back(placed);
  return Write(bytes.data(), bytes.size());
}

Status IndexWriter::WriteSection(format::Section section, const void* data,
                                 std::size_t size, format::Header& header) {
  header.sections[section] = {offset_, size};
  if (Status status = Write(data, size); !status.ok()) return status;
  // Padding by size alone aligns the next section only if this one began at a multiple of 8, which
  // Commit sets up before the first call. The recorded size leaves the padding out.
  return Write(kPadding, Padding(size));
}

Status IndexWriter::Commit(const std::vector<std::string>& roots,
                           const std::vector<format::FileRecord>& records,
                           const std::string& names, std::int64_t updatedAtNs,
                           const char* name, std::uint64_t baseChecksum) {
  format::Header header{};
  std::memcpy(header.magic, format::kMagic, sizeof header.magic);
  header.version = format::kVersion;
  header.headerSize = sizeof header;
  header.fileCount = records.size();
  header.trigramCount = directory_entries_.size();
  header.updatedAtNs = updatedAtNs;
  header.baseChecksum = baseChecksum;
  // Taken before padding, so the section covers the lists alone.
  std::uint64_t postingsEnd = offset_;
  header.sections[format::kPostings] = {sizeof header,
                                        postingsEnd - sizeof header};
  if (Status status = Write(kPadding, Padding(postingsEnd)); !status.ok()) {
    return status;
  }
  std::string rootBytes;
  for (const std::string& root : roots) {
    auto length = static_cast<std::uint32_t>(root.size());
    rootBytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    rootBytes += root;
    // Each root is a four-byte length, its bytes and zeros up to a multiple of 8: "/data" takes 4
    // + 5 + 7 = 16 bytes.
    rootBytes.append(Padding(rootBytes.size()), '\0');
  }
  // A power of two, so that a mask can replace the remainder, and at least twice the record count,
  // so that probing always meets an empty slot. For 100 records it doubles from 16 to 256.
  std::size_t slots = 16;
  while (slots < records.size() * 2) slots *= 2;
  std::vector<std::uint32_t> hash(slots, 0);
  for (std::size_t id = 0; id < records.size(); ++id) {
    const format::FileRecord& record = records[id];
    if (!(record.flags & format::kLive)) continue;
    std::string_view path(names.data() + record.nameOffset, record.nameLength);
    std::size_t slot = format::PathHash(path) & (slots - 1);
    while (hash[slot] != 0) slot = (slot + 1) & (slots - 1);
    // Zero marks an empty slot, so ids are stored plus one.
    hash[slot] = static_cast<std::uint32_t>(id + 1);
  }
  struct Part {
    format::Section section;
    const void* data;
    std::size_t size;
  };
  // The order here is the order in the file. The entries only point at the data, which must stay
  // unchanged until it is written.
  const Part parts[] = {
      {format::kRoots, rootBytes.data(), rootBytes.size()},
      {format::kFiles, records.data(), records.size() * sizeof(records[0])},
      {format::kNames, names.data(), names.size()},
      {format::kPathHash, hash.data(), hash.size() * sizeof(hash[0])},
      {format::kDirectory, directory_entries_.data(),
       directory_entries_.size() * sizeof(directory_entries_[0])},
  };
  // The postings stay an empty view, as each list has its checksum in its directory entry.
  std::string_view checked[format::kSectionCount];
  for (const Part& part : parts) {
    checked[part.section] = {static_cast<const char*>(part.data), part.size};
  }
  std::string checks = format::ChunkChecksums(checked);
  for (const Part& part : parts) {
    Status status = WriteSection(part.section, part.data, part.size, header);
    if (!status.ok()) return status;
  }
  if (Status status =
          WriteSection(format::kChecks, checks.data(), checks.size(), header);
      !status.ok()) {
    return status;
  }
  header.checksChecksum = format::Checksum(checks.data(), checks.size());
  // Computed last, since it covers every header byte before its own field, including the section
  // table and checksChecksum.
  header.headerChecksum =
      format::Checksum(&header, offsetof(format::Header, headerChecksum));
  if (Status status = Flush(); !status.ok()) return status;
  if (pwrite(fd_, &header, sizeof header, 0) !=
      static_cast<ssize_t>(sizeof header)) {
    return Fail("write", errno ? errno : ENOSPC);
  }
  // The contents must reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (fsync(fd_) != 0) return Fail("sync", errno);
  // fd_ becomes -1 even if close fails, so the destructor does not close the descriptor again.
  if (close(std::exchange(fd_, -1)) != 0) return Fail("close", errno);
  std::string target = directory_ + "/" + name;
  if (rename(path_.c_str(), target.c_str()) != 0) return Fail("rename", errno);
  committed_ = true;
  int directoryFd =
      open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    fsync(directoryFd);  // the rename is durable; the index is in place
    close(directoryFd);
  }
  return Status();
}

}  // namespace condindex
