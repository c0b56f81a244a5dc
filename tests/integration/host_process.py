"""One host of the integration tests served by waitress in a process of its
own: python3 -m tests.integration.host_process PORT IDP_CERT REPLAY_CACHE_URL.
It prints "ready" once it listens."""
import sys

import waitress.server

from tests.integration import peers


def main(port, idp_cert, replay_cache):
    users = {"alice": peers.types.SimpleNamespace(email="alice@example.org")}
    app = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_cert)}, replay_cache=replay_cache),
                         users).app
    server = waitress.server.create_server(app, host="127.0.0.1", port=int(port), url_scheme="https", threads=2)
    print("ready", flush=True)
    server.run()


if __name__ == "__main__":
    main(*sys.argv[1:])
