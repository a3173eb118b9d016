// condindex: an exact trigram index of directory trees, for searches with
// conditions of the condition engine.
//
// For every regular file under the indexed trees the index records the file's
// identity (device, inode, size, modification and change times) and the set
// of its trigrams: every run of three bytes, 'A' to 'Z' lowercased, any byte
// value, binary files included. A condition's word may be present in a file
// only when all the word's trigrams occur in it; words shorter than three
// bytes may be present anywhere. A file is then a candidate exactly when the
// condition can hold with only its may-be-present words (one call,
// ConditionEngine::CanHold, tabulated once per query), so conditions without
// a required word narrow too: `(a and not b) or (c and d)` keeps the files
// that may hold `a`, or both `c` and `d`.
//
// A search of several conditions at once (a Query) narrows by all of them: a
// file is a candidate when any of them can hold in it.
//
// Answers stay exact: a caller asks Narrowing::Check about each file it would
// search, with the file's current status. Only a file that is indexed,
// unchanged since it was read and not a candidate is skipped; every other
// file (new, changed, unreadable when indexed, or under no indexed tree) is
// to be read as without the index. A caller that keeps a list of files and
// knows by other means that none of them changed since the index was
// written (a server watching the trees) finds their places in the index
// once (Narrowing::Places), then asks each query about the whole list at a
// bit test a file (Narrowing::ToRead).
//
// Storage: one immutable file, `index`, in the index directory, mapped into
// memory by readers and replaced as a whole by an atomic rename after it is
// written and synced. A small update writes only the changed files' records,
// as a second file of the same kind, `delta`, likewise replaced whole; when
// the delta grows past an eighth of the index, the update writes a new index. A
// reader keeps the file it opened, so a query during an update sees the old
// index or the new one, never a mixture; an update killed at any point leaves
// the previous index in place. Updates take an exclusive lock (`lock` in the
// same directory), so two at once run one after the other. The format is
// described in index/Format.h; a reader checks every offset and a checksum over
// everything it uses, before it uses it, so a truncated, corrupted or foreign
// file is reported, never trusted. A search checks only the parts of the
// index it reads (Checks::kWhenUsed): its cost follows the query, not the
// size of the index.
//
//   std::unique_ptr<condindex::Index> index;
//   if (condindex::Index::Open(directory, &index, Checks::kWhenUsed).ok()) {
//     condindex::Narrowing narrowing(*index, engine);  // a prepared engine
//     condindex::Narrowing::Directory directory("/src/linux/kernel");
//     if (narrowing.Check(directory, "fork.c", &statusNow) == Verdict::kSkip)
//       ...
//   }
//
// The index never walks a tree: an update (condindex/Update.h) is handed
// the files by its caller, which walks and reads them (condsearch's
// UpdateIndex does, with the search's own walk and reader).
//
// Errors are values (Status). Thread safety: an Index and a Narrowing are
// read-only once made, and their const methods may be called from any number
// of threads at once.

#ifndef CONDENGINE_INDEX_CONDINDEX_INDEX_H_
#define CONDENGINE_INDEX_CONDINDEX_INDEX_H_

#include <condengine/CondEngine.h>
#include <condengine/FunctionRef.h>
#include <condindex/Status.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace condindex {

struct IndexFile;  // internal: one mapped index file

// The index directory when none is given: $CONDGREP_INDEX, otherwise
// $XDG_CACHE_HOME/condgrep, otherwise $HOME/.cache/condgrep.
std::string DefaultIndexDirectory();

struct IndexSummary {
  std::vector<std::string> roots;
  std::size_t files = 0;         // indexed files, searched through the index
  std::size_t directFiles = 0;   // known but searched directly
  std::uint64_t bytes = 0;       // total size of the files
  std::int64_t updatedAtNs = 0;  // when the update that wrote it started
  std::uint64_t indexBytes = 0;  // size of the index file
  std::size_t trigrams = 0;      // distinct trigrams
};

// When an index's parts are checked against their checksums.
enum class Checks {
  kAll,       // all of them when it is opened
  kWhenUsed,  // the header when it is opened, each other part when first used
};

class Index {
 public:
  // Maps the index of `directory`. kNotFound when there is none; kRefused
  // when the directory or a file of it is another user's or others may
  // write it (an index there could be forged); kCorrupt or kVersion, with a
  // one-line message, when it cannot be trusted: with
  // Checks::kAll for any damage, with kWhenUsed for a damaged header (damage
  // elsewhere is found by the Narrowing that meets it).
  static Status Open(const std::string& directory,
                     std::unique_ptr<Index>* index,
                     Checks checks = Checks::kAll);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  IndexSummary Summary() const;
  // The indexed trees, absolute real paths.
  const std::vector<std::string>& Roots() const;
  // The indexed tree that holds `absolutePath`, or empty.
  std::string_view RootOf(std::string_view absolutePath) const;
  // Checks every checksum of the index and its delta, each posting list's
  // too, whatever Open checked: kCorrupt naming each damaged part. Reads the
  // whole index (at the speed of XXH3 over its bytes).
  Status Verify() const;

 private:
  friend struct IndexParts;  // the library's own access to its files
  Index(std::unique_ptr<IndexFile> base, std::unique_ptr<IndexFile> delta);
  std::unique_ptr<IndexFile> base_;   // the index
  std::unique_ptr<IndexFile> delta_;  // the delta of later updates, if any
};

enum class Verdict {
  kRead,     // search the file as without the index
  kSkip,     // the conditions hold on no line of it: it needs no reading
  kDamaged,  // search it: the part of the index about it is damaged
};

// The conditions of a search, as the index narrows by them: a file is a
// candidate when any of them can hold in it. Each condition gives the
// smallest sets of its words whose presence lets it hold (the minimal true
// rows of its truth table, from ConditionEngine::CanHold); a file is a
// candidate when it may hold all the words of one of those sets.
class Query {
 public:
  // Adds the condition prepared in `engine`; one that is never true adds
  // nothing. REQUIRES: `engine` holds a prepared condition.
  void Add(const condengine::ConditionEngine& engine);

 private:
  friend class Narrowing;
  // Sorted trigram sets, distinct: a file holding every trigram of one of
  // them is a candidate. An empty set makes every file one.
  std::vector<std::vector<std::uint32_t>> terms_;
};

struct Locator;  // internal: where a file's record is

// The files of an index that can hold a query.
class Narrowing {
 public:
  // REQUIRES: `index` outlives the Narrowing. A damaged posting list or
  // directory found here makes every verdict kRead and is reported by
  // status().
  Narrowing(const Index& index, const Query& query);
  // The query of the one condition prepared in `engine`.
  Narrowing(const Index& index, const condengine::ConditionEngine& engine);
  ~Narrowing();
  Narrowing(const Narrowing&) = delete;
  Narrowing& operator=(const Narrowing&) = delete;

  // A directory, for the files in it: its path is hashed once, and where
  // its last file was found is kept, to try that record and the next first
  // (an update numbers a directory's files in name order, as a walk meets
  // them). `path` is normalised and
  // absolute, as realpath gives it, and outlives the object. One thread at a
  // time uses a Directory.
  class Directory {
   public:
    explicit Directory(std::string_view path);

   private:
    friend class Narrowing;
    friend struct Locator;
    std::string_view path_;  // "" for "/"
    std::uint64_t hash_;
    std::uint64_t last_ = 0;  // the id of the last record found
  };

  // kSkip only when the file `name` in `directory` is indexed, `now` (its
  // status, from stat or lstat) shows it unchanged since, the calling user
  // may read it, and no condition can hold with one of its lines. With `now`
  // null the file is taken to be unchanged (a stale answer, for speed).
  // kDamaged when a part of the index the answer needs is damaged, then
  // said by damage(). Allocates nothing.
  Verdict Check(Directory& directory, std::string_view name,
                const struct stat* now) const;
  // The same for a normalised absolute path.
  Verdict Check(std::string_view absolutePath, const struct stat* now) const;

 private:
  struct Reader;  // the calling user, to tell which files it may read

 public:
  // Where each file of a list is in an index, found once as Check finds it,
  // so that every query on that index after decides each file of the list
  // with a bit test (ToRead) instead of a lookup. A file the index does not
  // know, or whose record it cannot vouch for (not indexed, not readable by
  // the calling user, damaged), is always to be read. Once made it may be
  // read by any number of threads.
  //
  //   Narrowing::Places places(index);
  //   for (each file of the list) places.Add(directory, name);
  //   std::vector<bool> read = Narrowing(index, engine).ToRead(places);
  class Places {
   public:
    // REQUIRES: `index` outlives the Places.
    explicit Places(const Index& index);
    ~Places();
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    // Places the file `name` in `directory`, after the files placed before.
    void Add(Directory& directory, std::string_view name);
    // Places files `begin` to `end` of `other` (made on the same index;
    // on another, they are always to be read), after the files placed
    // before, as `other` placed them: a list made from another keeps the
    // places of the files it kept. REQUIRES: begin <= end <= other.size().
    void Copy(const Places& other, std::size_t begin, std::size_t end);
    std::size_t size() const { return places_.size(); }

   private:
    friend class Narrowing;
    static constexpr std::uint32_t kDelta = 0x80000000;   // id of delta()
    static constexpr std::uint32_t kAlways = 0xffffffff;  // always read
    const Index* index_;
    std::unique_ptr<Reader> reader_;
    std::vector<std::uint32_t> places_;  // an id (| kDelta), or kAlways
  };

  // By position in `places`, the files to read: those to which Check with
  // `now` null gives a verdict other than kSkip. Every file when `places`
  // was made on another index, or when the index is damaged.
  std::vector<bool> ToRead(const Places& places) const;

  const Status& status() const { return status_; }
  // Whether some file can be skipped: false when every file may hold the
  // query, or when its posting lists are so long (more ids than a few dozen
  // per indexed file) that reading them costs more than reading the files
  // saves; every verdict is then kRead.
  bool narrows() const { return narrows_ && status_.ok(); }
  // Whether a file of these trigrams (sorted, distinct: a TrigramSet's) may
  // hold the query: the index's verdict on a file it does not hold, for one
  // that keeps changed files' trigrams of its own beside the index.
  bool MayHold(const std::vector<std::uint32_t>& trigrams) const;
  // The same for a file of which `has` tells whether a trigram may be among
  // its trigrams: it may say yes of one the file lacks (the verdict is then
  // only less narrow), never no of one it has.
  bool MayHoldWhere(condengine::FunctionRef<bool(std::uint32_t)> has) const;
  // The same for two narrowings of the same terms (a hash of them): what
  // MayHold and MayHoldWhere say of a file's trigrams one says for the
  // other, on any index (but a damaged one, where both say true), so that a
  // verdict may be kept for the next narrowing of the same fingerprint.
  std::uint64_t Fingerprint() const { return fingerprint_; }
  // After a kDamaged verdict: which index file is damaged, in one line.
  Status damage() const;
  // Indexed files that are candidates, out of all indexed files.
  std::size_t CandidateCount() const;

 private:
  const Index& index_;
  std::unique_ptr<Reader> reader_;
  Status status_;
  bool narrows_ = false;
  std::vector<std::uint64_t> candidates_;          // bit per file id of base()
  std::vector<std::uint64_t> deltaCandidates_;     // and of delta()
  std::vector<std::vector<std::uint32_t>> terms_;  // the query's
  std::uint64_t fingerprint_ = 0;
  // The same, each term's trigrams the rarest in the index first.
  std::vector<std::vector<std::uint32_t>> rareFirst_;
};

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_INDEX_H_
