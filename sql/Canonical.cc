// Reads a canonical text back as a tree and writes it as SQL operators.
//
// A canonical text is one of: a word, " b " (a blank, its letter, a blank);
// "(" left "and" right ")"; "(" left "or" right ")"; "(not " operand ")".
// The engine writes it; this reader still checks every byte it relies on.

#include <string>
#include <string_view>

#include "sql/SqlInternal.h"

namespace condengine::sql {
namespace {

struct InfixOperator {
  std::string_view canonical;
  std::string_view sql;
};

constexpr InfixOperator kInfixOperators[] = {
    {"and", " AND "},
    {"or", " OR "},
};

constexpr std::string_view kNotPrefix = "(not ";

class CanonicalWriter {
 public:
  CanonicalWriter(std::string_view text, std::size_t wordCount,
                  FunctionRef<void(std::size_t)> writeWord, std::string& out)
      : text_(text), wordCount_(wordCount), writeWord_(writeWord), out_(out) {}

  bool WriteAll() { return WriteNode() && position_ == text_.size(); }

 private:
  bool WriteNode() {
    if (Take(" ")) return WriteWord();
    if (Take(kNotPrefix)) {
      out_ += "(NOT ";
      return WriteNode() && Close();
    }
    if (!Take("(")) return false;
    out_ += '(';
    return WriteNode() && WriteInfixOperator() && WriteNode() && Close();
  }

  bool WriteWord() {
    if (position_ >= text_.size()) return false;
    char letter = text_[position_++];
    if (letter < 'b' || static_cast<std::size_t>(letter - 'b') >= wordCount_)
      return false;
    if (!Take(" ")) return false;
    writeWord_(static_cast<std::size_t>(letter - 'b'));
    return true;
  }

  bool WriteInfixOperator() {
    for (const InfixOperator& infix : kInfixOperators) {
      if (Take(infix.canonical)) {
        out_ += infix.sql;
        return true;
      }
    }
    return false;
  }

  bool Close() {
    if (!Take(")")) return false;
    out_ += ')';
    return true;
  }

  bool Take(std::string_view piece) {
    if (text_.substr(position_).substr(0, piece.size()) != piece) return false;
    position_ += piece.size();
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t wordCount_;
  FunctionRef<void(std::size_t)> writeWord_;
  std::string& out_;
};

}  // namespace

bool WriteCanonicalAsSql(std::string_view canonical, std::size_t wordCount,
                         FunctionRef<void(std::size_t word)> writeWord,
                         std::string& out) {
  return CanonicalWriter(canonical, wordCount, writeWord, out).WriteAll();
}

}  // namespace condengine::sql
