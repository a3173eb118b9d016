#include "tools/condserve/LocalAnswer.h"

#include <condsearch/Paths.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

namespace condserve {
namespace {

// What a client of the list protocol asks.
struct Question {
  std::string identity;  // who reads the files, as Identity gives it
  std::vector<std::string> conditions;
  std::vector<std::string> directories;  // absolute and real
  // The client selects lines as a search of the server does (no -v, no
  // -w or -x, case folded, lines): a file in which the server's kept
  // results select no line may be left out of the list.
  bool selectsAsServer = false;
};

// Whether `path` is `directory` or lies below it (both absolute).
bool Within(std::string_view path, std::string_view directory) {
  return path.starts_with(directory) &&
         (path.size() == directory.size() || directory == "/" ||
          path[directory.size()] == '/');
}

// The files of `list` below `directory`, as positions [begin, end): one
// run, since the walk lists the files below a directory one after the
// other (REQUIRES: no served tree inside another). Each directory of the
// list is compared once.
std::pair<std::size_t, std::size_t> FilesBelow(const WalkList& list,
                                               std::string_view directory) {
  std::size_t begin = list.files.size();
  std::uint32_t current = UINT32_MAX;
  bool below = false;
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    std::uint32_t in = list.files[i].directory;
    if (in != current) {
      current = in;
      below = Within(list.directories[in], directory);
    }
    if (below && begin == list.files.size()) begin = i;
    if (!below && begin != list.files.size()) return {begin, i};
  }
  return {begin, list.files.size()};
}

// Reads a question of the list protocol; false for anything else.
bool ParseQuestion(std::string_view request, Question* question) {
  bool first = true;
  while (!request.empty()) {
    std::size_t end = request.find('\0');
    if (end == std::string_view::npos) return false;
    std::string_view record = request.substr(0, end);
    request.remove_prefix(end + 1);
    if (first) {
      if (record != kListProtocol) return false;
      first = false;
      continue;
    }
    if (record == "K") {
      question->selectsAsServer = true;
      continue;
    }
    if (record == "E") {
      return request.empty() && !question->conditions.empty() &&
             !question->directories.empty();
    }
    if (record.size() < 2) return false;
    std::string text(record.substr(1));
    if (record[0] == 'I') {
      question->identity = std::move(text);
    } else if (record[0] == 'C') {
      question->conditions.push_back(std::move(text));
    } else if (record[0] == 'D' && text[0] == '/') {
      question->directories.push_back(std::move(text));
    } else {
      return false;
    }
  }
  return false;
}

void Record(std::string& answer, char kind, std::string_view text = {}) {
  answer += kind;
  answer += text;
  answer += '\0';
}

// The changes since the index's update, in `protocol`.
std::string Changes(std::string_view protocol, const Freshness& fresh,
                    const std::vector<std::string>& roots) {
  std::string answer(protocol);
  answer += '\0';
  Record(answer, fresh.trusted ? 'T' : 'U');
  if (fresh.trusted) {
    for (const std::string& root : roots) Record(answer, 'R', root);
    fresh.dirty->ForEachFile([&](const std::string& path, std::uint64_t) {
      Record(answer, 'F', path);
    });
    fresh.dirty->ForEachDirectory([&](const std::string& path, std::uint64_t) {
      Record(answer, 'D', path);
    });
  }
  Record(answer, 'E');
  return answer;
}

// The files to read below each directory of `question`, as records after
// `L`; false when the list cannot tell them exactly: a directory outside
// the served trees or not entered by their walk, a walk that met problems
// (said in their places by a walk of one's own), served trees one inside
// another, a search the index cannot narrow, or an answer past its bounds.
bool Listed(const Question& question, const Freshness& fresh,
            const std::vector<std::string>& roots, const WalkList& list,
            const UnselectedFunction& unselected, std::string* records) {
  for (const std::string& directory : question.directories) {
    bool served = false;
    for (const std::string& root : roots) served |= Within(directory, root);
    if (!served) return false;
  }
  if (list.problems != 0 || question.identity != condsearch::ReaderIdentity())
    return false;
  // A tree inside another is walked twice, and its files are twice in the
  // list, where nothing tells which walk a file came from.
  for (const std::string& root : roots) {
    for (const std::string& other : roots) {
      if (&root != &other && Within(root, other)) return false;
    }
  }
  std::atomic<bool> cancel{false};
  std::vector<std::uint32_t> read;
  if (!FilesToRead(question.conditions, roots, fresh, list, cancel, &read)) {
    return false;
  }
  // The files the server's kept results show select no line.
  std::function<bool(const std::string&)> selectsNothing;
  if (question.selectsAsServer && unselected) {
    selectsNothing = unselected(question.conditions);
  }
  Record(*records, 'L');
  std::size_t named = 0;
  for (const std::string& directory : question.directories) {
    auto [begin, end] = FilesBelow(list, directory);
    // No file of the list below it: empty, or skipped by the walk (hidden,
    // ignored), and then a walk from it would find what the list has not.
    if (begin == end) return false;
    Record(*records, 'O');
    std::size_t skip = directory == "/" ? 1 : directory.size() + 1;
    std::size_t toRead = 0;
    for (auto at = std::lower_bound(read.begin(), read.end(), begin);
         at != read.end() && *at < end; ++at) {
      const WalkList::File& file = list.files[*at];
      std::string_view in = list.directories[file.directory];
      std::string path = std::string(in == "/" ? "" : in) + "/";
      path += file.name;
      if (selectsNothing && selectsNothing(path)) continue;
      std::string relative =
          in.size() > skip ? path.substr(skip) : std::string(file.name);
      Record(*records, 'P', relative);
      ++toRead;
    }
    Record(*records, 'S', std::to_string(end - begin - toRead));
    named += toRead;
    if (named > kMostListedFiles || records->size() > kMostListedBytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string AnswerLocal(
    std::string_view request, const Freshness& fresh,
    const std::vector<std::string>& roots,
    const std::function<std::shared_ptr<const WalkList>()>& list,
    const UnselectedFunction& unselected, bool* listed) {
  *listed = false;
  Question question;
  // A client of the first protocol sends nothing; one of a later protocol
  // than this server's is answered in the first, which it understands too.
  if (!ParseQuestion(request, &question)) {
    return Changes(kChangesProtocol, fresh, roots);
  }
  if (fresh.trusted && fresh.index != nullptr) {
    std::string records;
    std::shared_ptr<const WalkList> walked = list();
    if (walked &&
        Listed(question, fresh, roots, *walked, unselected, &records)) {
      *listed = true;
      std::string answer(kListProtocol);
      answer += '\0';
      Record(answer, 'T');
      answer += records;
      Record(answer, 'E');
      return answer;
    }
  }
  return Changes(kListProtocol, fresh, roots);
}

}  // namespace condserve
