// floor_reader: the least a file search must do. Reads every file of a
// ready-made list (paths each ended by a NUL, as `find -print0` writes them)
// on N threads: open, read into one 1 MiB buffer per thread that is kept
// from file to file, close. It finds nothing and walks no directory, so its
// time is the floor that condgrep's is compared with.
//
// Options change how a file is read, to measure what each way costs:
//   -j N          threads (default 1); they claim files from one atomic
//                 counter
//   --claim N     files claimed at a time (default 1)
//   --fstat       fstat each file after opening it (refusing a directory)
//   --to-size     fstat, and read a regular file no further than its size,
//                 so that its end needs no read of its own
//   --short-end   take a read shorter than asked for as the end of the file
//                 (one read less per file; a file growing meanwhile is read
//                 to where it was at that read)
//   --openat      open each file relative to its directory, whose descriptor
//                 is opened once before the threads start
//   --own-fds     each thread uses its own descriptor table
//   --fadvise     tell the kernel each file is read sequentially
//   --uring N     io_uring: open, read and close N files at a time with one
//                 submission; a file longer than the slot is read on with
//                 plain calls; without io_uring, plain calls
//   --slot BYTES  the read of one file in an io_uring batch (default 128 KiB,
//                 so that a batch of 8 takes the memory of the plain buffer)
//   --walk        the operand is a directory: walk it instead of reading a
//                 list, each thread taking a directory, reading its files in
//                 name order and leaving its subdirectories to any thread
//                 (what a search that keeps no order could reach); files are
//                 opened by name under their directory, links are skipped
//   --misalign N  start the buffers N bytes after a page start (default 0)
//   --mmap        map each regular file of a size above 0 instead of reading
//                 it (others are read), touching a byte of each page, and
//                 unmap it, as a searcher reading by mmap would (not with
//                 --uring)
//   --count-lines count the line ends of what is read or mapped, as a
//                 numbering search must (and print them: "lines L")
//   --timing      also tell on standard error how long the reading took,
//                 from the threads' start to their end (without reading the
//                 list and opening its directories)
//
// Prints "files F bytes B failed E"; the exit status is 1 when some file
// could not be read (each is named on standard error), 2 on bad usage.
//
// Thread safety: the program's threads share only the list (read-only) and
// the claim counter, or in a walk the stack of directories (under a mutex);
// each has its own buffer and totals.

#include <condsearch/Lines.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef CONDENGINE_HAVE_LIBURING
#include <liburing.h>
#endif

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

struct Mode {
  std::size_t threads = 1;
  std::size_t claim = 1;
  bool fstat = false;
  bool toSize = false;
  bool shortEnd = false;
  bool openat = false;
  bool ownFds = false;
  bool fadvise = false;
  bool timing = false;
  bool walk = false;  // walk a directory instead of reading a list
  bool mmap = false;  // map files instead of reading them
  bool countLines = false;
  std::size_t uring = 0;  // files per io_uring batch; 0: plain calls
  std::size_t slot = std::size_t{128} << 10;
  std::size_t misalign = 0;  // bytes between a page start and the buffer
};

// One file of the list: opened as `name` under `directory`.
struct Entry {
  const char* path;
  int directory = AT_FDCWD;
  const char* name;
};

struct Totals {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t failed = 0;
  std::size_t lines = 0;      // with --count-lines
  unsigned char touched = 0;  // a byte of each mapped page, summed
};

void Fail(const char* path, int error, Totals& totals) {
  std::fprintf(stderr, "floor_reader: %s: %s\n", path, std::strerror(error));
  ++totals.failed;
}

// Maps the `size` bytes of `fd`, touches each page (and counts the line
// ends, when asked), and unmaps them; returns 0 or an errno.
int Map(int fd, std::size_t size, const Mode& mode, Totals& totals) {
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return errno;
  const char* data = static_cast<const char*>(mapped);
  if (mode.countLines) {
    totals.lines += condsearch::CountLineEnds({data, size});
  } else {
    for (std::size_t at = 0; at < size; at += 4096) {
      totals.touched += static_cast<unsigned char>(data[at]);
    }
  }
  totals.bytes += size;
  return munmap(mapped, size) != 0 ? errno : 0;
}

// Reads the file on from `offset` with plain calls (or maps it, with
// --mmap); returns 0 or an errno.
int ReadPlain(const Entry& entry, const Mode& mode, char* buffer,
              std::size_t offset, Totals& totals) {
  int fd = openat(entry.directory, entry.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t limit = SIZE_MAX;
  struct stat status;
  int error = 0;
  if (mode.mmap) {
    error = fstat(fd, &status) != 0   ? errno
            : S_ISDIR(status.st_mode) ? EISDIR
                                      : 0;
    if (error == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      error = Map(fd, static_cast<std::size_t>(status.st_size), mode, totals);
      if (close(fd) != 0 && error == 0) error = errno;
      return error;
    }
  }
  if (error == 0 && (mode.fstat || mode.toSize)) {
    error = fstat(fd, &status) != 0   ? errno
            : S_ISDIR(status.st_mode) ? EISDIR
                                      : 0;
    if (error == 0 && mode.toSize && S_ISREG(status.st_mode) &&
        status.st_size > 0) {
      limit = static_cast<std::size_t>(status.st_size);
    }
  }
  if (error == 0 && mode.fadvise) {
    error = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (error == 0 && offset > 0 &&
      lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    error = errno;
  }
  while (error == 0 && offset < limit) {
    std::size_t room = std::min(kBufferSize, limit - offset);
    ssize_t count = read(fd, buffer, room);
    if (count < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    offset += static_cast<std::size_t>(count);
    totals.bytes += static_cast<std::size_t>(count);
    if (mode.countLines) {
      totals.lines +=
          condsearch::CountLineEnds({buffer, static_cast<std::size_t>(count)});
    }
    if (count == 0 || (mode.shortEnd && static_cast<std::size_t>(count) < room))
      break;
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Memory of its own for the reads, starting `misalign` bytes after the
// start of a page. Where the kernel's copy lands matters: on this machine a
// destination 1 to 31 bytes past a page start made the copies of large files
// 3 to 5 times as slow, and 16 bytes the whole tree's read 1.7 times.
class Buffer {
 public:
  Buffer(std::size_t size, std::size_t misalign) : mapped_(size + misalign) {
    void* start = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) {
      std::fprintf(stderr, "floor_reader: %s\n", std::strerror(errno));
      std::exit(2);
    }
    start_ = static_cast<char*>(start);
    data_ = start_ + misalign;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { munmap(start_, mapped_); }
  char* data() const { return data_; }

 private:
  std::size_t mapped_;
  char* start_;
  char* data_;
};

// Hands out the list's files to the threads, `claim` at a time.
class Claims {
 public:
  Claims(const std::vector<Entry>& entries, std::size_t claim)
      : entries_(entries), claim_(std::max<std::size_t>(claim, 1)) {}
  // The next files, empty at the end of the list.
  std::pair<const Entry*, const Entry*> Next() {
    std::size_t first = next_.fetch_add(claim_, std::memory_order_relaxed);
    first = std::min(first, entries_.size());
    std::size_t last = std::min(first + claim_, entries_.size());
    return {entries_.data() + first, entries_.data() + last};
  }

 private:
  const std::vector<Entry>& entries_;
  const std::size_t claim_;
  std::atomic<std::size_t> next_{0};
};

void ReadWithPlainCalls(Claims& claims, const Mode& mode, Totals& totals) {
  Buffer buffer(kBufferSize, mode.misalign);
  for (auto [first, last] = claims.Next(); first != last;
       std::tie(first, last) = claims.Next()) {
    for (const Entry* entry = first; entry != last; ++entry) {
      int error = ReadPlain(*entry, mode, buffer.data(), 0, totals);
      if (error != 0) {
        Fail(entry->path, error, totals);
      } else {
        ++totals.files;
      }
    }
  }
}

#ifdef CONDENGINE_HAVE_LIBURING
// A batch of files per submission: each is opened into a slot of the ring's
// own file table, read once into the slot's buffer and closed, the three
// linked so that they run in order. Returns false, reading nothing, when the
// kernel refuses io_uring.
bool ReadWithUring(Claims& claims, const Mode& mode, Totals& totals) {
  const std::size_t batch = mode.uring;
  io_uring ring;
  if (io_uring_queue_init(static_cast<unsigned>(3 * batch), &ring, 0) != 0)
    return false;
  if (io_uring_register_files_sparse(&ring, static_cast<unsigned>(batch)) !=
      0) {
    io_uring_queue_exit(&ring);
    return false;
  }
  Buffer buffers(batch * mode.slot, mode.misalign);
  Buffer rest(kBufferSize, mode.misalign);
  std::vector<int> opened(batch);
  std::vector<long> got(batch);
  Mode plain = mode;
  plain.shortEnd = false;
  for (;;) {
    // Claims are made `batch` at a time (mode.claim is set to it).
    auto [first, last] = claims.Next();
    if (first == last) break;
    std::size_t count = static_cast<std::size_t>(last - first);
    for (std::size_t i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      // A descriptor of the ring's own table takes no O_CLOEXEC.
      io_uring_prep_openat_direct(sqe, first[i].directory, first[i].name,
                                  O_RDONLY, 0, static_cast<unsigned>(i));
      sqe->flags |= IOSQE_IO_LINK;
      io_uring_sqe_set_data64(sqe, 3 * i);
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_read(sqe, static_cast<int>(i),
                         buffers.data() + i * mode.slot,
                         static_cast<unsigned>(mode.slot), 0);
      // A short read must not cancel the close.
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, 3 * i + 1);
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_close_direct(sqe, static_cast<unsigned>(i));
      io_uring_sqe_set_data64(sqe, 3 * i + 2);
    }
    io_uring_submit_and_wait(&ring, static_cast<unsigned>(3 * count));
    for (std::size_t done = 0; done < 3 * count;) {
      io_uring_cqe* cqe;
      int error = io_uring_wait_cqe(&ring, &cqe);
      if (error == -EINTR) continue;
      if (error != 0) {
        std::fprintf(stderr, "floor_reader: io_uring: %s\n",
                     std::strerror(-error));
        std::exit(1);
      }
      std::size_t i = io_uring_cqe_get_data64(cqe) / 3;
      switch (io_uring_cqe_get_data64(cqe) % 3) {
        case 0:
          opened[i] = cqe->res;
          break;
        case 1:
          got[i] = cqe->res;
          break;
        default:
          break;  // a close fails only when the open did
      }
      io_uring_cqe_seen(&ring, cqe);
      ++done;
    }
    for (std::size_t i = 0; i < count; ++i) {
      int error = opened[i] < 0 ? -opened[i] : got[i] < 0 ? -got[i] : 0;
      if (error == 0) totals.bytes += static_cast<std::size_t>(got[i]);
      if (error == 0 && mode.countLines) {
        totals.lines += condsearch::CountLineEnds(
            {buffers.data() + i * mode.slot, static_cast<std::size_t>(got[i])});
      }
      if (error == 0 && static_cast<std::size_t>(got[i]) == mode.slot) {
        error = ReadPlain(first[i], plain, rest.data(), mode.slot, totals);
      }
      if (error != 0) {
        Fail(first[i].path, error, totals);
      } else {
        ++totals.files;
      }
    }
  }
  io_uring_queue_exit(&ring);
  return true;
}
#else
bool ReadWithUring(Claims&, const Mode&, Totals&) { return false; }
#endif

// The directories still to be read in a walk, shared by its threads.
class DirectoryStack {
 public:
  explicit DirectoryStack(std::string root) {
    stack_.push_back(std::move(root));
  }
  // The next directory to read; false once all have been read.
  bool Take(std::string& path) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
    --waiting_;
    if (stack_.empty()) return false;
    path = std::move(stack_.back());
    stack_.pop_back();
    ++busy_;
    return true;
  }
  // Ends the reading of a directory taken, adding its subdirectories.
  void Done(std::vector<std::string>& found) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      for (std::string& path : found) stack_.push_back(std::move(path));
      --busy_;
      wake = waiting_ > 0 && (!found.empty() || busy_ == 0);
    }
    found.clear();
    if (wake) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> stack_;
  std::size_t busy_ = 0;     // directories taken and not yet done
  std::size_t waiting_ = 0;  // threads waiting in Take
};

// The names in a directory and their d_type, in name order.
bool ListDirectory(int directory,
                   std::vector<std::pair<std::string, unsigned char>>& names) {
  names.clear();
  alignas(dirent64) char listing[32768];
  for (;;) {
    ssize_t size = getdents64(directory, listing, sizeof listing);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return false;
    if (size == 0) break;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
    }
  }
  std::sort(names.begin(), names.end());
  return true;
}

// Reads the directory at `path` and its files in name order, and puts its
// subdirectories into `found`. Files are opened by name under the directory.
void WalkDirectory(const std::string& path, const Mode& mode, char* buffer,
                   std::vector<std::pair<std::string, unsigned char>>& names,
                   std::vector<std::string>& found, Totals& totals) {
  int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return Fail(path.c_str(), errno, totals);
  if (!ListDirectory(directory, names)) Fail(path.c_str(), errno, totals);
  for (auto& [name, type] : names) {
    struct stat status;
    if (type == DT_UNKNOWN &&
        fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
    }
    if (type == DT_DIR) found.push_back(path + "/" + name);
    if (type != DT_REG) continue;
    int error = ReadPlain({name.c_str(), directory, name.c_str()}, mode, buffer,
                          0, totals);
    if (error != 0) {
      Fail((path + "/" + name).c_str(), error, totals);
    } else {
      ++totals.files;
    }
  }
  // Taken from the back: the first name first.
  std::reverse(found.begin(), found.end());
  close(directory);
}

void Walk(DirectoryStack& directories, const Mode& mode, Totals& totals) {
  if (mode.ownFds) unshare(CLONE_FILES);
  Buffer buffer(kBufferSize, mode.misalign);
  std::vector<std::pair<std::string, unsigned char>> names;
  std::vector<std::string> found;
  for (std::string path; directories.Take(path);) {
    WalkDirectory(path, mode, buffer.data(), names, found, totals);
    directories.Done(found);
  }
}

void Work(Claims& claims, const Mode& mode, Totals& totals) {
  if (mode.ownFds) unshare(CLONE_FILES);  // only a speed-up if it works
  if (mode.uring > 0 && ReadWithUring(claims, mode, totals)) return;
  ReadWithPlainCalls(claims, mode, totals);
}

bool ReadList(const char* path, std::string& list) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[65536];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    list.append(chunk, count);
  }
  bool ok = !std::ferror(file);
  std::fclose(file);
  if (!list.empty() && list.back() != '\0') list.push_back('\0');
  return ok;
}

// The entries of the list; with `openat`, each directory is opened once and
// its files are opened by name under it.
std::vector<Entry> Entries(const std::string& list, bool openat,
                           std::vector<int>& directories) {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, int> opened;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\0', at);
    std::string_view path(list.data() + at, end - at);
    Entry entry{path.data(), AT_FDCWD, path.data()};
    std::size_t slash = path.rfind('/');
    if (openat && slash != std::string_view::npos && slash > 0 &&
        slash + 1 < path.size()) {
      std::string_view directory = path.substr(0, slash);
      auto [found, added] = opened.try_emplace(directory, AT_FDCWD);
      if (added) {
        found->second = open(std::string(directory).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (found->second >= 0) directories.push_back(found->second);
      }
      if (found->second >= 0) {
        entry.directory = found->second;
        entry.name = path.data() + slash + 1;
      }
    }
    if (!path.empty()) entries.push_back(entry);
    at = end + 1;
  }
  return entries;
}

bool ParseCount(const char* text, std::size_t& value) {
  std::string_view view(text);
  auto [end, error] =
      std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size();
}

// Returns the list's path, or nullptr on bad usage.
const char* ParseOptions(int argc, char** argv, Mode& mode) {
  struct Flag {
    const char* name;
    bool Mode::*field;
  };
  static constexpr Flag kFlags[] = {
      {"--fstat", &Mode::fstat},        {"--to-size", &Mode::toSize},
      {"--short-end", &Mode::shortEnd}, {"--openat", &Mode::openat},
      {"--own-fds", &Mode::ownFds},     {"--fadvise", &Mode::fadvise},
      {"--timing", &Mode::timing},      {"--walk", &Mode::walk},
      {"--mmap", &Mode::mmap},          {"--count-lines", &Mode::countLines},
  };
  // Options with a count, and the counts each takes.
  struct Count {
    const char* name;
    std::size_t Mode::*field;
    std::size_t least;
    std::size_t most;
  };
  static constexpr Count kCounts[] = {
      {"-j", &Mode::threads, 1, 1024},
      {"--claim", &Mode::claim, 1, SIZE_MAX},
      {"--uring", &Mode::uring, 1, 4096},
      {"--slot", &Mode::slot, 1, std::size_t{1} << 30},
      {"--misalign", &Mode::misalign, 0, 4095},
  };
  const char* operand = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto named = [&](const auto& option) { return arg == option.name; };
    const Flag* flag =
        std::find_if(std::begin(kFlags), std::end(kFlags), named);
    const Count* count =
        std::find_if(std::begin(kCounts), std::end(kCounts), named);
    std::size_t value = 0;
    if (flag != std::end(kFlags)) {
      mode.*(flag->field) = true;
    } else if (count != std::end(kCounts)) {
      if (i + 1 == argc || !ParseCount(argv[++i], value) ||
          value < count->least || value > count->most) {
        return nullptr;
      }
      mode.*(count->field) = value;
    } else if (operand == nullptr && !arg.starts_with("-")) {
      operand = argv[i];
    } else {
      return nullptr;
    }
  }
  if (mode.uring > 0) mode.claim = mode.uring;
  if (mode.uring > 0 && mode.mmap) return nullptr;  // io_uring reads
  return operand;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode;
  const char* operand = ParseOptions(argc, argv, mode);
  if (operand == nullptr) {
    std::fprintf(
        stderr,
        "usage: floor_reader [-j N] [--claim N] [--fstat] [--to-size] "
        "[--short-end] [--openat] [--own-fds] [--fadvise] "
        "[--uring N] [--slot BYTES] [--misalign N] [--mmap] [--count-lines] "
        "[--timing] LIST\n"
        "       floor_reader --walk [-j N] [--fstat] [--to-size] "
        "[--short-end] [--own-fds] [--fadvise] [--mmap] [--count-lines] "
        "[--timing] DIRECTORY\n");
    return 2;
  }
  std::string list;
  if (!mode.walk && !ReadList(operand, list)) {
    std::fprintf(stderr, "floor_reader: %s: %s\n", operand,
                 std::strerror(errno));
    return 2;
  }
  std::vector<int> directories;
  std::vector<Entry> entries;
  if (!mode.walk) entries = Entries(list, mode.openat, directories);
  Claims claims(entries, mode.claim);
  DirectoryStack walk(operand);
  auto work = [&](Totals& totals) {
    if (mode.walk) {
      Walk(walk, mode, totals);
    } else {
      Work(claims, mode, totals);
    }
  };
  std::vector<Totals> totals(mode.threads);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < mode.threads; ++i) {
    threads.emplace_back([&, i] { work(totals[i]); });
  }
  work(totals[0]);
  for (std::thread& thread : threads) thread.join();
  std::chrono::duration<double> reading =
      std::chrono::steady_clock::now() - start;
  for (int fd : directories) close(fd);
  Totals sum;
  for (const Totals& t : totals) {
    sum.files += t.files;
    sum.bytes += t.bytes;
    sum.failed += t.failed;
    sum.lines += t.lines;
  }
  bool written = std::printf("files %zu bytes %zu failed %zu", sum.files,
                             sum.bytes, sum.failed) >= 0;
  if (mode.countLines) written &= std::printf(" lines %zu", sum.lines) >= 0;
  written &= std::printf("\n") >= 0;
  if (mode.timing) {
    written &= std::fprintf(stderr, "reading %.6f s\n", reading.count()) >= 0;
  }
  if (!written || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "floor_reader: write error: %s\n",
                 std::strerror(errno));
    return 2;
  }
  return sum.failed == 0 ? 0 : 1;
}
