// Fuzzes the local socket between condgrep and condserve: the bytes as a
// question the server answers (untrusted, and trusted with changed files
// and no index, so with the changes), and as an answer condgrep reads. The
// server's answer must be whole and in a protocol condgrep reads, trusted
// or not as the server's state was, and never a list without an index; an
// answer of any bytes must give condgrep a value, never a crash, and a
// list only to a list question.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tools/condgrep/ServerLink.h"
#include "tools/condserve/LocalAnswer.h"

namespace {

const std::vector<std::string> kRoots = {"/srv/tree", "/srv/tree2"};

void CheckAnswers(std::string_view question) {
  bool listAsked = question.starts_with(condserve::kListProtocol);
  condserve::Freshness fresh;
  auto dirty = std::make_shared<condserve::DirtyFiles>();
  dirty->MarkFile("/srv/tree/a.c", 1);
  dirty->MarkDirectory("/srv/tree2/new", 2);
  fresh.dirty = dirty;
  for (bool trusted : {false, true}) {
    fresh.trusted = trusted;
    bool listed = true;
    // Kept results that would leave every file out, were there a list.
    condserve::UnselectedFunction unselected =
        [](const std::vector<std::string>&) {
          return [](const std::string&) { return true; };
        };
    std::string answer = condserve::AnswerLocal(
        question, fresh, kRoots,
        [] { return std::make_shared<const condserve::WalkList>(); },
        unselected, &listed);
    Check(!listed, "no list without an index");
    Check(answer.ends_with(std::string_view("E\0", 2)), "an answer is whole");
    condgrep::ServerAnswer read =
        condgrep::ParseServerAnswer(answer, listAsked);
    Check(!read.listed, "no list read without one given");
    Check(static_cast<bool>(read.unchanged) == trusted,
          "the changes read when the server vouches, and only then");
    if (trusted) {
      Check(!read.unchanged("/srv/tree", "a.c"), "a changed file is changed");
      Check(!read.unchanged("/srv/tree2/new/x", "b.c"),
            "a file below a new directory is changed");
      Check(read.unchanged("/srv/tree/d", "b.c"), "another file is not");
      Check(!read.unchanged("/elsewhere", "b.c"), "nor one of no tree served");
    }
  }
}

void CheckRead(std::string_view answer) {
  for (bool listAsked : {false, true}) {
    condgrep::ServerAnswer read =
        condgrep::ParseServerAnswer(answer, listAsked);
    Check(!read.listed || listAsked, "a list only to a list question");
    Check(!(read.listed && read.unchanged), "a list or the changes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size > 4096) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckAnswers(input);
  CheckRead(input);
  return 0;
}
