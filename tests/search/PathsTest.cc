// Opening paths longer than the system takes in one call.

#include <condsearch/Paths.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace condsearch {

namespace {

class OpenBeneathTest : public testing::Test {
 protected:
  // A chain of kDepth directories "dd" under a new temporary directory, with
  // the file "f" at its bottom; `deep_` is its path from the top.
  static constexpr int kDepth = 3000;

  void SetUp() override {
    char pattern[] = "/tmp/condgrep-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdirat(fd, "dd", 0755), 0);
      int child = openat(fd, "dd", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = child;
      deep_ += "dd/";
    }
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, "bottom", 6), 6);
    close(file);
    close(fd);
    deep_ += "f";
    ASSERT_GT(deep_.size(), kLongestPath);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + top_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The contents of the file opened, or "errno N".
  static std::string Read(int directory, const std::string& path) {
    errno = 0;
    int fd = OpenBeneath(directory, path.c_str(), O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(errno);
    char buffer[16];
    ssize_t count = read(fd, buffer, sizeof buffer);
    close(fd);
    return std::string(buffer, count > 0 ? count : 0);
  }

  std::string top_, deep_;
};

TEST_F(OpenBeneathTest, OpensLongPathsRelativeAndAbsolute) {
  int top = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(Read(top, deep_), "bottom");
  EXPECT_EQ(Read(AT_FDCWD, top_ + "/" + deep_), "bottom");
  EXPECT_EQ(Read(top, "dd/../" + deep_), "bottom");
  // The descriptor given is left open.
  struct stat status;
  EXPECT_EQ(fstat(top, &status), 0);
  close(top);
}

TEST_F(OpenBeneathTest, FailsAsTheSystemWould) {
  int top = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
  std::string missing = deep_;
  missing.replace(missing.size() / 2 - missing.size() / 2 % 3, 2, "xx");
  EXPECT_EQ(Read(top, missing), "errno " + std::to_string(ENOENT));
  EXPECT_EQ(Read(top, deep_ + "/more"), "errno " + std::to_string(ENOTDIR));
  EXPECT_EQ(Read(top, std::string(kLongestPath + 1, 'n')),
            "errno " + std::to_string(ENAMETOOLONG));
  EXPECT_EQ(Read(top, "/" + std::string(kLongestPath, 'n')),
            "errno " + std::to_string(ENAMETOOLONG));
  EXPECT_EQ(Read(-1, deep_), "errno " + std::to_string(EBADF));
  close(top);
}

}  // namespace
}  // namespace condsearch
