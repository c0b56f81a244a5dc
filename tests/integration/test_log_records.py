"""The operator's records on the "quarvel" logger, and the attributes an IdP
record releases to the host, through the real Pyramid, the real toolkit and
a pysaml2 IdP."""
import base64
import hashlib
import json
import logging
import types
import urllib.parse

import lxml.etree
import pytest
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML

from quarvel.auth.saml import SamlAuthLoader
from tests.integration import peers

USERS = {"alice": types.SimpleNamespace(email="alice@example.org"),
         "bob": types.SimpleNamespace(email="bob@example.org")}
GIVEN_NAME = "urn:oid:2.5.4.42"
COMMON_NAME = "urn:oid:2.5.4.3"
ATTRIBUTES = "quarvel.saml.attributes"

LOGIN = "SAML login: IdP %s signed in user %s (assertion %s)"
LOGIN_REFUSED = "SAML login refused: IdP %s: %s"
LOGOUT_REFUSED = "SAML logout refused: IdP %s: %s"
SIGN_OUT = "SAML sign-out: IdP %s: user %s signed out here"
SIGN_OUT_ASKING_IDP = "SAML sign-out: IdP %s: user %s signed out here; logout request sent to the IdP"
SIGN_OUT_NOT_STARTED = "SAML sign-out: IdP %s: the IdP's logout was not started: %s"
SIGN_OUT_CONFIRMED = "SAML sign-out: IdP %s confirmed the sign-out"
IDP_LOGOUT = "SAML logout: IdP %s signed out user %s"
IDP_LOGOUT_OF_NO_LOGIN = "SAML logout: IdP %s: logout request answered; it names no login here"
LEFT_OUT = "SAML login: IdP %s: released attributes left out, over %s characters: %s"


def app_for(idp_keys, users=USERS, change=None, **entries):
    record = peers.idp_entry("idp1", idp_keys.cert)
    record.update(entries)
    if change is not None:
        change(record)
    return peers.host_app(peers.auth_settings({"idp1": record}), users)


def start_login(app):
    return app.get("/login/saml/idp1").headers["Location"]


def sls_path(address):
    return address[len("https://sp.example"):]


def page_message(response):
    """The IdP id and the error description of a login-failed redirect."""
    path, parameters = peers.failed_parameters(response)
    assert path == "/login/callback/failed"
    return dict(parameters)["idp_id"], dict(parameters)["error_description"]


def quarvel_records(caplog):
    return [record for record in caplog.records if record.name == "quarvel"]


def fields(records, level=logging.INFO):
    """(level, message text, its arguments, user_id or None) of each record at `level` or above."""
    return [(record.levelname, record.msg, record.args, getattr(record, "user_id", None))
            for record in records if record.levelno >= level]


def assert_no_record_quotes(records, form):
    """No record holds the posted SAMLResponse, any run of 24 of its
    characters, or its signature values and IDs."""
    posted = form["SAMLResponse"]
    # Read as it is, DOCTYPE and all, but with no entity expanded.
    document = lxml.etree.fromstring(base64.b64decode(posted), lxml.etree.XMLParser(resolve_entities=False))
    telling = [element.text for element in document.iter("{http://www.w3.org/2000/09/xmldsig#}SignatureValue")]
    telling += [element.get("ID") for element in document.iter() if element.get("ID")]
    for record in records:
        text = record.getMessage() + repr(record.args)
        assert not any(posted[i:i + 24] in text for i in range(len(posted) - 24)), text[:200]
        assert not any(value in text for value in telling), text[:200]


def assertion_digest(form):
    document = OneLogin_Saml2_XML.to_etree(base64.b64decode(form["SAMLResponse"]))
    assertion_id, = [element.get("ID") for element in OneLogin_Saml2_XML.query(document, "//saml:Assertion")]
    return hashlib.sha256(assertion_id.encode()).hexdigest()[:12]


def test_a_login_is_one_info_record(idp, idp_keys, caplog):
    app = app_for(idp_keys)
    form = idp.answer(start_login(app), "alice@example.org")
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        app.post("/login/saml/idp1/callback", form)
    records = quarvel_records(caplog)
    assert fields(records) == [("INFO", LOGIN, ("idp1", "alice", assertion_digest(form)), "alice")]
    assert records[-1].getMessage() == "SAML login: IdP idp1 signed in user alice (assertion {})".format(
        assertion_digest(form))
    assert [record.levelname for record in records] == ["DEBUG", "INFO"]  # the raw attributes' record stays
    assert_no_record_quotes(records, form)


def replayed(app, idp, idp_keys):
    form = idp.answer(start_login(app), "alice@example.org")
    app.post("/login/saml/idp1/callback", form)
    peers.bind_browser(app, form)  # as if this browser had started it again
    return app.post("/login/saml/idp1/callback", form), form


def posted(form_of, **post_options):
    def refused(app, idp, idp_keys):
        form = form_of(app, idp, idp_keys)
        return app.post("/login/saml/idp1/callback", form, **post_options), form
    return refused


def answered(email="alice@example.org", **options):
    return lambda app, idp, idp_keys: idp.answer(start_login(app), email, **options)


def tampered(old, new):
    def form_of(app, idp, idp_keys):
        form = idp.answer(start_login(app), "alice@example.org")
        xml = base64.b64decode(form["SAMLResponse"]).decode()
        return dict(form, SAMLResponse=base64.b64encode(xml.replace(old, new, 1).encode()).decode())
    return form_of


def doctype(app, idp, idp_keys):
    start_login(app)
    return {"SAMLResponse": base64.b64encode(b'<!DOCTYPE r [<!ENTITY a "a">]><r>&a;</r>').decode()}


def started(path, **options):
    return lambda app, idp, idp_keys: (app.get(path, **options), None)


def unsolicited(app, idp, idp_keys):
    form = idp.unsolicited("alice@example.org")
    return app.post("/login/saml/idp1/callback", form), form


# (case, how the login goes, what the IdP record has or the SAML section's
# `enabled`, the page's IdP id, how the page's message starts).
REFUSED_LOGINS = [
    ("unknown IdP", started("/login/saml/nope"), {}, "nope", "IDP is not found"),
    ("SAML disabled", started("/login/saml/idp1"), {"saml_enabled": False}, "idp1", "SAML is disabled"),
    ("disabled IdP", unsolicited, {"enabled": False}, "idp1", 'Identity provider "idp1" is disabled'),
    ("not opened as a page", started("/login/saml/idp1", headers={"Sec-Fetch-Dest": "iframe"}), {}, "idp1",
     "SAML login refused: it was not opened as a page"),
    ("markup guard", posted(doctype), {}, "idp1", "SAML Response refused: it has a DOCTYPE"),
    ("toolkit", posted(answered(sign_assertion=False)), {}, "idp1",
     "The Assertion of the Response is not signed and the SP require it"),
    ("long toolkit message", posted(tampered('Destination="', 'Destination="https://sp.example/' + "x" * 5000)),
     {}, "idp1", "The response was received at"),
    ("replay", replayed, {}, "idp1", "SAML Response refused: its assertion was already used"),
    ("not started in this browser", posted(answered(), headers={"Cookie": ""}), {}, "idp1",
     "SAML Response refused: it answers a login that was not started in this browser"),
    ("user not found", posted(answered("carol@example.org")), {}, "idp1", "User not found for the SAML response."),
    ("more than one user", posted(answered()), {"users": dict(USERS, alice2=USERS["alice"])}, "idp1",
     "More than one user found for the SAML response."),
    ("released_attributes not a list", posted(answered()), {"released_attributes": peers.MAIL}, "idp1",
     "released_attributes must be a list of non-empty texts"),
]


@pytest.mark.parametrize("refuse, setting, idp_id, message", [case[1:] for case in REFUSED_LOGINS],
                         ids=[case[0] for case in REFUSED_LOGINS])
def test_each_refused_login_is_one_warning_with_the_pages_message(idp, idp_keys, caplog, refuse, setting, idp_id,
                                                                   message):
    setting = dict(setting)
    users = setting.pop("users", USERS)
    saml_enabled = setting.pop("saml_enabled", True)
    record = peers.idp_entry("idp1", idp_keys.cert)
    record.update(setting)
    app = peers.host_app(peers.auth_settings({"idp1": record}, enabled=saml_enabled), users)
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        response, form = refuse(app, idp, idp_keys)
    page = page_message(response)
    assert page[0] == idp_id and page[1].startswith(message)
    records = quarvel_records(caplog)
    assert fields(records, logging.WARNING) == [("WARNING", LOGIN_REFUSED, page, None)]
    assert len(page[1]) <= 1001  # bounded as the page's text is
    if form is not None:
        assert_no_record_quotes(records, form)


@pytest.mark.parametrize("refuse, idp_id, quoted", [
    (started("/login/saml/x%0AINFO%20SAML%20login:%20forged%1B[2J"), "x\\nINFO SAML login: forged\\x1b[2J", None),
    (started("/login/saml/" + "x" * 5000), "x" * 1000 + "\u2026", None),
    (posted(tampered('Destination="', 'Destination="https://sp.example/&#10;INFO SAML login: forged&#8232;')), "idp1",
     "https://sp.example/\\nINFO SAML login: forged\\u2028"),
], ids=["control characters in the IdP id", "a long IdP id", "control characters quoted from the response"])
def test_texts_from_outside_are_escaped_and_bounded_in_records(idp, idp_keys, caplog, refuse, idp_id, quoted):
    """A text from outside never starts a record of its own nor drives a
    terminal: its control characters are written as escapes."""
    app = app_for(idp_keys)
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        refuse(app, idp, idp_keys)
    (warning,) = [record for record in quarvel_records(caplog) if record.levelno == logging.WARNING]
    assert warning.args[0] == idp_id
    assert quoted is None or quoted in warning.args[1]
    assert not any(character in warning.getMessage() for character in "\n\r\x1b\u2028")


def signed_in(app, idp, email="alice@example.org"):
    """Signs `email` in; returns what the session remembers for logout."""
    app.post("/login/saml/idp1/callback", idp.answer(start_login(app), email))
    return app.get("/session").json["quarvel.saml.login"]


def asked_idp_and_confirmed(app, idp, login):
    _, address = idp.logged_out(app.get("/login/saml/idp1/logout").headers["Location"])
    app.get(sls_path(address))
    return [("INFO", SIGN_OUT_ASKING_IDP, ("idp1", "alice"), "alice"), ("INFO", SIGN_OUT_CONFIRMED, ("idp1",), None)]


def signed_out_here_only(app, idp, login):
    app.get("/login/saml/idp1/logout")
    return [("INFO", SIGN_OUT, ("idp1", "alice"), "alice")]


def idp_logout_not_started(app, idp, login):
    page = page_message(app.get("/login/saml/idp1/logout?return_to=%ff"))
    return [("WARNING", SIGN_OUT_NOT_STARTED, page, "alice"), ("INFO", SIGN_OUT, ("idp1", "alice"), "alice")]


def idp_logout_of_this_login(app, idp, login):
    app.get(sls_path(idp.logout_request("alice@example.org", [login["session_index"]])[1]))
    return [("INFO", IDP_LOGOUT, ("idp1", "alice"), "alice")]


def idp_logout_of_another_login(app, idp, login):
    app.get(sls_path(idp.logout_request("bob@example.org")[1]))
    return [("INFO", IDP_LOGOUT_OF_NO_LOGIN, ("idp1",), "alice")]


def no_idp_logout_service(record):
    record["settings"]["idp"].pop("singleLogoutService")


@pytest.mark.parametrize("sign_out, change", [
    (asked_idp_and_confirmed, None), (signed_out_here_only, no_idp_logout_service), (idp_logout_not_started, None),
    (idp_logout_of_this_login, None), (idp_logout_of_another_login, None),
], ids=["sign-out the IdP confirms", "sign-out here only", "sign-out whose IdP logout fails",
        "IdP logout of this login", "IdP logout of another login"])
def test_sign_outs_and_accepted_logout_messages(idp, idp_keys, caplog, sign_out, change):
    app = app_for(idp_keys, change=change)
    login = signed_in(app, idp)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        expected = sign_out(app, idp, login)
    assert fields(quarvel_records(caplog)) == expected


def logout_response_not_started_here(app, idp, other, login):
    _, address = idp.logged_out(app.get("/login/saml/idp1/logout").headers["Location"])
    app.get(sls_path(address))
    return app.get(sls_path(address)), address


def logout_request(idp_of, sign=True):
    def refused(app, idp, other, login):
        _, address = idp_of(idp, other).logout_request("alice@example.org", [login["session_index"]], sign=sign)
        return app.get(sls_path(address)), address
    return refused


def query(path):
    return lambda app, idp, other, login: (app.get(path), None)


REFUSED_LOGOUTS = [
    ("unsigned", logout_request(lambda idp, other: idp, sign=False), "idp1", "alice",
     "SAML LogoutRequest refused: it is not signed"),
    ("signed with another key", logout_request(lambda idp, other: other), "idp1", "alice",
     "SAML LogoutRequest refused: Signature validation failed"),
    ("answer to no logout of this browser", logout_response_not_started_here, "idp1", None,
     "SAML LogoutResponse refused: it answers a logout that was not started in this browser"),
    ("unknown IdP", query("/login/saml/nope/sls?SAMLRequest=x"), "nope", "alice", "IDP is not found"),
    ("no message", query("/login/saml/idp1/sls"), "idp1", "alice",
     "SAML logout refused: the query holds neither a SAMLRequest nor a SAMLResponse"),
]


@pytest.mark.parametrize("refuse, idp_id, user_id, message", [case[1:] for case in REFUSED_LOGOUTS],
                         ids=[case[0] for case in REFUSED_LOGOUTS])
def test_each_refused_logout_message_is_one_warning(idp, idp_keys, other_keys, caplog, refuse, idp_id, user_id,
                                                    message):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    impostor = peers.TestIdentityProvider(other_keys, [peers.toolkit_settings("idp1", idp_keys.cert)])
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        response, address = refuse(app, idp, impostor, login)
    page = page_message(response)
    assert page[0] == idp_id and page[1].startswith(message)
    records = quarvel_records(caplog)
    assert fields(records, logging.WARNING) == [("WARNING", LOGOUT_REFUSED, page, user_id)]
    if address is not None:
        sent = [value for name, value in urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query)
                if name in ("SAMLRequest", "SAMLResponse")]
        assert not any(value[:24] in record.getMessage() for value in sent for record in records)


def test_a_login_keeps_the_released_attributes_for_the_host(idp, idp_keys):
    app = app_for(idp_keys, released_attributes=[peers.MAIL, "NameID", GIVEN_NAME, "urn:oid:absent"])
    form = idp.answer(start_login(app), "alice@example.org",
                      attributes={"mail": ["alice@example.org"], "givenName": ["Alice"], "cn": ["Alice Liddell"]})
    app.post("/login/saml/idp1/callback", form)
    session = app.get("/session").json
    assert session[ATTRIBUTES] == {peers.MAIL: ["alice@example.org"], "NameID": ["alice@example.org"],
                                   GIVEN_NAME: ["Alice"]}
    assert list(session[ATTRIBUTES]) == [peers.MAIL, "NameID", GIVEN_NAME]
    app.get("/login/saml/idp1/logout")
    assert ATTRIBUTES not in app.get("/session").json


def test_without_released_attributes_nothing_is_kept(idp, idp_keys):
    app = app_for(idp_keys)
    signed_in(app, idp)
    assert ATTRIBUTES not in app.get("/session").json


RELEASED = [peers.MAIL, COMMON_NAME, GIVEN_NAME]


def released_with_common_name(length):
    return {peers.MAIL: ["alice@example.org"], COMMON_NAME: ["x" * length], GIVEN_NAME: ["Alice"]}


# The common name's length that makes the three attributes exactly the bound's 2048 characters of JSON.
FITTING = 2048 - len(json.dumps(released_with_common_name(0)))


# Each attribute is kept whole while the ones kept so far and it fit.
@pytest.mark.parametrize("length, left_out", [(FITTING, None), (FITTING + 1, GIVEN_NAME), (100_000, COMMON_NAME)],
                         ids=["exactly the bound", "one past it", "far past it"])
def test_released_attributes_are_bounded(idp, idp_keys, caplog, length, left_out):
    app = app_for(idp_keys, released_attributes=RELEASED)
    form = idp.answer(start_login(app), "alice@example.org",
                      attributes={"mail": ["alice@example.org"], "cn": ["x" * length], "givenName": ["Alice"]})
    with caplog.at_level(logging.INFO, logger="quarvel"):
        app.post("/login/saml/idp1/callback", form)
    assert app.get("/whoami").json["user"] == "alice"
    kept = app.get("/session").json[ATTRIBUTES]
    warnings = fields(quarvel_records(caplog), logging.WARNING)
    released = released_with_common_name(length)
    assert kept == {name: values for name, values in released.items() if name != left_out}
    assert len(json.dumps(kept)) <= 2048
    if left_out is None:
        assert len(json.dumps(kept)) == 2048 and warnings == []
    else:
        assert warnings == [("WARNING", LEFT_OUT, ("idp1", 2048, left_out), "alice")]


def test_released_attributes_leave_the_cookie_session_room(idp, idp_keys, caplog):
    """A session whose other contents are large already (the login's own
    entry holds the NameID) takes the attributes only as far as a signed
    cookie can still carry it: the login goes on without them."""
    app = app_for(idp_keys, released_attributes=["NameID"])
    name_id = "x" * 1500 + "@example.org"
    form = idp.answer(start_login(app), "alice@example.org", nameid=name_id)
    with caplog.at_level(logging.INFO, logger="quarvel"):
        app.post("/login/saml/idp1/callback", form)
    assert app.get("/whoami").json["user"] == "alice"
    assert app.get("/session").json[ATTRIBUTES] == {}
    (warning,) = fields(quarvel_records(caplog), logging.WARNING)
    assert warning[1] == LEFT_OUT and warning[2][0] == "idp1" and warning[2][1] < 2048 and warning[2][2] == "NameID"


@pytest.mark.parametrize("released, valid", [
    (None, True), ([], True), ([peers.MAIL, "NameID"], True),
    (peers.MAIL, False), ([peers.MAIL, 3], False), ({peers.MAIL: True}, False), ((peers.MAIL,), False),
], ids=["none", "empty", "names", "a text", "not all texts", "a dict", "a tuple"])
def test_start_up_validation_checks_released_attributes(idp_keys, caplog, released, valid):
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["released_attributes"] = released
    with caplog.at_level(logging.ERROR, logger="quarvel"):
        SamlAuthLoader(peers.auth_settings({"idp1": record})).validate_all()
    assert record["enabled"] is valid
    if not valid:
        message, = [logged.getMessage() for logged in quarvel_records(caplog)]
        assert message.endswith("ValueError: released_attributes must be a list of non-empty texts\n")
