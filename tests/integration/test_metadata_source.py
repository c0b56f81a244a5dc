"""An IdP record's `metadata` source, loaded by start-up validation from a
loopback HTTP server the test runs, serving metadata that pysaml2 makes and
the toolkit signs with keys made by openssl: the settings it makes are those
scripts/idp-settings prints for the same document and sign a user in through
the real host, toolkit and a pysaml2 IdP; metadata that cannot be vouched
for is refused with one ERROR record, its backup copy used where that still
passes. Each refusal runs validate_all in a child process with a time
budget."""
import copy
import datetime
import http.server
import json
import logging
import os
import ssl
import threading
import types

import lxml.etree
import pytest
from onelogin.saml2.constants import OneLogin_Saml2_Constants as Constants
from onelogin.saml2.metadata import OneLogin_Saml2_Metadata

import quarvel.auth.saml as saml
from quarvel.auth.saml import SamlAuthLoader
from tests.integration import peers
from tests.integration.test_idp_settings_command import metadata, run_on
from tests.reliability.child import in_child

MD = "{urn:oasis:names:tc:SAML:2.0:metadata}"
SHORT_TIMEOUT = 0.3  # seconds; the slow server never answers


DRIP_SECONDS = 0.05


class MetadataServer(http.server.ThreadingHTTPServer):
    """Serves `routes[path]`: bytes, ("redirect", address), ("status",
    code, reason), "hold" (no
    answer until the server closes), "drip headers" (a header line, a byte
    at a time) or "drip chunks" (a chunked body, a byte a chunk), both a
    byte every DRIP_SECONDS until the server closes."""
    daemon_threads = True

    def __init__(self, port=0):
        super().__init__(("127.0.0.1", port), MetadataHandler)
        self.routes = {}
        self.hits = 0
        self.released = threading.Event()

    def url(self, path):
        return "http://127.0.0.1:{}{}".format(self.server_address[1], path)


class MetadataHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.hits += 1
        route = self.server.routes.get(self.path)
        if route == "hold":
            self.server.released.wait()
            return
        if route in ("drip headers", "drip chunks"):
            self.drip(route)
            return
        if isinstance(route, tuple) and route[0] == "status":
            self.send_response(route[1], route[2])
            self.end_headers()
            return
        if isinstance(route, tuple):
            self.send_response(302)
            self.send_header("Location", route[1])
            self.end_headers()
            return
        self.send_response(200 if route is not None else 404)
        self.send_header("Content-Type", "application/samlmetadata+xml")
        self.end_headers()
        self.wfile.write(route or b"")

    def drip(self, route):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
        if route == "drip chunks":
            self.wfile.write(b"Transfer-Encoding: chunked\r\n\r\n")
        else:
            self.wfile.write(b"X-Slow: ")
        while not self.server.released.wait(DRIP_SECONDS):
            try:
                self.wfile.write(b"1\r\n<\r\n" if route == "drip chunks" else b"a")
                self.wfile.flush()
            except OSError:
                return

    def log_message(self, *arguments):
        """Quiet: the test asserts what it needs."""


@pytest.fixture
def server():
    listening = MetadataServer()
    thread = threading.Thread(target=listening.serve_forever, daemon=True)
    thread.start()
    yield listening
    listening.released.set()
    listening.shutdown()
    listening.server_close()


def signed(document, keys):
    """`document` (text) signed as a whole with `keys`, as bytes."""
    with open(keys.key_file) as key, open(keys.cert_file) as cert:
        return OneLogin_Saml2_Metadata.sign_metadata(document, key.read(), cert.read(), Constants.RSA_SHA256,
                                                     Constants.SHA256)


def unsigned(keys, valid_until=None):
    return metadata(keys, signed=False, valid_until=valid_until)


def with_second_signing_key(keys, other_keys):
    """The IdP's unsigned metadata listing `other_keys`' certificate for signing too."""
    root = lxml.etree.fromstring(unsigned(keys).encode())
    key = root.find(".//{}KeyDescriptor".format(MD))
    second = copy.deepcopy(key)
    second.find(".//{%s}X509Certificate" % peers.DS).text = other_keys.cert
    key.addnext(second)
    return lxml.etree.tostring(root).decode()


def record_with_source(idp_keys, **source):
    """An IdP record whose `idp` block is to come from its `metadata` source."""
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["settings"]["idp"] = {"entityId": "written by hand"}
    record["metadata"] = source
    return record


def started(record):
    """validate_all over the one record: its "quarvel" ERROR records, its
    `enabled`, its settings' idp block and security."""
    records = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = lambda log_record: records.append(log_record.getMessage())
    logger = logging.getLogger("quarvel")
    logger.addHandler(handler)
    try:
        SamlAuthLoader(peers.auth_settings({"idp1": record})).validate_all()
    finally:
        logger.removeHandler(handler)
    return records, record["enabled"], record["settings"]["idp"], record["settings"]["security"]


def pem(keys):
    with open(keys.cert_file) as cert:
        return cert.read()


def test_served_metadata_makes_the_commands_settings_signs_a_user_in_and_is_backed_up(
        idp, idp_keys, server, tmp_path):
    document = signed(unsigned(idp_keys), idp_keys)
    server.routes["/idp.xml"] = document
    backup = tmp_path / "idp-backup.xml"
    backup.write_bytes(b"an older copy")
    backup.chmod(0o640)
    record = record_with_source(idp_keys, url=server.url("/idp.xml"), signer_certs=[pem(idp_keys)],
                                backup_file=str(backup))
    errors, enabled, idp_block, security = started(record)

    status, out, err = run_on(tmp_path, document, "--cert", idp_keys.cert_file)
    assert (status, err) == (0, "")
    command = json.loads(out)
    assert (errors, enabled) == ([], True)
    assert idp_block == command["idp"]
    assert security == dict({"wantAssertionsSigned": True}, **command["security"])
    assert (backup.read_bytes(), backup.stat().st_mode & 0o777) == (document, 0o640)
    assert [path.name for path in tmp_path.iterdir() if path.name.startswith(".metadata-")] == []

    app = peers.host_app(peers.auth_settings({"idp1": record}),
                         {"alice": types.SimpleNamespace(email="alice@example.org")})
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    assert app.post("/login/saml/idp1/callback", form).status_int == 302
    assert app.get("/whoami").json["user"] == "alice"


def test_two_signing_certificates_become_x509cert_multi(idp_keys, other_keys, server):
    server.routes["/idp.xml"] = signed(with_second_signing_key(idp_keys, other_keys), idp_keys)
    record = record_with_source(idp_keys, url=server.url("/idp.xml"), signer_certs=[pem(other_keys), pem(idp_keys)])
    errors, enabled, idp_block, _ = started(record)
    assert (errors, enabled) == ([], True)
    assert "x509cert" not in idp_block
    assert idp_block["x509certMulti"] == {"signing": [idp_keys.cert, other_keys.cert]}


def test_a_file_source_without_signers_is_read_with_a_warning(idp_keys, tmp_path, caplog):
    path = tmp_path / "idp.xml"
    path.write_text(unsigned(idp_keys))
    record = record_with_source(idp_keys, file=str(path))
    with caplog.at_level(logging.WARNING, logger="quarvel"):
        errors, enabled, idp_block, _ = started(record)
    assert (errors, enabled, idp_block["entityId"]) == ([], True, peers.IDP_ENTITY_ID)
    assert "Saml IDP idp1 metadata from {} is not checked for a signature: it has no signer_certs".format(path) in \
        caplog.messages


LATER = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)

# (the served document from the IdP's and another's keys, or "hold"; source
# entries besides url and signer_certs; the start of the refusal, {url}
# standing for the source's URL)
REFUSED = {
    "expired": (lambda keys, other: signed(unsigned(keys, valid_until="2001-01-01T00:00:00Z"), keys), {},
                "the metadata has expired: its EntityDescriptor's validUntil 2001-01-01T00:00:00Z is past"),
    "expired by the clock": (lambda keys, other: signed(unsigned(keys, valid_until=LATER.strftime(
        "%Y-%m-%dT%H:%M:%SZ")), keys), {"clock": LATER + datetime.timedelta(hours=1)},
        "the metadata has expired: its EntityDescriptor's validUntil "),
    "unsigned": (lambda keys, other: unsigned(keys).encode(), {},
                 "the metadata is not signed (no Signature on its EntityDescriptor)"),
    "wrongly signed": (lambda keys, other: signed(unsigned(keys), other), {},
                       "the metadata's signature does not verify with signer_certs[0]"),
    "oversized": (lambda keys, other: signed(unsigned(keys), keys) + b"<!--" + b"-" * 20_000 + b"-->",
                  {"max_bytes": 20_000}, "{url} is larger than 20000 bytes"),
    "slow": (lambda keys, other: "hold", {"timeout": SHORT_TIMEOUT},
             "cannot fetch {url}: it took more than 0.3 seconds"),
    "dripped headers": (lambda keys, other: "drip headers", {"timeout": SHORT_TIMEOUT},
                        "cannot fetch {url}: it took more than 0.3 seconds"),
    "dripped chunks": (lambda keys, other: "drip chunks", {"timeout": SHORT_TIMEOUT},
                       "cannot fetch {url}: it took more than 0.3 seconds"),
    "doctype": (lambda keys, other: signed(unsigned(keys), keys).replace(
        b"<ns0:EntityDescriptor", b'<!DOCTYPE x [<!ENTITY a "aaaa">]><ns0:EntityDescriptor', 1), {},
        "the metadata has a DOCTYPE"),
    "many attributes": (lambda keys, other: signed(unsigned(keys), keys).replace(
        b" entityID=", "".join(' a{}=""'.format(n) for n in range(100_000)).encode() + b" entityID=", 1), {},
        "an element of the metadata has more than 256 attributes"),
    "redirect to a file": (lambda keys, other: ("redirect", "file:///etc/passwd"), {},
                           "cannot fetch {url}: it redirects to file:///etc/passwd, which is not an http or https URL"),
}


def start_in_child(record, clock):
    if clock is not None:
        saml.metadata_clock = lambda: clock
    return started(record)


@pytest.mark.parametrize("backup", ["none", "valid", "refused too"])
@pytest.mark.parametrize("name", REFUSED)
def test_refused_metadata_disables_the_idp_or_falls_back_to_its_backup(idp_keys, other_keys, server, tmp_path,
                                                                       name, backup):
    build, entries, message = REFUSED[name]
    server.routes["/idp.xml"] = build(idp_keys, other_keys)
    url = server.url("/idp.xml")
    entries = dict(entries)
    clock = entries.pop("clock", None)
    good = signed(unsigned(idp_keys), idp_keys)
    backup_file = tmp_path / "idp-backup.xml"
    if backup != "none":
        backup_file.write_bytes(good if backup == "valid" else unsigned(idp_keys).encode())
        entries["backup_file"] = str(backup_file)
    record = record_with_source(idp_keys, url=url, signer_certs=[pem(idp_keys)], **entries)

    errors, enabled, idp_block, _ = in_child(start_in_child, record, clock)

    assert len(errors) == 1, errors
    prefix = "Saml IDP idp1 metadata from {} refused: {}".format(url, message.format(url=url))
    assert errors[0].startswith(prefix), errors
    assert len(errors[0]) < 2 * 1000 + 300  # both reasons bounded
    if backup == "valid":
        assert errors[0].endswith("; its backup {} is used".format(backup_file))
        assert (enabled, idp_block["entityId"]) == (True, peers.IDP_ENTITY_ID)
        assert backup_file.read_bytes() == good
    else:
        assert errors[0].endswith("; the IdP is disabled")
        assert (" refused too: the metadata is not signed" in errors[0]) == (backup == "refused too")
        assert (enabled, idp_block) == (False, {"entityId": "written by hand"})


@pytest.mark.parametrize("source, message", [
    ({"url": "ftp://127.0.0.1/idp.xml", "signer_certs": ["CERT"]},
     "metadata.url must be an http:// or https:// URL"),
    ({"url": "http://[::1/idp.xml", "signer_certs": ["CERT"]}, "metadata.url must be an http:// or https:// URL"),
    ({"url": "http://127.0.0.1:99999/idp.xml", "signer_certs": ["CERT"]},
     "metadata.url must be an http:// or https:// URL"),
    ({"url": "https://idp.example/metadata"}, "metadata.signer_certs is required with metadata.url"),
    ({"url": "https://user:secret@idp.example/metadata", "signer_certs": ["CERT"]},
     "metadata.url must not hold a user name or password"),
    ({"file": "/x.xml", "url": "https://idp.example/metadata", "signer_certs": ["CERT"]},
     "metadata must have one of url and file"),
    ({"file": "/x.xml", "signer_certs": ["not a certificate"]}, "metadata.signer_certs[0] is not a PEM certificate"),
    ({"file": "/x.xml", "timeout": 0}, "metadata.timeout must be a number of seconds above 0 and at most 300"),
    ({"file": "/x.xml", "min_refresh": 7200, "max_refresh": 3600},
     "metadata.min_refresh must be at most metadata.max_refresh"),
    ({"file": "/x.xml", "max_bytes": 2 ** 40}, "metadata.max_bytes must be a whole number from 1 to 67108864"),
    ({"file": "/x.xml", "signer_cert": "CERT"}, "metadata has an unknown key 'signer_cert'"),
], ids=["ftp", "bracket", "port", "url without signers", "credentials", "url and file", "not a certificate", "no time", "bounds crossed", "too large", "misspelt"])
def test_a_malformed_source_makes_the_record_invalid(idp_keys, source, message):
    source = {key: [pem(idp_keys) if cert == "CERT" else cert for cert in value] if key == "signer_certs" else value
              for key, value in source.items()}
    errors, enabled, idp_block, _ = started(record_with_source(idp_keys, **source))
    assert (enabled, idp_block) == (False, {"entityId": "written by hand"})
    assert [(error.split("\n")[0], error.rsplit("\n", 2)[-2]) for error in errors] == [
        ("Saml IDP idp1 config is invalid", "ValueError: " + message)]


def test_an_https_source_whose_certificate_does_not_verify_is_refused(idp_keys, server, tmp_path):
    """The server's certificate is self-signed: urllib verifies it against
    the system's authorities and refuses it before any byte is read."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(idp_keys.cert_file, idp_keys.key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.routes["/idp.xml"] = signed(unsigned(idp_keys), idp_keys)
    url = server.url("/idp.xml").replace("http://", "https://")
    record = record_with_source(idp_keys, url=url, signer_certs=[pem(idp_keys)])
    errors, enabled, idp_block, _ = in_child(started, record)
    assert len(errors) == 1 and "CERTIFICATE_VERIFY_FAILED" in errors[0], errors
    assert errors[0].startswith("Saml IDP idp1 metadata from {} refused: cannot fetch {}: SSLCertVerificationError: ".format(url, url))
    assert (enabled, idp_block) == (False, {"entityId": "written by hand"})


def test_a_fifo_file_source_is_refused_without_being_opened(idp_keys, tmp_path):
    """A writer waiting for the FIFO's reader stays waiting: it is never opened."""
    fifo = tmp_path / "idp.xml"
    os.mkfifo(fifo)
    opened = threading.Event()
    writer = threading.Thread(target=lambda: (open(fifo, "wb").close(), opened.set()), daemon=True)
    writer.start()
    errors, enabled, _, _ = in_child(started, record_with_source(idp_keys, file=str(fifo)))
    assert errors == ["Saml IDP idp1 metadata from {0} refused: cannot read {0}: it is not a regular file; the IdP "
                      "is disabled".format(fifo)]
    assert enabled is False
    assert not opened.wait(0.2)
    open(fifo, "rb").close()  # lets the writer go
    writer.join(5)


def test_metadata_the_toolkit_refuses_leaves_the_backup_as_it_was(idp_keys, server, tmp_path):
    """The IdP asks for signed requests; this SP has no key to sign them with."""
    server.routes["/idp.xml"] = signed(metadata(idp_keys, signed=False, want_authn_requests_signed=True), idp_keys)
    backup = tmp_path / "idp-backup.xml"
    good = signed(unsigned(idp_keys), idp_keys)
    backup.write_bytes(good)
    record = record_with_source(idp_keys, url=server.url("/idp.xml"), signer_certs=[pem(idp_keys)],
                                backup_file=str(backup))
    errors, enabled, _, _ = in_child(started, record)
    assert [error.split("\n")[0] for error in errors] == ["Saml IDP idp1 config is invalid"]
    assert "sp_cert_not_found_and_required" in errors[0]
    assert (enabled, backup.read_bytes()) == (False, good)


def test_a_url_that_cannot_be_fetched_disables_its_idp_alone(idp_keys):
    url = "http://idp..example.org/metadata"  # no such host name: IDNA refuses the empty label
    other = peers.idp_entry("other", idp_keys.cert)
    record = record_with_source(idp_keys, url=url, signer_certs=[pem(idp_keys)])
    settings = peers.auth_settings({"idp1": record, "other": other})
    SamlAuthLoader(settings).validate_all()
    assert (record["enabled"], other["enabled"]) == (False, True)
    [state] = saml.metadata_status()
    assert state["last_error"].startswith("cannot fetch {}: UnicodeError: ".format(url)), state
