// The Python extension module condengine._condengine: a prepared condition
// as a Python object, over a ConditionEngine, and a set of them, over a
// ConditionSet, tagged with the caller's ids (any Python objects).
// Conditions and words are str, passed to the engine as UTF-8; a refused
// condition raises RefusedCondition, a ValueError carrying the reason and the
// column.

#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>
#include <condengine/Folding.h>
#include <condengine/Version.h>
#include <pybind11/functional.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace py = pybind11;

// The object a method is called on, taken as it is (OnMade checks that it
// holds a value before anything reads it) and shown as a T in signatures.
template <class T>
struct Self {
  py::handle object;
};

namespace pybind11::detail {
template <class T>
struct type_caster<Self<T>> {
  PYBIND11_TYPE_CASTER(Self<T>, const_name<T>());
  bool load(handle source, bool) {
    value.object = source;
    return true;
  }
};
}  // namespace pybind11::detail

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

// Raises RefusedCondition for `text`; `id`, when given, is the id the
// condition was to have in a set.
[[noreturn]] void RaiseRefused(const condengine::Refusal& refusal,
                               std::string_view text,
                               const py::object& id = py::none()) {
  std::size_t column =
      refusal.column == 0 ? 0 : CharacterColumn(text, refusal.column);
  std::string message =
      std::string(refusal.Message()) + " at column " + std::to_string(column);
  py::object error =
      py::reinterpret_borrow<py::object>(refusedCondition)(message);
  error.attr("reason") = py::cast(refusal.reason);
  error.attr("column") = column;
  error.attr("condition") = py::str(text.data(), text.size());
  error.attr("id") = id;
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

// Prepares `text` in `engine`, or raises RefusedCondition (with `id`).
void PrepareOrRaise(ConditionEngine& engine, std::string_view text,
                    bool quotedLiterals, const py::object& id = py::none()) {
  condengine::PrepareOptions options;
  options.quotedLiterals = quotedLiterals;
  if (!engine.Prepare(text, options)) RaiseRefused(engine.Refusal(), text, id);
}

class Condition {
 public:
  Condition(std::string text, bool quotedLiterals)
      : text_(std::move(text)), quotedLiterals_(quotedLiterals) {
    PrepareOrRaise(engine_, text_, quotedLiterals_);
  }

  const std::string& Text() const { return text_; }
  bool QuotedLiterals() const { return quotedLiterals_; }
  bool operator==(const Condition& other) const {
    return text_ == other.text_ && quotedLiterals_ == other.quotedLiterals_;
  }
  std::string_view Canonical() const { return View().CanonicalText(); }
  bool NeverTrue() const { return View().NeverTrue(); }
  const ConditionEngine& Engine() const { return engine_; }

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
    std::string lowered = condengine::LowerCased(text);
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

// Whether `object` is a mapping in the sense of dict(object): it has keys().
bool IsMapping(const py::handle& object) { return py::hasattr(object, "keys"); }

// An int that `value` stands for (anything with __index__), else TypeError
// naming `what`.
py::int_ AsInt(const py::handle& value, const char* what) {
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(
        std::string(what) + " must be an int, not " +
        std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw py::error_already_set();  // __index__ raised
  return py::reinterpret_steal<py::int_>(index);
}

// A ConditionSet whose conditions are tagged with the caller's ids, any
// Python objects: the set tags each condition with its number, the position
// of its id in ids_. Matching holds the interpreter lock throughout and calls
// no Python code while the set's scratch is in use, so that a callback (or
// another thread) may use the set again.
class TaggedConditionSet {
 public:
  using WordId = condengine::ConditionSet::WordId;

  // Adds each (id, condition) of `conditions`, a mapping or an iterable of
  // pairs; stops at the first refused condition, raising.
  void AddAll(const py::object& conditions, bool quotedLiterals) {
    if (IsMapping(conditions)) {
      for (py::handle id : conditions.attr("keys")())
        Add(py::reinterpret_borrow<py::object>(id), conditions[id],
            quotedLiterals);
      return;
    }
    for (py::handle item : conditions) {
      PyObject* pair = py::isinstance<py::str>(item)
                           ? nullptr
                           : PySequence_Tuple(item.ptr());
      if (pair == nullptr || PyTuple_GET_SIZE(pair) != 2) {
        Py_XDECREF(pair);
        PyErr_Clear();
        throw py::type_error("conditions come as (id, condition) pairs");
      }
      py::tuple idAndCondition = py::reinterpret_steal<py::tuple>(pair);
      Add(idAndCondition[0], idAndCondition[1], quotedLiterals);
    }
  }

  // `condition` is a Condition, or a str prepared with `quotedLiterals`.
  void Add(const py::object& id, const py::handle& condition,
           bool quotedLiterals) {
    if (py::isinstance<Condition>(condition)) {
      const Condition& prepared = condition.cast<const Condition&>();
      Add(id, prepared.Engine(), prepared.Text());
      return;
    }
    if (!py::isinstance<py::str>(condition))
      throw py::type_error("a condition is a Condition or a str");
    std::string_view text = Utf8(py::reinterpret_borrow<py::str>(condition));
    ConditionEngine engine;
    PrepareOrRaise(engine, text, quotedLiterals, id);
    Add(id, engine, text);
  }

  std::size_t Size() const { return ids_.size(); }
  std::size_t WordCount() const { return set_.WordCount(); }
  std::size_t NeverTrueCount() const { return set_.NeverTrueCount(); }
  py::list Ids() const {
    py::list ids;
    for (const py::object& id : ids_) ids.append(id);
    return ids;
  }
  py::list Words() const {
    py::list words;
    for (WordId id = 0; id < set_.WordCount(); ++id) {
      std::string_view word = set_.Word(id);
      words.append(py::str(word.data(), word.size()));
    }
    return words;
  }
  std::optional<WordId> FindWord(const py::str& word) const {
    return set_.FindWord(Utf8(word));
  }

  // The ids of the words that occur in `text` with 'A' to 'Z' lowercased,
  // ascending: one search of the text per word.
  py::list WordsIn(const py::str& text) const {
    std::string lowered = condengine::LowerCased(Utf8(text));
    py::list ids;
    for (WordId id = 0; id < set_.WordCount(); ++id)
      if (lowered.find(set_.Word(id)) != std::string::npos) ids.append(id);
    return ids;
  }

  // Frequencies by word: a mapping from words (those the set lacks are
  // ignored) or an iterable by word id. Words without one count as more
  // common than any.
  void SetWordFrequencies(const py::object& given) {
    std::vector<std::uint64_t> frequencies;
    if (IsMapping(given)) {
      frequencies.assign(set_.WordCount(),
                         std::numeric_limits<std::uint64_t>::max());
      for (py::handle word : given.attr("keys")()) {
        if (!py::isinstance<py::str>(word))
          throw py::type_error("the words of frequencies must be str");
        std::optional<WordId> id = FindWord(word.cast<py::str>());
        std::uint64_t frequency = Frequency(given[word]);
        // A word added meanwhile (the mapping's code may let another thread
        // run) has none.
        if (id && *id < frequencies.size()) frequencies[*id] = frequency;
      }
    } else {
      for (py::handle value : given) frequencies.push_back(Frequency(value));
    }
    set_.SetWordFrequencies(frequencies);
  }

  // The ids of the conditions that hold, in order of addition. The list is
  // made first: making an object may run the garbage collector, and with it
  // any Python code, which must not find holding_ half read.
  py::list Match(const py::object& present) {
    std::vector<WordId> words = PresentWords(present);
    py::list ids;
    static_cast<void>(set_.Match(words, scratch_, holding_));
    for (condengine::ConditionId number : holding_) ids.append(ids_[number]);
    return ids;
  }
  bool AnyHolds(const py::object& present) {
    std::vector<WordId> words = PresentWords(present);
    return set_.AnyHolds(words, scratch_);
  }

  // For the garbage collector: the ids are the only Python objects held.
  int Visit(visitproc visit, void* arg) const {
    for (const py::object& id : ids_) Py_VISIT(id.ptr());
    return 0;
  }
  void ClearIds() {
    for (py::object& id : ids_) id = py::none();
  }

 private:
  void Add(const py::object& id, const ConditionEngine& engine,
           std::string_view text) {
    // Room first, so that the id is kept whenever the set takes the condition.
    if (ids_.size() == ids_.capacity()) ids_.reserve(2 * ids_.size() + 1);
    if (!set_.Add(engine, ids_.size()))
      RaiseRefused(set_.Refusals().back().refusal, text, id);
    ids_.push_back(id);
  }

  static std::uint64_t Frequency(const py::handle& value) {
    std::uint64_t frequency =
        PyLong_AsUnsignedLongLong(AsInt(value, "a word frequency").ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return frequency;
  }

  // The word ids of `present`: words (str) the set lacks are left out, and a
  // word id must be one of the set's.
  std::vector<WordId> PresentWords(const py::object& present) const {
    if (py::isinstance<py::str>(present) || py::isinstance<py::bytes>(present))
      throw py::type_error(
          "present words come as an iterable of words or word ids, not as "
          "one text");
    std::vector<WordId> words;
    for (py::handle item : present) {
      if (py::isinstance<py::str>(item)) {
        std::optional<WordId> id = FindWord(item.cast<py::str>());
        if (id) words.push_back(*id);
        continue;
      }
      int overflow = 0;
      long long id = PyLong_AsLongLongAndOverflow(
          AsInt(item, "a present word").ptr(), &overflow);
      if (overflow != 0 || id < 0 ||
          static_cast<unsigned long long>(id) >= set_.WordCount()) {
        throw py::index_error("word id " + std::string(py::str(item)) +
                              " is not one of the set's " +
                              std::to_string(set_.WordCount()) + " words");
      }
      words.push_back(static_cast<WordId>(id));
    }
    return words;
  }

  condengine::ConditionSet set_;
  std::vector<py::object> ids_;
  condengine::SetScratch scratch_;
  std::vector<condengine::ConditionId> holding_;
};

// The T an object of the class bound to T holds, or nullptr while it holds
// none: __new__ alone makes an object whose value was never made
// (Condition.__new__(Condition), a pickle without its state), and the
// collector may visit an object while its __init__ runs Python code. (A cast
// would not do: pybind11 hands out raw memory for an object not yet made.)
template <class T>
T* MadeValue(PyObject* self) {
  py::detail::value_and_holder held =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  return held.holder_constructed() ? held.value_ptr<T>() : nullptr;
}

// The T that `self` holds; TypeError when `self` is no such object or holds
// none (see MadeValue).
template <class T>
T& Made(py::handle self) {
  if (!py::isinstance<T>(self))
    throw py::type_error(
        "expected a " +
        std::string(py::str(py::type::of<T>().attr("__name__"))) + ", not " +
        std::string(py::str(py::type::of(self).attr("__name__"))));
  T* value = MadeValue<T>(self.ptr());
  if (value == nullptr)
    throw py::type_error(
        std::string(py::str(py::type::of(self).attr("__name__"))) +
        " object was never initialized: make it by calling the class");
  return *value;
}

// `method` bound so that it first checks that its object holds a value, as
// every method must: a member function, or a function of the object first.
template <class T, class Result, class... Args>
auto OnMade(Result (T::*method)(Args...) const) {
  return [method](Self<T> self, Args... args) -> Result {
    return (Made<T>(self.object).*method)(std::forward<Args>(args)...);
  };
}
template <class T, class Result, class... Args>
auto OnMade(Result (T::*method)(Args...)) {
  return [method](Self<T> self, Args... args) -> Result {
    return (Made<T>(self.object).*method)(std::forward<Args>(args)...);
  };
}
template <class T, class Result, class... Args>
auto OnMade(Result (*function)(T&, Args...)) {
  using Object = std::remove_const_t<T>;
  return [function](Self<Object> self, Args... args) -> Result {
    return function(Made<Object>(self.object), std::forward<Args>(args)...);
  };
}

// Makes the Condition of an object that __new__ alone made (as pickle and
// copy do) from `state`, as __getstate__ gives it: (text, quoted_literals).
// A state of another shape is a TypeError, a refused text RefusedCondition.
// pybind11 calls a method named __setstate__ as it calls __init__: only with
// a Condition as `self`, and never again once one is made (a made Condition
// stays as it is).
void MakeFromState(Self<Condition> self, const py::object& state) {
  PyObject* tuple = state.ptr();
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != 2 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(tuple, 0)) ||
      !PyBool_Check(PyTuple_GET_ITEM(tuple, 1)))
    throw py::type_error(
        "a Condition's state is a tuple (text, quoted_literals) of a str and "
        "a bool");
  auto text = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(tuple, 0));
  auto made = std::make_unique<Condition>(
      std::string(Utf8(text)), PyTuple_GET_ITEM(tuple, 1) == Py_True);
  // What pybind11 does once a constructor has made the value.
  auto* instance = reinterpret_cast<py::detail::instance*>(self.object.ptr());
  py::detail::value_and_holder held = instance->get_value_and_holder(
      py::detail::get_type_info(typeid(Condition)));
  held.value_ptr() = made.release();
  held.type->init_instance(instance, nullptr);
}

// A text given as str or as bytes.
using Text = std::variant<py::str, py::bytes>;

// The bytes of a text: a str's UTF-8, or bytes as they are (never decoded);
// they live as long as `text` does.
std::string_view TextBytes(const Text& text) {
  if (const py::bytes* bytes = std::get_if<py::bytes>(&text))
    return {PyBytes_AS_STRING(bytes->ptr()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes->ptr()))};
  return Utf8(std::get<py::str>(text));
}

// Makes the garbage collector see the ids a set holds, so that a cycle
// through an id (an id that refers back to its set) is collected.
void TrackIds(PyHeapTypeObject* heapType) {
  PyTypeObject* type = &heapType->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    TaggedConditionSet* set = MadeValue<TaggedConditionSet>(self);
    return set == nullptr ? 0 : set->Visit(visit, arg);
  };
  type->tp_clear = [](PyObject* self) {
    if (auto* set = MadeValue<TaggedConditionSet>(self)) set->ClearIds();
    return 0;
  };
}

// What __reduce__ gives for an object that __setstate__ makes again from
// `state`, the form pickle's protocol 2 takes by default. Every protocol
// needs it: without __reduce__, protocols 0 and 1 would make the object
// through pybind11's common base, which fails by aborting.
py::tuple RemadeFromState(const py::object& self, py::object state) {
  return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                        py::make_tuple(py::type::of(self)), std::move(state));
}

}  // namespace

PYBIND11_MODULE(_condengine, module) {
  module.doc() =
      "CondEngine: boolean search conditions over plain text. The extension "
      "module of the condengine package, whose documentation tells how to "
      "use it.";
  module.attr("__version__") = CONDENGINE_VERSION_STRING;

  refusedCondition = PyErr_NewExceptionWithDoc(
      "condengine.RefusedCondition",
      "A condition the engine refuses; `reason` and `column` say why and "
      "where.",
      PyExc_ValueError, nullptr);
  if (refusedCondition == nullptr) throw py::error_already_set();
  module.attr("RefusedCondition") =
      py::reinterpret_borrow<py::object>(refusedCondition);
  // A condition refused by ConditionSet.add carries its id; others None.
  module.attr("RefusedCondition").attr("id") = py::none();

  py::enum_<RefusalReason>(module, "RefusalReason",
                           "Why the engine refused a condition: "
                           "RefusedCondition.reason.")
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
      .value("EMPTY_QUOTES", RefusalReason::kEmptyQuotes)
      .def("__reduce__", [](const py::object& reason) {
        return py::make_tuple(py::type::of(reason),
                              py::make_tuple(py::int_(reason)));
      });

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

  py::class_<Condition>(module, "Condition", R"doc(
A prepared search condition: words and phrases joined by ``and``, ``or``,
``not`` and parentheses, such as ``phone and (mary or sue)``.

``Condition(text, *, quoted_literals=False)`` prepares ``text`` once; a text
the engine refuses raises RefusedCondition, whose ``reason`` and ``column``
(1-based, in characters) say why and where. With ``quoted_literals=True``,
``"..."`` is one word or phrase taken as written, parentheses and operators
included (``quote_word`` writes one).

A word is present in a text when it occurs anywhere in it, with ``A`` to
``Z`` in either case and nothing else folded. Ask with ``matches`` (a text),
``evaluate`` (a test of your own for each word) or ``evaluate_words`` (the
words you found). A Condition never changes: two with the same text and
option are equal and hash alike, it may be shared between threads, and it
pickles as its text and option.
)doc")
      .def(py::init([](const py::str& text, bool quotedLiterals) {
             return Condition(std::string(Utf8(text)), quotedLiterals);
           }),
           py::arg("text"), py::kw_only(), py::arg("quoted_literals") = false,
           "Prepares `text`, or raises RefusedCondition.")
      .def_property_readonly("text", OnMade(&Condition::Text),
                             "The condition's text, as it was given.")
      .def_property_readonly("quoted_literals",
                             OnMade(&Condition::QuotedLiterals),
                             "Whether \"...\" was read as one literal word.")
      .def_property_readonly(
          "canonical", OnMade(&Condition::Canonical),
          "The condition's tree as text, each distinct word a letter from b "
          "in order of first appearance: '( b and( c or d ))'.")
      .def_property_readonly(
          "words", OnMade(+[](const Condition& c) {
            return c.Words([](PreparedView, std::size_t) { return true; });
          }),
          "The distinct words, by letter (b first): trimmed, A to Z "
          "lowercased, a phrase whole.")
      .def_property_readonly(
          "required", OnMade(+[](const Condition& c) {
            return c.Words([](PreparedView view, std::size_t i) {
              return view.IsRequired(i);
            });
          }),
          "The words every matching text contains, by letter.")
      .def_property_readonly(
          "quoted", OnMade(+[](const Condition& c) {
            return c.Words([](PreparedView view, std::size_t i) {
              return view.IsQuoted(i);
            });
          }),
          "The words written as quoted literals, by letter.")
      .def_property_readonly("never_true", OnMade(&Condition::NeverTrue),
                             "Whether no text can ever match ('a and not "
                             "a').")
      .def("evaluate", OnMade(&Condition::Evaluate), py::arg("test"),
           "Whether the condition holds when `test(word)` tells, by its "
           "truth, whether each word (as `words` gives it) is present. It is "
           "called only for the words the answer needs, in order; an "
           "exception from it stops the evaluation and is raised here.")
      .def("evaluate_words", OnMade(&Condition::EvaluateWords),
           py::arg("present"),
           "Whether the condition holds when exactly the words in `present` "
           "(a set or any container of str, compared with `words` exactly) "
           "are present.")
      .def("matches", OnMade(+[](const Condition& condition, const Text& text) {
             return condition.Matches(TextBytes(text));
           }),
           py::arg("text"),
           "Whether `text` matches: each word present when it occurs "
           "anywhere in it, A to Z in either case. A str is searched as its "
           "UTF-8; bytes are searched as they are, never decoded, for the "
           "words' UTF-8 bytes: b'CAF\\xc3\\xa9' holds 'caf\u00e9', the "
           "Latin-1 b'CAF\\xe9' does not.")
      .def("__repr__", OnMade(+[](const Condition& condition) {
             return "Condition(" +
                    py::repr(py::str(condition.Text())).cast<std::string>() +
                    (condition.QuotedLiterals() ? ", quoted_literals=True)"
                                                : ")");
           }),
           "Condition('text'), as it is made again.")
      .def(
          "__eq__",
          [](Self<Condition> self, const py::object& other) -> py::object {
            if (!py::isinstance<Condition>(other))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(Made<Condition>(self.object) ==
                             Made<Condition>(other));
          },
          py::is_operator(), py::arg("other"),
          "Equal when the text and quoted_literals are the same.")
      .def("__hash__", OnMade(+[](const Condition& condition) {
             return py::hash(
                 py::make_tuple(condition.Text(), condition.QuotedLiterals()));
           }),
           "The hash of (text, quoted_literals).")
      // Pickled as its text and options, and prepared again on loading.
      .def(
          "__reduce__",
          [](const py::object& self) {
            return RemadeFromState(self, self.attr("__getstate__")());
          },
          "For pickle and copy: the class, and the state to prepare again.")
      .def("__getstate__", OnMade(+[](const Condition& condition) {
             return py::make_tuple(condition.Text(),
                                   condition.QuotedLiterals());
           }),
           "(text, quoted_literals), all a Condition is made from.")
      .def("__setstate__", &MakeFromState, py::arg("state"),
           "Prepares a Condition that pickle or copy made without one from "
           "(text, quoted_literals), a str and a bool: TypeError for another "
           "state, RefusedCondition for a refused text. A Condition already "
           "made stays as it is.");

  py::class_<TaggedConditionSet>(module, "ConditionSet",
                                 py::custom_type_setup(TrackIds), R"doc(
Many conditions checked against one text at once, each tagged with an id.

``ConditionSet(conditions=(), *, quoted_literals=False)`` adds ``conditions``,
a mapping from ids to conditions or an iterable of ``(id, condition)`` pairs,
in order. An id is any object; a condition is a Condition, or a str prepared
as ``Condition(text, quoted_literals=quoted_literals)`` would be. A refused
condition raises RefusedCondition (its ``id`` set), and no set is made.

The set's distinct words, ``words``, are numbered from 0 in order of first
appearance (word ids). Find them in a text, with ``words_in`` or a matcher
of your own, and ``match`` gives the ids of every condition that holds when
exactly those words are present, in order of addition; ``any_holds`` only
whether one does. Only the conditions indexed by a present word are
evaluated, so the work follows the conditions that can hold, not the size of
the set. A condition that holds with no word present (``not spam``) holds
unless one of its words is; one that can never be true never holds.

Thread safety: the interpreter lock is held throughout each call.
)doc")
      .def(py::init([](const py::object& conditions, bool quotedLiterals) {
             auto set = std::make_unique<TaggedConditionSet>();
             set->AddAll(conditions, quotedLiterals);
             return set;
           }),
           py::arg("conditions") = py::tuple(), py::kw_only(),
           py::arg("quoted_literals") = false,
           "Adds `conditions` (a mapping from ids to conditions, or an "
           "iterable of (id, condition) pairs) in order; a refused one raises "
           "RefusedCondition and no set is made.")
      .def("add",
           OnMade(+[](TaggedConditionSet& set, const py::object& id,
                      const py::object& condition, bool quotedLiterals) {
             set.Add(id, condition, quotedLiterals);
           }),
           py::arg("id"), py::arg("condition"), py::kw_only(),
           py::arg("quoted_literals") = false,
           "Adds `condition` (a Condition, or a str read with "
           "`quoted_literals`) tagged `id`. A refused condition raises "
           "RefusedCondition, with `id`, and leaves the set unchanged.")
      .def(
          "__reduce__",
          [](const py::object&) -> py::object {
            throw py::type_error("cannot pickle 'ConditionSet' object");
          },
          "Refuses: a set is not pickled (pickle its conditions and ids).")
      .def("__len__", OnMade(&TaggedConditionSet::Size),
           "The number of conditions added.")
      .def_property_readonly("ids", OnMade(&TaggedConditionSet::Ids),
                             "The ids of the conditions, in order of addition.")
      .def_property_readonly(
          "words", OnMade(&TaggedConditionSet::Words),
          "The distinct words of all conditions, by word id (trimmed, A to Z "
          "lowercased, phrases whole).")
      .def_property_readonly("never_true_count",
                             OnMade(&TaggedConditionSet::NeverTrueCount),
                             "How many conditions can never be true.")
      .def("find_word", OnMade(&TaggedConditionSet::FindWord), py::arg("word"),
           "The word id of `word`, as `words` gives it, or None.")
      .def("words_in", OnMade(&TaggedConditionSet::WordsIn), py::arg("text"),
           "The ids of the set's words found in `text` as Condition.matches "
           "finds them (anywhere, A to Z in either case), ascending. It "
           "searches the text once per word: a large set wants a matcher "
           "built for all of `words`.")
      .def("set_word_frequencies",
           OnMade(&TaggedConditionSet::SetWordFrequencies),
           py::arg("frequencies"),
           "How common each word is in your texts (counts, any scale): a "
           "mapping from words (words the set lacks are ignored) or an "
           "iterable by word id. Each condition is then indexed by its rarest "
           "required word; words without a frequency, and words added later, "
           "count as more common than any. Matches do not change, only "
           "their cost.")
      .def("match",
           OnMade(+[](TaggedConditionSet& set, const py::object& present,
                      const py::object& onHolding) -> py::object {
             py::list ids = set.Match(present);
             if (onHolding.is_none()) return ids;
             for (py::handle id : ids) onHolding(id);
             return py::none();
           }),
           py::arg("present"), py::arg("on_holding") = py::none(),
           "The ids of the conditions that hold when exactly the words "
           "`present` are present, in order of addition. `present` is an "
           "iterable of word ids (int) and words (str; words the set lacks "
           "are left out), in any order, repeats allowed; an int that is not "
           "a word id raises IndexError. With `on_holding`, calls it with "
           "each of those ids instead, after matching (so it may use the "
           "set), and returns None.")
      .def("any_holds", OnMade(&TaggedConditionSet::AnyHolds),
           py::arg("present"),
           "Whether any condition holds when exactly the words `present` "
           "(as for match) are present; stops at the first that does.")
      .def("__repr__", OnMade(+[](const TaggedConditionSet& set) {
             return "<condengine.ConditionSet of " +
                    std::to_string(set.Size()) + " conditions and " +
                    std::to_string(set.WordCount()) + " words>";
           }),
           "How many conditions and words the set holds.");
}
