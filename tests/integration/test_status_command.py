"""scripts/saml-status run as an operator runs it, in a child process with a
time budget: on the demo's settings, and on settings of a module of the
test's with a broken IdP, a replay store that does not answer and
certificates that expire; its output and its exit status."""
import fcntl
import os
import socket
import subprocess
import sys
import tempfile
import threading
import wsgiref.simple_server

import pytest

from tests.integration import peers

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMAND = os.path.join(ROOT, "scripts", "saml-status")
BUDGET_SECONDS = 60


def status(folder, *arguments):
    """The command's (exit status, stdout, stderr), run in `folder` with the
    interpreter of the tests, the repository and the modules importable."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + sys.path))
    done = subprocess.run([sys.executable, COMMAND, *arguments], cwd=str(folder), env=environment,
                          capture_output=True, text=True, timeout=BUDGET_SECONDS)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def demo_idp_port():
    """The demo IdP's fixed port held for this test: the suites of other
    interpreters run the same tests at the same time."""
    with open(os.path.join(tempfile.gettempdir(), "quarvel-demo-idp-port.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def demo_idp(tmp_path, demo_idp_port):
    """The demo's IdP on its own port, signing with the keys of the demo's
    state in `tmp_path`, as `python3 -m demo` runs it there."""
    from demo import host, idp, settings, state
    keys = state.load(str(tmp_path / host.DEFAULT_STATE)).idp_keys
    _, idp_url = host.demo_urls(host.DEFAULT_PORT, host.DEFAULT_IDP_PORT)
    try:
        listening = wsgiref.simple_server.make_server(host.LOOPBACK, host.DEFAULT_IDP_PORT, idp.DemoIdentityProvider(
            idp.saml_server(idp_url + "/metadata", idp_url + "/sso", keys, [], slo_url=idp_url + "/slo"),
            settings.IDP_DIRECTORY),
            handler_class=QuietHandler)
    except OSError as error:
        pytest.skip("the demo IdP's port {} is taken: {}".format(host.DEFAULT_IDP_PORT, error))
    thread = threading.Thread(target=listening.serve_forever, daemon=True)
    thread.start()
    yield idp_url
    listening.shutdown()
    listening.server_close()


class QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    def log_message(self, *arguments):
        """The test reads the command's output, not the server's."""


def test_the_demo_settings(tmp_path, demo_idp):
    code, out, err = status(tmp_path, "demo.host:AUTH_SETTINGS")
    assert (code, err) == (1, "")  # the demo's "broken" IdP is broken on purpose
    lines = out.splitlines()
    assert lines[:2] == ["SAML: enabled", "replay store: embedded, in each process"]
    demo = lines[lines.index("IdP demo: enabled"):]
    assert demo[1:8] == ["  SP entity ID:    http://127.0.0.1:6543/saml/metadata",
                         "  IdP entity ID:   http://localhost:6544/metadata",
                         "  SSO:             http://localhost:6544/sso",
                         "  callback (ACS):  http://127.0.0.1:6543/login/saml/demo/callback",
                         "  logout (SLS):    http://127.0.0.1:6543/login/saml/demo/sls",
                         "  IdP logout:      http://localhost:6544/slo",
                         "  metadata:        http://127.0.0.1:6543/login/saml/demo/metadata"]
    assert "wantAssertionsSigned=True" in demo[8] and demo[8].startswith("  signing: authnRequestsSigned=False")
    assert demo[9].startswith("  encryption: nameIdEncrypted=False")
    assert demo[10].startswith("  certificate idp x509cert: CN=demo-idp; 3650 days to expiry, at ")
    backup = os.path.join(".state", "demo-idp-metadata.xml")
    assert demo[11] == "  metadata source: http://localhost:6544/metadata"
    assert demo[12].startswith("  metadata backup: {} (written ".format(backup))
    assert demo[13].startswith("  metadata fetched: 20")
    assert demo[14].startswith("  metadata valid until: 20")
    assert demo[15] == "  metadata last error: none"
    assert os.path.exists(tmp_path / backup)
    assert ("IdP broken: disabled at start-up: onelogin.saml2.errors.OneLogin_Saml2_Error: Invalid dict settings: "
            "idp_cert_or_fingerprint_not_found_and_required") in lines
    assert lines[-3] == "start-up records:"
    assert lines[-2].startswith("  INFO Saml IDP demo metadata from http://localhost:6544/metadata loaded: valid "
                                "until 20")
    assert lines[-1] == "  ERROR Saml IDP broken config is invalid"


def test_an_idp_whose_metadata_is_refused(tmp_path, demo_idp_port):
    """The demo's settings while its IdP is not running: nothing listens on
    its port, and there is no backup yet."""
    from demo import host
    with socket.socket() as probe:
        if probe.connect_ex((host.LOOPBACK, host.DEFAULT_IDP_PORT)) == 0:
            pytest.skip("something listens on the demo IdP's port {}".format(host.DEFAULT_IDP_PORT))
    code, out, err = status(tmp_path, "demo.host:AUTH_SETTINGS")
    assert (code, err) == (1, "")
    lines = out.splitlines()
    assert "IdP demo: disabled at start-up: no metadata that passes (see its metadata last error)" in lines
    assert "  metadata backup: .state/demo-idp-metadata.xml (not written yet)" in lines
    assert "  metadata fetched: no" in lines
    assert any(line.startswith("  metadata last error: cannot fetch http://localhost:6544/metadata: ConnectionRefusedError: ")
               for line in lines), out
    assert any(line.startswith("  ERROR Saml IDP demo metadata from http://localhost:6544/metadata refused: ")
               for line in lines), out


def host_module(folder, idp_keys, replay_cache, **idps):
    """A module `hostsettings` in `folder` whose AUTH_SETTINGS hold `idps`
    (IdP id -> entries changed from a good record)."""
    records = {}
    for idp_id, entries in idps.items():
        records[idp_id] = peers.idp_entry(idp_id, idp_keys.cert)
        records[idp_id].update(entries)
    settings = peers.auth_settings(records, replay_cache=replay_cache)
    (folder / "hostsettings.py").write_text("AUTH_SETTINGS = {!r}\n".format(settings))


@pytest.mark.parametrize("case, code, expected", [
    ("valid", 0, ["IdP good: enabled", "replay store: Redis at a URL: answers",
                  "  certificate idp x509cert: CN=test-idp; 2 days to expiry, at "]),
    ("broken", 1, ["IdP good: enabled", "IdP mistyped: disabled at start-up: ValueError: allow_unsolicited must be "
                                        "True or False",
                   "IdP off: disabled in the settings",
                   "replay store: Redis at a URL: replay_cache does not answer: ConnectionError: ",
                   "  WARNING Saml IDP good: unknown key 'alow_unsolicited' is ignored; did you mean "
                   "'allow_unsolicited'?"]),
])
def test_a_host_module(tmp_path, idp_keys, redis_server, case, code, expected):
    if case == "valid":
        host_module(tmp_path, idp_keys, redis_server.url, good={})
    else:
        host_module(tmp_path, idp_keys, "unix://{}".format(tmp_path / "stopped.sock"),
                    good={"alow_unsolicited": False}, mistyped={"allow_unsolicited": "no"}, off={"enabled": False})
    got_code, out, err = status(tmp_path, "hostsettings:AUTH_SETTINGS")
    assert (got_code, err) == (code, "")
    lines = out.splitlines()
    for line in expected:
        assert any(got.startswith(line) for got in lines), (line, out)


@pytest.mark.parametrize("arguments, message", [
    ((), "the following arguments are required: MODULE:ATTRIBUTE"),
    (("hostsettings",), "saml-status: 'hostsettings' is not MODULE:ATTRIBUTE"),
    (("no_such_module:AUTH_SETTINGS",), "saml-status: cannot import no_such_module: No module named"),
    (("hostsettings:NOTHING",), "saml-status: hostsettings has no NOTHING"),
    (("hostsettings:EMPTY",), "saml-status: no usable SAML section: ValueError: SAML is not configured"),
])
def test_usage_errors(tmp_path, arguments, message):
    (tmp_path / "hostsettings.py").write_text("EMPTY = {}\n")
    code, out, err = status(tmp_path, *arguments)
    assert (code, out) == (2, "")
    assert message in err, err
