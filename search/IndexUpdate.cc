// An index update driven by the search library: the walk lists the trees on
// all threads, each file's status is taken as it is found, and the index has
// the new and changed files read by FileReader.

#include <condsearch/FileReader.h>
#include <condsearch/IndexUpdate.h>
#include <condsearch/Walker.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace condsearch {
namespace {

// A listed directory, kept while the directories under it are listed.
struct Node {
  // Filled in by List or Run before a Pending refers to the node, and only read afterwards, so
  // threads share it without a lock.
  WalkDirectory directory;
  // Null for the root made in Run, which holds the operands. Each node owns the one above, so the
  // whole chain lives while anything under it is still to be listed.
  std::shared_ptr<const Node> parent;
};

// A directory to list: entry `index` of `parent`.
struct Pending {
  std::shared_ptr<const Node> parent;
  std::size_t index = 0;
};

// The files of the trees of `update`, listed on `threads` threads; what
// cannot be read goes to `problems`.
class TreeWalk {
 public:
  // `threads` must be at least 1, as Work(0) writes to found_[0]; `update` must outlive the walk,
  // which keeps a reference to it.
  TreeWalk(const condindex::Update& update, unsigned threads,
           condindex::UpdateProgress* progress)
      : update_(update),
        progress_(progress),
        settings_(SettingsFor(update)),
        directories_(settings_.operands),
        walk_(settings_, directories_),
        found_(threads) {}

  // Lists everything under the operands, with the calling thread as worker 0. Good for one call,
  // since the files and problems are moved out of the members. The files come grouped by thread,
  // so their order can differ between runs.
  std::vector<condindex::WalkedFile> Run(std::vector<Status>& problems) {
    auto root = std::make_shared<Node>();
    root->directory = walk_.Operands();
    for (std::size_t i = 0; i < root->directory.entries.size(); ++i) {
      WalkEntry& entry = root->directory.entries[i];
      if (Status looked = walk_.Resolve(root->directory, -1, entry);
          !looked.ok()) {
        // No other thread runs yet, so problems_ and pending_ are used here without the lock.
        problems_.push_back(std::move(looked));
      } else if (entry.kind == EntryKind::kDirectory) {
        // An operand that resolves to another kind than a directory adds nothing to the walk.
        pending_.push_back({root, i});
      }
    }
    std::vector<std::thread> running;
    // Starts at 1 because this thread takes part too: with 4 in found_, 3 are started.
    for (unsigned t = 1; t < found_.size(); ++t) {
      running.emplace_back([this, t] { Work(t); });
    }
    Work(0);
    for (std::thread& thread : running) thread.join();
    std::vector<condindex::WalkedFile> files;
    for (std::vector<condindex::WalkedFile>& part : found_) {
      std::move(part.begin(), part.end(), std::back_inserter(files));
    }
    problems = std::move(problems_);
    return files;
  }

 private:
  static WalkSettings SettingsFor(const condindex::Update& update) {
    WalkSettings settings;
    settings.operands = update.roots();
    settings.ignoreFiles = false;
    settings.hidden = true;
    settings.followLinks = false;
    return settings;
  }

  // Takes directories until none is left. An empty pending_ alone is not the end, because a busy
  // thread may still find subdirectories; only with busy_ at 0 as well can nothing more come.
  void Work(unsigned thread) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) break;
      // The newest entry goes first, so the walk tends to go deep before wide and fewer
      // directories wait at once.
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      // Raised under the same lock as the removal: otherwise another thread could see nothing
      // pending and nobody busy, and leave too early.
      ++busy_;
      lock.unlock();
      std::vector<Status> problems;
      // Runs unlocked: found_ is not resized and this thread alone touches its own part, while the
      // problems are gathered locally and merged under the lock.
      std::vector<Pending> below = List(next, found_[thread], problems);
      lock.lock();
      --busy_;
      std::move(problems.begin(), problems.end(),
                std::back_inserter(problems_));
      for (Pending& pending : below) {
        pending_.push_back(std::move(pending));
        changed_.notify_one();
      }
      // Threads still waiting get no other wake-up. If A finishes the last directory and finds
      // none below, busy_ falls from 1 to 0 and B, woken here, leaves its loop.
      if (busy_ == 0 && pending_.empty()) changed_.notify_all();  // the end
    }
  }

  // Lists one directory: its files into `files`, its subdirectories
  // returned.
  std::vector<Pending> List(const Pending& pending,
                            std::vector<condindex::WalkedFile>& files,
                            std::vector<Status>& problems) {
    auto node = std::make_shared<Node>();
    node->parent = pending.parent;
    int fd = -1;
    // Tells walk_.List whether a directory is one of those this one was reached through, by
    // following the parents up to the root.
    auto isAbove = [&](const DirectoryId& id) {
      for (const Node* above = pending.parent.get(); above;
           above = above->parent.get()) {
        if (above->directory.id == id) return true;
      }
      return false;
    };
    std::vector<Pending> below;
    if (!walk_.List(pending.parent->directory, pending.index, -1, isAbove,
                    node->directory, &fd, problems)) {
      return below;
    }
    WalkDirectory& directory = node->directory;
    // `files` already holds what this thread found in earlier directories: with 100 before and 107
    // after, 7 are reported as progress.
    std::size_t before = files.size();
    // The index's own directory is left out with all below it, recognised by device and inode so
    // that the spelling of its path does not matter.
    if (update_.IsIndexDirectory(directory.id.device, directory.id.inode)) {
      close(fd);
      return below;
    }
    Target target;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      WalkEntry& entry = directory.entries[i];
      // Settled before the tests below, which decide by the kind; an entry that cannot be resolved
      // becomes a problem and the rest of the directory is still listed.
      if (entry.kind == EntryKind::kUnknown) {
        if (Status looked = walk_.Resolve(directory, fd, entry); !looked.ok()) {
          problems.push_back(std::move(looked));
          continue;
        }
      }
      if (entry.kind == EntryKind::kDirectory) {
        below.push_back({node, i});
      } else if (entry.kind == EntryKind::kFile) {
        walk_.Aim(directory, fd, entry, target);
        struct stat status;
        // The entry may have changed since it was listed: a link now in its place is not followed
        // and fails S_ISREG, and a file that is gone is passed over without a problem.
        if (fstatat(target.base, target.path.c_str() + target.relative, &status,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
          // This moves the path out of `target`, so Aim has to set it again for the next file.
          files.push_back({std::move(target.path), status});
        }
      }
    }
    // Kept open until here because Resolve and Aim are given it for the entries.
    if (fd >= 0) close(fd);
    if (progress_ != nullptr) {
      // Relaxed order is enough, as nothing in the walk is ordered by this count.
      progress_->filesFound.fetch_add(files.size() - before,
                                      std::memory_order_relaxed);
    }
    return below;
  }

  const condindex::Update& update_;
  condindex::UpdateProgress* const progress_;
  // Declared before directories_ and walk_, which are built from it in this order.
  const WalkSettings settings_;
  const OperandDirectories directories_;
  const Walk walk_;
  std::vector<std::vector<condindex::WalkedFile>> found_;  // by thread
  // Guards pending_, busy_ and problems_ while the threads run.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;
  // Directories taken from pending_ whose listing is not yet merged back.
  std::size_t busy_ = 0;
  std::vector<Status> problems_;
};

// Feeds a file's bytes to a trigram sink and refuses a file with too long a line. The one reader_
// is used for file after file, so an object can serve only one read at a time.
class SearchContentReader : public condindex::ContentReader {
 public:
  // The status is taken after the content, so a change made during the reading can show in it.
  // `after` is filled in only if the reading succeeded; on a failure the sink keeps the trigrams
  // added so far.
  Status Read(const std::string& path, condindex::TrigramSink& trigrams,
              struct stat* after) override {
    Target target;
    target.path = path;
    target.label = path;
    Status status = ReadAll(target, trigrams);
    reader_.Close();
    if (status.ok() && lstat(path.c_str(), after) != 0) {
      // The message is left empty because the path is put in front just below.
      status = Status::FromErrno("", errno);
    }
    if (!status.ok()) {
      return Status::Error(condindex::Status::Code::kIoError,
                           "cannot read " + path + ": " + status.message(),
                           status.errnum(), path);
    }
    return status;
  }

 private:
  // NUL bytes end long lines, so that a binary file takes bounded memory;
  // its lines are measured here as a search that shows it as text would.
  Status ReadAll(const Target& target, condindex::TrigramSink& trigrams) {
    if (Status opened = reader_.Open(target, true); !opened.ok()) {
      return opened;
    }
    std::size_t line = 0;  // bytes of the line being read, so far
    for (;;) {
      std::string_view part;
      if (Status next = reader_.Next(&part); !next.ok()) return next;
      // An empty part is the end of the file.
      if (part.empty()) return Status();
      trigrams.Add(part);
      if (line + part.size() <= FileReader::kLongestLine) {
        // No line in it can be too long: only the last one's length goes on.
        const void* last = memrchr(part.data(), '\n', part.size());
        // What follows the last line end is carried over: for "ab\ncde" that is 6 - 2 - 1 = 3
        // bytes. Without a line end the whole part adds to the line.
        line = last ? part.data() + part.size() -
                          static_cast<const char*>(last) - 1
                    : line + part.size();
        continue;
      }
      // The part might complete too long a line, so each line is measured. Were the limit 10, with
      // 8 bytes carried over, a part starting "abc\n" would fail at 11.
      for (std::size_t at = 0; at < part.size();) {
        const void* end = std::memchr(part.data() + at, '\n', part.size() - at);
        std::size_t stop =
            end ? static_cast<const char*>(end) - part.data() : part.size();
        line += stop - at;
        if (line > FileReader::kLongestLine) {
          return Status::Error("a line is longer than " +
                               std::to_string(FileReader::kLongestLine) +
                               " bytes");
        }
        if (end) line = 0;
        // Steps over the line end. If there was none, the loop ends and `line` keeps its length
        // for the next part.
        at = stop + (end ? 1 : 0);
      }
    }
  }

  FileReader reader_;
};

}  // namespace

std::unique_ptr<condindex::ContentReader> NewContentReader() {
  return std::make_unique<SearchContentReader>();
}

// Begins the update, walks its roots and commits what was found. What the walk could not read is
// only warned about and does not stop the commit; a failed Begin returns before any walking.
Status UpdateIndex(const std::string& directory,
                   const condindex::UpdateOptions& options,
                   condindex::UpdateReport* report) {
  std::unique_ptr<condindex::Update> update;
  if (Status begun = condindex::Update::Begin(directory, options, &update);
      !begun.ok()) {
    return begun;
  }
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  unsigned threads = options.threads
                         ? options.threads
                         : std::max(1u, std::thread::hardware_concurrency());
  std::vector<Status> problems;
  std::vector<condindex::WalkedFile> files =
      TreeWalk(*update, threads, options.progress).Run(problems);
  // Said in path order, whichever thread met them.
  std::sort(problems.begin(), problems.end(),
            [](const Status& a, const Status& b) {
              return a.message() < b.message();
            });
  for (const Status& problem : problems) {
    if (options.onWarning)
      options.onWarning("cannot read " + problem.message());
  }
  return update->Commit(std::move(files), NewContentReader, report);
}

}  // namespace condsearch
