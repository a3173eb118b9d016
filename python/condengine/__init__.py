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

``matches`` takes a str (searched as its UTF-8) or bytes (searched as they
are, never decoded): a word is present where its UTF-8 bytes occur, ``A`` to
``Z`` in either case. See ``help(condengine.Condition)``.

A refused condition raises RefusedCondition, a ValueError whose ``reason``
(a RefusalReason) and ``column`` (1-based, in characters) say why and where.
With ``quoted_literals=True``, ``"..."`` is one word or phrase taken as
written, parentheses and operators included (``quote_word`` writes one).
A Condition does not change once made, and pickles as its text and options.

A ConditionSet checks many conditions, each tagged with an id of yours,
against one text at once::

    alerts = condengine.ConditionSet({"calls": "phone and (mary or sue)",
                                      "clean": "not spam"})
    alerts.words                                # ['phone', 'mary', 'sue', 'spam']
    alerts.match(alerts.words_in("Call Mary by phone"))   # ['calls', 'clean']
    alerts.match(["phone", "spam"])                       # []
    alerts.any_holds([])                                  # True: 'clean'

``match`` takes the present words as words or as word ids (positions in
``words``), and gives the ids of the conditions that hold, in order of
addition, or calls ``on_holding`` with each.

Thread safety: a Condition may be shared between threads; the word test is
called on the calling thread, with the interpreter lock held. A ConditionSet
holds the interpreter lock throughout each call.
"""

from ._condengine import (Condition, ConditionSet, RefusalReason, RefusedCondition,
                          __version__, quote_word)

__all__ = ["Condition", "ConditionSet", "RefusalReason", "RefusedCondition", "__version__",
           "quote_word"]
