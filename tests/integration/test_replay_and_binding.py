"""Replay and login-CSRF protection through the real Pyramid, toolkit and
pysaml2-signed responses: an assertion logs in once, in the browser that
started its login, on the embedded store and on a real Redis."""
import base64
import copy
import logging
import re
import threading
import time
import types
import urllib.parse

import lxml.etree
import pytest
import redis
import webtest
from onelogin.saml2.utils import OneLogin_Saml2_Utils

from tests.integration import peers
from tests.integration.host_process import HostProcess

USERS = {"alice": types.SimpleNamespace(email="alice@example.org"),
         "bob": types.SimpleNamespace(email="bob@example.org")}
REPLAYED = "SAML Response refused: its assertion was already used"
NOT_STARTED_HERE = "SAML Response refused: it answers a login that was not started in this browser"
UNAVAILABLE = "SAML Response refused: the replay check could not be made, try again later"
NOT_A_PAGE = "SAML login refused: it was not opened as a page"


@pytest.fixture(params=["embedded", "redis"])
def replay_cache(request):
    """Each test runs on both stores: None is the embedded one."""
    if request.param == "embedded":
        return None
    server = request.getfixturevalue("redis_server")
    redis.Redis.from_url(server.url).flushall()
    return server.url


def host(idp_keys, replay_cache=None, **entry):
    return peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert, **entry)},
                                              replay_cache=replay_cache), USERS)


def browser(app):
    """Another browser on the same host: its own cookies."""
    return webtest.TestApp(app.app, extra_environ=app.extra_environ)


def start_login(app):
    return app.get("/login/saml/idp1").headers["Location"]


def post(app, form):
    return app.post("/login/saml/idp1/callback", form)


def signed_in_user(app):
    return app.get("/whoami").json["user"]


def outcome(response):
    """The login-failed message, or None for a login."""
    path, parameters = peers.failed_parameters(response)
    return dict(parameters)["error_description"] if path == "/login/callback/failed" else None


def test_an_assertion_logs_in_once(idp, idp_keys, replay_cache):
    app = host(idp_keys, replay_cache)
    form = idp.answer(start_login(app), "alice@example.org")
    assert outcome(post(app, form)) is None and signed_in_user(app) == "alice"

    # Again in the same browser, whose binding cookie is still set for it,
    # and from a fresh browser given that cookie: refused, session kept.
    session_cookie = app.cookies["session"]
    peers.bind_browser(app, form)
    assert outcome(post(app, form)) == REPLAYED
    assert signed_in_user(app) == "alice" and app.cookies["session"] == session_cookie
    other = browser(app)
    peers.bind_browser(other, form)
    assert outcome(post(other, form)) == REPLAYED
    assert signed_in_user(other) is None


def test_two_posts_of_one_response_at_once_log_in_once(idp, idp_keys, replay_cache):
    app = host(idp_keys, replay_cache)
    form = idp.answer(start_login(app), "alice@example.org")
    browsers = [browser(app) for _ in range(8)]
    for each in browsers:
        peers.bind_browser(each, form)
    barrier = threading.Barrier(len(browsers))
    outcomes = []

    def race(each):
        barrier.wait()
        outcomes.append(outcome(post(each, form)))

    threads = [threading.Thread(target=race, args=(each,)) for each in browsers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(outcomes, key=str) == [None] + [REPLAYED] * 7
    assert sorted(str(signed_in_user(each)) for each in browsers) == ["None"] * 7 + ["alice"]


def test_a_response_answering_another_browsers_login_is_refused(idp, idp_keys):
    app = host(idp_keys)
    form = idp.answer(start_login(app), "bob@example.org")
    victim = browser(app)
    start_login(victim)  # a login of its own, which bob's response does not answer
    assert outcome(post(victim, form)) == NOT_STARTED_HERE
    assert signed_in_user(victim) is None
    assert outcome(post(app, form)) is None and signed_in_user(app) == "bob"  # still good where it was started


def test_logins_started_in_two_tabs_both_sign_in(idp, idp_keys):
    app = host(idp_keys)
    first = idp.answer(start_login(app), "alice@example.org")
    second = idp.answer(start_login(app), "bob@example.org")
    assert outcome(post(app, second)) is None and signed_in_user(app) == "bob"
    assert outcome(post(app, first)) is None and signed_in_user(app) == "alice"
    assert [name for name in app.cookies if name.startswith("quarvel_saml_request_")] == []  # both used up


@pytest.mark.parametrize("destination, refused", [
    (None, False), ("document", False), ("DOCUMENT", False),
    ("image", True), ("iframe", True), ("empty", True), ("", True),
], ids=["no Sec-Fetch-Dest", "document", "DOCUMENT", "image", "iframe", "fetch", "empty text"])
def test_only_starts_opened_as_pages_can_push_out_a_login_in_flight(idp, idp_keys, destination, refused):
    """Five starts embedded in some page (<img src="/login/saml/idp1">) are
    refused before any cookie, and the login the user has open at the IdP
    still signs in; five opened as pages push it out, the newest five kept."""
    app = host(idp_keys)
    form = idp.answer(start_login(app), "alice@example.org")
    binding, = app.cookiejar
    binding.value = str(int(time.time()) - 60)  # started a minute ago: the oldest, not tied with the starts below
    headers = {} if destination is None else {"Sec-Fetch-Dest": destination}
    for _ in range(5):
        response = app.get("/login/saml/idp1", headers=headers)
        assert outcome(response) == (NOT_A_PAGE if refused else None)
        assert (response.headers.getall("Set-Cookie") == []) == refused
    assert outcome(post(app, form)) == (None if refused else NOT_STARTED_HERE)
    assert signed_in_user(app) == ("alice" if refused else None)


def test_a_start_sent_thousands_of_binding_cookies_removes_the_eight_oldest(idp, idp_keys):
    app = host(idp_keys)
    now = int(time.time())
    sent = {"quarvel_saml_request_c{}".format(n): now - n % 300 for n in range(8000)}
    response = app.get("/login/saml/idp1",
                       headers={"Cookie": "; ".join("{}={}".format(name, at) for name, at in sent.items())})
    *removed, binding = response.headers.getall("Set-Cookie")
    assert len(removed) == 8 and all(cookie.endswith("=; Path=/login/saml/idp1; Max-Age=0; HttpOnly; Secure; "
                                                     "SameSite=None") for cookie in removed), removed
    assert {sent[cookie.split("=")[0]] for cookie in removed} == {now - 299}
    assert re.fullmatch(r"quarvel_saml_request_\w+=\d+; Path=/login/saml/idp1; Max-Age=600; HttpOnly; Secure; "
                        r"SameSite=None", binding), binding
    form = idp.answer(response.headers["Location"], "alice@example.org")
    assert outcome(post(app, form)) is None and signed_in_user(app) == "alice"


@pytest.mark.parametrize("allow_unsolicited, message", [
    ({}, None),
    ({"allow_unsolicited": False},
     "SAML Response refused: this identity provider's responses must answer a login started here"),
], ids=["allowed by default", "refused when the record says so"])
def test_unsolicited_responses(idp, idp_keys, allow_unsolicited, message):
    app = peers.host_app(peers.auth_settings({"idp1": dict(peers.idp_entry("idp1", idp_keys.cert),
                                                           **allow_unsolicited)}), USERS)
    form = idp.unsolicited("alice@example.org")
    assert outcome(post(app, form)) == message
    assert signed_in_user(app) == (None if message else "alice")
    if message is None:
        assert outcome(post(browser(app), form)) == REPLAYED


def test_the_replay_window_is_the_assertions_validity_plus_the_clock_drift(idp, idp_keys, redis_server):
    client = redis.Redis.from_url(redis_server.url)
    client.flushall()
    app = host(idp_keys, redis_server.url)
    form = idp.answer(start_login(app), "alice@example.org")
    assert outcome(post(app, form)) is None
    document = lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    data = document.find(".//{%s}SubjectConfirmationData" % peers.NS["saml"])
    remaining = OneLogin_Saml2_Utils.parse_SAML_to_time(data.get("NotOnOrAfter")) + 300 - OneLogin_Saml2_Utils.now()
    key, = client.keys("quarvel:saml:assertion:*")
    assert abs(client.pttl(key) / 1000 - remaining) < 3


def test_the_replay_window_covers_every_bearer_confirmation(idp, idp_keys, monkeypatch):
    """An IdP may confirm the subject twice: the assertion stays acceptable
    while either confirmation lasts, and so stays remembered."""
    now = OneLogin_Saml2_Utils.now()

    def with_a_longer_confirmation(assertion):
        saml = "{%s}" % peers.NS["saml"]
        confirmation = assertion.find(saml + "Subject/" + saml + "SubjectConfirmation")
        longer = copy.deepcopy(confirmation)
        confirmation.addnext(longer)
        longer.find(saml + "SubjectConfirmationData").set("NotOnOrAfter", time_text(now + 3000))
        confirmation.find(saml + "SubjectConfirmationData").set("NotOnOrAfter", time_text(now + 60))
        assertion.find(saml + "Conditions").set("NotOnOrAfter", time_text(now + 3000))

    app = host(idp_keys)
    form = peers.resigned(idp.answer(start_login(app), "alice@example.org"), with_a_longer_confirmation, idp_keys)
    assert outcome(post(app, form)) is None
    monkeypatch.setattr(OneLogin_Saml2_Utils, "now", staticmethod(lambda: now + 400))
    other = browser(app)
    peers.bind_browser(other, form)
    assert outcome(post(other, form)) == REPLAYED


def time_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


@pytest.mark.parametrize("shift, message", [
    (0, None),
    (3600 + 300 + 5, "SAML Response refused: its assertion is older than the maximum assertion age"),
    (-(300 + 5), "SAML Response refused: its assertion was issued in the future"),
], ids=["fresh", "older than the maximum age", "issued in the future"])
def test_assertions_without_not_on_or_after_are_bounded_by_their_age(idp, idp_keys, monkeypatch, shift, message):
    # Without strict checks the toolkit reads no NotOnOrAfter, and nothing
    # but the maximum age after IssueInstant bounds the assertion.
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["settings"]["strict"] = False
    app = peers.host_app(peers.auth_settings({"idp1": record}), USERS)
    form = idp.answer(start_login(app), "alice@example.org")
    now = OneLogin_Saml2_Utils.now()
    monkeypatch.setattr(OneLogin_Saml2_Utils, "now", staticmethod(lambda: now + shift))
    assert outcome(post(app, form)) == message


def test_an_unavailable_redis_fails_closed_with_one_error_record(idp, idp_keys, caplog):
    from tests.redis_server import RedisServer
    with RedisServer() as server:
        app = host(idp_keys, server.url)
        assert outcome(post(app, idp.answer(start_login(app), "alice@example.org"))) is None
        server.stop()
        app.reset()
        form = idp.answer(start_login(app), "alice@example.org")
        with caplog.at_level(logging.ERROR, logger="quarvel"):
            response = post(app, form)
    assert response.status_int == 302 and outcome(response) == UNAVAILABLE
    assert signed_in_user(app) is None
    record, = [record for record in caplog.records if record.name == "quarvel"]
    assert record.getMessage().startswith("SAML replay cache unavailable: ConnectionError: ")
    assert len(record.getMessage()) < 1200


def test_a_response_accepted_by_one_worker_process_is_refused_by_another(idp, idp_keys, redis_server):
    redis.Redis.from_url(redis_server.url).flushall()
    workers = [HostProcess(idp_keys.cert, redis_server.url) for _ in range(2)]
    try:
        started = workers[0].request("GET", "/login/saml/idp1")
        binding = started.getheader("Set-Cookie").split(";")[0]
        form = idp.answer(started.getheader("Location"), "alice@example.org")
        accepted = workers[0].request("POST", "/login/saml/idp1/callback", form, binding)
        assert (accepted.status, accepted.getheader("Location")) == (302, "https://sp.example/")
        replayed = workers[1].request("POST", "/login/saml/idp1/callback", form, binding)
        assert replayed.status == 302
        location = urllib.parse.urlsplit(replayed.getheader("Location"))
        assert dict(urllib.parse.parse_qsl(location.query))["error_description"] == REPLAYED
    finally:
        for worker in workers:
            worker.close()
