// Small fixtures for the search library's tests: a temporary file to search,
// and a matcher for one condition.

#ifndef CONDENGINE_TESTS_SUPPORT_SEARCHFIXTURES_H_
#define CONDENGINE_TESTS_SUPPORT_SEARCHFIXTURES_H_

#include <condengine/CondEngine.h>
#include <condsearch/Matcher.h>
#include <condsearch/Target.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace condsearch::fixtures {

// A file under /tmp, removed with the object; Write replaces its contents.
class TempFile {
 public:
  TempFile() {
    char pattern[] = "/tmp/condsearch-test-XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Target Write(std::string_view data) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    EXPECT_EQ(std::fclose(file), 0);
    return {path_, path_};
  }

 private:
  std::string path_;
};

// A matcher for `condition`, prepared with the engine's defaults.
inline std::unique_ptr<WordMatcher> MatcherFor(
    const std::string& condition, const MatchSettings& settings = {}) {
  condengine::ConditionEngine engine;
  EXPECT_TRUE(engine.Prepare(condition)) << condition;
  std::unique_ptr<WordMatcher> matcher;
  Status built = WordMatcher::Create(engine, settings, &matcher);
  EXPECT_TRUE(built.ok()) << built.message();
  return matcher;
}

}  // namespace condsearch::fixtures

#endif  // CONDENGINE_TESTS_SUPPORT_SEARCHFIXTURES_H_
