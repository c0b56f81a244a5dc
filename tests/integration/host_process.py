"""One host of the integration tests served by waitress in a process of its
own: python3 -m tests.integration.host_process PORT IDP_CERT THREADS
[REPLAY_CACHE_URL]. It prints "ready" once it listens. HostProcess starts
one and talks to it."""
import http.client
import pathlib
import socket
import subprocess
import sys
import urllib.parse

import waitress.server

from tests.integration import peers

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main(port, idp_cert, threads, replay_cache=None):
    users = {"alice": peers.types.SimpleNamespace(email="alice@example.org")}
    extra = {} if replay_cache is None else {"replay_cache": replay_cache}
    app = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_cert)}, **extra), users).app
    server = waitress.server.create_server(app, host="127.0.0.1", port=int(port), url_scheme="https",
                                           threads=int(threads))
    print("ready", flush=True)
    server.run()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class HostProcess:
    """A waitress host in a process of its own, reached over loopback as the
    site sp.example."""

    def __init__(self, idp_cert, replay_cache=None, threads=2):
        self.port = free_port()
        arguments = [str(self.port), idp_cert, str(threads)] + ([] if replay_cache is None else [replay_cache])
        self.process = subprocess.Popen([sys.executable, "-m", "tests.integration.host_process", *arguments],
                                        stdout=subprocess.PIPE, text=True, cwd=ROOT)
        assert self.process.stdout.readline().strip() == "ready"

    def request(self, method, path, body=None, cookie=None, timeout=10):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Host": peers.SP_HOST}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            body = urllib.parse.urlencode(body)
        if cookie:
            headers["Cookie"] = cookie
        connection.request(method, path, body, headers)
        response = connection.getresponse()
        response.read()
        connection.close()
        return response

    def close(self):
        self.process.terminate()
        self.process.wait(10)


if __name__ == "__main__":
    main(*sys.argv[1:])
