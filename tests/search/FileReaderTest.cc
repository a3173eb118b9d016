// Reading files in parts of whole lines: regular files of any size, long
// lines, pipes that deliver a little at a time, and the head's NUL.

#include <condsearch/FileReader.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace condsearch {

namespace {

constexpr std::size_t kPart = FileReader::kPartSize;

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/condgrep-reader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string Write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // All parts of `path`, checking that each is made of whole lines and
  // that none before the last is taken to be at the end.
  std::vector<std::string> Parts(const std::string& path,
                                 bool* headHasNul = nullptr,
                                 bool nulEndsLongLines = false) {
    Target target{path, path};
    target.regular = seenRegular_;
    Status opened = reader_.Open(target, nulEndsLongLines);
    EXPECT_TRUE(opened.ok()) << opened.message();
    std::vector<std::string> parts;
    std::vector<bool> atEnd;
    for (;;) {
      std::string_view part;
      Status read = reader_.Next(&part);
      EXPECT_TRUE(read.ok()) << read.message();
      if (part.empty()) break;
      parts.emplace_back(part);
      atEnd.push_back(reader_.AtEnd());
    }
    EXPECT_TRUE(reader_.AtEnd());
    for (std::size_t i = 0; i + 1 < atEnd.size(); ++i) {
      EXPECT_FALSE(atEnd[i]) << "part " << i;
    }
    lastAtEnd_ = atEnd.empty() || atEnd.back();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      char last = parts[i].back();
      EXPECT_TRUE(last == '\n' || (nulEndsLongLines && last == '\0'))
          << "part " << i;
    }
    if (headHasNul) *headHasNul = reader_.HeadHasNul();
    return parts;
  }

  static std::string Joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
  }

  // Open it as a file the walk saw to be regular: its size is not looked
  // at unless the first read fills the buffer.
  static Target SeenRegular(const std::string& path) {
    Target target{path, path};
    target.regular = true;
    return target;
  }

  std::string dir_;
  FileReader reader_;         // one reader for every file, as a worker has
  bool seenRegular_ = false;  // Parts opens files as the walk saw them
  bool lastAtEnd_ = false;    // the last part Parts gave was at the end
};

TEST_F(FileReaderTest, FilesOfAnySizeComeBackWhole) {
  std::string lines;
  for (int i = 0; lines.size() < 3 * kPart; ++i) {
    lines += "line " + std::to_string(i) + "\n";
  }
  const std::string cases[] = {
      "",
      "one line\n",
      "no final newline",
      lines,
      lines + "and no final newline",
      std::string(2 * kPart + 7, 'x'),                // one long line
      "a\n" + std::string(3 * kPart, 'y') + "\nb\n",  // long in between
      std::string(kPart - 1, 'z') + "\n" + "next\n",  // at the boundary
  };
  for (std::size_t i = 0; i < 2 * std::size(cases); ++i) {
    SCOPED_TRACE(i);
    seenRegular_ = i >= std::size(cases);
    std::vector<std::string> parts =
        Parts(Write("f", cases[i % std::size(cases)]));
    EXPECT_EQ(Joined(parts), cases[i % std::size(cases)]);
    // A regular file's last part is known to be its last, so that what
    // follows its last selected line is never counted.
    EXPECT_TRUE(lastAtEnd_);
    // Memory stays bounded: parts outgrow the part size only for a line
    // longer than it.
    std::size_t longest = 0;
    const std::string& contents = cases[i % std::size(cases)];
    for (std::size_t begin = 0; begin < contents.size();) {
      std::size_t end = std::min(contents.find('\n', begin), contents.size());
      longest = std::max(longest, end - begin);
      begin = end + 1;
    }
    for (const std::string& part : parts) {
      if (longest < kPart) {
        EXPECT_LE(part.size(), kPart);
      }
    }
  }
}

TEST_F(FileReaderTest, HeadHasNulLooksAtTheFirst32KiB) {
  bool nul = false;
  std::string inside(FileReader::kHeadSize, 'a');
  inside[FileReader::kHeadSize - 1] = '\0';
  Parts(Write("in", inside + "\nmore\n"), &nul);
  EXPECT_TRUE(nul);
  Parts(Write("out", std::string(FileReader::kHeadSize, 'a') + '\0'), &nul);
  EXPECT_FALSE(nul);
  Parts(Write("first", std::string("\0", 1) + "x\n"), &nul);
  EXPECT_TRUE(nul);
}

TEST_F(FileReaderTest, AFileOfSizeZeroIsReadToItsEnd) {
  for (bool regular : {false, true}) {
    seenRegular_ = regular;
    std::vector<std::string> parts = Parts("/proc/self/status");
    EXPECT_NE(Joined(parts).find("Pid:"), std::string::npos);
  }
}

TEST_F(FileReaderTest, ProblemsAreReported) {
  Status missing = reader_.Open({dir_ + "/missing", "missing"}, false);
  EXPECT_EQ(missing.message(), "No such file or directory");
  EXPECT_EQ(missing.errnum(), ENOENT);
  Status directory = reader_.Open({dir_, dir_}, false);
  EXPECT_EQ(directory.message(), "Is a directory");
  EXPECT_EQ(directory.errnum(), EISDIR);
}

// Memory stays bounded on a file without line ends: in a binary file a NUL
// ends a line that fills the buffer; otherwise a line past the limit is an
// error, not an exhausted memory.
TEST_F(FileReaderTest, LinesWithoutEndAreBounded) {
  std::string zeros(5 * kPart, '\0');
  std::vector<std::string> parts = Parts(Write("zeros", zeros), nullptr, true);
  EXPECT_EQ(Joined(parts), zeros);
  for (const std::string& part : parts) EXPECT_LE(part.size(), kPart);

  std::string text(5 * kPart, 'x');  // no NUL: one line
  parts = Parts(Write("text", text), nullptr, true);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], text);

  FileReader limited(kPart, 4 * kPart);
  std::string path = Write("long", std::string(5 * kPart, 'y') + "\n");
  ASSERT_TRUE(limited.Open({path, path}, true).ok());
  std::string_view part;
  EXPECT_EQ(limited.Next(&part).message(),
            "a line is longer than " + std::to_string(4 * kPart) + " bytes");
  path = Write("fits", std::string(3 * kPart, 'y') + "\n");
  ASSERT_TRUE(limited.Open({path, path}, true).ok());
  Status read = limited.Next(&part);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(part.size(), 3 * kPart + 1);
}

// The longest line is allowed with its newline; one byte more is not.
TEST_F(FileReaderTest, TheLongestLineFitsExactly) {
  FileReader limited(16, 100);
  struct Case {
    std::string contents;
    bool fits;
  };
  const Case cases[] = {
      {std::string(100, 'x') + "\n", true},
      {std::string(100, 'x'), true},
      {"a\n" + std::string(100, 'x') + "\nb\n", true},
      {std::string(101, 'x') + "\n", false},
      {std::string(101, 'x'), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.contents.size());
    std::string path = Write("edge", test.contents);
    ASSERT_TRUE(limited.Open({path, path}, false).ok());
    std::string all;
    Status read;
    for (std::string_view part;
         (read = limited.Next(&part)).ok() && !part.empty();) {
      all += part;
    }
    EXPECT_EQ(read.ok(), test.fits) << read.message();
    if (test.fits) {
      EXPECT_EQ(all, test.contents);
    }
  }
}

// A regular file that grows while it is read is read to its new end; so is
// one seen to be regular whose first read fills the buffer (it is looked at
// then, and read on as any other).
TEST_F(FileReaderTest, AGrowingFileIsReadToItsEnd) {
  for (bool seenRegular : {false, true}) {
    SCOPED_TRACE(seenRegular);
    FileReader small(64);
    std::string first;
    for (int i = 0; i < 20; ++i) first += "line " + std::to_string(i) + "\n";
    std::string path = Write("growing", first);
    ASSERT_TRUE(
        small.Open(seenRegular ? SeenRegular(path) : Target{path, path}, false)
            .ok());
    std::string_view part;
    ASSERT_TRUE(small.Next(&part).ok());
    std::string all(part);
    std::ofstream(path, std::ios::binary | std::ios::app) << first;
    while (small.Next(&part).ok() && !part.empty()) all += part;
    EXPECT_EQ(all, first + first);
  }
}

// One read to its end (a read of nothing) stays at its end: what is added
// after that read is not waited for.
TEST_F(FileReaderTest, AFileSeenRegularEndsAtAReadOfNothing) {
  FileReader small(64);
  std::string path = Write("short", "one\ntwo\n");
  ASSERT_TRUE(small.Open(SeenRegular(path), false).ok());
  std::string_view part;
  ASSERT_TRUE(small.Next(&part).ok());
  EXPECT_EQ(part, "one\ntwo\n");
  std::ofstream(path, std::ios::binary | std::ios::app) << "three\n";
  ASSERT_TRUE(small.Next(&part).ok());
  EXPECT_EQ(part, "");
}

// A file the walk saw to be regular whose reads come in pieces (sysfs, FUSE
// with direct_io) is read past its first short read, to a read of nothing.
// A FIFO given as seen regular delivers exactly that: the second piece is
// written only once the first has been read.
TEST_F(FileReaderTest, AFileSeenRegularIsReadPastShortReads) {
  std::string path = dir_ + "/pieces";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Should the reader stop early, the second write must fail, not kill us.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  const std::string pieces[] = {"one\ntw", "o\n", "three\n"};
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::string& piece : pieces) {
      int waiting = 1;
      for (int i = 0; i < 2000 && waiting > 0; ++i) {  // the last one read
        ASSERT_EQ(ioctl(fd, FIONREAD, &waiting), 0);
        if (waiting > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (write(fd, piece.data(), piece.size()) < 0) break;
    }
    close(fd);
  });
  std::vector<std::string> parts;
  {
    FileReader small(64);
    ASSERT_TRUE(small.Open(SeenRegular(path), false).ok());
    for (std::string_view part; small.Next(&part).ok() && !part.empty();) {
      parts.emplace_back(part);
    }
  }
  writer.join();
  ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
  EXPECT_EQ(Joined(parts), "one\ntwo\nthree\n");
}

// A pipe's lines are given out as they come; a line split across writes
// comes whole, and a NUL in a later piece of the head is still seen.
TEST_F(FileReaderTest, APipeIsReadAsItComes) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::atomic<bool> firstPartSeen = false;
  // The second write puts a NUL at byte kHeadSize - 2.
  const std::string head(FileReader::kHeadSize - 13, 'h');
  std::thread writer([&] {
    std::string first = head.substr(1) + "\nsplit ";
    EXPECT_EQ(write(ends[1], first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    for (int i = 0; i < 1000 && !firstPartSeen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(write(ends[1], "line\n\0last", 10), 10);
    close(ends[1]);
  });
  ASSERT_EQ(dup2(ends[0], STDIN_FILENO) >= 0, true);
  close(ends[0]);
  ASSERT_TRUE(reader_.Open({"-", "(standard input)"}, false).ok());
  std::vector<std::string> parts;
  std::vector<bool> nulSeen, atEnd;
  for (std::string_view part; reader_.Next(&part).ok() && !part.empty();) {
    parts.emplace_back(part);
    nulSeen.push_back(reader_.HeadHasNul());
    atEnd.push_back(reader_.AtEnd());
    firstPartSeen = true;
  }
  writer.join();
  EXPECT_EQ(parts,
            (std::vector<std::string>{head.substr(1) + "\n", "split line\n",
                                      std::string("\0last", 5)}));
  EXPECT_EQ(nulSeen, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(atEnd, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace condsearch
