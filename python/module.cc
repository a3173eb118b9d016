// The Python extension module condengine._condengine: a prepared condition
// as a Python object, over a ConditionEngine. Conditions and words are str,
// passed to the engine as UTF-8; a refused condition raises
// RefusedCondition, a ValueError carrying the reason and the column.

#include <condengine/CondEngine.h>
#include <condengine/Version.h>
#include <pybind11/functional.h>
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
  explicit Condition(std::string text) : text_(std::move(text)) {
    if (!engine_.Prepare(text_)) RaiseRefused(engine_.Refusal(), text_);
  }

  const std::string& Text() const { return text_; }
  std::string_view Canonical() const { return View().CanonicalText(); }
  bool NeverTrue() const { return View().NeverTrue(); }

  // The distinct words in letter order, or those every match contains.
  py::tuple Words(bool requiredOnly) const {
    py::list words;
    for (std::size_t i = 0; i < View().WordCount(); ++i) {
      if (requiredOnly && !View().IsRequired(i)) continue;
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
      .value("TOO_LONG", RefusalReason::kTooLong);

  py::class_<Condition>(module, "Condition")
      .def(py::init([](const py::str& text) {
             return Condition(std::string(Utf8(text)));
           }),
           py::arg("text"))
      .def_property_readonly("text", &Condition::Text)
      .def_property_readonly("canonical", &Condition::Canonical)
      .def_property_readonly("words",
                             [](const Condition& c) { return c.Words(false); })
      .def_property_readonly("required",
                             [](const Condition& c) { return c.Words(true); })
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
                    ")";
           })
      .def("__eq__", [](const Condition& a,
                        const Condition& b) { return a.Text() == b.Text(); })
      .def("__hash__",
           [](const Condition& condition) {
             return py::hash(py::str(condition.Text()));
           })
      .def(py::pickle(
          [](const Condition& condition) {
            return py::make_tuple(condition.Text());
          },
          [](const py::tuple& state) {
            return Condition(state[0].cast<std::string>());
          }));
}
