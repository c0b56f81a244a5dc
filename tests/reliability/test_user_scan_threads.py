"""The user scan of a large table while another thread edits it: the scan
lets other threads run between slices of its work, and every answer is still
that of one state of the table, never an error of iteration, a user missed
or one counted twice."""
import itertools
import sys
import threading
import time

from quarvel.auth import saml
from tests.reliability.child import in_child
from tests.reliability.hostile import outcome, record

USERS = 200_000
SCANS = 30
# The users the wanted value moves among: the first, one in the middle and
# the last, so that a scan reading the table in two states sees it twice or
# not at all.
HOLDERS = (("user", 0), ("user", USERS // 2), ("user", USERS - 1))


class Member:
    """A record of an ordinary class, which the scan reads without holding it."""

    def __init__(self, email):
        self.email = email


class Computed:
    """A record whose read runs Python code, where the interpreter may switch threads."""

    def __init__(self, email):
        self.value = email

    @property
    def email(self):
        return self.value


def namespaced(email):
    """A record of a type that keeps its attributes in a dict of its own."""
    return record(email=email)


KINDS = (Member, Member, Member, namespaced)


def _scans_while_edited():
    """The outcome of each scan, and how many scans saw edits made while they ran."""
    sys.setswitchinterval(0.0005)  # the editor asks for the interpreter soon after it waits
    table = {("user", n): KINDS[n % len(KINDS)]("user{}@x".format(n)) for n in range(USERS)}
    table[HOLDERS[0]] = Member("wanted@x")
    stop, edits = threading.Event(), [0]

    def edit():
        for n in itertools.count(1):
            if stop.is_set():
                return
            # One update moves the wanted value to the next holder, so every
            # state of the table has exactly one user with it.
            holder, previous = HOLDERS[n % len(HOLDERS)], HOLDERS[(n - 1) % len(HOLDERS)]
            table.update({previous: Member("was{}@x".format(n)), holder: (Member, Computed, namespaced)[n % 3](" Wanted@X")})
            # Users come and go and are replaced: the dict grows, shrinks and
            # is compacted under the scan.
            for k in range(20):
                table[("new", n, k)] = Member("new@x")
                table.pop(("new", n - 5, k), None)
            table[("user", n % USERS)] = KINDS[n % len(KINDS)]("other{}@x".format(n))
            edits[0] = n
            if n % 50 == 0:
                time.sleep(0.001)  # some slices pass on an unchanged table

    instance = object.__new__(saml.SamlIDPConfig)
    instance.users, instance.saml_auth_attribute, instance.user_config_attribute = table, "mail", "email"
    editor = threading.Thread(target=edit)
    editor.start()
    outcomes, overlapped = [], 0
    try:
        for _ in range(SCANS):
            before = edits[0]
            outcomes.append(outcome(lambda: instance._get_mapped_user_id({"mail": ["wanted@x"]})))
            overlapped += edits[0] != before
    finally:
        stop.set()
        editor.join()
    return outcomes, overlapped


def test_scans_while_another_thread_edits_the_table():
    outcomes, overlapped = in_child(_scans_while_edited, budget=60)
    assert [outcome for outcome in outcomes if outcome not in [("result", holder) for holder in HOLDERS]] == []
    assert overlapped > 0, "the editor never ran during a scan"
