"""Hostile objects for the reliability tests, and outcomes that can be
compared: our modules' against the plain-Python baseline's."""
import types

from hypothesis import strategies as st

from tests.contract.support import HostileError, KeyErrorKind, NotAnException, Raises


class AttributeErrorKind(AttributeError):
    pass


ERRORS = st.sampled_from([KeyError("k"), KeyErrorKind("k"), AttributeErrorKind("a"), HostileError("h"),
                          NotAnException("n"), ValueError("v"), TypeError("t"), RuntimeError("r"),
                          MemoryError()])

# Texts of every kind: lone surrogates, controls, white space of all sorts, huge.
TEXTS = st.one_of(st.text(), st.text(alphabet=st.characters(blacklist_categories=())),
                  st.sampled_from(["", " ", "\x1c", "\u2028", "\ud800", "a" * 100_000, "İ", "ß", "\x00"]))


class Hostile(Raises):
    """A value whose truth test, text form, equality and lookups each either
    work or raise, as drawn."""

    def __init__(self, failures):
        super().__init__(None)
        self.failures = failures

    def _fail(self, use):
        if use in self.failures:
            raise self.failures[use]
        return NotImplemented

    def __repr__(self):
        return "Hostile({!r})".format(self.failures)


HOSTILE = st.builds(Hostile, st.dictionaries(st.sampled_from(["__bool__", "__str__", "__eq__", "__getitem__"]),
                                             ERRORS))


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
