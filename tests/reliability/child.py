"""A call run in a forked child process within a time budget, so that a hang
or a crash fails the case that made it, not the whole run."""
import multiprocessing
import select

import pytest

BUDGET_SECONDS = 5


def _answer_in_child(function, args, answer):
    answer.send(function(*args))


def in_child(function, *args, traps=None, budget=BUDGET_SECONDS):
    """What `function(*args)` returns, run in a forked child within
    `budget` seconds; with `traps`, nothing may have connected to its
    listener."""
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=_answer_in_child, args=(function, args, send))
    child.start()
    child.join(budget)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("still running after {} s".format(budget))
    assert child.exitcode == 0, "the child died with exit code {}".format(child.exitcode)
    if traps is not None:
        assert select.select([traps.listener], [], [], 0)[0] == [], "something connected to the listener"
    return receive.recv()
