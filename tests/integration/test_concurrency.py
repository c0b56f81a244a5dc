"""Both views served to many threads at once through the real Pyramid and
toolkit, for a bounded time: every response right, nothing shared leaks
between them. Each round answers the login its thread has just started, as
an assertion logs in once only."""
import threading
import time
import types
import urllib.parse

import webtest

from tests.integration import peers

THREADS = 8
SECONDS = 3


def test_many_threads_sign_in_at_once(idp, idp_keys):
    users = {"user{}".format(n): types.SimpleNamespace(email="user{}@example.org".format(n)) for n in range(THREADS)}
    shared = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}), users).app
    signing = threading.Lock()  # the pysaml2 IdP is not made for threads

    def answers(login_url, user_id, n):
        with signing:
            return (idp.answer(login_url, users[user_id].email),
                    idp.answer(login_url, "stranger{}@example.org".format(n)))
    failures, rounds = [], []
    deadline = time.monotonic() + SECONDS

    def sign_in_repeatedly(n, user_id):
        client = webtest.TestApp(shared, extra_environ={"HTTP_HOST": peers.SP_HOST, "wsgi.url_scheme": "https"})
        done = 0
        try:
            while time.monotonic() < deadline:
                client.reset()
                location = client.get("/login/saml/idp1", params={"return_to": "/t{}".format(n)}).headers["Location"]
                assert location.startswith(peers.IDP_SSO_URL + "?SAMLRequest=")
                assert dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))["RelayState"] == (
                    "/t{}".format(n))
                good, stranger = answers(location, user_id, n)
                refused = client.post("/login/saml/idp1/callback", stranger)
                assert peers.failed_parameters(refused) == ("/login/callback/failed", [
                    ("idp_id", "idp1"), ("error_description", "User not found for the SAML response.")])
                assert client.get("/whoami").json["user"] is None
                accepted = client.post("/login/saml/idp1/callback", good)
                assert accepted.headers["Location"] == "https://sp.example/t{}".format(n)
                assert client.get("/whoami").json["user"] == user_id
                done += 1
        except Exception as error:  # reported below, with the thread it happened in
            failures.append((user_id, repr(error)))
        rounds.append(done)

    threads = [threading.Thread(target=sign_in_repeatedly, args=(n, user_id)) for n, user_id in enumerate(users)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len(rounds) == THREADS and min(rounds) > 0
