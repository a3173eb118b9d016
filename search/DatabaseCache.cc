/*
 * Turns a set of literals into a Hyperscan database, taking it from a file on disk when a usable
 * one exists. CompileCached drives the work: it picks and vets the directory, derives a key from
 * the set, tries Load, and otherwise compiles and hands the result to Store. Load and Store share
 * the Header layout and the key, which also gives the file its name. Store finishes by calling
 * Trim, which relies on the modification times that Load refreshes. Helpers report trouble as
 * false, null or nothing at all, so a cache failure ends in a plain compile rather than an error.
 */
#include "search/DatabaseCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <hs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace condsearch {
namespace {

constexpr char kMagic[8] = {'c', 'g', 'w', 'o', 'r', 'd', 's', '1'};
constexpr char kSuffix[] = ".hsdb";

// Written and read as raw memory, so the field order and the machine's own byte order are the file
// format: 8 + 4 * 8 = 40 bytes, with the payload right after.
struct Header {
  char magic[8];
  std::uint64_t keyLow;
  std::uint64_t keyHigh;
  std::uint64_t payloadBytes;
  std::uint64_t payloadHash;
};

// The hash naming `set`'s file; false when it cannot be made.
bool KeyOf(const LiteralSet& set, XXH128_hash_t* key) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return false;
  XXH3_128bits_reset(state);
  auto add = [&](const void* data, std::size_t size) {
    XXH3_128bits_update(state, data, size);
  };
  const char* version = hs_version();
  // The terminating NUL is hashed too, which separates the version from what follows.
  add(version, std::strlen(version) + 1);
  hs_platform_info platform{};
  if (hs_populate_platform(&platform) == HS_SUCCESS) {
    add(&platform.cpu_features, sizeof platform.cpu_features);
    add(&platform.tune, sizeof platform.tune);
  }
  // Must stay the mode that CompileLiteralSet passes to Hyperscan, or a key would stand for a
  // database of another kind.
  unsigned mode = HS_MODE_BLOCK;
  add(&mode, sizeof mode);
  for (std::size_t i = 0; i < set.literals.size(); ++i) {
    std::uint64_t size = set.literals[i].size();
    // The length goes before the bytes so that neighbours cannot run together: "ab", "c" and "a",
    // "bc" hold the same bytes but hash as sizes 2, 1 and 1, 2. The order of the literals counts
    // as well, so a reordered set gets another key.
    add(&size, sizeof size);
    add(set.literals[i].data(), set.literals[i].size());
    add(&set.flags[i], sizeof set.flags[i]);
    add(&set.ids[i], sizeof set.ids[i]);
  }
  *key = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  return true;
}

std::string NameOf(XXH128_hash_t key) {
  // 32 hex digits, 5 characters of suffix and the NUL take 38 of the 64 bytes.
  char name[64];
  std::snprintf(name, sizeof name, "%016llx%016llx%s",
                static_cast<unsigned long long>(key.high64),
                static_cast<unsigned long long>(key.low64), kSuffix);
  return name;
}

// Makes `directory` and its parents; true when it is the user's own and
// no one else may write into it.
bool UsableDirectory(const std::string& directory) {
  // The search starts at slash + 1, so the root is skipped: "/a/b" makes "/a", then "/a/b" once
  // find returns npos and substr takes the whole path.
  for (std::size_t slash = 0; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    if (mkdir(directory.substr(0, slash).c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return false;
    }
  }
  struct stat status;
  // EEXIST above may also mean a plain file or a symbolic link; lstat does not follow a link in
  // the last place, so S_ISDIR turns both down. Mode 0755 passes, while 0775 fails because 0775 &
  // 022 is 020.
  return lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == geteuid() && (status.st_mode & 022) == 0;
}

// Moves `size` bytes at `data` with `transfer` (read or write), a part at
// a time; false when it fails or ends early.
template <typename Byte, typename Transfer>
bool Whole(int fd, Byte* data, std::size_t size, Transfer transfer) {
  while (size > 0) {
    ssize_t moved = transfer(fd, data, size);
    if (moved < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the file before `size` bytes came, which counts as failure.
    if (moved <= 0) return false;
    data += moved;
    size -= static_cast<std::size_t>(moved);
  }
  return true;
}

bool ReadWhole(int fd, char* data, std::size_t size) {
  return Whole(fd, data, size, read);
}

bool WriteWhole(int fd, const char* data, std::size_t size) {
  return Whole(fd, data, size, write);
}

// The database stored at `path` for `key`, or null.
hs_database* Load(const std::string& path, XXH128_hash_t key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  Header header;
  std::unique_ptr<char[]> payload;
  // The order matters: the header's fields have no value until ReadWhole succeeds. The size test
  // ties payloadBytes to the real file, so the allocation below is no larger than the file it came
  // from.
  bool sound = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
               ReadWhole(fd, reinterpret_cast<char*>(&header), sizeof header) &&
               std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
               header.keyLow == key.low64 && header.keyHigh == key.high64 &&
               header.payloadBytes + sizeof header ==
                   static_cast<std::uint64_t>(status.st_size);
  if (sound) {
    // With nothrow, running out of memory is just a cache miss.
    payload.reset(new (std::nothrow) char[header.payloadBytes]);
    sound =
        payload != nullptr &&
        ReadWhole(fd, payload.get(), header.payloadBytes) &&
        XXH3_64bits(payload.get(), header.payloadBytes) == header.payloadHash;
  }
  close(fd);
  hs_database* database = nullptr;
  // `sound` is tested first, so a missing or damaged payload never reaches Hyperscan. On success
  // the caller owns the database.
  if (!sound || hs_deserialize_database(payload.get(), header.payloadBytes,
                                        &database) != HS_SUCCESS) {
    return nullptr;
  }
  // Marks it used, for the choice of what to remove.
  utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return database;
}

// Removes the least recently used files until at most kMostFiles remain,
// and temporary files that a killed run left an hour ago or more.
void Trim(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::pair<std::int64_t, std::string>> files;
  std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    struct stat status;
    if (name == "." || name == ".." ||
        fstatat(dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    // Names with a leading dot are the temporary ones Store makes. Younger ones are left alone,
    // since another process may still be writing them.
    if (name[0] == '.') {
      if (now - status.st_mtim.tv_sec >= 3600) {
        unlinkat(dirfd(listing), name.c_str(), 0);
      }
      continue;
    }
    // sizeof kSuffix is 6, as it counts the NUL, so the suffix proper is 5 characters; the length
    // test also keeps the subtraction from wrapping on short names.
    if (name.size() > sizeof kSuffix &&
        name.compare(name.size() - (sizeof kSuffix - 1), std::string::npos,
                     kSuffix) == 0) {
      files.emplace_back(
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
              status.st_mtim.tv_nsec,
          name);
    }
  }
  closedir(listing);
  if (files.size() <= kMostFiles) return;
  // Pairs sort by time first, so the oldest come to the front; equal times fall back to the name.
  std::sort(files.begin(), files.end());
  // With 18 files, i takes 0 and 1 and the newest 16 stay. Adding to i instead of subtracting from
  // size() avoids unsigned wrap.
  for (std::size_t i = 0; i + kMostFiles < files.size(); ++i) {
    unlink((directory + "/" + files[i].second).c_str());
  }
}

void Store(const std::string& directory, const std::string& name,
           XXH128_hash_t key, const hs_database* database) {
  char* bytes = nullptr;
  std::size_t length = 0;
  if (hs_serialize_database(database, &bytes, &length) != HS_SUCCESS) return;
  Header header;
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.keyLow = key.low64;
  header.keyHigh = key.high64;
  header.payloadBytes = length;
  header.payloadHash = XXH3_64bits(bytes, length);
  // Kept in the same directory because rename replaces a file in one step only within a file
  // system.
  std::string temporary = directory + "/." + name + "." +
                          std::to_string(static_cast<long>(getpid()));
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written =
      fd >= 0 &&
      WriteWhole(fd, reinterpret_cast<const char*>(&header), sizeof header) &&
      WriteWhole(fd, bytes, length);
  // Hyperscan allocates these bytes with its misc allocator, which is malloc unless replaced; free
  // is right only while that holds.
  std::free(bytes);
  // Some file systems report a failed write only at close, so its result decides too whether the
  // file may take its final name.
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written ||
      rename(temporary.c_str(), (directory + "/" + name).c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  // Reached only after a new file is in place, so a cache hit never pays for scanning the
  // directory.
  Trim(directory);
}

}  // namespace

std::string DatabaseCacheDirectory() {
  if (const char* given = std::getenv("CONDGREP_CACHE")) return given;
  // Unlike the variable above, an empty value here counts as unset and falls through to HOME.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return std::string(cache) + "/condgrep/words";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.cache/condgrep/words";
}

Status CompileLiteralSet(const LiteralSet& set, hs_database** database) {
  *database = nullptr;
  // An empty set succeeds with a null database, which callers must be ready for.
  if (set.literals.empty()) return Status();
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  for (const std::string& literal : set.literals) {
    // These pointers borrow from `set`, which must stay unchanged during the compile. Lengths are
    // passed alongside, so a literal may contain NUL bytes.
    expressions.push_back(literal.data());
    lengths.push_back(literal.size());
  }
  hs_compile_error* compileError = nullptr;
  if (hs_compile_lit_multi(
          expressions.data(), set.flags.data(), set.ids.data(), lengths.data(),
          static_cast<unsigned>(set.literals.size()), HS_MODE_BLOCK, nullptr,
          database, &compileError) != HS_SUCCESS) {
    // The message belongs to compileError, so the status is built before that is freed.
    Status failure = Status::Error(compileError ? compileError->message
                                                : "cannot compile the words");
    hs_free_compile_error(compileError);
    return failure;
  }
  return Status();
}

Status CompileCached(const LiteralSet& set, hs_database** database) {
  std::string directory =
      set.literals.size() < kFewestLiterals ? "" : DatabaseCacheDirectory();
  // A relative path also means no cache. UsableDirectory comes last because it creates
  // directories, which small sets should not cause.
  if (directory.empty() || directory[0] != '/' || !UsableDirectory(directory)) {
    return CompileLiteralSet(set, database);
  }
  XXH128_hash_t key;
  if (!KeyOf(set, &key)) return CompileLiteralSet(set, database);
  std::string name = NameOf(key);
  if ((*database = Load(directory + "/" + name, key)) != nullptr) {
    return Status();
  }
  Status compiled = CompileLiteralSet(set, database);
  // Store returns nothing, so failing to save leaves the compiled database and its status
  // untouched.
  if (compiled.ok()) Store(directory, name, key, *database);
  return compiled;
}

}  // namespace condsearch
