// The Python extension module condengine._condengine: a prepared condition
// as a Python object, over a ConditionEngine. Conditions and words are str,
// passed to the engine as UTF-8; a refused condition raises
// RefusedCondition, a ValueError carrying the reason and the column.

#include <condengine/CondEngine.h>
#include <condengine/Version.h>
#include <pybind11/functional.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;
using condengine::ConditionEngine;
using condengine::PreparedView;
using condengine::RefusalReason;

namespace {

// The class of the exception a refused condition raises; set at import.
PyObject* refusedCondition = nullptr;

// The 1-based column in characters of a 1-based column in UTF-8 bytes.
std::size_t CharacterColumn(std::string_view text, std::size_t byteColumn) {
  std::string_view before = text.substr(0, byteColumn - 1);
  return 1 + static_cast<std::size_t>(
                 std::count_if(before.begin(), before.end(), [](char byte) {
                   return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
                 }));
}

[[noreturn]] void RaiseRefused(const condengine::Refusal& refusal,
                               std::string_view text) {
  std::size_t column =
      refusal.column == 0 ? 0 : CharacterColumn(text, refusal.column);
  std::string message =
      std::string(refusal.Message()) + " at column " + std::to_string(column);
  py::object error =
      py::reinterpret_borrow<py::object>(refusedCondition)(message);
  error.attr("reason") = py::cast(refusal.reason);
  error.attr("column") = column;
  error.attr("condition") = py::str(text.data(), text.size());
  PyErr_SetObject(refusedCondition, error.ptr());
  throw py::error_already_set();
}

// The UTF-8 bytes of `text`, which live as long as it does; a text that has
// none (a lone surrogate) raises UnicodeEncodeError.
std::string_view Utf8(const py::str& text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) throw py::error_already_set();
  return {bytes, static_cast<std::size_t>(size)};
}

// A word is present when it occurs in the text with 'A' to 'Z' lowercased.
std::string LowerCaseAscii(std::string_view text) {
  std::string lowered(text);
  for (char& byte : lowered)
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + 32);
  return lowered;
}

class Condition {
 public:
  Condition(std::string text, bool quotedLiterals)
      : text_(std::move(text)), quotedLiterals_(quotedLiterals) {
    condengine::PrepareOptions options;
    options.quotedLiterals = quotedLiterals;
    if (!engine_.Prepare(text_, options))
      RaiseRefused(engine_.Refusal(), text_);
  }

  const std::string& Text() const { return text_; }
  bool QuotedLiterals() const { return quotedLiterals_; }
  bool operator==(const Condition& other) const {
    return text_ == other.text_ && quotedLiterals_ == other.quotedLiterals_;
  }
  std::string_view Canonical() const { return View().CanonicalText(); }
  bool NeverTrue() const { return View().NeverTrue(); }

  // The distinct words in letter order, or those `keep` selects by index.
  template <class Keep>
  py::tuple Words(Keep keep) const {
    py::list words;
    for (std::size_t i = 0; i < View().WordCount(); ++i) {
      if (!keep(View(), i)) continue;
      std::string_view word = View().Word(i);
      words.append(py::str(word.data(), word.size()));
    }
    return py::tuple(words);
  }

  // Calls `test` with each word the evaluation reaches. An exception from
  // `test` stops the evaluation and is raised again here, so that it never
  // unwinds through the engine.
  bool Evaluate(const py::function& test) const {
    std::optional<py::error_already_set> failure;
    bool holds = engine_.Evaluate([&](std::string_view word) {
      if (failure) return false;
      try {
        py::object answer = test(py::str(word.data(), word.size()));
        int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth == 1;
      } catch (py::error_already_set& error) {
        failure = std::move(error);
      }
      return false;
    });
    if (failure) throw std::move(*failure);
    return holds;
  }

  // Present words given as a collection of str, compared exactly with the
  // condition's words (trimmed, 'A' to 'Z' lowercased).
  bool EvaluateWords(const py::object& present) const {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < View().WordCount(); ++i) {
      std::string_view word = View().Word(i);
      py::str key(word.data(), word.size());
      if (present.contains(key)) mask |= std::uint32_t{1} << i;
    }
    return engine_.EvaluateMask(mask);
  }

  bool Matches(std::string_view text) const {
    std::string lowered = LowerCaseAscii(text);
    return engine_.Evaluate([&](std::string_view word) {
      return lowered.find(word) != std::string::npos;
    });
  }

 private:
  PreparedView View() const { return engine_.View(); }

  std::string text_;
  bool quotedLiterals_;
  ConditionEngine engine_;
};

}  // namespace

PYBIND11_MODULE(_condengine, module) {
  module.doc() = "CondEngine: boolean search conditions over plain text.";
  module.attr("__version__") = CONDENGINE_VERSION_STRING;

  refusedCondition = PyErr_NewExceptionWithDoc(
      "condengine.RefusedCondition",
      "A condition the engine refuses; `reason` and `column` say why and "
      "where.",
      PyExc_ValueError, nullptr);
  if (refusedCondition == nullptr) throw py::error_already_set();
  module.attr("RefusedCondition") =
      py::reinterpret_borrow<py::object>(refusedCondition);

  py::enum_<RefusalReason>(module, "RefusalReason")
      .value("UNBALANCED_PARENTHESES", RefusalReason::kUnbalancedParentheses)
      .value("EMPTY_PARENTHESES", RefusalReason::kEmptyParentheses)
      .value("MISSING_LEFT_OPERAND", RefusalReason::kMissingLeftOperand)
      .value("MISSING_RIGHT_OPERAND", RefusalReason::kMissingRightOperand)
      .value("OPERANDS_SIDE_BY_SIDE", RefusalReason::kOperandsSideBySide)
      .value("NOT_BETWEEN_OPERANDS", RefusalReason::kNotBetweenOperands)
      .value("TOO_MANY_NODES", RefusalReason::kTooManyNodes)
      .value("NOTHING_TO_SEARCH_FOR", RefusalReason::kNothingToSearchFor)
      .value("TOO_MANY_WORDS", RefusalReason::kTooManyWords)
      .value("TOO_LONG", RefusalReason::kTooLong)
      .value("UNCLOSED_QUOTE", RefusalReason::kUnclosedQuote)
      .value("EMPTY_QUOTES", RefusalReason::kEmptyQuotes);

  module.def(
      "quote_word",
      [](const py::str& word) {
        std::string_view bytes = Utf8(word);
        std::string literal(2 * bytes.size() + 2, '\0');
        literal.resize(
            condengine::QuoteWord(bytes, literal.data(), literal.size()));
        return py::str(literal);
      },
      py::arg("word"),
      "The word as a quoted literal, \"...\", its quotes and backslashes "
      "escaped.");

  py::class_<Condition>(module, "Condition")
      .def(py::init([](const py::str& text, bool quotedLiterals) {
             return Condition(std::string(Utf8(text)), quotedLiterals);
           }),
           py::arg("text"), py::kw_only(), py::arg("quoted_literals") = false)
      .def_property_readonly("text", &Condition::Text)
      .def_property_readonly("quoted_literals", &Condition::QuotedLiterals)
      .def_property_readonly("canonical", &Condition::Canonical)
      .def_property_readonly(
          "words",
          [](const Condition& c) {
            return c.Words([](PreparedView, std::size_t) { return true; });
          })
      .def_property_readonly(
          "required",
          [](const Condition& c) {
            return c.Words([](PreparedView view, std::size_t i) {
              return view.IsRequired(i);
            });
          })
      .def_property_readonly(
          "quoted",
          [](const Condition& c) {
            return c.Words([](PreparedView view, std::size_t i) {
              return view.IsQuoted(i);
            });
          })
      .def_property_readonly("never_true", &Condition::NeverTrue)
      .def("evaluate", &Condition::Evaluate, py::arg("test"))
      .def("evaluate_words", &Condition::EvaluateWords, py::arg("present"))
      .def(
          "matches",
          [](const Condition& condition, const py::str& text) {
            return condition.Matches(Utf8(text));
          },
          py::arg("text"))
      .def("__repr__",
           [](const Condition& condition) {
             return "Condition(" +
                    py::repr(py::str(condition.Text())).cast<std::string>() +
                    (condition.QuotedLiterals() ? ", quoted_literals=True)"
                                                : ")");
           })
      .def(py::self == py::self)
      .def("__hash__",
           [](const Condition& condition) {
             return py::hash(
                 py::make_tuple(condition.Text(), condition.QuotedLiterals()));
           })
      // Pickled as its text and options, and prepared again on loading.
      .def(py::pickle(
          [](const Condition& condition) {
            return py::make_tuple(condition.Text(), condition.QuotedLiterals());
          },
          [](const py::tuple& state) {
            if (state.size() != 2) throw py::value_error("bad Condition state");
            return Condition(std::string(Utf8(state[0])),
                             state[1].cast<bool>());
          }));
}
