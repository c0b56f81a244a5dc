"""python3 -m bench --http: whole logins over real HTTP, ours against the
yardstick, each served by waitress on loopback in two shapes, all sharing
one redis-server as the replay store:

  A: one process with four worker threads;
  B: four processes with one worker thread each, on ports of their own, the
     load generator's connections spread over them in turn, two each.

The load comes from client processes of their own, one per connection, so
that none of its work is in the hosts' processes. A login is the SSO start
(a GET, its redirect not followed, its cookies kept) and the POST of a fresh
pysaml2-signed response to the callback, which must redirect to the return
address and sign in the response's user. The hosts' CPU and context
switches are read from /proc, over all their threads.

Run as `python3 -m bench.http_logins serve IMPLEMENTATION THREADS IDP_CERT
REPLAY_URL`, it is one host process: it prints "ready PORT" once it listens.
"""
import contextlib
import http.client
import logging
import multiprocessing
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import types
import urllib.parse

import redis
import waitress.server
import webob

from bench import baseline_views, hosts
from demo import host, state
from quarvel.views.login import portal
from tests.redis_server import RedisServer

ROOT = pathlib.Path(__file__).resolve().parents[1]
USERS = 1_000
CONNECTIONS = 8
SHAPES = {"A": (1, 4), "B": (4, 1)}  # processes, worker threads each
NAMES = {"ours": "ours", "plain": "yardstick"}
LOGIN_PATH = "/login/saml/bench"
SUCCESS = hosts.SITE + "/reports"


def user_table():
    return {"user{}".format(n): types.SimpleNamespace(email="User.{}@Example.ORG".format(n)) for n in range(USERS)}


# --- a host process ----------------------------------------------------------

def serve(implementation, threads, idp_cert, replay_url):
    settings = hosts.auth_settings(hosts.toolkit_settings(idp_cert))
    section = settings["authentication_policies"]["saml"]
    if implementation == "ours":
        views = portal
        section["replay_cache"] = replay_url  # as a deployment gives it
    else:
        views = baseline_views
        # The yardstick takes a client only: the one ours makes from the URL.
        section["replay_cache"] = redis.Redis.from_url(replay_url, socket_timeout=2)
    app = hosts.wsgi_app(views, settings, types.SimpleNamespace(users=user_table()))
    # Its warning for every request that waits for a thread would cost the
    # shapes' I/O threads unequally, and fill the terminal.
    logging.getLogger("waitress.queue").setLevel(logging.ERROR)
    server = waitress.server.create_server(app, host="127.0.0.1", port=0, threads=int(threads), url_scheme="https")
    print("ready", server.effective_port, flush=True)
    # The yardstick's process runs the toolkit as it ships.
    with contextlib.nullcontext() if implementation == "ours" else hosts.toolkit_own_code():
        server.run()


class Deployment:
    """One shape of one implementation: its host processes, started."""

    def __init__(self, implementation, shape, idp_cert, replay_url):
        self.implementation, self.shape = implementation, shape
        self.key = shape, implementation
        processes, self.threads = SHAPES[shape]
        self.processes = [subprocess.Popen(
            [sys.executable, "-m", "bench.http_logins", "serve", implementation, str(self.threads), idp_cert,
             replay_url], stdout=subprocess.PIPE, text=True, cwd=ROOT) for _ in range(processes)]
        self.ports = []

    def wait_ready(self):
        for process in self.processes:
            line = process.stdout.readline().split()
            if line[:1] != ["ready"]:
                raise RuntimeError("a {} host did not start".format(self.implementation))
            self.ports.append(int(line[1]))

    @property
    def title(self):
        processes = len(self.processes)
        return "{}: {} process{} × {} thread{}, {}".format(
            self.shape, processes, "es" if processes > 1 else "", self.threads, "s" if self.threads > 1 else "",
            NAMES[self.implementation])

    def usage(self):
        """CPU seconds and (voluntary, involuntary) context switches so far,
        summed over the processes and all their threads."""
        ticks = os.sysconf("SC_CLK_TCK")
        cpu, switches = 0.0, [0, 0]
        for process in self.processes:
            with open("/proc/{}/stat".format(process.pid)) as stat:
                fields = stat.read().rpartition(")")[2].split()
            cpu += (int(fields[11]) + int(fields[12])) / ticks  # utime, stime
            tasks = "/proc/{}/task".format(process.pid)
            for task in os.listdir(tasks):
                with open("{}/{}/status".format(tasks, task)) as status:
                    for line in status:
                        name, _, value = line.partition(":")
                        if name in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                            switches[name.startswith("non")] += int(value)
        return cpu, switches

    def close(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait(10)
            process.stdout.close()


# --- the load ----------------------------------------------------------------

class Browser:
    """One client: a keep-alive connection to one host process, and its
    cookies, which a browser would send to both paths of a login."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.cookies = {}
        self.tickets = host.SecurityPolicy(hosts.AUTH_TICKET_SECRET).helper

    def request(self, method, path, body=None):
        """The response, read, and the cookies it set, which the jar now holds."""
        headers = {"Host": "sp.example"}
        if self.cookies:
            headers["Cookie"] = "; ".join("{}={}".format(*cookie) for cookie in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        self.connection.request(method, path, body, headers)
        response = self.connection.getresponse()
        response.read()
        set_now = {}
        for header in response.msg.get_all("Set-Cookie") or ():
            pair, _, attributes = header.partition(";")
            name, _, value = pair.strip().partition("=")
            if re.search(r"(?i)(^|;)\s*max-age=0\s*(;|$)", attributes):
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = set_now[name] = value
        return response, set_now

    def login(self, form, user_id):
        """(seconds, None) for a login that signed in `user_id`; else
        (seconds, what went wrong), "wrong user" when another was."""
        start = time.perf_counter()
        try:
            started, _ = self.request("GET", LOGIN_PATH + "?return_to=%2Freports")
            finished, set_now = self.request("POST", LOGIN_PATH + "/callback", form)
        except (OSError, http.client.HTTPException) as error:
            self.connection.close()  # it reconnects at the next request
            return time.perf_counter() - start, "{}: {}".format(type(error).__name__, error)
        seconds = time.perf_counter() - start
        if started.status != 302 or not (started.getheader("Location") or "").startswith(hosts.IDP_URL + "/sso?"):
            return seconds, "SSO start: {} {}".format(started.status, started.getheader("Location"))
        if finished.status != 302 or finished.getheader("Location") != SUCCESS:
            return seconds, "callback: {} {}".format(finished.status, finished.getheader("Location"))
        # The ticket this callback set, its digest checked with the host's secret.
        identity = self.tickets.identify(webob.Request.blank("/", headers={
            "Cookie": "auth_tkt=" + set_now.get("auth_tkt", "")}))
        if identity is None:
            return seconds, "callback: no valid auth ticket"
        return seconds, None if identity["userid"] == user_id else "wrong user"


def client(port, forms, taken, barrier, results):
    """A client process: logins from the shared `forms` until none are left."""
    latencies, failures, wrong, first_failure = [], 0, 0, None
    try:
        browser = Browser(port)
        browser.connection.connect()
        barrier.wait()
        while True:
            with taken.get_lock():
                index = taken.value
                taken.value += 1
            if index >= len(forms):
                break
            seconds, failure = browser.login(*forms[index])
            latencies.append(seconds)
            wrong += failure == "wrong user"
            failures += failure is not None and failure != "wrong user"
            first_failure = first_failure or failure
        browser.connection.close()
    except Exception as error:  # reported, so that the run ends rather than waits for this client
        failures, first_failure = failures + 1, first_failure or "client: {!r}".format(error)
    results.put((latencies, failures, wrong, first_failure, time.perf_counter()))


def run(deployment, forms):
    """One timed run of `forms` (each used once) against `deployment`."""
    context = multiprocessing.get_context("fork")
    taken, barrier, results = context.Value("l", 0), context.Barrier(CONNECTIONS + 1), context.Queue()
    # Each connection stays with one process, as behind a balancer of
    # connections: sending each client's logins to the processes in turn
    # makes these closed-loop clients bunch up behind one another, which
    # cost a fifth of the logins/s and tripled p99 in a trial.
    ports = deployment.ports
    clients = [context.Process(target=client, args=(ports[number % len(ports)], forms, taken, barrier, results))
               for number in range(CONNECTIONS)]
    for process in clients:
        process.start()
    cpu_before, switches_before = deployment.usage()
    start = time.perf_counter()
    barrier.wait(60)
    answers = [results.get(timeout=600) for _ in clients]
    for process in clients:
        process.join()
    cpu_after, switches_after = deployment.usage()
    logins = len(forms)
    latencies = sorted(seconds for answer in answers for seconds in answer[0])
    return types.SimpleNamespace(
        rate=logins / (max(answer[4] for answer in answers) - start),
        p50=percentile(latencies, 0.50), p99=percentile(latencies, 0.99), cpu=(cpu_after - cpu_before) / logins,
        voluntary=(switches_after[0] - switches_before[0]) / logins,
        involuntary=(switches_after[1] - switches_before[1]) / logins,
        failures=sum(answer[1] for answer in answers), wrong=sum(answer[2] for answer in answers),
        first_failure=next((answer[3] for answer in answers if answer[3]), None))


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def warm_up(deployment, forms):
    """A few logins on each host process, untimed: its first ones fill caches."""
    for number, form in enumerate(forms):
        browser = Browser(deployment.ports[number % len(deployment.ports)])
        _, failure = browser.login(*form)
        browser.connection.close()
        if failure is not None:
            raise AssertionError("{}: a warm-up login failed: {}".format(deployment.title, failure))


# --- the signed responses ----------------------------------------------------

SIGNER = None


def start_signer(keys, settings):
    global SIGNER
    SIGNER = hosts.identity_provider(keys, settings)


def signed(user_number):
    """A login's form: its urlencoded body and the user it must sign in."""
    form = hosts.signed_form(SIGNER, "user.{}@example.org".format(user_number))
    return urllib.parse.urlencode(form), "user{}".format(user_number)


def signed_forms(keys, count):
    """`count` forms, each for a user drawn at random, signed side by side
    (pysaml2 runs xmlsec1 for each, about 40 ms) before any run starts."""
    numbers = random.Random(7).choices(range(USERS), k=count)
    workers = max(1, len(os.sched_getaffinity(0)) - 1)
    with multiprocessing.get_context("fork").Pool(workers, start_signer, (keys, hosts.toolkit_settings(keys.cert))) \
            as pool:
        return pool.map(signed, numbers, chunksize=8)


# --- the report --------------------------------------------------------------

FIELDS = ("rate", "p50", "p99", "cpu", "voluntary", "involuntary")


def print_run(deployment, sample):
    print("  {:<36} {:7.1f} logins/s, p50 {:5.1f} ms, p99 {:5.1f} ms, CPU {:5.2f} ms/login".format(
        deployment.title, sample.rate, sample.p50 * 1e3, sample.p99 * 1e3, sample.cpu * 1e3), flush=True)


def report(deployments, runs, rounds, logins):
    print("\nHTTP logins on loopback: waitress, one Redis replay store, {:,} users, {} client connections, "
          "{:,} logins a run; medians of {} round{}".format(USERS, CONNECTIONS, logins, rounds,
                                                            "s" if rounds > 1 else ""))
    print("{:<36} {:>9} {:>9} {:>9} {:>12}   {}".format("shape, implementation", "logins/s", "p50", "p99",
                                                       "CPU/login", "context switches/login"))
    for deployment in deployments:
        median = {field: statistics.median(getattr(sample, field) for sample in runs[deployment.key])
                  for field in FIELDS}
        print("{:<36} {:>9.1f} {:>6.1f} ms {:>6.1f} ms {:>9.2f} ms   {:.1f} voluntary, {:.2f} involuntary".format(
            deployment.title, median["rate"], median["p50"] * 1e3, median["p99"] * 1e3, median["cpu"] * 1e3,
            median["voluntary"], median["involuntary"]))
    print("\n{:<36} {:>9} {:>9} {:>9} {:>12}".format("ratio, median of the rounds' own", "logins/s", "p50", "p99",
                                                     "CPU/login"))
    for what, mine, theirs in [("B / A, ours", ("B", "ours"), ("A", "ours")),
                               ("B / A, yardstick", ("B", "plain"), ("A", "plain")),
                               ("ours / yardstick, A", ("A", "ours"), ("A", "plain")),
                               ("ours / yardstick, B", ("B", "ours"), ("B", "plain"))]:
        ratios = [statistics.median(getattr(one, field) / getattr(other, field)
                                    for one, other in zip(runs[mine], runs[theirs]))
                  for field in FIELDS[:4]]
        print("{:<36} {:>9.3f} {:>9.3f} {:>9.3f} {:>12.3f}".format(what, *ratios))


def main(smoke=False, rounds=None):
    """Every shape of both implementations, a run each per round, in an
    order that rotates from round to round; 1 when a login failed or
    signed in another user than its response's."""
    rounds = 1 if smoke else rounds or 3
    logins = 4 * CONNECTIONS if smoke else 800
    warm_ups = 1 if smoke else 4  # per worker thread
    server = RedisServer()
    if not server.executable:
        print("HTTP logins: no redis-server (Debian's redis-server package)")
        return 1
    key_folder = tempfile.TemporaryDirectory(prefix="quarvel-bench-http-")
    keys = state.make_key_pair(key_folder.name, "bench-idp", days=2)
    server.start()
    deployments = [Deployment(implementation, shape, keys.cert, server.url)
                   for shape in SHAPES for implementation in NAMES]
    runs = {deployment.key: [] for deployment in deployments}
    try:
        warm_up_forms = [warm_ups * len(deployment.processes) * deployment.threads for deployment in deployments]
        forms = signed_forms(keys, sum(warm_up_forms) + rounds * len(deployments) * logins)
        for deployment, count in zip(deployments, warm_up_forms):
            deployment.wait_ready()
            warm_up(deployment, forms[:count])
            del forms[:count]
        for round_number in range(rounds):
            print("round {} of {}".format(round_number + 1, rounds), flush=True)
            shift = round_number % len(deployments)
            for deployment in deployments[shift:] + deployments[:shift]:
                runs[deployment.key].append(run(deployment, forms[:logins]))
                del forms[:logins]
                print_run(deployment, runs[deployment.key][-1])
    finally:
        for deployment in deployments:
            deployment.close()
        server.close()
        key_folder.cleanup()
    report(deployments, runs, rounds, logins)
    samples = [sample for deployment in deployments for sample in runs[deployment.key]]
    failures, wrong = sum(sample.failures for sample in samples), sum(sample.wrong for sample in samples)
    print("failed logins: {}, wrong users signed in: {}".format(failures, wrong))
    for deployment in deployments:
        for sample in runs[deployment.key]:
            if sample.first_failure:
                print("  {}: first failure: {}".format(deployment.title, sample.first_failure))
    return 1 if failures or wrong else 0


if __name__ == "__main__":
    if sys.argv[1:2] != ["serve"]:
        sys.exit("usage: python3 -m bench.http_logins serve IMPLEMENTATION THREADS IDP_CERT REPLAY_URL")
    serve(*sys.argv[2:])
