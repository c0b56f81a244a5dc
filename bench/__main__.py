"""python3 -m bench: ours against the plain-Python baseline, interleaved round
by round in one process; prints medians and ratios against the goals."""
import argparse
import gc
import logging
import statistics
import sys
import threading
import time
import types

import bench_attribute_floor
from bench import baseline
from quarvel import journal
from quarvel.auth import saml

FULL_SIZES = (1_000, 10_000, 100_000, 1_000_000)


def per_call(function, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        function()
    return (time.perf_counter() - start) / repeat


def interleaved(cases, rounds, repeat, measure=per_call):
    """Seconds per call of each case, one sample per round, as `measure`
    takes them; every round runs every case once, in an order that rotates
    so that no case always goes first."""
    names = list(cases)
    samples = {name: [] for name in names}
    for name in names:
        measure(cases[name], 1)  # first calls fill caches: not kept
    for round_number in range(rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].append(measure(cases[name], repeat))
    return samples


class Report:
    def __init__(self):
        self.rows = []

    def row(self, what, ours, other, goal=None, unit="µs"):
        """`ours` and `other`: one sample per round. The ratio is the median
        of the rounds' own ratios, which the machine's drift from one round
        to the next leaves alone."""
        self.rows.append(self._medians(what, ours, other, unit) + (goal, None))

    def absolute_row(self, what, ours, other, goal, unit="ms"):
        """A row whose goal bounds the median of `ours` itself, in `unit`,
        rather than the ratio, which is shown all the same."""
        self.rows.append(self._medians(what, ours, other, unit) + (None, goal))

    @staticmethod
    def _medians(what, ours, other, unit):
        ratio = statistics.median(mine / theirs for mine, theirs in zip(ours, other))
        return what, statistics.median(ours), statistics.median(other), ratio, unit

    def print(self, title, check_goals):
        print("\n" + title)
        print("{:<48} {:>12} {:>12} {:>7}  {}".format("what", "ours", "yardstick", "ratio", "goal"))
        missed = 0
        for what, ours, other, ratio, unit, goal, absolute_goal in self.rows:
            scale = 1e6 if unit == "µs" else 1e3
            verdict = ""
            if goal is not None or absolute_goal is not None:
                met = ratio <= goal if goal is not None else ours * scale <= absolute_goal
                missed += not met
                bound = "{:.2f}".format(goal) if goal is not None else "{:.2f} {}".format(absolute_goal, unit)
                verdict = "≤ {} {}".format(bound, ("met" if met else "MISSED") if check_goals else "")
            print("{:<48} {:>9.3f} {} {:>9.3f} {} {:>7.3f}  {}".format(what, ours * scale, unit, other * scale, unit,
                                                                     ratio, verdict))
        return missed


# --- the user-mapping scan -------------------------------------------------

class User:
    def __init__(self, number):
        self.id = number
        self.name = "User {}".format(number)
        self.email = "User.{}@Example.ORG".format(number)
        self.role = "reader"
        self.active = True


class Answer:
    """The toolkit's answer after a processed response."""

    def __init__(self, email):
        self.email = email

    def get_attributes(self):
        return {"mail": [self.email], "cn": ["someone"]}

    def get_nameid(self):
        return self.email


def mapping(cls, users, email):
    instance = object.__new__(cls)
    instance.users = users
    instance.saml_auth_attribute = "mail"
    instance.user_config_attribute = "email"
    instance.saml_auth = Answer(email)
    return instance


def scan_goal(size, debian):
    if debian:
        return 0.25 if size <= 10_000 else 0.40
    return 0.20 if size in (1_000, 100_000) else None


def longest_stall(call, repeat):
    """A `measure` for `interleaved`: the longest another thread, ticking
    every 0.2 ms, waits for the interpreter while `call` runs `repeat` times."""
    stop, started, gaps = threading.Event(), threading.Event(), [0.0]

    def tick():
        last = time.perf_counter()
        started.set()
        while not stop.is_set():
            time.sleep(0.0002)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now
    ticker = threading.Thread(target=tick)
    ticker.start()
    started.wait()
    time.sleep(0.002)  # the ticker's start is not the call's doing
    del gaps[:]
    for _ in range(repeat):
        call()
    stop.set()
    ticker.join()
    return max(gaps, default=0.0)


def bench_scan(report, sizes, rounds, debian, stall_size):
    for size in sizes:
        users = {"user{}".format(n): User(n) for n in range(size)}
        email = "user.{}@example.org".format(max(size - 3, 0))
        ours = mapping(saml.SamlIDPConfig, users, email)
        plain = mapping(baseline.UserMapping, users, email)
        assert ours.get_user_id() == plain.get_user_id() == "user{}".format(max(size - 3, 0))

        def floor():
            for _, user in users.items():
                getattr(user, "email")

        def c_floor():
            bench_attribute_floor.fetch_attributes(users, "email")
        repeat = max(1, 200_000 // max(size, 1))
        samples = interleaved({"ours": ours.get_user_id, "plain": plain.get_user_id, "floor": floor,
                               "C floor": c_floor}, rounds, repeat)
        unit = "µs" if size < 100_000 else "ms"
        report.row("scan, {:,} users".format(size), samples["ours"], samples["plain"], scan_goal(size, debian), unit)
        report.row("scan / attribute-fetch floor, {:,} users".format(size), samples["ours"], samples["floor"], 1.3,
                   unit)
        report.row("scan / C attribute-fetch floor, {:,} users".format(size), samples["ours"], samples["C floor"],
                   1.10 if debian else None, unit)
        if size == stall_size:
            # Two calls a sample: at 1M users ours runs long enough for the
            # ticker to ask for the interpreter (after 5 ms of waiting) ten times.
            stalls = interleaved({"ours": ours.get_user_id, "plain": plain.get_user_id}, rounds, 2, longest_stall)
            report.absolute_row("  stall of a ticking thread, {:,} users".format(size), stalls["ours"],
                                stalls["plain"], 6.0)
        gc.collect()


# --- the log filter ----------------------------------------------------------

class NoEmit(logging.Handler):
    def emit(self, record):
        pass


def on_fresh_records(extra, batch=1_000):
    """A `measure` for `interleaved`: seconds per call of a filter on one
    fresh record each, made before the clock starts in batches small enough
    to stay in the caches, as the record that logger.info has just made is."""
    def measure(call, repeat):
        seconds, batches = 0.0, max(1, repeat // batch)
        for _ in range(batches):
            records = [logging.LogRecord("bench", logging.INFO, __file__, 1, "a message", None, None)
                       for _ in range(batch)]
            for record in records:
                record.__dict__.update(extra or {})
            start = time.perf_counter()
            for record in records:
                call(record)
            seconds += time.perf_counter() - start
        return seconds / (batches * batch)
    return measure


def bench_filter(report, rounds, repeat, debian):
    # "bare": a filter that does nothing, in C: what logging's own call of any
    # filter costs, which no filter can go below.
    filters = {"none": None, "ours": journal.CustomFieldsFillerFilter(),
               "plain": baseline.CustomFieldsFillerFilter(), "bare": types.SimpleNamespace(filter=bool)}
    loggers, handlers = {}, {}
    for name, record_filter in filters.items():
        logger = logging.getLogger("bench.journal." + name)
        logger.propagate = False
        logger.setLevel(logging.INFO)
        handlers[name] = NoEmit()
        if record_filter is not None:
            handlers[name].addFilter(record_filter)
        logger.addHandler(handlers[name])
        loggers[name] = logger
    for kind, extra in [("without user_id", None), ("with user_id", {"user_id": "u1"})]:
        infos = interleaved({name: (lambda logger=logger: logger.info("a message", extra=extra))
                             for name, logger in loggers.items()}, rounds, repeat)
        report.row("logger.info with our filter / none, {}".format(kind), infos["ours"], infos["none"],
                   1.03 if debian else None)
        report.row("  the same with the Python filter", infos["plain"], infos["none"])
        # The filters' own share, measured at the handler's filter step, where
        # it is not lost in the noise of a whole logger.info. Each call gets a
        # record of its own, made before the clock starts, as logger.info
        # hands a fresh one to the filters.
        steps = interleaved({name: handler.filter for name, handler in handlers.items()}, rounds, repeat,
                            on_fresh_records(extra))
        added = {name: [step - none for step, none in zip(steps[name], steps["none"])]
                 for name in ("ours", "plain", "bare")}
        # With a user_id already there neither filter has work of its own:
        # what remains is logging's call of a filter, so no goal is set.
        report.row("filter's added cost, records {}".format(kind), added["ours"], added["plain"],
                   0.20 if debian and extra is None else None)
        report.row("  our added cost / logging's call of a bare filter", added["ours"], added["bare"])


# --- the views ---------------------------------------------------------------

def bench_views(report, sizes, rounds, repeat):
    from bench import hosts  # the real Pyramid, toolkit and pysaml2
    pair = hosts.HostPair()
    sso = interleaved({"ours": pair.ours.sso_start, "plain": pair.plain.sso_start}, rounds, repeat)
    report.row("SSO start view", sso["ours"], sso["plain"], 1.00)
    calls = rounds * repeat + 1  # each measured case's calls, its warm-up among them
    for size, goal in sizes:
        first = size == sizes[0][0]
        # Ours logs in more often at the first size: once per call of the replay cases too.
        pair.set_users({"user{}".format(n): User(n) for n in range(size)}, "user{}".format(size - 3),
                       calls * (6 if first else 2))
        callback = interleaved({"ours": pair.ours.callback, "plain": pair.plain.callback}, rounds, repeat)
        report.row("callback view, {:,} users".format(size), callback["ours"], callback["plain"], None, "ms")
        login = interleaved({"ours": pair.ours.whole_login, "plain": pair.plain.whole_login}, rounds, repeat)
        report.row("whole login, {:,} users".format(size), login["ours"], login["plain"], goal, "ms")
        if first:
            guarded = interleaved({"guard": pair.response_guard(), "login": pair.ours.whole_login}, rounds, repeat)
            report.row("  response guard / our whole login", guarded["guard"], guarded["login"], 0.03, "ms")
            bench_encrypted_guard(report, size, calls, rounds, repeat)
            bench_replay_stores(report, pair, rounds, repeat)


def bench_encrypted_guard(report, size, calls, rounds, repeat):
    """Logins whose assertion is encrypted: the guard decrypts it (the
    login's one decryption: the toolkit is handed the session key) and scans
    its plaintext."""
    from bench import hosts
    pair = hosts.HostPair(encrypted=True)
    pair.set_users({"user{}".format(n): User(n) for n in range(size)}, "user{}".format(size - 3), calls * 3)
    login = interleaved({"ours": pair.ours.whole_login, "plain": pair.plain.whole_login}, rounds, repeat)
    report.row("whole login, encrypted, {:,} users".format(size), login["ours"], login["plain"], 0.60, "ms")
    guarded = interleaved({"guard": pair.response_guard(), "decryption": pair.decryption(),
                           "login": pair.ours.whole_login}, rounds, repeat)
    report.row("  response guard / our whole login, encrypted", guarded["guard"], guarded["login"], None, "ms")
    beside = [guard - decryption for guard, decryption in zip(guarded["guard"], guarded["decryption"])]
    report.row("  the same less the login's decryption", beside, guarded["login"], 0.03, "ms")


def bench_replay_stores(report, pair, rounds, repeat):
    """Our whole login with each replay store, against one whose store
    answers at once without doing anything."""
    from tests.redis_server import RedisServer
    stores = {"none": types.SimpleNamespace(set=lambda *args, **kwargs: True), "embedded": None}
    server = RedisServer()
    if server.executable:
        stores["redis"] = server.start().url
    try:
        def login_with(store):
            def login():
                pair.saml_section["replay_cache"] = store
                pair.ours.whole_login()
            return login
        logins = interleaved({name: login_with(store) for name, store in stores.items()}, rounds, repeat)
    finally:
        pair.saml_section.pop("replay_cache", None)
        server.close()
    report.row("  embedded replay store / none, our whole login", logins["embedded"], logins["none"], 1.01, "ms")
    if "redis" in logins:
        report.row("  Redis replay store / none, our whole login", logins["redis"], logins["none"], None, "ms")
    else:
        print("Redis replay store: skipped, no redis-server")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m bench", description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round: checks that it runs")
    parser.add_argument("--rounds", type=int, help="15 unless given; 3 with --http")
    parser.add_argument("--http", action="store_true",
                        help="whole logins over HTTP instead, on waitress in two shapes (bench/http_logins.py)")
    arguments = parser.parse_args(argv)
    if arguments.http:
        from bench import http_logins
        return http_logins.main(arguments.smoke, arguments.rounds)
    debian = sys.executable.startswith("/usr/bin/")
    version = "Python {}.{} ({})".format(*sys.version_info[:2], sys.executable)
    rounds = 1 if arguments.smoke else arguments.rounds or 15
    if arguments.smoke:
        sizes, view_sizes, filter_repeat, view_repeat = (10,), ((10, 0.97),), 10, 1
    else:
        sizes = FULL_SIZES if debian else (1_000, 100_000)
        view_sizes, filter_repeat, view_repeat = ((1_000, 0.60), (100_000, 0.40)), 20_000, 20
    # The other threads' stall by the largest scan, on Debian's python3 (and
    # at the smoke size, so that it cannot rot).
    stall_size = sizes[-1] if debian or arguments.smoke else None
    report = Report()
    bench_scan(report, sizes, rounds, debian, stall_size)
    bench_filter(report, rounds, filter_repeat, debian)
    try:
        import pyramid, saml2, webtest  # noqa: F401
    except ImportError:
        print("views: skipped on {}, which lacks Pyramid, WebTest or pysaml2".format(version))
    else:
        bench_views(report, view_sizes, rounds, view_repeat)
    missed = report.print("{}: medians of {} interleaved rounds".format(version, rounds), not arguments.smoke)
    return 1 if missed and not arguments.smoke else 0


if __name__ == "__main__":
    sys.exit(main())
