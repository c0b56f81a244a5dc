"""Hostile logout messages in the single logout service's query, through the
real Pyramid and toolkit, each in a child process with a time budget:
decompression bombs, DOCTYPEs, oversized and undecodable parameters are
refused in milliseconds, before the toolkit inflates or parses them, and
nobody is logged out."""
import base64
import functools
import itertools
import string
import threading
import time
import urllib.parse
import zlib

from hypothesis import HealthCheck, given, settings, strategies as st
import lxml.etree
import pytest

from tests.integration import peers
from tests.integration.host_process import HostProcess
from tests.reliability import costly_markup
from tests.reliability.child import in_child

LIMIT = 1024 * 1024  # the default max_saml_response_size
FAILED = "https://sp.example/login/callback/failed?idp_id=idp1&error_description="
USERS = {"alice": peers.types.SimpleNamespace(email="alice@example.org")}
SAMLP = 'xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol"'


def deflated(data, level=9):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def encoded(data):
    return base64.b64encode(data).decode()


@functools.lru_cache(maxsize=None)
def bomb(inflated_size):
    """A LogoutRequest that inflates to `inflated_size` bytes of blanks, from a
    few hundred kilobytes."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunks = [compressor.compress(b"<samlp:LogoutRequest " + SAMLP.encode() + b' ID="_b">')]
    chunks += [compressor.compress(b" " * 1_000_000) for _ in range(inflated_size // 1_000_000)]
    return encoded(b"".join(chunks) + compressor.flush())


def crowded(xml):
    """The XML with a tag of 20,000 attributes, which libxml2 would take
    seconds to parse (its time grows with their square)."""
    names = itertools.islice(map("".join, itertools.product(string.ascii_letters, repeat=3)), 20_000)
    return xml.replace(b" ID=", b" " + " ".join(n + '=""' for n in names).encode() + b" ID=", 1)


@pytest.fixture(scope="module")
def app(idp, idp_keys):
    """A host where alice is signed in through the IdP."""
    app = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}), USERS)
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    app.post("/login/saml/idp1/callback", form)
    assert app.get("/whoami").json["user"] == "alice"
    return app


@pytest.fixture(scope="module")
def genuine_request(idp, app):
    """The inflated XML of a genuine signed LogoutRequest for alice."""
    session_index = app.get("/session").json["quarvel.saml.login"]["session_index"]
    _, address = idp.logout_request("alice@example.org", [session_index])
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query))
    return zlib.decompress(base64.b64decode(query["SAMLRequest"]), -15)


def _logout_service(app, query):
    started = time.monotonic()
    response = app.get("/login/saml/idp1/sls", params=query, expect_errors=True)
    elapsed = time.monotonic() - started
    return response.status_int, response.headers.get("Location", ""), elapsed, app.get("/whoami").json["user"]


REQUEST, RESPONSE = "SAML LogoutRequest refused: ", "SAML LogoutResponse refused: "
SIGNED = {"SigAlg": "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "Signature": encoded(b"x" * 256)}
LAUGHS = ('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
          '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>'
          '<samlp:LogoutRequest ' + SAMLP + ' ID="_l">&d;</samlp:LogoutRequest>').encode()


@pytest.mark.parametrize("parameter, build, message", [
    ("SAMLRequest", lambda xml: bomb(300_000_000), REQUEST + "it inflates to more than 1048576 bytes"),
    ("SAMLResponse", lambda xml: bomb(300_000_000), RESPONSE + "it inflates to more than 1048576 bytes"),
    ("SAMLRequest", lambda xml: encoded(deflated(LAUGHS)), REQUEST + "it has a DOCTYPE"),
    ("SAMLRequest", lambda xml: "A" * (LIMIT + 1), REQUEST + "it is larger than the limit of 1048576 characters"),
    ("SAMLResponse", lambda xml: "!!!!", RESPONSE + "it is not DEFLATE data: the data ends early"),
    ("SAMLRequest", lambda xml: "a", REQUEST + "it is not base64: Invalid base64-encoded string"),
    ("SAMLRequest", lambda xml: "\u00e9", REQUEST + "it is not base64: string argument should contain only ASCII"),
    ("SAMLRequest", lambda xml: encoded(xml), REQUEST + "it is not DEFLATE data: Error -3"),
    ("SAMLRequest", lambda xml: encoded(deflated(xml)[:-40]), REQUEST + "it is not DEFLATE data: the data ends early"),
    ("SAMLRequest", lambda xml: encoded(deflated(xml.decode().encode("utf-16"))),
     REQUEST + "it is not XML in UTF-8 or an ASCII-compatible encoding"),
    ("SAMLRequest", lambda xml: encoded(deflated(crowded(xml))), REQUEST + "an element has more than 256 attributes"),
    # Declared UTF-7, "+ACI-" is a quote to libxml2 and not to a count of the bytes.
    ("SAMLRequest", lambda xml: encoded(deflated(b'<?xml version="1.0" encoding="UTF-7"?>' + crowded(
        xml.replace(b" ID=", b' x="+ACI-" ID=', 1)))), REQUEST + "it is not XML in UTF-8 or an ASCII-compatible encoding"),
    ("SAMLRequest", lambda xml: encoded(deflated(xml.replace(b'ID="', b'x="\xe9" ID="', 1))),
     REQUEST + "it is not XML in UTF-8 or an ASCII-compatible encoding"),
] + [(parameter, lambda xml, markup=markup: encoded(deflated(costly_markup.inside_root(xml, markup))),
       subject + reason) for _, markup, reason in costly_markup.HIDDEN
      for parameter, subject in [("SAMLRequest", REQUEST), ("SAMLResponse", RESPONSE)]],
    ids=["bomb request", "bomb response", "doctype", "oversized", "base64 of nothing", "not base64", "not ASCII",
         "not deflated", "truncated", "utf-16", "crowded tag", "crowded tag in utf-7", "latin-1"] + [
        "{} in a {}".format(name, kind) for name, _, _ in costly_markup.HIDDEN for kind in ["request", "response"]])
def test_hostile_messages_are_refused_before_the_toolkit(app, genuine_request, parameter, build, message):
    # Signed, as far as the query shows: the refusals come before any signature check.
    query = dict(SIGNED, RelayState="/", **{parameter: build(genuine_request)})
    status, location, elapsed, user = in_child(_logout_service, app, query)
    assert (status, user) == (302, "alice")
    assert location.startswith(FAILED), location
    assert urllib.parse.unquote(location[len(FAILED):]).startswith(message)
    assert elapsed < 1.0, "took {:.3f} s".format(elapsed)


def test_an_unsigned_encrypted_name_id_is_not_decrypted(idp, idp_keys, other_keys):
    """Where unsigned LogoutRequests are allowed and the SP holds a key, an
    EncryptedID is refused before libxmlsec's decryption, which would follow
    a cipher reference and run its transforms, XSLT included."""
    record = dict(peers.idp_entry("idp1", idp_keys.cert), allow_unsigned_logout_requests=True)
    peers.with_sp_key(record["settings"], other_keys)
    app = peers.host_app(peers.auth_settings({"idp1": record}), USERS)
    app.post("/login/saml/idp1/callback", idp.answer(app.get("/login/saml/idp1").headers["Location"],
                                                     "alice@example.org"))
    stylesheet = lxml.etree.tostring(peers.exponential_stylesheet(30)).decode()
    request = (
        '<samlp:LogoutRequest {} xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_l" Version="2.0" '
        'IssueInstant="2024-01-01T00:00:00Z" Destination="https://sp.example/login/saml/idp1/sls">'
        '<saml:Issuer>{}</saml:Issuer><saml:EncryptedID>'
        '<xenc:EncryptedData xmlns:xenc="http://www.w3.org/2001/04/xmlenc#" '
        'Type="http://www.w3.org/2001/04/xmlenc#Element">'
        '<xenc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>'
        '<xenc:CipherData><xenc:CipherReference URI=""><xenc:Transforms>'
        '<ds:Transform xmlns:ds="{}" Algorithm="{}">{}</ds:Transform>'
        '</xenc:Transforms></xenc:CipherReference></xenc:CipherData></xenc:EncryptedData>'
        '</saml:EncryptedID></samlp:LogoutRequest>').format(SAMLP, peers.IDP_ENTITY_ID, peers.DS, peers.XSLT,
                                                           stylesheet)
    query = {"SAMLRequest": encoded(deflated(request.encode())), "RelayState": "/"}
    status, location, elapsed, user = in_child(_logout_service, app, query)
    assert (status, user) == (302, "alice")
    assert urllib.parse.unquote(location) == FAILED + REQUEST + "it is not signed and carries an encrypted NameID"
    assert elapsed < 1.0, "took {:.3f} s".format(elapsed)


def test_a_message_of_exactly_the_limit_reaches_the_toolkit(app, genuine_request):
    padded = b" " * (LIMIT - len(genuine_request)) + genuine_request
    status, location, _, user = in_child(_logout_service, app, dict(SIGNED, SAMLRequest=encoded(deflated(padded))))
    assert (status, user) == (302, "alice")
    assert urllib.parse.unquote(location) == FAILED + REQUEST + "Signature validation failed. SAMLRequest rejected"


FUZZ = settings(max_examples=150, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


@FUZZ
@given(st.sampled_from(["SAMLRequest", "SAMLResponse"]),
       st.one_of(st.text(max_size=500), st.binary(max_size=500).map(encoded),
                 st.binary(max_size=500).map(lambda raw: encoded(deflated(raw)))),
       st.booleans())
def test_random_logout_messages_log_nobody_out(app, parameter, body, signed):
    query = {parameter: body, "RelayState": "/"}
    if signed:
        query.update(SIGNED)
    response = app.get("/login/saml/idp1/sls", params=query)
    assert response.status_int == 302
    assert response.headers["Location"].startswith(FAILED)
    assert app.get("/whoami").json["user"] == "alice"


def test_hostile_logout_requests_leave_a_server_answering_others(idp_keys):
    """Four clients send a namespace bomb behind a comment, over and over, to
    a waitress host of four threads: another client's login start is still
    answered within a second, every time."""
    markup = costly_markup.behind_comment(costly_markup.nested_namespaces(200, 40))
    request = b"<samlp:LogoutRequest " + SAMLP.encode() + b' ID="_l">' + markup + b"</samlp:LogoutRequest>"
    hostile = "/login/saml/idp1/sls?" + urllib.parse.urlencode(
        dict(SIGNED, SAMLRequest=encoded(deflated(request)), RelayState="/"))
    host = HostProcess(idp_keys.cert, threads=4)
    deadline = time.monotonic() + 2
    answers, waits = [], []

    def send_hostile():
        while time.monotonic() < deadline:
            response = host.request("GET", hostile)
            answers.append((response.status, response.getheader("Location", "")))
    clients = [threading.Thread(target=send_hostile) for _ in range(4)]
    try:
        for client in clients:
            client.start()
        while time.monotonic() < deadline:
            started = time.monotonic()
            assert host.request("GET", "/login/saml/idp1", timeout=5).status == 302
            waits.append(time.monotonic() - started)
        for client in clients:
            client.join()
    finally:
        host.close()
    assert answers and all(status == 302 and urllib.parse.unquote(location) == FAILED + REQUEST + costly_markup.IN_SCOPE
                           for status, location in answers), answers[:3]
    assert max(waits) < 1.0, "the longest wait was {:.3f} s".format(max(waits))
