"""The condengine Python package: preparation, refusals, the three ways to
evaluate, pickling, and the type stubs against the module."""

import ast
import copy
import inspect
import pathlib
import pickle
import pydoc
import re

import pytest

import condengine
from condengine import Condition, RefusalReason, RefusedCondition

PREPARED = [
    # text, canonical, words, required, never true
    ("phone and (mary or sue)", "( b and( c or d ))", ("phone", "mary", "sue"), ("phone",), False),
    ("  Phone  Up ", " b ", ("phone  up",), ("phone  up",), False),
    ("a and not a", "( b and(not  b ))", ("a",), ("a",), True),
    ("a or not a", "( b or(not  b ))", ("a",), (), False),
    ("x and y and x", "( b and( c and b ))", ("x", "y"), ("x", "y"), False),
    ("été and ÉTÉ", "( b and c )", ("été", "ÉtÉ"), ("été", "ÉtÉ"), False),  # only A to Z lowercased
]


@pytest.mark.parametrize("text,canonical,words,required,never_true", PREPARED)
def test_prepared_condition(text, canonical, words, required, never_true):
    condition = Condition(text)
    assert condition.text == text
    assert condition.canonical == canonical
    assert condition.words == words
    assert condition.required == required
    assert condition.never_true is never_true


REFUSED = [
    # text, reason, column (in characters)
    ("phone and (mary", RefusalReason.UNBALANCED_PARENTHESES, 11),
    ("été and (mary", RefusalReason.UNBALANCED_PARENTHESES, 9),
    ("a and ()", RefusalReason.EMPTY_PARENTHESES, 7),
    ("a (b)", RefusalReason.OPERANDS_SIDE_BY_SIDE, 3),
    ("a not b", RefusalReason.NOT_BETWEEN_OPERANDS, 3),
    ("a and", RefusalReason.MISSING_RIGHT_OPERAND, 3),
    ("", RefusalReason.NOTHING_TO_SEARCH_FOR, 1),
    ("a" * 256, RefusalReason.TOO_LONG, 255),
]


@pytest.mark.parametrize("text,reason,column", REFUSED)
def test_refused_condition_says_why_and_where(text, reason, column):
    with pytest.raises(RefusedCondition) as caught:
        Condition(text)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.reason, error.column, error.condition) == (reason, column, text)
    assert str(error).endswith(f"at column {column}")


QUOTED = [
    # text, words, quoted words
    ('"malloc(" and not "free()"', ("malloc(", "free()"), ("malloc(", "free()")),
    ('"A or B" or a', ("a or b", "a"), ("a or b",)),
    (r'"say \"hi\""', ('say "hi"',), ('say "hi"',)),
    ("a and b", ("a", "b"), ()),
]


@pytest.mark.parametrize("text,words,quoted", QUOTED)
def test_quoted_literals(text, words, quoted):
    condition = Condition(text, quoted_literals=True)
    assert (condition.words, condition.quoted) == (words, quoted)
    assert condition.quoted_literals is True


@pytest.mark.parametrize("text,reason,column", [
    ('a and "b', RefusalReason.UNCLOSED_QUOTE, 7),
    ('a and ""', RefusalReason.EMPTY_QUOTES, 7),
    ('"é" "b"', RefusalReason.OPERANDS_SIDE_BY_SIDE, 5),
])
def test_refused_quoted_literals(text, reason, column):
    with pytest.raises(RefusedCondition) as caught:
        Condition(text, quoted_literals=True)
    assert (caught.value.reason, caught.value.column) == (reason, column)


def test_quotes_are_ordinary_without_the_option():
    assert Condition('"a or b"').words == ('"a', 'b"')
    with pytest.raises(TypeError):
        Condition("a", True)  # the option is a keyword


@pytest.mark.parametrize("word", ["plain", 'a "b" c', "back\\slash", "(and) or not", '\\"'])
def test_quote_word_reads_back(word):
    literal = condengine.quote_word(word)
    assert literal.startswith('"') and literal.endswith('"')
    assert Condition(literal, quoted_literals=True).words == (word,)


def test_too_long_counts_bytes_not_characters():
    Condition("a" * 255)
    with pytest.raises(RefusedCondition) as caught:
        Condition("é" * 128)  # 256 bytes in UTF-8
    assert caught.value.reason == RefusalReason.TOO_LONG


def test_non_text_is_a_type_error():
    with pytest.raises(TypeError):
        Condition(b"phone")
    for not_text in (None, bytearray(b"phone"), memoryview(b"phone"), 5):
        with pytest.raises(TypeError):
            Condition("phone").matches(not_text)
    with pytest.raises(UnicodeEncodeError):  # no UTF-8 for a lone surrogate
        Condition("\ud800")
    with pytest.raises(UnicodeEncodeError):
        Condition("phone").matches("phone \ud800")


class Recorder:
    """A word test that answers from a set and records the words asked."""

    def __init__(self, present):
        self.present = present
        self.asked = []

    def __call__(self, word):
        self.asked.append(word)
        return word in self.present


EVALUATED = [
    # text, present words, holds, words asked in order
    ("phone and (mary or sue)", {"phone", "mary"}, True, ["phone", "mary"]),
    ("phone and (mary or sue)", {"mary"}, False, ["phone"]),
    ("phone and (mary or sue)", {"phone", "sue"}, True, ["phone", "mary", "sue"]),
    ("not Phone or x", {"phone"}, False, ["phone", "x"]),
    ("a and not a", {"a"}, False, ["a", "a"]),
]


@pytest.mark.parametrize("text,present,holds,asked", EVALUATED)
def test_evaluate_with_a_callable_and_with_present_words(text, present, holds, asked):
    condition = Condition(text)
    recorder = Recorder(present)
    assert condition.evaluate(recorder) is holds
    assert recorder.asked == asked
    assert condition.evaluate_words(present) is holds
    assert condition.evaluate_words(frozenset(present)) is holds
    assert condition.evaluate_words(sorted(present)) is holds


def test_evaluate_uses_the_truth_of_any_answer():
    condition = Condition("a and b")
    assert condition.evaluate(lambda word: word) is True  # non-empty str
    assert condition.evaluate(lambda word: 0) is False
    assert condition.evaluate(lambda word: [word]) is True


def test_an_exception_in_the_word_test_stops_the_evaluation():
    condition = Condition("a and b and c")
    asked = []

    def test(word):
        asked.append(word)
        if word == "b":
            raise KeyError(word)
        return True

    with pytest.raises(KeyError):
        condition.evaluate(test)
    assert asked == ["a", "b"]

    class Unanswerable:
        def __bool__(self):
            raise ArithmeticError("no answer")

    with pytest.raises(ArithmeticError):
        condition.evaluate(lambda word: Unanswerable())
    assert condition.evaluate(lambda word: True) is True  # still usable


def test_evaluate_words_compares_words_as_the_condition_gives_them():
    condition = Condition("Phone and (mary or sue)")
    assert condition.evaluate_words({"phone", "sue"}) is True
    assert condition.evaluate_words({"Phone", "sue"}) is False
    assert condition.evaluate_words(set()) is False


MATCHES = [
    # condition, text, matches
    ("phone and (mary or sue)", "Call MARY by Phone", True),
    ("phone and (mary or sue)", "call mary", False),
    ("ran", "Orange", True),  # anywhere in the text, not only whole words
    ("phone up", "PHONE UP now", True),  # a phrase as a whole
    ("phone up", "phone  up", False),
    ("été", "ÉTÉ", False),  # only A to Z change case
    ("été", "un Été", False),
    ("Été", "un Été", True),
    ("a and not b", "A", True),
    ("a and not a", "a", False),
]


@pytest.mark.parametrize("text,sentence,matches", MATCHES)
def test_matches_uses_the_engine_semantics(text, sentence, matches):
    assert Condition(text).matches(sentence) is matches
    assert Condition(text).matches(sentence.encode()) is matches  # its UTF-8


MATCHES_BYTES = [
    # condition, bytes, matches: bytes are searched as they are, never decoded
    ("café", "CAFé".encode(), True),
    ("café", "café".encode("latin-1"), False),  # é is one byte there, two in UTF-8
    ("\u00e9", b"x\xc3\xa9", True),
    ("phone", b"\xff\xfe\0PHONE", True),  # not UTF-8, and past a NUL
    ("phone and not mary", b"phone\0MARY", False),
    ("ab", b"a\xffb", False),
    ("a b", b"a \xc2\xa0b", False),
]


@pytest.mark.parametrize("text,data,matches", MATCHES_BYTES)
def test_matches_takes_bytes_as_they_are(text, data, matches):
    assert Condition(text).matches(data) is matches


def test_pickle_keeps_the_condition():
    condition = Condition("Phone and (mary or not sue)")
    copy = pickle.loads(pickle.dumps(condition))
    assert copy == condition and hash(copy) == hash(condition)
    assert (copy.text, copy.canonical, copy.words, copy.required) == (
        condition.text, condition.canonical, condition.words, condition.required)
    assert copy.matches("PHONE mary") and not copy.matches("phone sue")
    assert Condition("a") != Condition("A")  # the text as given
    assert repr(condition) == "Condition('Phone and (mary or not sue)')"

    quoted = Condition('"a (b" or c', quoted_literals=True)
    copy = pickle.loads(pickle.dumps(quoted))
    assert copy == quoted and copy.quoted_literals and copy.words == ("a (b", "c")
    assert Condition('"a"', quoted_literals=True) != Condition('"a"')
    assert repr(quoted) == """Condition('"a (b" or c', quoted_literals=True)"""


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_in_every_protocol(protocol):
    condition = Condition('"a (b" or c', quoted_literals=True)
    copy = pickle.loads(pickle.dumps(condition, protocol))
    assert copy == condition and copy.words == ("a (b", "c")
    reason = RefusalReason.UNCLOSED_QUOTE
    assert pickle.loads(pickle.dumps(reason, protocol)) == reason


def test_version_is_the_projects():
    version_file = pathlib.Path(__file__).resolve().parents[2] / "VERSION"
    if version_file.exists():
        assert condengine.__version__ == version_file.read_text().strip()
    assert all(part.isdigit() for part in condengine.__version__.split("."))


def stub_members():
    stub = pathlib.Path(condengine.__file__).with_name("_condengine.pyi")
    tree = ast.parse(stub.read_text())
    members = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members[node.name] = {
                item.target.id if isinstance(item, ast.AnnAssign) else item.name
                for item in node.body
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign))
            }
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = None
        elif isinstance(node, ast.FunctionDef):
            members[node.name] = None
    return members


def prose(member, name):
    """The docstring of `member` without the signatures pybind11 writes."""
    lines = (inspect.getdoc(member) or "").splitlines()
    signature = re.compile(rf"(\d+\. )?{re.escape(name)}\(")
    return " ".join(line for line in lines if not signature.match(line)).strip()


def documented_members():
    yield "condengine", condengine
    for name in condengine.__all__:
        if callable(getattr(condengine, name)):
            yield name, getattr(condengine, name)
    for cls in (Condition, condengine.ConditionSet):
        for name, member in vars(cls).items():
            if not name.startswith("_") or name == "__init__":
                yield f"{cls.__name__}.{name}", member


def test_every_public_callable_and_property_explains_itself():
    undocumented = [name for name, member in documented_members()
                    if len(prose(member, name.rpartition(".")[2])) < 20]
    assert undocumented == []
    assert "Condition(text, *, quoted_literals=False)" in pydoc.render_doc(Condition)


def test_stubs_describe_the_module():
    members = stub_members()
    assert set(members) == set(condengine.__all__)
    for cls in (Condition, condengine.ConditionSet):
        public = {name for name in dir(cls) if not name.startswith("_")}
        assert public == {name for name in members[cls.__name__] if not name.startswith("_")}
    assert set(RefusalReason.__members__) <= members["RefusalReason"]
    assert {"reason", "column", "condition", "id"} <= members["RefusedCondition"]


# Each public callable of the two classes, called as a test would: an object
# that __new__ alone made (no __init__, no __setstate__) must refuse them all.
UNMADE_CALLS = {
    condengine.Condition: {
        "text": lambda c: c.text,
        "quoted_literals": lambda c: c.quoted_literals,
        "canonical": lambda c: c.canonical,
        "words": lambda c: c.words,
        "required": lambda c: c.required,
        "quoted": lambda c: c.quoted,
        "never_true": lambda c: c.never_true,
        "evaluate": lambda c: c.evaluate(lambda word: True),
        "evaluate_words": lambda c: c.evaluate_words(set()),
        "matches": lambda c: c.matches("phone"),
        "__repr__": repr,
        "__eq__": lambda c: c == Condition("a"),
        "__eq__ (reflected)": lambda c: Condition("a") == c,
        "__hash__": hash,
        "__getstate__": lambda c: c.__getstate__(),
        "pickle": pickle.dumps,
        "copy": copy.copy,
    },
    condengine.ConditionSet: {
        "add": lambda s: s.add(1, "phone"),
        "ids": lambda s: s.ids,
        "words": lambda s: s.words,
        "never_true_count": lambda s: s.never_true_count,
        "find_word": lambda s: s.find_word("phone"),
        "words_in": lambda s: s.words_in("phone"),
        "set_word_frequencies": lambda s: s.set_word_frequencies({}),
        "match": lambda s: s.match([]),
        "any_holds": lambda s: s.any_holds([]),
        "__len__": len,
        "__repr__": repr,
    },
}


@pytest.mark.parametrize("cls", list(UNMADE_CALLS), ids=lambda cls: cls.__name__)
def test_an_object_never_made_refuses_every_method(cls):
    calls = UNMADE_CALLS[cls]
    public = {name for name in dir(cls) if not name.startswith("_")}
    assert public <= set(calls), "a method this test does not call"
    unmade = cls.__new__(cls)
    for name, call in calls.items():
        with pytest.raises(TypeError, match="never initialized"):
            call(unmade)
    with pytest.raises(TypeError, match="not int"):  # and only its own class
        cls.__repr__(5)


def test_a_pickle_without_its_state_gives_an_object_that_refuses():
    # PROTO 2, GLOBAL Condition, EMPTY_TUPLE, NEWOBJ, STOP: no BUILD.
    unmade = pickle.loads(b"\x80\x02ccondengine._condengine\nCondition\n)\x81.")
    with pytest.raises(TypeError, match="never initialized"):
        unmade.words  # noqa: B018
    unmade.__setstate__(("phone and not mary", False))  # made, late
    assert unmade.words == ("phone", "mary") and unmade.matches("phone")


BAD_STATES = [
    # state, exception
    (("phone",), TypeError),
    (("phone", False, None), TypeError),
    (["phone", False], TypeError),
    ((b"phone", False), TypeError),
    (("phone", 1), TypeError),
    (("phone", None), TypeError),
    ("phone", TypeError),
    (None, TypeError),
    (("phone and (mary", False), RefusedCondition),
    (('"phone', True), RefusedCondition),
    (("phone \ud800", False), UnicodeEncodeError),
]


@pytest.mark.parametrize("state,error", BAD_STATES)
def test_setstate_takes_only_a_state_getstate_could_give(state, error):
    unmade = Condition.__new__(Condition)
    with pytest.raises(error):
        unmade.__setstate__(state)
    with pytest.raises(TypeError, match="never initialized"):
        unmade.text  # noqa: B018  (still unmade)
    made = Condition("kept")
    made.__setstate__(("other", False))  # a made Condition never changes
    assert made.text == "kept" and made.words == ("kept",)
