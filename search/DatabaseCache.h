// A cache of compiled Hyperscan databases for large sets of words, so that a
// set searched again (saved searches, alert rules kept in a file) starts at
// once instead of compiling for a fifth of a second or more.
//
// The cache is a directory, $CONDGREP_CACHE, else $XDG_CACHE_HOME/condgrep/
// words, else ~/.cache/condgrep/words (an empty CONDGREP_CACHE turns it off).
// Each file holds one database, named by a 128-bit hash of everything the
// compiled database depends on (Hyperscan's version and platform, the mode,
// and each literal's bytes, flags and id), and starts with a header (magic,
// that hash, the payload's length and its checksum) before the bytes of
// hs_serialize_database. A file that does not match in every respect is
// ignored and replaced; files are written under a temporary name and renamed
// into place, so readers never see half a file. The directory is made
// private to the user, and one not owned by the user or writable by others
// is not used. At most kMostFiles databases are kept, the least recently
// used removed first. Sets of fewer than kFewestLiterals words compile
// faster than they would load, and are never cached.
//
// Thread safety: CompileCached may be called from several threads and
// processes at once.

#ifndef CONDENGINE_SEARCH_DATABASECACHE_H_
#define CONDENGINE_SEARCH_DATABASECACHE_H_

#include <condsearch/Status.h>

#include <cstddef>
#include <string>
#include <vector>

struct hs_database;

namespace condsearch {

inline constexpr std::size_t kFewestLiterals = 2000;
inline constexpr std::size_t kMostFiles = 16;

// The literals compiled into one block-mode database, literal i with
// flags[i] and ids[i].
struct LiteralSet {
  std::vector<std::string> literals;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
};

// Compiles `set` into `*database`, or loads it from the cache when an
// earlier run compiled the same set; stores what it compiles. Only a failing
// compile is an error: the cache failing in any way means compiling.
Status CompileCached(const LiteralSet& set, hs_database** database);

// Compiles `set` without the cache.
Status CompileLiteralSet(const LiteralSet& set, hs_database** database);

// The cache's directory, or empty when caching is off.
std::string DatabaseCacheDirectory();

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_DATABASECACHE_H_
