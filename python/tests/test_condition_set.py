"""condengine.ConditionSet: every match against each condition evaluated
alone, building from conditions and texts, refusals, the forms of present
words, the callback, word frequencies and the ids' lifetime."""

import gc
import pickle
import random
import weakref

import pytest

from condengine import Condition, ConditionSet, RefusalReason, RefusedCondition

VOCABULARY = ["phone", "mary", "sue", "spam", "ab", "b", "cd", "d", "efg", "f", "gh", "h",
              "ij", "j"]


def random_condition(rng, depth):
    """A condition text over VOCABULARY, nested up to `depth`."""
    roll = rng.random()
    if depth == 0 or roll < 0.3:
        return rng.choice(VOCABULARY)
    if roll < 0.45:
        return "not " + random_condition(rng, depth - 1)
    operator = rng.choice(["and", "or"])
    return (f"({random_condition(rng, depth - 1)}) {operator} "
            f"({random_condition(rng, depth - 1)})")


def random_conditions(seed, count):
    """(id, Condition) pairs: random ones the engine takes, and fixed ones of
    every kind the set treats apart."""
    rng = random.Random(seed)
    conditions = [
        ("never", Condition("phone and not phone")),
        ("no word", Condition("not spam")),
        ("no word either", Condition("not (mary and sue)")),
        ("always", Condition("spam or not spam")),
        ("twelve", Condition(f"({' and '.join(VOCABULARY[:6])}) or not "
                             f"({' or '.join(VOCABULARY[6:12])})")),
        ("six, none required", Condition("(ab and b and cd) or (d and efg and f)")),
    ]
    while len(conditions) < count:
        try:
            conditions.append((len(conditions), Condition(random_condition(rng, 4))))
        except RefusedCondition as error:
            assert error.reason in (RefusalReason.TOO_MANY_NODES, RefusalReason.TOO_MANY_WORDS)
    return conditions


def holding_alone(conditions, present):
    return [id for id, condition in conditions if condition.evaluate_words(present)]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_match_is_each_condition_evaluated_alone(seed):
    conditions = random_conditions(seed, 300)
    alerts = ConditionSet(conditions)
    assert len(alerts) == len(conditions)
    assert alerts.ids == [id for id, _ in conditions]
    assert alerts.never_true_count == sum(c.never_true for _, c in conditions)
    rng = random.Random(seed)
    presents = [set(), set(VOCABULARY)] + [
        set(rng.sample(VOCABULARY, rng.randint(1, 6))) for _ in range(200)]
    for present in presents:
        expected = holding_alone(conditions, present)
        assert alerts.match(present) == expected, present
        assert alerts.any_holds(present) is bool(expected), present
        # The same words as word ids, shuffled and repeated, among words
        # that are not the set's.
        ids = [alerts.find_word(word) for word in present] * 2
        rng.shuffle(ids)
        assert alerts.match(ids + ["zebra"]) == expected, present


def test_word_frequencies_change_no_match():
    conditions = random_conditions(4, 200)
    alerts = ConditionSet(conditions)
    rng = random.Random(4)
    presents = [set(rng.sample(VOCABULARY, rng.randint(0, 5))) for _ in range(100)]
    expected = [holding_alone(conditions, present) for present in presents]
    frequencies = [
        {word: rng.randint(0, 1000) for word in rng.sample(VOCABULARY, 7)},  # some words
        [rng.randint(0, 5) for _ in alerts.words],  # by word id, many equal
        range(len(alerts.words), 0, -1),
        [],
    ]
    for given in frequencies:
        alerts.set_word_frequencies(given)
        assert [alerts.match(present) for present in presents] == expected
        assert [alerts.any_holds(present) for present in presents] == [bool(e) for e in expected]


def test_match_of_texts_is_each_condition_matching_alone():
    conditions = random_conditions(5, 200)
    alerts = ConditionSet(conditions)
    rng = random.Random(5)
    for _ in range(200):
        words = rng.sample(VOCABULARY + ["zebra", "MARY", "Phone"], rng.randint(0, 6))
        line = " ".join(words)
        assert alerts.match(alerts.words_in(line)) == [
            id for id, condition in conditions if condition.matches(line)], line


def test_words_ids_and_lookups():
    alerts = ConditionSet([(10, "Phone and (mary or sue)"), ("b", "not spam"),
                           (10, "sue or Phone  Up ")])
    assert alerts.words == ["phone", "mary", "sue", "spam", "phone  up"]
    assert alerts.ids == [10, "b", 10]  # any objects, repeats allowed
    assert [alerts.find_word(word) for word in alerts.words] == [0, 1, 2, 3, 4]
    assert alerts.find_word("Phone") is None and alerts.find_word("zebra") is None
    assert alerts.words_in("PHONE  UP, Mary") == [0, 1, 4]
    assert alerts.words_in("été spam") == [3]
    assert alerts.match(["sue"]) == ["b", 10]  # in order of addition
    assert alerts.match(["phone", "mary", "spam"]) == [10]
    assert repr(alerts) == "<condengine.ConditionSet of 3 conditions and 5 words>"


def test_conditions_come_from_conditions_texts_mappings_and_pairs():
    quoted = Condition('"a (b" or c', quoted_literals=True)
    expected = ["a (b", "c", "d"]
    for conditions in [
        {1: quoted, 2: "d"},
        [(1, quoted), [2, "d"]],
        ((id, condition) for id, condition in [(1, quoted), (2, "d")]),
    ]:
        alerts = ConditionSet(conditions)
        assert (alerts.ids, alerts.words) == ([1, 2], expected)
    # quoted_literals reads the texts; a Condition keeps its own options.
    alerts = ConditionSet({1: '"x or y"', 2: Condition('"z"')}, quoted_literals=True)
    assert alerts.words == ["x or y", '"z"']
    alerts.add(3, '"u v"')
    alerts.add(4, '"w"', quoted_literals=True)
    assert alerts.words[2:] == ['"u v"', "w"]
    assert ConditionSet().words == [] and len(ConditionSet()) == 0


@pytest.mark.parametrize("conditions", [
    [1, 2],                 # items that are not pairs
    [(1, "a", 2)],
    ["ab"],                 # a str is no pair
    [(1, b"phone")],        # a condition is a Condition or a str
    {1: None},
    5,                      # not iterable
])
def test_malformed_conditions_are_type_errors(conditions):
    with pytest.raises(TypeError):
        ConditionSet(conditions)


@pytest.mark.parametrize("text,reason,column", [
    ("phone and (mary", RefusalReason.UNBALANCED_PARENTHESES, 11),
    ("été and (mary", RefusalReason.UNBALANCED_PARENTHESES, 9),
    ("a not b", RefusalReason.NOT_BETWEEN_OPERANDS, 3),
    ("", RefusalReason.NOTHING_TO_SEARCH_FOR, 1),
])
def test_a_refused_condition_raises_and_leaves_the_set_unchanged(text, reason, column):
    alerts = ConditionSet({1: "phone"})
    with pytest.raises(RefusedCondition) as caught:
        alerts.add("new", text)
    error = caught.value
    assert (error.reason, error.column, error.condition, error.id) == (reason, column, text, "new")
    assert str(error) == str(pytest.raises(RefusedCondition, Condition, text).value)
    assert (len(alerts), alerts.ids, alerts.words) == (1, [1], ["phone"])
    alerts.add(2, "mary")
    assert alerts.match(["mary"]) == [2]

    with pytest.raises(RefusedCondition) as caught:
        ConditionSet([(1, "phone"), (2, text), (3, "sue")])
    assert (caught.value.id, caught.value.reason) == (2, reason)
    assert RefusedCondition.id is None  # for a Condition refused alone
    with pytest.raises(RefusedCondition) as caught:
        Condition(text)
    assert caught.value.id is None


def test_present_words_in_every_form():
    alerts = ConditionSet({1: "phone and mary", 2: "not sue"})
    assert alerts.match(iter([0, "mary"])) == [1, 2]
    assert alerts.match({"phone": 1, "mary": 2}) == [1, 2]  # a mapping's keys
    assert alerts.match((True, 0)) == [1, 2]  # True is 1
    assert alerts.match([2, 2, "unknown"]) == []
    for wrong in ["phone", b"phone"]:  # one text would be read as its letters
        with pytest.raises(TypeError):
            alerts.match(wrong)
        with pytest.raises(TypeError):
            alerts.any_holds(wrong)
    for wrong in [[1.0], [None], [b"phone"], 7]:
        with pytest.raises(TypeError):
            alerts.match(wrong)
    for outside in [3, -1, 2**64, 2**200]:  # not one of the set's word ids
        with pytest.raises(IndexError):
            alerts.match([0, outside])
        with pytest.raises(IndexError):
            alerts.any_holds([outside])
    with pytest.raises(UnicodeEncodeError):
        alerts.match(["\ud800"])

    class BadIndex:
        def __index__(self):
            raise ArithmeticError("no index")

    with pytest.raises(ArithmeticError):
        alerts.match([BadIndex()])
    assert ConditionSet().match([]) == [] and not ConditionSet().any_holds(["a"])


def test_on_holding_is_called_in_order_after_the_match():
    alerts = ConditionSet([(3, "a or b"), (1, "not c"), (2, "b")])
    called = []
    assert alerts.match(["b"], called.append) is None
    assert called == [3, 1, 2]

    def stop_at_one(id):
        called.append(id)
        if id == 1:
            raise LookupError(id)

    called.clear()
    with pytest.raises(LookupError):
        alerts.match(["b"], on_holding=stop_at_one)
    assert called == [3, 1]

    # The callback may use the set, adding to it as well.
    seen = []

    def add_and_match(id):
        seen.append((id, alerts.match(["b"])))
        alerts.add(id + 10, "b")

    alerts.match(["b"], add_and_match)
    assert seen == [(3, [3, 1, 2]), (1, [3, 1, 2, 13]), (2, [3, 1, 2, 13, 11])]
    assert alerts.ids == [3, 1, 2, 13, 11, 12]


def test_malformed_frequencies():
    alerts = ConditionSet({1: "phone and mary"})
    with pytest.raises(OverflowError):
        alerts.set_word_frequencies([1, -1])
    with pytest.raises(OverflowError):
        alerts.set_word_frequencies({"mary": 2**64})
    for wrong in [[1.5], {"mary": "often"}, {1: 2}, 3]:
        with pytest.raises(TypeError):
            alerts.set_word_frequencies(wrong)
    alerts.set_word_frequencies({"zebra": 1, "mary": 5})  # words the set lacks: ignored
    assert alerts.match(["phone", "mary"]) == [1]


def test_a_cycle_through_an_id_is_collected():
    class Subscriber:
        pass

    subscriber = Subscriber()
    subscriber.alerts = ConditionSet([(subscriber, "phone")])
    assert subscriber.alerts.match([0]) == [subscriber]
    gone = weakref.ref(subscriber)
    del subscriber
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_set_is_not_pickled(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(ConditionSet({1: "phone"}), protocol)


def test_the_collector_may_run_while_a_set_is_made():
    # Making the set runs Python code (the iterable, the ids), which may run
    # the garbage collector before the set exists; it visits the set then.
    def conditions():
        for number in range(3):
            gc.collect()
            yield [number], "w%d and x%d" % (number, number)

    for _ in range(20):
        alerts = ConditionSet(conditions())
        gc.collect()
    assert alerts.ids == [[0], [1], [2]]
    assert alerts.match(["w1", "x1"]) == [[1]]


def test_large_sets_use_the_table_and_bit_reports():
    # Many conditions that hold at once, of up to twelve words.
    words = [f"w{i}" for i in range(12)]
    conditions = [(i, Condition(" or ".join(words[: 1 + i % 12]))) for i in range(2000)]
    alerts = ConditionSet(conditions)
    for present in [set(), {"w0"}, {"w11"}, {"w5", "w7"}, set(words)]:
        assert alerts.match(present) == holding_alone(conditions, present)
