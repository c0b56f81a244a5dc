"""Whole logins: SSO start, a pysaml2 IdP's signed response, the callback,
through the real Pyramid and the real toolkit."""
import base64
import copy
import datetime
import types

import lxml.etree
import pytest
from onelogin.saml2.errors import OneLogin_Saml2_ValidationError
from onelogin.saml2.utils import OneLogin_Saml2_Utils
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML
from pyramid.request import Request

from tests.integration import peers


def user(email):
    return types.SimpleNamespace(email=email, name="user of " + email)


XMLENC = "http://www.w3.org/2001/04/xmlenc#"
USERS = {"alice": user("  Alice@Example.org "), "bob": user("bob@example.org")}


def app_for(idp_keys, users=USERS, **entry):
    return peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert, **entry)}), users)


def start_login(app, return_to=None):
    params = {} if return_to is None else {"return_to": return_to}
    return app.get("/login/saml/idp1", params=params).headers["Location"]


def signed_in_user(app):
    return app.get("/whoami").json["user"]


def failure_message(response):
    """The error description of a login-failed redirect for idp1."""
    assert response.status_int == 302
    path, parameters = peers.failed_parameters(response)
    assert path == "/login/callback/failed"
    assert [name for name, _ in parameters] == ["idp_id", "error_description"]
    assert parameters[0] == ("idp_id", "idp1")
    return parameters[1][1]


def test_login_with_relay_state_renews_the_session(idp, idp_keys):
    app = app_for(idp_keys)
    app.get("/session", params={"note": "before login"})
    form = idp.answer(start_login(app, "/reports?id=7"), "alice@example.org")
    response = app.post("/login/saml/idp1/callback", form)
    assert response.status_int == 302
    assert response.headers["Location"] == "https://sp.example/reports?id=7"
    cookies = response.headers.getall("Set-Cookie")
    assert any(cookie.startswith("auth_tkt=") for cookie in cookies)
    assert signed_in_user(app) == "alice"
    assert "before login" not in str(app.cookies.get("session", ""))


@pytest.mark.parametrize("form_change, location", [
    ({"RelayState": None}, "https://sp.example/"),
    ({}, "https://sp.example/"),  # the default return_to "/"
    ({"RelayState": "https://other.example/phish"}, "https://sp.example/"),
    ({"RelayState": "//other.example/"}, "https://sp.example/"),
    ({"RelayState": peers.acs_url("idp1")}, "https://sp.example/"),
    ({"RelayState": "https://sp.example/x"}, "https://sp.example/x"),
], ids=["without relay state", "root", "off-site", "protocol-relative", "the callback itself", "absolute same site"])
def test_return_addresses(idp, idp_keys, form_change, location):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app), "bob@example.org")
    for name, value in form_change.items():
        form.pop(name)
        if value is not None:
            form[name] = value
    response = app.post("/login/saml/idp1/callback", form)
    assert response.headers["Location"] == location
    assert signed_in_user(app) == "bob"


def test_off_site_return_to_from_the_sso_link_ends_on_this_site(idp, idp_keys):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app, "https://other.example/"), "bob@example.org")
    assert app.post("/login/saml/idp1/callback", form).headers["Location"] == "https://sp.example/"


def test_nameid_as_the_mapped_item(idp, idp_keys):
    app = app_for(idp_keys, users={"carol": user("carol-id"), "dave": user("dave-id")},
                  saml_auth_attribute="NameID")
    form = idp.answer(start_login(app), "unused@example.org", nameid="dave-id")
    app.post("/login/saml/idp1/callback", form)
    assert signed_in_user(app) == "dave"


def tampered(form, old, new):
    xml = base64.b64decode(form["SAMLResponse"]).decode()
    assert old in xml
    return dict(form, SAMLResponse=base64.b64encode(xml.replace(old, new).encode()).decode())


def test_rejected_responses(idp, idp_keys, monkeypatch):
    app = app_for(idp_keys, users=dict(USERS, mallory=user("mallory@example.org")))
    login_url = start_login(app)

    def post(form):
        return app.post("/login/saml/idp1/callback", form)

    good = idp.answer(login_url, "alice@example.org")
    for form in [tampered(good, "alice@example.org", "mallory@example.org"),
                 tampered(idp.answer(login_url, "bob@example.org", nameid="x@example.org"),
                          ">x@example.org<", ">mallory@example.org<")]:
        assert failure_message(post(form)).startswith("Signature validation failed.")

    # The toolkit's own wording, codes run together after the reason.
    assert failure_message(post(idp.answer(login_url, "alice@example.org", sign_assertion=False))) == (
        "The Assertion of the Response is not signed and the SP require it invalid_response")

    other_audience = idp.answer(login_url, "alice@example.org", sp_entity_id="https://other.example/sp")
    assert failure_message(post(other_audience)).endswith("is not a valid audience for this Response invalid_response")

    expired = idp.answer(login_url, "alice@example.org")
    later = datetime.datetime.utcnow() + datetime.timedelta(days=1)
    monkeypatch.setattr(OneLogin_Saml2_Utils, "now", staticmethod(lambda: int(later.timestamp())))
    message = failure_message(post(expired))
    assert "no longer valid" in message or "expired" in message.lower(), message
    monkeypatch.undo()

    assert signed_in_user(app) is None


@pytest.mark.parametrize("sign_response", [False, True], ids=["signed assertion", "signed response"])
def test_xslt_in_a_signature_is_refused_before_the_toolkit_runs_it(idp, idp_keys, sign_response):
    # At this depth the toolkit would spend minutes running the stylesheet.
    app = app_for(idp_keys)
    form = idp.answer(start_login(app), "alice@example.org", sign_response=sign_response)
    response = app.post("/login/saml/idp1/callback", peers.with_xslt_transform(form, 25))
    assert failure_message(response) == ("SAML Response refused: its signature uses a transform other than "
                                         "enveloped-signature and XML canonicalization")
    assert signed_in_user(app) is None


@pytest.mark.parametrize("users, message", [
    ({"bob": user("bob@example.org")}, "User not found for the SAML response."),
    ({"a": user("alice@example.org"), "b": user("ALICE@example.org ")},
     "More than one user found for the SAML response."),
    ({"a": user("alice@example.org"), "b": types.SimpleNamespace()}, "Missing expected attribute email in user config"),
])
def test_user_mapping_failures(idp, idp_keys, users, message):
    app = app_for(idp_keys, users=users)
    response = app.post("/login/saml/idp1/callback", idp.answer(start_login(app), "alice@example.org"))
    assert failure_message(response) == message
    assert response.follow().json == {"idp_id": "idp1", "error_description": message}
    assert signed_in_user(app) is None


def base64_of(text):
    return base64.b64encode(text.encode()).decode()


NOT_XML = "SAML Response refused: it is not well-formed XML: "


@pytest.mark.parametrize("body, message", [
    ("!!! not base64", "Invalid base64-encoded string"),
    (base64_of("not xml at all"), NOT_XML + "there is text outside the root element (byte 0)"),
    ("", NOT_XML + "there is no root element (byte 0)"),
    (base64_of('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">'
               '<!ENTITY c "&b;&b;&b;&b;&b;&b;">]><r>&c;</r>'), "SAML Response refused: it has a DOCTYPE"),
    (base64_of('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>'),
     "SAML Response refused: it has a DOCTYPE"),
    (base64.b64encode('<samlp:Response a="1"/>'.encode("utf-16")).decode(),
     "SAML Response refused: it is not XML in UTF-8 or an ASCII-compatible encoding"),
], ids=["not base64", "not xml", "empty", "entity expansion", "external entity", "utf-16"])
def test_unreadable_bodies_end_on_the_login_failed_page(idp_keys, body, message):
    app = app_for(idp_keys)
    response = app.post("/login/saml/idp1/callback", {"SAMLResponse": body, "RelayState": "/"})
    assert failure_message(response).startswith(message)
    assert signed_in_user(app) is None


def test_missing_response_is_the_toolkits_message(idp_keys):
    app = app_for(idp_keys)
    assert failure_message(app.post("/login/saml/idp1/callback", {"RelayState": "/"})) == (
        "SAML Response not found, Only supported HTTP_POST Binding")


SAML = "{urn:oasis:names:tc:SAML:2.0:assertion}"


def without_nameid(assertion):
    subject = assertion.find(SAML + "Subject")
    subject.remove(subject.find(SAML + "NameID"))


def with_duplicate_attribute(assertion):
    attribute = assertion.find(".//" + SAML + "Attribute")
    attribute.addnext(copy.deepcopy(attribute))


@pytest.mark.parametrize("change, message", [
    (lambda assertion: None, None),
    (without_nameid, "NameID not found in the assertion of the Response"),
    (with_duplicate_attribute, "Found an Attribute element with duplicated Name"),
], ids=["signed anew unchanged", "no NameID", "duplicate attribute name"])
def test_toolkit_validation_errors_end_on_the_login_failed_page(idp, idp_keys, change, message):
    app = app_for(idp_keys)
    form = peers.resigned(idp.answer(start_login(app), "alice@example.org"), change, idp_keys)
    response = app.post("/login/saml/idp1/callback", form)
    if message is None:
        assert signed_in_user(app) == "alice"
    else:
        assert failure_message(response) == message
        assert signed_in_user(app) is None


def test_login_with_an_encrypted_assertion(idp_keys, tmp_path, monkeypatch):
    """The assertion is decrypted once: the guard unwraps its session key,
    and the toolkit's decryption takes it rather than decrypting anew."""
    from quarvel.auth import saml
    sp_keys = peers.make_key_pair(str(tmp_path), "test-sp")
    encrypting_idp = peers.TestIdentityProvider(idp_keys, [peers.toolkit_settings("idp1", idp_keys.cert,
                                                                                  sp_keys=sp_keys)])
    app = app_for(idp_keys, sp_keys=sp_keys)
    toolkit_decryptions = []
    toolkit_decrypt = saml._toolkit_decrypt_element
    monkeypatch.setattr(saml, "_toolkit_decrypt_element",
                        lambda *arguments: toolkit_decryptions.append(arguments) or toolkit_decrypt(*arguments))
    form = encrypting_idp.answer(start_login(app, "/reports"), "alice@example.org", encrypt_assertion=True)
    assert b"EncryptedAssertion" in base64.b64decode(form["SAMLResponse"])
    response = app.post("/login/saml/idp1/callback", form)
    assert response.headers["Location"] == "https://sp.example/reports"
    assert signed_in_user(app) == "alice"
    assert toolkit_decryptions == [] and saml._handed_assertion.value is None

    # Anything else the toolkit decrypts, it decrypts itself, as before.
    document = OneLogin_Saml2_XML.to_etree(base64.b64decode(form["SAMLResponse"]))
    encrypted_data = OneLogin_Saml2_XML.query(document, "//xenc:EncryptedData")[0]
    with open(sp_keys.key_file) as key:
        sp_key = key.read()
    assert OneLogin_Saml2_Utils.decrypt_element(encrypted_data, sp_key).tag.endswith("Assertion")
    assert len(toolkit_decryptions) == 1

    # A login refused between the guard and the toolkit leaves nothing handed over.
    app.reset()
    refused = app.post("/login/saml/idp1/callback", encrypting_idp.answer(
        start_login(app), "alice@example.org", encrypt_assertion=True), headers={"Cookie": ""})
    assert failure_message(refused).startswith("SAML Response refused: it answers a login that was not started")
    assert saml._handed_assertion.value is None

    # The guard alone hands nothing over; once the login's processing has,
    # the next decryption must be of the EncryptedData it was handed for:
    # any other is refused unread.
    form = encrypting_idp.answer(start_login(app), "alice@example.org", encrypt_assertion=True)
    request = Request.blank("https://sp.example/login/saml/idp1/callback", POST=form)
    config = saml.SamlIDPConfig(peers.idp_entry("idp1", idp_keys.cert, sp_keys=sp_keys), request, {})
    handed = config._check_posted_response()[3]
    assert handed is not None and saml._handed_assertion.value is None
    saml._handed_assertion.value = handed  # as the processing does, right before the toolkit's
    with pytest.raises(OneLogin_Saml2_ValidationError, match="not the one the response guard decrypted"):
        OneLogin_Saml2_Utils.decrypt_element(encrypted_data, sp_key)
    assert len(toolkit_decryptions) == 1 and saml._handed_assertion.value is None


def test_an_encrypted_keys_key_info_is_not_read(idp_keys, tmp_path):
    """The SP's key is the one the session key is unwrapped with: a KeyInfo
    in the EncryptedKey naming another key and holding a certificate that
    is no DER (which libxmlsec would parse, and fail on) changes nothing."""
    sp_keys = peers.make_key_pair(str(tmp_path), "test-sp")
    encrypting_idp = peers.TestIdentityProvider(idp_keys, [peers.toolkit_settings("idp1", idp_keys.cert,
                                                                                  sp_keys=sp_keys)])
    app = app_for(idp_keys, sp_keys=sp_keys)
    form = encrypting_idp.answer(start_login(app, "/reports"), "alice@example.org", encrypt_assertion=True)
    document = lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    key_info = document.find(".//{%s}EncryptedKey/{%s}KeyInfo" % (XMLENC, peers.DS))
    for child in list(key_info):
        key_info.remove(child)
    lxml.etree.SubElement(key_info, "{%s}KeyName" % peers.DS).text = "another key"
    x509_data = lxml.etree.SubElement(key_info, "{%s}X509Data" % peers.DS)
    lxml.etree.SubElement(x509_data, "{%s}X509Certificate" % peers.DS).text = "AAAA"
    form["SAMLResponse"] = base64.b64encode(lxml.etree.tostring(document)).decode()
    response = app.post("/login/saml/idp1/callback", form)
    assert response.headers["Location"] == "https://sp.example/reports"
    assert signed_in_user(app) == "alice"


def test_the_hand_off_refuses_a_cipher_value_split_otherwise(idp_keys, tmp_path):
    """The same Type, algorithm and CipherData text, but libxmlsec reads the
    CipherValue only: the toolkit's copy is not decrypted with the key handed
    for the EncryptedData the guard decrypted."""
    from quarvel.auth import saml
    sp_keys = peers.make_key_pair(str(tmp_path), "test-sp")
    encrypting_idp = peers.TestIdentityProvider(idp_keys, [peers.toolkit_settings("idp1", idp_keys.cert,
                                                                                  sp_keys=sp_keys)])
    app = app_for(idp_keys, sp_keys=sp_keys)
    form = encrypting_idp.answer(start_login(app), "alice@example.org", encrypt_assertion=True)
    request = Request.blank("https://sp.example/login/saml/idp1/callback", POST=form)
    config = saml.SamlIDPConfig(peers.idp_entry("idp1", idp_keys.cert, sp_keys=sp_keys), request, {})
    handed = config._check_posted_response()[3]
    document = lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    value = document.find(".//{%s}EncryptedData/{%s}CipherData/{%s}CipherValue" % (XMLENC, XMLENC, XMLENC))
    split = [i for i, c in enumerate(value.text) if not c.isspace()][64]  # 48 bytes: whole blocks of any cipher
    value.getparent().text, value.text = value.text[:split], value.text[split:]
    with open(sp_keys.key_file) as key:
        sp_key = key.read()
    saml._handed_assertion.value = handed  # as the processing does, right before the toolkit's
    with pytest.raises(OneLogin_Saml2_ValidationError, match="not the one the response guard decrypted"):
        OneLogin_Saml2_Utils.decrypt_element(value.getparent().getparent(), sp_key, inplace=True)


@pytest.mark.parametrize("return_to, location", [
    ("/résumé/中?q=ü", "https://sp.example/r%C3%A9sum%C3%A9/%E4%B8%AD?q=%C3%BC"),
    ("/\u3000/x", "https://sp.example/%E3%80%80/x"),
    ("/\u2028", "https://sp.example/%E2%80%A8"),
    ("/already%20encoded/ä", "https://sp.example/already%20encoded/%C3%A4"),
], ids=["latin and cjk", "ideographic space", "line separator", "percent kept"])
def test_non_ascii_return_addresses_are_sent_percent_encoded(idp, idp_keys, return_to, location):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app, return_to), "bob@example.org")
    assert form["RelayState"] == return_to
    assert app.post("/login/saml/idp1/callback", form).headers["Location"] == location
    assert signed_in_user(app) == "bob"


def test_texts_quoted_from_outside_are_bounded(idp, idp_keys, caplog):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app), "bob@example.org")
    with caplog.at_level("ERROR", logger="quarvel"):
        app.post("/login/saml/idp1/callback", dict(form, RelayState="https://other.example/" + "a" * 5_000_000))
    record, = [record for record in caplog.records if record.name == "quarvel"]
    assert len(record.getMessage()) < 300 and record.getMessage().endswith("\u2026'")

    long_destination = "https://sp.example/" + "x" * 500_000
    form = idp.answer(start_login(app), "bob@example.org")
    response = app.post("/login/saml/idp1/callback", tampered(form, 'Destination="', 'Destination="' +
                                                              long_destination[:-1]))
    message = failure_message(response)
    assert len(message) == 1001 and message.endswith("\u2026")
    assert len(response.headers["Location"]) < 4000


def test_fields_posted_as_files(idp, idp_keys):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app), "alice@example.org")
    response = app.post("/login/saml/idp1/callback", [("RelayState", "/")],
                        upload_files=[("SAMLResponse", "r.txt", form["SAMLResponse"].encode())])
    assert failure_message(response) == "SAML Response refused: it is not a text field"
    response = app.post("/login/saml/idp1/callback", [("SAMLResponse", form["SAMLResponse"])],
                        upload_files=[("RelayState", "r.txt", b"/reports")])
    assert response.headers["Location"] == "https://sp.example/"  # no address to follow
    assert signed_in_user(app) == "alice"
