"""CondEngine: boolean search conditions over plain text.

A condition such as ``phone and (mary or sue)`` is prepared once::

    import condengine
    condition = condengine.Condition("phone and (mary or sue)")
    condition.canonical      # '( b and( c or d ))'
    condition.words          # ('phone', 'mary', 'sue')
    condition.required       # ('phone',)
    condition.matches("Call Mary by phone")                  # True
    condition.evaluate(lambda word: word in {"phone", "sue"})  # True
    condition.evaluate_words({"phone"})                       # False

A refused condition raises RefusedCondition, a ValueError whose ``reason``
(a RefusalReason) and ``column`` (1-based, in characters) say why and where.
A Condition does not change once made, and pickles as its text.

Thread safety: a Condition may be shared between threads; the word test is
called on the calling thread, with the interpreter lock held.
"""

from ._condengine import Condition, RefusalReason, RefusedCondition, __version__

__all__ = ["Condition", "RefusalReason", "RefusedCondition", "__version__"]
