"""IdP metadata kept fresh after start-up: a loopback server the test runs
serves metadata signed with openssl-made keys, a pysaml2 IdP signs the
responses, and the test moves the clock that schedules the refreshes and
dates validUntil (no test waits through a real interval), then calls the
round the refresh thread runs. A key rollover signs users in with either
key while both are listed, then only with the new one; a refused refresh
keeps the metadata in use with one ERROR record and retries with back-off;
metadata past its validUntil disables the IdP until a good refresh; the
backup carries a restart while the server is down; the thread itself
refreshes when its (short) interval is up."""
import copy
import datetime
import logging
import threading
import time
import types

import lxml.etree
import pytest

import quarvel.auth.saml as saml
from quarvel.auth.saml import SamlAuthLoader
from tests.integration import peers
from tests.integration.test_metadata_source import (MD, REFUSED, MetadataServer, pem, record_with_source,  # noqa: F401
                                                    server, signed, unsigned)
from tests.reliability.child import in_child

USERS = {"alice": types.SimpleNamespace(email="alice@example.org")}
THREAD_NAME = "quarvel-saml-metadata-refresh"


class Clock:
    """metadata_clock's stand-in: now is where the test puts it."""

    def __init__(self):
        self.now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

    def __call__(self):
        return self.now

    def advance(self, **delta):
        self.now += datetime.timedelta(**delta)


@pytest.fixture
def forget_sources():
    """No source of the test stays refreshed after it, and no thread runs."""
    yield
    SamlAuthLoader(peers.auth_settings({})).validate_all()


@pytest.fixture
def clock(monkeypatch, forget_sources):
    clock = Clock()
    monkeypatch.setattr(saml, "metadata_clock", clock)
    return clock


@pytest.fixture
def records():
    """The (level, message) of each "quarvel" record of INFO and above but
    the warnings of the test certificates' expiry."""
    caught = []
    handler = logging.Handler(logging.INFO)
    handler.emit = lambda record: None if ": certificate " in record.getMessage() else caught.append(
        (record.levelname, record.getMessage()))
    logger = logging.getLogger("quarvel")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield caught
    logger.removeHandler(handler)
    logger.setLevel(level)


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def served(listed_keys, signer, valid_until=None, cache_duration=None):
    """IdP metadata listing the certificate of each of `listed_keys` for
    signing, signed as a whole with `signer`'s key."""
    root = lxml.etree.fromstring(unsigned(listed_keys[0], valid_until=valid_until and stamp(valid_until)).encode())
    key = root.find(".//{}KeyDescriptor".format(MD))
    for keys in reversed(listed_keys[1:]):
        listed = copy.deepcopy(key)
        listed.find(".//{%s}X509Certificate" % peers.DS).text = keys.cert
        key.addnext(listed)
    if cache_duration is not None:
        root.set("cacheDuration", cache_duration)
    return signed(lxml.etree.tostring(root).decode(), signer)


def started(server, idp_keys, document, **source):
    """The host's settings with one record loaded from `document` as served."""
    server.routes["/idp.xml"] = document
    record = record_with_source(idp_keys, url=server.url("/idp.xml"), signer_certs=[pem(idp_keys)], **source)
    settings = peers.auth_settings({"idp1": record})
    SamlAuthLoader(settings).validate_all()
    return settings, record


def status():
    [state] = saml.metadata_status()
    return state


def signs_in(app, identity_provider):
    """Whether `identity_provider`'s answer to a login started here signs alice in."""
    app.reset()
    login_url = app.get("/login/saml/idp1").headers["Location"]
    if not login_url.startswith(peers.IDP_SSO_URL):
        return False
    app.post("/login/saml/idp1/callback", identity_provider.answer(login_url, "alice@example.org"))
    return app.get("/whoami").json["user"] == "alice"


def test_a_key_rollover_signs_users_in_with_either_key_while_both_are_listed_then_with_the_new_one_only(
        clock, server, idp, idp_keys, other_keys, tmp_path, records):
    new_idp = peers.TestIdentityProvider(other_keys, [peers.toolkit_settings("idp1", other_keys.cert)])
    backup = tmp_path / "backup.xml"
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys), backup_file=str(backup))
    app = peers.host_app(settings, USERS)
    assert (signs_in(app, idp), signs_in(app, new_idp)) == (True, False)

    for listed, old_signs_in in [([idp_keys, other_keys], True), ([other_keys], False)]:
        document = served(listed, idp_keys)
        server.routes["/idp.xml"] = document
        clock.advance(hours=5)
        del records[:]
        saml.refresh_metadata()
        assert records == [("INFO", "Saml IDP idp1 metadata from {} refreshed: its settings changed; next refresh "
                                    "in 14400 s".format(server.url("/idp.xml")))]
        assert (signs_in(app, idp), signs_in(app, new_idp)) == (old_signs_in, True)
        assert backup.read_bytes() == document
    assert record["settings"]["idp"]["x509cert"] == other_keys.cert


def test_a_refused_refresh_keeps_the_metadata_until_its_valid_until_then_a_good_one_enables_the_idp_again(
        clock, server, idp, idp_keys, records):
    url = server.url("/idp.xml")
    expiry = clock.now + datetime.timedelta(days=1)
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys, expiry, "PT2H"), min_refresh=600)
    assert records == [("INFO", "Saml IDP idp1 metadata from {} loaded: valid until {}; next refresh in 7200 s".format(
        url, expiry.isoformat()))]
    app = peers.host_app(settings, USERS)
    assert status()["next_refresh"] == clock.now + datetime.timedelta(hours=2)
    start_settings = record["settings"]

    del server.routes["/idp.xml"]
    clock.advance(hours=2)
    for delay in (60, 120, 240):
        del records[:]
        saml.refresh_metadata()
        assert records == [("ERROR", "Saml IDP idp1 metadata from {url} refused: cannot fetch {url}: it answered 404 "
                                     "Not Found; the metadata in use is kept, valid until {expiry}; next "
                                     "try in {delay} s".format(url=url, expiry=expiry.isoformat(), delay=delay))]
        assert status()["next_refresh"] == clock.now + datetime.timedelta(seconds=delay)
        clock.advance(seconds=delay)
    assert (record["enabled"], record["settings"]) == (True, start_settings)
    assert signs_in(app, idp)

    clock.now = expiry
    del records[:]
    saml.refresh_metadata()
    assert [level for level, _ in records] == ["ERROR", "ERROR"]
    assert records[1][1] == ("Saml IDP idp1 metadata from {} is past its validUntil {} and no fresh copy passed; the "
                             "IdP is disabled until one does".format(url, expiry.isoformat()))
    assert (record["enabled"], status()["failures"], status()["last_error"]) == (
        False, 4, "cannot fetch {}: it answered 404 Not Found".format(url))
    assert not signs_in(app, idp)

    renewed = expiry + datetime.timedelta(days=2)
    server.routes["/idp.xml"] = served([idp_keys], idp_keys, renewed, "PT2H")
    clock.advance(hours=1)
    del records[:]
    saml.refresh_metadata()
    assert records == [("INFO", "Saml IDP idp1 metadata from {} refreshed: its settings are unchanged, valid until {}, "
                                "the IdP is enabled again; next refresh in 7200 s".format(url, renewed.isoformat()))]
    assert (record["enabled"], status()["valid_until"], status()["last_error"]) == (True, renewed, None)
    assert signs_in(app, idp)


def refreshed_in_child(clock, moment, settings):
    clock.now = moment
    caught = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = lambda record: caught.append(record.getMessage())
    logging.getLogger("quarvel").addHandler(handler)
    saml.refresh_metadata()
    record = settings["authentication_policies"]["saml"]["identity_providers"]["idp1"]
    return caught, record["enabled"], record["settings"]["idp"], status()["failures"]


@pytest.mark.parametrize("name", REFUSED)
def test_each_refused_refresh_keeps_the_metadata_in_use_and_its_backup(clock, server, idp_keys, other_keys, tmp_path,
                                                                        name):
    build, entries, message = REFUSED[name]
    entries = dict(entries)
    moment = entries.pop("clock", clock.now + datetime.timedelta(hours=5))
    good = served([idp_keys], idp_keys)
    backup = tmp_path / "backup.xml"
    settings, record = started(server, idp_keys, good, backup_file=str(backup), **entries)
    in_use = record["settings"]["idp"]
    server.routes["/idp.xml"] = build(idp_keys, other_keys)
    url = server.url("/idp.xml")

    errors, enabled, idp_block, failures = in_child(refreshed_in_child, clock, moment, settings)

    assert len(errors) == 1, errors
    assert errors[0].startswith("Saml IDP idp1 metadata from {} refused: {}".format(url, message.format(url=url)))
    assert errors[0].endswith("; the metadata in use is kept; next try in 60 s")
    assert len(errors[0]) < 1000 + 300
    assert (enabled, idp_block, failures) == (True, in_use, 1)
    assert backup.read_bytes() == good


def test_a_restart_while_the_server_is_down_uses_the_backup_and_the_next_good_refresh_the_server(
        clock, server, idp, idp_keys, tmp_path, records):
    backup = tmp_path / "backup.xml"
    document = served([idp_keys], idp_keys)
    settings, record = started(server, idp_keys, document, backup_file=str(backup))
    url = record["metadata"]["url"]
    server.shutdown()
    server.server_close()

    del records[:]
    record["settings"] = peers.toolkit_settings("idp1", idp_keys.cert)  # the restart reads the settings anew
    record["settings"]["idp"] = {"entityId": "written by hand"}
    SamlAuthLoader(settings).validate_all()
    assert len(records) == 1 and records[0][0] == "ERROR", records
    assert records[0][1].startswith("Saml IDP idp1 metadata from {url} refused: cannot fetch {url}: "
                                    "ConnectionRefusedError: ".format(url=url))
    assert records[0][1].endswith("; its backup {} is used".format(backup))
    assert (status()["from_backup"], status()["last_fetch"]) == (True, None)
    assert signs_in(peers.host_app(settings, USERS), idp)

    back = MetadataServer(server.server_address[1])
    threading.Thread(target=back.serve_forever, daemon=True).start()
    try:
        back.routes["/idp.xml"] = document
        clock.advance(seconds=60)
        saml.refresh_metadata()
        assert (status()["from_backup"], status()["last_fetch"], status()["failures"]) == (False, clock.now, 0)
    finally:
        back.shutdown()
        back.server_close()


@pytest.mark.parametrize("cache_duration, valid_for, interval", [
    (None, None, 14400),          # max_refresh
    ("PT2H", None, 7200),
    ("P0Y0M0DT1H30M", None, 5400),
    ("PT1M", None, 600),          # at least min_refresh
    ("P1D", None, 14400),         # at most max_refresh
    ("PT2H", 3600, 2700),         # three quarters of the time left
    ("PT2H", 60, 600),            # ... yet at least min_refresh
    ("a week", None, 14400),      # a duration that does not read is none
    ("-PT1H", None, 14400),
    ("PT1.5S", None, 600),
])
def test_the_next_refresh_follows_cache_duration_and_valid_until_within_the_bounds(
        clock, server, idp_keys, cache_duration, valid_for, interval):
    valid_until = valid_for and clock.now + datetime.timedelta(seconds=valid_for)
    started(server, idp_keys, served([idp_keys], idp_keys, valid_until, cache_duration))
    assert status()["next_refresh"] == clock.now + datetime.timedelta(seconds=interval)


def test_the_thread_refreshes_when_the_interval_is_up_and_ends_with_the_sources(
        server, idp_keys, other_keys, forget_sources):
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys), min_refresh=0.2, max_refresh=0.2)
    server.routes["/idp.xml"] = served([idp_keys, other_keys], idp_keys)
    deadline = time.monotonic() + 10
    while "x509certMulti" not in record["settings"]["idp"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert record["settings"]["idp"]["x509certMulti"]["signing"] == [idp_keys.cert, other_keys.cert]
    assert THREAD_NAME in [thread.name for thread in threading.enumerate()]

    SamlAuthLoader(peers.auth_settings({})).validate_all()
    deadline = time.monotonic() + 5
    while THREAD_NAME in [thread.name for thread in threading.enumerate()] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert THREAD_NAME not in [thread.name for thread in threading.enumerate()]


def refreshed_in_forked_child(record):
    """Whether the child's own thread refreshes the record within 5 s."""
    before = status()["last_fetch"]
    deadline = time.monotonic() + 5
    while status()["last_fetch"] == before and time.monotonic() < deadline:
        time.sleep(0.05)
    return status()["last_fetch"] != before, THREAD_NAME in [thread.name for thread in threading.enumerate()]


def test_a_forked_worker_refreshes_on_its_own(server, idp_keys, forget_sources):
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys), min_refresh=0.2, max_refresh=0.2)
    assert in_child(refreshed_in_forked_child, record, budget=10) == (True, True)


def test_refresh_metadata_called_meanwhile_leaves_one_chain_of_rounds(server, idp_keys, forget_sources):
    started(server, idp_keys, served([idp_keys], idp_keys), min_refresh=0.2, max_refresh=0.2)
    callers = [threading.Thread(target=lambda: [saml.refresh_metadata() for _ in range(20)]) for _ in range(2)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(10)
    time.sleep(0.3)  # every superseded timer has fired or been cancelled
    hits = server.hits
    time.sleep(1)
    assert server.hits - hits <= 7  # one round each 0.2 s
    assert [thread.name for thread in threading.enumerate()].count(THREAD_NAME) <= 2


def test_a_second_start_up_takes_back_an_idp_held_off_for_its_metadata(clock, server, idp_keys, records):
    expiry = clock.now + datetime.timedelta(hours=1)
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys, expiry))
    server.routes["/idp.xml"] = ("status", 503, "Down\x1b[2Jfor a while")
    clock.now = expiry
    saml.refresh_metadata()
    assert (record["enabled"], status()["last_error"]) == (
        False, "cannot fetch {}: it answered 503 Down\\x1b[2Jfor a while".format(server.url("/idp.xml")))

    server.routes["/idp.xml"] = served([idp_keys], idp_keys, expiry + datetime.timedelta(days=1))
    SamlAuthLoader(settings).validate_all()
    assert (record["enabled"], status()["failures"]) == (True, 0)


@pytest.mark.parametrize("entries, message", [
    ({"min_refresh": 0}, "metadata.min_refresh must be a number of seconds above 0 and at most 604800"),
    ({"max_refresh": True}, "metadata.max_refresh must be a number of seconds above 0 and at most 604800"),
    ({"min_refresh": 7200, "max_refresh": 3600}, "metadata.min_refresh must be at most metadata.max_refresh"),
])
def test_malformed_refresh_bounds_make_the_record_invalid(clock, server, idp_keys, entries, message, records):
    settings, record = started(server, idp_keys, served([idp_keys], idp_keys), **entries)
    assert record["enabled"] is False
    assert [text.rsplit("\n", 2)[-2] for level, text in records if level == "ERROR"] == ["ValueError: " + message]
    assert saml.metadata_status() == []
