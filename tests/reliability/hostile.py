"""Hostile objects for the reliability tests, and outcomes that can be
compared: our modules' against the plain-Python baseline's."""
import types

from hypothesis import strategies as st


class HostileError(Exception):
    pass


class KeyErrorKind(KeyError):
    pass


class AttributeErrorKind(AttributeError):
    pass


class NotAnException(BaseException):
    pass


ERRORS = st.sampled_from([KeyError("k"), KeyErrorKind("k"), AttributeErrorKind("a"), HostileError("h"),
                          NotAnException("n"), ValueError("v"), TypeError("t"), RuntimeError("r"),
                          MemoryError()])

# Texts of every kind: lone surrogates, controls, white space of all sorts, huge.
TEXTS = st.one_of(st.text(), st.text(alphabet=st.characters(blacklist_categories=())),
                  st.sampled_from(["", " ", "\x1c", "\u2028", "\ud800", "a" * 100_000, "İ", "ß", "\x00"]))


class Hostile:
    """A value whose truth test, text form, equality and lookups each either
    work or raise, as drawn."""

    def __init__(self, failures):
        self.failures = failures

    def _use(self, use):
        if use in self.failures:
            raise self.failures[use]

    def __bool__(self):
        self._use("bool")
        return True

    def __str__(self):
        self._use("str")
        return "hostile"

    def __eq__(self, other):
        self._use("eq")
        return False

    __hash__ = object.__hash__

    def __getitem__(self, key):
        self._use("getitem")
        raise KeyError(key)

    def __repr__(self):
        return "Hostile({!r})".format(self.failures)


HOSTILE = st.builds(Hostile, st.dictionaries(st.sampled_from(["bool", "str", "eq", "getitem"]), ERRORS))


class HostileMapping:
    """A mapping whose lookups of the keys in `failures` raise."""

    def __init__(self, entries, failures):
        self.entries = dict(entries)
        self.failures = failures

    def __getitem__(self, key):
        if key in self.failures:
            raise self.failures[key]
        return self.entries[key]

    def __setitem__(self, key, value):
        self.entries[key] = value

    def items(self):
        return self.entries.items()

    def __repr__(self):
        return "HostileMapping({!r}, {!r})".format(self.entries, self.failures)


def hostile_mapping(entries, keys):
    """`entries` as a dict, or as a mapping whose lookups of some of `keys` raise."""
    return st.one_of(st.just(entries), st.builds(HostileMapping, st.just(entries),
                                                 st.dictionaries(st.sampled_from(keys), ERRORS)))


def outcome(call):
    """What a call did, in a form two implementations can be compared by: its
    result, or its error's kind and arguments (texts as their text)."""
    try:
        return ("result", call())
    except BaseException as error:  # noqa: B902 - every kind is an outcome here
        return ("error", type(error), tuple(str(argument) for argument in error.args))


def record(**attributes):
    return types.SimpleNamespace(**attributes)
