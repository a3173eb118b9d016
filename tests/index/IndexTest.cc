// The index library on small trees: which files a condition can skip, how
// updates treat unchanged, changed, new and removed files, and how damaged,
// foreign or missing indexes and bad inputs are reported.

#include <condindex/Index.h>
#include <condindex/Trigrams.h>
#include <condindex/Update.h>
#include <condsearch/IndexUpdate.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace condindex {
namespace {

namespace fs = std::filesystem;
using condsearch::UpdateIndex;

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// File times within a second of an update are not trusted; the trees are
// made this long before they are indexed.
void LetTimesSettle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/condindex-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = fs::canonical(pattern);
    tree_ = base_ / "tree";
    indexDirectory_ = (base_ / "index").string();
    // A fixture where each file holds a different set of words.
    WriteFile(tree_ / "phone.txt", "call me by Phone\n");
    WriteFile(tree_ / "mary.txt", "mary had a lamb\nand sue\n");
    WriteFile(tree_ / "both.txt", "phone\nmary\n");
    WriteFile(tree_ / "sub/none.txt", "nothing here\n");
    WriteFile(tree_ / "sub/binary.bin", std::string("ph\0one\xffMARY", 11));
    WriteFile(tree_ / "empty.txt", "");
  }
  void TearDown() override { fs::remove_all(base_); }

  Status Update(UpdateReport* report = nullptr,
                std::vector<std::string>* warnings = nullptr) {
    UpdateOptions options;
    options.addRoots = {tree_.string()};
    options.threads = 3;
    options.onWarning = [warnings](const std::string& message) {
      if (warnings) warnings->push_back(message);
    };
    return UpdateIndex(indexDirectory_, options, report);
  }

  void IndexTheSettledTree() {
    LetTimesSettle();
    ASSERT_TRUE(Update().ok());
  }
  std::string IndexFile() const { return indexDirectory_ + "/index"; }

  // "read" or "skip" for every file of the tree, by name under the tree,
  // for a query of one condition or several.
  std::map<std::string, std::string> Verdicts(
      const std::vector<std::string>& conditions) {
    std::map<std::string, std::string> verdicts;
    Query query;
    for (const std::string& condition : conditions) {
      condengine::ConditionEngine engine;
      EXPECT_TRUE(engine.Prepare(condition));
      query.Add(engine);
    }
    std::unique_ptr<Index> index;
    Status opened = Index::Open(indexDirectory_, &index, Checks::kWhenUsed);
    EXPECT_TRUE(opened.ok()) << opened.message();
    if (!opened.ok()) return verdicts;
    Narrowing narrowing(*index, query);
    EXPECT_TRUE(narrowing.status().ok());
    for (const auto& entry : fs::recursive_directory_iterator(tree_)) {
      if (!entry.is_regular_file()) continue;
      struct stat now;
      EXPECT_EQ(lstat(entry.path().c_str(), &now), 0);
      bool skip =
          narrowing.Check(entry.path().string(), &now) == Verdict::kSkip;
      verdicts[fs::relative(entry.path(), tree_).string()] =
          skip ? "skip" : "read";
    }
    return verdicts;
  }

  fs::path base_;
  fs::path tree_;
  std::string indexDirectory_;
};

// A set's trigrams, in order, are those of the text given whole, whatever
// the pieces, for texts of few and of many trigrams, one set used in turn.
TEST(TrigramSetTest, HoldsEveryTrigramOfTheTextInOrder) {
  std::mt19937 random(7);
  TrigramSet set;
  for (std::size_t length : {0, 2, 3, 40, 900, 5000, 200000, 7}) {
    std::string text(length, ' ');
    for (char& c : text)
      c = static_cast<char>(random() % (length > 900 ? 256 : 40));
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
      std::vector<std::uint32_t> one = WordTrigrams(text.substr(i, 3));
      want.insert(want.end(), one.begin(), one.end());
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    set.Reset();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t piece = std::min<std::size_t>(random() % 5, text.size() - at);
      set.Add(std::string_view(text).substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(set.size(), want.size()) << length;
    EXPECT_EQ(set.Sorted(), want) << length;
    EXPECT_EQ(set.Sorted(), want) << length;  // asked again
  }
}

// A summary has every trigram of its text, whatever the pieces and however
// full it is, and, a bit a byte, turns most others away.
TEST(TrigramSetTest, ASummaryNeverMissesATrigramOfItsText) {
  std::mt19937 random(11);
  for (std::size_t length : {3, 100, 5000, 100000}) {
    std::string text(length, ' ');
    for (char& c : text) c = static_cast<char>(random() % 64 + 32);
    TrigramSet set;
    set.Add(text);
    const std::vector<std::uint32_t> trigrams = set.Sorted();
    for (std::size_t bits : {std::size_t{1}, length, 8 * length}) {
      TrigramSummary summary(bits);
      EXPECT_GE(summary.words() * 64, std::max<std::size_t>(bits, 64));
      for (std::size_t at = 0; at < text.size();) {
        std::size_t piece =
            std::min<std::size_t>(random() % 7, text.size() - at);
        summary.Add(std::string_view(text).substr(at, piece));
        at += piece;
      }
      for (std::uint32_t trigram : trigrams) {
        ASSERT_TRUE(summary.MayHave(trigram)) << length << " " << bits;
      }
      if (bits == length && length >= 5000) {
        std::size_t said = 0, absent = 0;
        for (std::uint32_t trigram = 0; trigram < (1u << 24); trigram += 4099) {
          if (std::binary_search(trigrams.begin(), trigrams.end(), trigram)) {
            continue;
          }
          ++absent;
          said += summary.MayHave(trigram);
        }
        EXPECT_LT(said, absent / 2) << length;
      }
    }
  }
}

TEST_F(IndexTest, ConditionsSkipExactlyTheFilesThatCannotHoldThem) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  using VerdictMap = std::map<std::string, std::string>;
  struct Case {
    const char* condition;
    VerdictMap expected;
  };
  const Case kCases[] = {
      // Caseless for A-Z; the binary file's NUL splits "phone".
      {"phone",
       {{"phone.txt", "read"},
        {"mary.txt", "skip"},
        {"both.txt", "read"},
        {"sub/none.txt", "skip"},
        {"sub/binary.bin", "skip"},
        {"empty.txt", "skip"}}},
      {"phone and mary",
       {{"phone.txt", "skip"},
        {"mary.txt", "skip"},
        {"both.txt", "read"},
        {"sub/none.txt", "skip"},
        {"sub/binary.bin", "skip"},
        {"empty.txt", "skip"}}},
      // No required word: either alternative keeps a file.
      {"(phone and not mary) or (mary and sue)",
       {{"phone.txt", "read"},
        {"mary.txt", "read"},
        {"both.txt", "read"},
        {"sub/none.txt", "skip"},
        {"sub/binary.bin", "skip"},
        {"empty.txt", "skip"}}},
      // A word of two bytes may be anywhere; "not" holds without words.
      {"me",
       {{"phone.txt", "read"},
        {"mary.txt", "read"},
        {"both.txt", "read"},
        {"sub/none.txt", "read"},
        {"sub/binary.bin", "read"},
        {"empty.txt", "read"}}},
      {"not phone",
       {{"phone.txt", "read"},
        {"mary.txt", "read"},
        {"both.txt", "read"},
        {"sub/none.txt", "read"},
        {"sub/binary.bin", "read"},
        {"empty.txt", "read"}}},
      // Bytes past ASCII count as they are.
      {"\xffmary",
       {{"phone.txt", "skip"},
        {"mary.txt", "skip"},
        {"both.txt", "skip"},
        {"sub/none.txt", "skip"},
        {"sub/binary.bin", "read"},
        {"empty.txt", "skip"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(Verdicts({c.condition}), c.expected);
  }
}

// A file is read when any condition of the set can hold in it: the union of
// the conditions' verdicts, a never-true condition adding nothing.
TEST_F(IndexTest, ASetOfConditionsReadsTheFilesAnyOfThemCanHoldIn) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  const std::vector<std::vector<std::string>> kSets = {
      {"phone and mary", "lamb"},
      {"sue and not mary", "nothing", "phone and not phone"},
      {"(phone and not mary) or lamb", "mary and sue", "here"},
      {"phone and not phone"},
      {"zzz", "ph"},  // a word too short to narrow makes every file one
  };
  for (const std::vector<std::string>& set : kSets) {
    SCOPED_TRACE(set.front());
    std::map<std::string, std::string> expected;
    for (const std::string& condition : set) {
      for (const auto& [file, verdict] : Verdicts({condition})) {
        if (!expected.count(file) || verdict == "read") {
          expected[file] = verdict;
        }
      }
    }
    EXPECT_EQ(Verdicts(set), expected);
  }
  std::map<std::string, std::string> lamb =
      Verdicts({"phone and mary", "lamb"});
  EXPECT_EQ(lamb.at("phone.txt"), "skip");
  EXPECT_EQ(lamb.at("mary.txt"), "read");
  EXPECT_EQ(lamb.at("both.txt"), "read");
  EXPECT_EQ(Verdicts({"zzz", "ph"}).at("mary.txt"), "read");
  EXPECT_EQ(Verdicts({"phone and not phone"}).at("phone.txt"), "skip");

  // A query every file may hold says it narrows nothing.
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
  auto narrows = [&](const std::vector<std::string>& conditions) {
    Query query;
    for (const std::string& condition : conditions) {
      condengine::ConditionEngine engine;
      EXPECT_TRUE(engine.Prepare(condition));
      query.Add(engine);
    }
    return Narrowing(*index, query).narrows();
  };
  EXPECT_TRUE(narrows({"phone", "mary"}));
  EXPECT_TRUE(narrows({"phone and not phone"}));
  EXPECT_FALSE(narrows({"phone", "ph"}));
  EXPECT_FALSE(narrows({"not phone"}));
}

TEST_F(IndexTest, ChangedNewAndRecentFilesAreReadUntilTheNextUpdate) {
  LetTimesSettle();
  UpdateReport first;
  ASSERT_TRUE(Update(&first).ok());
  EXPECT_EQ(first.filesRead, 6u);
  WriteFile(tree_ / "sub/none.txt", "now a phone\n");  // changed
  WriteFile(tree_ / "new.txt", "phone\n");             // not in the index
  fs::remove(tree_ / "phone.txt");
  std::map<std::string, std::string> stale = Verdicts({"phone"});
  EXPECT_EQ(stale["sub/none.txt"], "read");
  EXPECT_EQ(stale["new.txt"], "read");
  EXPECT_EQ(stale["mary.txt"], "skip");

  struct stat before;
  ASSERT_EQ(stat((indexDirectory_ + "/index").c_str(), &before), 0);
  UpdateReport second;
  ASSERT_TRUE(Update(&second).ok());
  // A small change: the index stays, the delta holds the change.
  struct stat after;
  ASSERT_EQ(stat((indexDirectory_ + "/index").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::exists(indexDirectory_ + "/delta"));
  EXPECT_EQ(second.filesRead, 2u);  // the changed and the new file
  EXPECT_EQ(second.filesKept, 4u);
  EXPECT_EQ(second.filesGone, 1u);  // the removed file; the changed one is read
  // Written just now, so still read; once their times settle, judged.
  EXPECT_EQ(Verdicts({"mary"})["new.txt"], "read");
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  std::map<std::string, std::string> settled = Verdicts({"mary"});
  EXPECT_EQ(settled["new.txt"], "skip");
  EXPECT_EQ(settled["sub/none.txt"], "skip");
  EXPECT_EQ(settled["mary.txt"], "read");

  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
  IndexSummary summary = index->Summary();
  EXPECT_EQ(summary.roots, std::vector<std::string>{tree_.string()});
  EXPECT_EQ(summary.files, 6u);
  EXPECT_EQ(summary.directFiles, 0u);

  // Against the delta: a file it added, then removed, is gone; a file
  // changed again is read, not gone.
  fs::remove(tree_ / "new.txt");
  WriteFile(tree_ / "sub/none.txt", "a phone again\n");
  UpdateReport third;
  ASSERT_TRUE(Update(&third).ok());
  EXPECT_TRUE(fs::exists(indexDirectory_ + "/delta"));
  EXPECT_EQ(third.filesRead, 1u);
  EXPECT_EQ(third.filesGone, 1u);
}

TEST_F(IndexTest, ALargeChangeWritesAWholeIndexAndDropsTheDelta) {
  for (int i = 0; i < 100; ++i) {
    WriteFile(tree_ / "many" / std::to_string(i), "mary " + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  WriteFile(tree_ / "many/0", "phone");
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  ASSERT_TRUE(fs::exists(indexDirectory_ + "/delta"));
  EXPECT_EQ(Verdicts({"phone"})["many/0"], "read");
  EXPECT_EQ(Verdicts({"phone"})["many/1"], "skip");
  for (int i = 0; i < 50; ++i) {
    WriteFile(tree_ / "many" / std::to_string(i), "phone " + std::to_string(i));
  }
  fs::remove(tree_ / "many/99");
  LetTimesSettle();
  UpdateReport report;
  ASSERT_TRUE(Update(&report).ok());
  EXPECT_EQ(report.filesRead, 50u);
  EXPECT_EQ(report.filesGone, 1u);  // the changed files are read, not gone
  EXPECT_FALSE(fs::exists(indexDirectory_ + "/delta"));
  std::map<std::string, std::string> verdicts = Verdicts({"phone"});
  EXPECT_EQ(verdicts["many/49"], "read");
  EXPECT_EQ(verdicts["many/50"], "skip");
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
  EXPECT_EQ(index->Summary().files, 105u);
}

// A Directory remembers where its last file was found and tries there
// first: in any order of its files, and for names it does not hold, the
// verdicts are those of lookups by the whole path.
TEST_F(IndexTest, ADirectoryFindsItsFilesInAnyOrder) {
  WriteFile(tree_ / "sub/deeper/mary.txt", "mary\n");
  for (char c = 'a'; c <= 'h'; ++c) {
    WriteFile(tree_ / (std::string(1, c) + ".txt"), c % 2 ? "mary\n" : "x\n");
  }
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index, Checks::kWhenUsed).ok());
  condengine::ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("mary"));
  Narrowing narrowing(*index, engine);
  std::vector<std::string> names = {
      "a.txt",     "b.txt",     "both.txt", "c.txt",       "d.txt",
      "e.txt",     "f.txt",     "g.txt",    "h.txt",       "mary.txt",
      "phone.txt", "empty.txt", "none.txt", "missing.txt", "sub"};
  std::map<std::string, Verdict> expected;
  for (const std::string& name : names) {
    expected[name] = narrowing.Check((tree_ / name).string(), nullptr);
  }
  EXPECT_EQ(expected["b.txt"], Verdict::kSkip);
  EXPECT_EQ(expected["c.txt"], Verdict::kRead);
  std::string path = tree_.string();
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    if (order == 1) std::reverse(names.begin(), names.end());
    if (order == 2) std::rotate(names.begin(), names.begin() + 5, names.end());
    Narrowing::Directory directory(path);
    for (const std::string& name : names) {
      EXPECT_EQ(narrowing.Check(directory, name, nullptr), expected[name])
          << name;
      EXPECT_EQ(narrowing.Check(directory, name, nullptr), expected[name])
          << name << " again";
    }
  }
}

// The places of a list of files, found once, give by a bit test the
// verdicts Check gives by a lookup: on a generated tree with an index and a
// delta, files the index does not know, names that are not files, for
// conditions that narrow and conditions that cannot.
TEST_F(IndexTest, PlacesGiveTheVerdictsOfCheck) {
  const std::vector<std::string> vocabulary = {
      "alpha", "beta", "gamma", "omega", "kappa", "zeta", "ab", "Phone"};
  std::mt19937 random(24);
  auto content = [&] {
    std::string text;
    for (const std::string& word : vocabulary) {
      if (random() % 4 == 0) text += word + (random() % 2 ? "\n" : " x ");
    }
    return text;
  };
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) {
    std::string name = "d" + std::to_string(i % 7) + "/" + (i % 3 ? "" : "e/") +
                       "f" + std::to_string(i);
    files.push_back(name);
    WriteFile(tree_ / name, content());
  }
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  for (int i = 0; i < 120; i += 9) WriteFile(tree_ / files[i], content());
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());  // into the delta
  ASSERT_TRUE(fs::exists(indexDirectory_ + "/delta"));
  for (int i = 0; i < 5; ++i) {  // known to neither
    files.push_back("d" + std::to_string(i) + "/new" + std::to_string(i));
    WriteFile(tree_ / files.back(), content());
  }
  files.push_back("d1/missing");
  files.push_back("d2");
  for (const char* name : {"phone.txt", "sub/none.txt", "sub/binary.bin"}) {
    files.push_back(name);
  }
  // In an order of their own, a directory's files not always together.
  std::shuffle(files.begin(), files.end(), random);

  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index, Checks::kWhenUsed).ok());
  Narrowing::Places places(*index);
  std::vector<std::string> paths;
  for (const std::string& file : files) {
    std::string path = (tree_ / file).string();
    std::size_t slash = path.rfind('/');
    std::string directory = path.substr(0, slash);
    Narrowing::Directory in(directory);
    places.Add(in, std::string_view(path).substr(slash + 1));
    paths.push_back(path);
  }
  ASSERT_EQ(places.size(), files.size());

  const char* conditions[] = {
      "alpha",
      "alpha and beta",
      "gamma or zeta and omega",
      "kappa and not beta",
      "not alpha",
      "ab and alpha",
      "phone",
      "alpha and not alpha",
      "(beta or gamma) and Phone",
      "nosuchword",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    condengine::ConditionEngine engine;
    ASSERT_TRUE(engine.Prepare(condition));
    Narrowing narrowing(*index, engine);
    std::vector<bool> read = narrowing.ToRead(places);
    ASSERT_EQ(read.size(), files.size());
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      bool checked = narrowing.Check(paths[i], nullptr) != Verdict::kSkip;
      EXPECT_EQ(read[i], checked) << files[i];
      skipped += !read[i];
      // A file's own trigrams give the verdict its record in the index
      // (base or delta) gives; the index knows nothing of the new ones.
      bool known = files[i].find("/new") == std::string::npos;
      if (narrowing.narrows() && known && fs::is_regular_file(paths[i])) {
        std::ifstream in(paths[i], std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        TrigramSet set;
        set.Add(content);
        std::vector<std::uint32_t> trigrams = set.Sorted();
        EXPECT_EQ(narrowing.MayHold(trigrams), read[i]) << files[i];
        // Told trigram by trigram, exactly, the same; told of trigrams the
        // file lacks too, never narrower.
        EXPECT_EQ(narrowing.MayHoldWhere([&](std::uint32_t trigram) {
          return std::binary_search(trigrams.begin(), trigrams.end(), trigram);
        }),
                  read[i])
            << files[i];
        if (read[i]) {
          EXPECT_TRUE(narrowing.MayHoldWhere([](std::uint32_t) {
            return true;
          })) << files[i];
        }
      }
    }
    if (narrowing.narrows()) {
      EXPECT_GT(skipped, 0u);
    } else {
      EXPECT_EQ(skipped, 0u);
    }
  }

  // Places found in another index vouch for nothing there.
  std::unique_ptr<Index> other;
  ASSERT_TRUE(Index::Open(indexDirectory_, &other, Checks::kWhenUsed).ok());
  condengine::ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("nosuchword"));
  std::vector<bool> read = Narrowing(*other, engine).ToRead(places);
  EXPECT_EQ(std::count(read.begin(), read.end(), true),
            static_cast<std::ptrdiff_t>(files.size()));
}

TEST_F(IndexTest, StatusWithoutTheCheckTrustsTheIndex) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  condengine::ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("phone"));
  WriteFile(tree_ / "mary.txt", "phone\n");
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
  Narrowing narrowing(*index, engine);
  std::string path = (tree_ / "mary.txt").string();
  struct stat now;
  ASSERT_EQ(lstat(path.c_str(), &now), 0);
  EXPECT_EQ(narrowing.Check(path, &now), Verdict::kRead);
  EXPECT_EQ(narrowing.Check(path, nullptr), Verdict::kSkip);
  EXPECT_EQ(narrowing.Check((base_ / "elsewhere").string(), nullptr),
            Verdict::kRead);
}

// Damage to the index file, each kind to be refused when it is opened or
// when the damaged list is used.
// Damage to the header or the chunk checksums is refused when the index is
// opened; damage elsewhere when the part is used, or at once when the index
// is opened with every part checked.
TEST_F(IndexTest, DamagedOrForeignIndexesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  std::string path = IndexFile();
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    Status::Code code;
  };
  const Damage kDamages[] = {
      {"cut short", [](std::string& f) { f.resize(f.size() / 2); },
       Status::Code::kCorrupt},
      {"empty", [](std::string& f) { f.clear(); }, Status::Code::kCorrupt},
      {"header only", [](std::string& f) { f.resize(160); },
       Status::Code::kCorrupt},
      {"not an index", [](std::string& f) { f.assign(4096, 'x'); },
       Status::Code::kCorrupt},
      {"other version", [](std::string& f) { f[8] = 9; },
       Status::Code::kVersion},
      {"header byte", [](std::string& f) { f[20] ^= 1; },
       Status::Code::kCorrupt},
      {"metadata byte", [](std::string& f) { f[f.size() - 3] ^= 0x40; },
       Status::Code::kCorrupt},
  };
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    std::string bytes = good;
    damage.apply(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    for (Checks checks : {Checks::kAll, Checks::kWhenUsed}) {
      std::unique_ptr<Index> index;
      Status status = Index::Open(indexDirectory_, &index, checks);
      EXPECT_EQ(status.code(), damage.code) << status.message();
      EXPECT_EQ(status.message().find('\n'), std::string::npos);
      EXPECT_NE(status.message().find(path), std::string::npos);
    }
  }
  // The place of a section, from the header: offset and size.
  auto section = [&good](unsigned number) {
    std::uint64_t place[2];
    std::memcpy(place, good.data() + 40 + 16 * number, sizeof place);
    return std::pair(place[0], place[1]);
  };
  condengine::ConditionEngine engine;
  ASSERT_TRUE(engine.Prepare("phone and mary and lamb and sue and nothing"));
  std::string mary = (tree_ / "mary.txt").string();
  {
    // Posting lists: found when a query uses them.
    std::string bytes = good;
    auto [postings, postingsSize] = section(0);
    for (std::uint64_t at = postings; at < postings + postingsSize; ++at) {
      bytes[at] ^= 0x5a;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::unique_ptr<Index> index;
    ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
    Narrowing narrowing(*index, engine);
    EXPECT_EQ(narrowing.status().code(), Status::Code::kCorrupt);
    EXPECT_EQ(narrowing.Check(mary, nullptr), Verdict::kRead);
  }
  {
    // A file record, checked whole when opened, or when a lookup meets it.
    std::string bytes = good;
    auto [files, filesSize] = section(2);
    ASSERT_GT(filesSize, 0u);
    bytes[files + filesSize / 2] ^= 0x01;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::unique_ptr<Index> index;
    Status whole = Index::Open(indexDirectory_, &index);
    EXPECT_EQ(whole.code(), Status::Code::kCorrupt) << whole.message();
    ASSERT_TRUE(Index::Open(indexDirectory_, &index, Checks::kWhenUsed).ok());
    Narrowing narrowing(*index, engine);
    EXPECT_TRUE(narrowing.status().ok());
    EXPECT_TRUE(narrowing.damage().ok());
    EXPECT_EQ(narrowing.Check(mary, nullptr), Verdict::kDamaged);
    Status damage = narrowing.damage();
    EXPECT_EQ(damage.code(), Status::Code::kCorrupt);
    EXPECT_NE(damage.message().find(path), std::string::npos);
    EXPECT_EQ(index->Summary().files, 0u);  // no record is trusted
  }
}

TEST_F(IndexTest, BadInputsLeaveThePreviousIndex) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  std::string path = IndexFile();
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  struct Case {
    std::string root;
    const char* expected;
  };
  WriteFile(base_ / "plain", "x");
  const Case kCases[] = {
      {(base_ / "missing").string(), "No such file or directory"},
      {(base_ / "plain").string(), "Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root);
    UpdateOptions options;
    options.addRoots = {c.root};
    Status status = UpdateIndex(indexDirectory_, options, nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find(c.expected), std::string::npos)
        << status.message();
    EXPECT_NE(status.message().find(c.root), std::string::npos);
  }
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  UpdateOptions none;
  EXPECT_EQ(UpdateIndex((base_ / "other").string(), none, nullptr).code(),
            Status::Code::kInvalidArgument);
  EXPECT_FALSE(fs::exists(base_ / "other/index"));
  std::unique_ptr<Index> index;
  EXPECT_EQ(Index::Open((base_ / "nowhere").string(), &index).code(),
            Status::Code::kNotFound);
}

TEST_F(IndexTest, AnIndexDirectoryWithoutWritePermissionIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  fs::create_directories(indexDirectory_);
  fs::permissions(indexDirectory_,
                  fs::perms::owner_read | fs::perms::owner_exec);
  Status status = Update();
  fs::permissions(indexDirectory_, fs::perms::owner_all);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("Permission denied"), std::string::npos);
}

TEST_F(IndexTest, UnreadableFilesAreSearchedDirectly) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(tree_ / "mary.txt", fs::perms::none);
  LetTimesSettle();
  std::vector<std::string> warnings;
  UpdateReport report;
  ASSERT_TRUE(Update(&report, &warnings).ok());
  EXPECT_EQ(report.filesDirect, 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("mary.txt"), std::string::npos);
  EXPECT_EQ(Verdicts({"phone"})["mary.txt"], "read");
}

TEST_F(IndexTest, DropRemovesTheIndex) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  ASSERT_TRUE(DropIndex(indexDirectory_).ok());
  std::unique_ptr<Index> index;
  EXPECT_EQ(Index::Open(indexDirectory_, &index).code(),
            Status::Code::kNotFound);
  EXPECT_EQ(DropIndex(indexDirectory_).code(), Status::Code::kNotFound);
}

// A tree written just now (a copy, a checkout) is settled by the update that
// waits out the file times' granularity: used at once, not read directly.
TEST_F(IndexTest, SettlingRecentFilesIndexesAFreshTreeAtOnce) {
  UpdateOptions options;
  options.addRoots = {tree_.string()};
  options.settleRecent = true;
  UpdateProgress progress;
  options.progress = &progress;
  UpdateReport report;
  ASSERT_TRUE(UpdateIndex(indexDirectory_, options, &report).ok());
  EXPECT_EQ(report.filesRead, 6u);
  EXPECT_EQ(progress.filesFound.load(), 6u);
  EXPECT_EQ(progress.filesRead.load(), 6u);
  std::map<std::string, std::string> verdicts = Verdicts({"mary"});
  EXPECT_EQ(verdicts["phone.txt"], "skip");
  EXPECT_EQ(verdicts["mary.txt"], "read");
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(indexDirectory_, &index).ok());
  EXPECT_EQ(index->Summary().directFiles, 0u);
  EXPECT_TRUE(index->Verify().ok());

  // One file saved among settled ones is not waited for: it is read until
  // the next update.
  WriteFile(tree_ / "phone.txt", "call me\n");
  options.addRoots.clear();
  UpdateReport again;
  ASSERT_TRUE(UpdateIndex(indexDirectory_, options, &again).ok());
  EXPECT_EQ(again.filesRead, 1u);
  EXPECT_EQ(Verdicts({"mary"})["phone.txt"], "read");
}

// Links planted at the names an update writes are never followed: the file
// they name is left as it was, and the update fails without writing.
TEST_F(IndexTest, LinksAtTheUpdatesFileNamesAreNotFollowed) {
  const fs::path victim = base_ / "victim.txt";
  for (const std::string& name :
       {std::string("lock"), "index.new." + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    fs::remove_all(indexDirectory_);
    ASSERT_EQ(mkdir(indexDirectory_.c_str(), 0700), 0);
    WriteFile(victim, "keep me\n");
    fs::create_symlink(victim, fs::path(indexDirectory_) / name);
    Status status = Update();
    EXPECT_FALSE(status.ok());
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me\n");
    EXPECT_FALSE(fs::exists(fs::path(indexDirectory_) / "index"));
  }
}

// The check that keeps an index out of directories others control is the
// one the word cache uses: another user's or others may write is refused.
TEST_F(IndexTest, AnIndexDirectoryOthersMayWriteIsRefused) {
  ASSERT_NO_FATAL_FAILURE(IndexTheSettledTree());
  ASSERT_EQ(chmod(indexDirectory_.c_str(), 0777), 0);
  std::unique_ptr<Index> index;
  Status opened = Index::Open(indexDirectory_, &index);
  EXPECT_EQ(opened.code(), Status::Code::kRefused) << opened.message();
  EXPECT_NE(opened.message().find("may be written by others"),
            std::string::npos);
  EXPECT_EQ(Update().code(), Status::Code::kRefused);
  EXPECT_EQ(DropIndex(indexDirectory_).code(), Status::Code::kRefused);
  EXPECT_TRUE(fs::exists(IndexFile()));
  ASSERT_EQ(chmod(indexDirectory_.c_str(), 0700), 0);
  EXPECT_TRUE(Index::Open(indexDirectory_, &index).ok());
}

}  // namespace
}  // namespace condindex
