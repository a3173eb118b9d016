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
With ``quoted_literals=True``, ``"..."`` is one word or phrase taken as
written, parentheses and operators included (``quote_word`` writes one).
A Condition does not change once made, and pickles as its text and options.

Thread safety: a Condition may be shared between threads; the word test is
called on the calling thread, with the interpreter lock held.
"""

from ._condengine import (Condition, RefusalReason, RefusedCondition, __version__,
                          quote_word)

__all__ = ["Condition", "RefusalReason", "RefusedCondition", "__version__", "quote_word"]
