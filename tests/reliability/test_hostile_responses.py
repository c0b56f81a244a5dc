"""The callback, through the real Pyramid and toolkit, fed random, truncated
and hostile SAMLResponse bodies, and signature-wrapping variants of a real
signed response: never a crash or a hang, and nobody logged in."""
import base64
import copy

from hypothesis import HealthCheck, assume, given, settings, strategies as st
import lxml.etree
import pytest

from tests.integration import peers

SAML = "urn:oasis:names:tc:SAML:2.0:assertion"
FUZZ = settings(max_examples=150, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
USERS = {"alice": peers.types.SimpleNamespace(email="alice@example.org"),
         "mallory": peers.types.SimpleNamespace(email="mallory@example.org")}


@pytest.fixture(scope="module")
def app(idp_keys):
    return peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}), USERS)


@pytest.fixture(scope="module")
def signed(idp, app):
    """A real signed response for alice, as XML bytes, and its relay state."""
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    return base64.b64decode(form["SAMLResponse"]), form["RelayState"]


@pytest.fixture(scope="module")
def binding(signed):
    """The InResponseTo of the signed response: variants of it are posted
    from the browser that started that login, so that the toolkit checks
    them."""
    return lxml.etree.fromstring(signed[0]).get("InResponseTo")


def signed_in_user(app, body, binding=None):
    """Who the callback logs in for this body; any failure must be a
    login-failed redirect."""
    app.reset()
    if binding is not None:
        app.set_cookie("quarvel_saml_request_" + binding, "1")
    response = app.post("/login/saml/idp1/callback", {"SAMLResponse": body, "RelayState": "/"})
    assert response.status_int == 302
    if not response.headers["Location"].startswith("https://sp.example/login/callback/failed?idp_id=idp1&"):
        assert response.headers["Location"] == "https://sp.example/"
    return app.get("/whoami").json["user"]


def assert_nobody_logged_in(app, body):
    assert signed_in_user(app, body) is None


@FUZZ
@given(st.one_of(st.binary(max_size=2000).map(lambda raw: base64.b64encode(raw).decode()),
                 st.text(max_size=2000), st.binary(max_size=200).map(lambda raw: raw.decode("latin-1"))))
def test_random_bodies(app, body):
    assert_nobody_logged_in(app, body)


@FUZZ
@given(st.data())
def test_truncated_and_flipped_real_responses(app, signed, binding, data):
    xml, _ = signed
    cut = data.draw(st.integers(0, len(xml) - 1))
    mutated = bytearray(xml[:cut] if data.draw(st.booleans()) else xml)
    for _ in range(data.draw(st.integers(0, 3))):
        if mutated:
            mutated[data.draw(st.integers(0, len(mutated) - 1))] = data.draw(st.integers(0, 255))
    assume(bytes(mutated) != xml)
    # A change that leaves the signed content as it was (the trailing newline,
    # white space between base64 characters) may still be valid: then only
    # alice, whom the IdP asserted, may be signed in.
    assert signed_in_user(app, base64.b64encode(bytes(mutated)).decode(), binding) in (None, "alice")


@pytest.mark.parametrize("body", [
    '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
    '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]><r>&d;</r>',
    '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>',
    '<?xml version="1.0"?><!DOCTYPE r SYSTEM "http://127.0.0.1:9/dtd"><r/>',
    '<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="file:///etc/passwd" parse="text"/></r>',
], ids=["entity expansion", "external entity", "external DTD", "XInclude"])
def test_entity_and_inclusion_bodies(app, body):
    assert_nobody_logged_in(app, base64.b64encode(body.encode()).decode())


def forged(assertion):
    """A copy of a signed assertion that names mallory, with a fresh ID."""
    copy_ = copy.deepcopy(assertion)
    copy_.set("ID", "_forged")
    for text in copy_.iter("{%s}NameID" % SAML, "{%s}AttributeValue" % SAML):
        text.text = "mallory@example.org"
    return copy_


def wrapping_variants(xml):
    """Signature-wrapping arrangements of a forged assertion next to the
    genuine signed one."""
    def variant(arrange):
        document = lxml.etree.fromstring(xml)
        genuine = document.find("{%s}Assertion" % SAML)
        arrange(document, genuine, forged(genuine))
        return lxml.etree.tostring(document)

    def forged_first(document, genuine, fake):
        genuine.addprevious(fake)

    def forged_last(document, genuine, fake):
        genuine.addnext(fake)

    def genuine_inside_forged(document, genuine, fake):
        genuine.addprevious(fake)
        fake.append(genuine)

    def forged_replaces_genuine_keeping_its_id(document, genuine, fake):
        fake.set("ID", genuine.get("ID"))
        genuine.addprevious(fake)
        document.remove(genuine)

    def genuine_hidden_in_extensions(document, genuine, fake):
        extensions = lxml.etree.SubElement(document, "{urn:oasis:names:tc:SAML:2.0:protocol}Extensions")
        document.insert(1, extensions)
        genuine.addprevious(fake)
        extensions.append(genuine)

    def genuine_signature_on_forged(document, genuine, fake):
        signature = genuine.find("{http://www.w3.org/2000/09/xmldsig#}Signature")
        for old in fake.findall("{http://www.w3.org/2000/09/xmldsig#}Signature"):
            fake.remove(old)
        fake.insert(1, copy.deepcopy(signature))
        genuine.addprevious(fake)
        document.remove(genuine)

    return {arrange.__name__: variant(arrange) for arrange in [
        forged_first, forged_last, genuine_inside_forged, forged_replaces_genuine_keeping_its_id,
        genuine_hidden_in_extensions, genuine_signature_on_forged]}


def test_signature_wrapping_variants(app, signed, binding):
    xml, _ = signed
    for name, variant in wrapping_variants(xml).items():
        assert signed_in_user(app, base64.b64encode(variant).decode(), binding) is None, name


def test_a_genuine_response_still_logs_in_once(app, idp):
    app.reset()
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    response = app.post("/login/saml/idp1/callback", form)
    assert response.headers["Location"] == "https://sp.example/"
    assert app.get("/whoami").json["user"] == "alice"
    assert signed_in_user(app, form["SAMLResponse"], lxml.etree.fromstring(
        base64.b64decode(form["SAMLResponse"])).get("InResponseTo")) is None
