"""Single logout through the real Pyramid and the real toolkit with a
pysaml2 IdP: sign-out started here and ended by the IdP's LogoutResponse,
and the IdP's own LogoutRequest, forged or for another login."""
import types
import urllib.parse

import pytest
from saml2.samlp import STATUS_RESPONDER, STATUS_SUCCESS, Status, StatusCode
from saml2.sigver import verify_redirect_signature

from quarvel.auth.saml import SamlAuthLoader
from tests.integration import peers

USERS = {"alice": types.SimpleNamespace(email="alice@example.org"),
         "bob": types.SimpleNamespace(email="bob@example.org")}
FAILED = "https://sp.example/login/callback/failed"


def app_for(idp_keys, change=None, **entry):
    record = peers.idp_entry("idp1", idp_keys.cert, **entry)
    if change is not None:
        change(record)
    return peers.host_app(peers.auth_settings({"idp1": record}), USERS)


def signed_in(app, idp, email="alice@example.org"):
    """Signs `email` in through the IdP; returns what the session remembers for logout."""
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], email)
    app.post("/login/saml/idp1/callback", form)
    return app.get("/session").json["quarvel.saml.login"]


def signed_in_user(app):
    return app.get("/whoami").json["user"]


def failure(response):
    """The error description of a login-failed redirect for idp1."""
    location = urllib.parse.urlsplit(response.headers["Location"])
    assert (response.status_int, location.scheme + "://" + location.netloc + location.path) == (302, FAILED)
    parameters = urllib.parse.parse_qsl(location.query)
    assert parameters[0] == ("idp_id", "idp1")
    return parameters[1][1]


def sls_path(address):
    assert address.startswith(peers.sls_url("idp1") + "?"), address
    return address[len("https://sp.example"):]


def test_the_login_remembers_what_logout_needs(idp, idp_keys):
    login = signed_in(app_for(idp_keys), idp)
    assert login["idp_id"] == "idp1" and login["name_id"] == "alice@example.org"
    assert login["name_id_format"] == "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"
    assert login["session_index"]
    assert set(login) == {"idp_id", "name_id", "name_id_format", "name_id_nq", "name_id_spnq", "session_index"}


def test_sign_out_started_here(idp, idp_keys):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    response = app.get("/login/saml/idp1/logout", params={"return_to": "/reports"})
    assert response.headers["Location"].startswith(peers.IDP_SLO_URL + "?SAMLRequest=")
    assert any(cookie.startswith("auth_tkt=;") for cookie in response.headers.getall("Set-Cookie"))
    assert signed_in_user(app) is None  # signed out here before the IdP answers

    logout_request, address = idp.logged_out(response.headers["Location"])
    assert (logout_request.name_id.text, [index.text for index in logout_request.session_index]) == (
        "alice@example.org", [login["session_index"]])
    assert app.get("/session").json == {"quarvel.saml.logout": {"idp_id": "idp1", "request_id": logout_request.id}}
    ended = app.get(sls_path(address))
    assert ended.headers["Location"] == "https://sp.example/reports"
    assert app.get("/session").json == {}
    # The same answer a second time ends no logout of this browser.
    assert failure(app.get(sls_path(address))) == (
        "SAML LogoutResponse refused: it answers a logout that was not started in this browser")


def test_a_signed_logout_request_from_the_sp(idp, idp_keys, tmp_path):
    sp_keys = peers.make_key_pair(str(tmp_path), "test-sp")
    app = app_for(idp_keys, change=lambda record: peers.with_sp_key(record["settings"], sp_keys,
                                                                     logoutRequestSigned=True))
    signed_in(app, idp)
    location = app.get("/login/saml/idp1/logout").headers["Location"]
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))
    assert verify_redirect_signature(query, idp.server.sec.sec_backend, cert=sp_keys.cert)


@pytest.mark.parametrize("relay_state, location", [
    ("https://other.example/phish", "https://sp.example/"),
    ("//other.example/", "https://sp.example/"),
    ("/r\u00e9sum\u00e9", "https://sp.example/r%C3%A9sum%C3%A9"),
    ("https://sp.example/x", "https://sp.example/x"),
], ids=["off-site", "protocol-relative", "non-ASCII", "absolute same site"])
def test_the_logout_ends_on_this_site(idp, idp_keys, relay_state, location):
    app = app_for(idp_keys)
    signed_in(app, idp)
    logout_url = app.get("/login/saml/idp1/logout", params={"return_to": relay_state}).headers["Location"]
    _, address = idp.logged_out(logout_url)
    assert app.get(sls_path(address)).headers["Location"] == location


@pytest.mark.parametrize("change", [
    lambda record: record["settings"]["idp"].pop("singleLogoutService"),
    None,
], ids=["the IdP has no logout service", "the session holds no login"])
def test_sign_out_without_the_idp(idp, idp_keys, change):
    app = app_for(idp_keys, change=change)
    if change is not None:
        signed_in(app, idp)
    response = app.get("/login/saml/idp1/logout", params={"return_to": "/bye"})
    assert response.headers["Location"] == "https://sp.example/bye"
    assert any(cookie.startswith("auth_tkt=;") for cookie in response.headers.getall("Set-Cookie"))
    assert (signed_in_user(app), app.get("/session").json) == (None, {})


def test_a_logout_the_idp_did_not_complete(idp, idp_keys):
    app = app_for(idp_keys)
    signed_in(app, idp)
    logout_url = app.get("/login/saml/idp1/logout").headers["Location"]
    _, address = idp.logged_out(logout_url, status=Status(status_code=StatusCode(value=STATUS_RESPONDER)))
    assert failure(app.get(sls_path(address))) == (
        "SAML LogoutResponse refused: the identity provider did not log the user out")


def test_a_logout_started_by_the_idp(idp, idp_keys):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    request_id, address = idp.logout_request("alice@example.org", [login["session_index"]], relay_state="rs")
    response = app.get(sls_path(address))
    assert response.headers["Location"].startswith(peers.IDP_SLO_URL + "?SAMLResponse=")
    assert any(cookie.startswith("auth_tkt=;") for cookie in response.headers.getall("Set-Cookie"))
    assert (signed_in_user(app), app.get("/session").json) == (None, {})
    answer = idp.logout_answer(response.headers["Location"])
    assert (answer.in_response_to, answer.status.status_code.value) == (request_id, STATUS_SUCCESS)
    assert dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(response.headers["Location"]).query))["RelayState"] == "rs"


@pytest.mark.parametrize("make, message", [
    (lambda idp, other, login: idp.logout_request("alice@example.org", [login["session_index"]], sign=False),
     "SAML LogoutRequest refused: it is not signed"),
    (lambda idp, other, login: other.logout_request("alice@example.org", [login["session_index"]]),
     "SAML LogoutRequest refused: Signature validation failed. SAMLRequest rejected"),
], ids=["unsigned", "signed with another key"])
def test_forged_logout_requests_are_refused(idp, idp_keys, other_keys, make, message):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    impostor = peers.TestIdentityProvider(other_keys, [peers.toolkit_settings("idp1", idp_keys.cert)])
    _, address = make(idp, impostor, login)
    assert failure(app.get(sls_path(address))) == message
    assert signed_in_user(app) == "alice"
    assert app.get("/session").json["quarvel.saml.login"] == login


# The IdP is answered, so that it goes on to its other services, and this
# browser's login is left as it is.
@pytest.mark.parametrize("name_id, session_indexes", [
    ("bob@example.org", ()), ("alice@example.org", ["_another-session"]),
], ids=["another NameID", "another session"])
def test_logout_requests_for_another_login_end_nothing(idp, idp_keys, name_id, session_indexes):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    request_id, address = idp.logout_request(name_id, session_indexes)
    response = app.get(sls_path(address))
    answer = idp.logout_answer(response.headers["Location"])
    assert (answer.in_response_to, answer.status.status_code.value) == (request_id, STATUS_SUCCESS)
    assert not any(cookie.startswith("auth_tkt=;") for cookie in response.headers.getall("Set-Cookie"))
    assert signed_in_user(app) == "alice"
    assert app.get("/session").json["quarvel.saml.login"] == login


def test_a_logout_request_with_no_logout_service_to_answer_at(idp, idp_keys):
    app = app_for(idp_keys, change=lambda record: record["settings"]["idp"].pop("singleLogoutService"))
    login = signed_in(app, idp)
    _, address = idp.logout_request("alice@example.org", [login["session_index"]],
                                    relay_state="https://other.example/")
    assert failure(app.get(sls_path(address))) == (
        "SAML LogoutRequest refused: the identity provider's settings name no logout service to answer at")
    assert signed_in_user(app) == "alice"


def test_a_logout_request_without_a_session_index_names_every_session(idp, idp_keys):
    app = app_for(idp_keys)
    signed_in(app, idp)
    _, address = idp.logout_request("alice@example.org")
    app.get(sls_path(address))
    assert signed_in_user(app) is None


def test_an_idp_record_may_allow_unsigned_logout_requests(idp, idp_keys):
    app = app_for(idp_keys, change=lambda record: record.update(allow_unsigned_logout_requests=True))
    login = signed_in(app, idp)
    _, address = idp.logout_request("alice@example.org", [login["session_index"]], sign=False)
    assert app.get(sls_path(address)).headers["Location"].startswith(peers.IDP_SLO_URL)
    assert signed_in_user(app) is None


def test_a_browser_signed_out_here_already_is_sent_on_to_the_idp(idp, idp_keys):
    app = app_for(idp_keys)
    login = signed_in(app, idp)
    request_id, address = idp.logout_request("alice@example.org", [login["session_index"]])
    app.reset()
    answer = idp.logout_answer(app.get(sls_path(address)).headers["Location"])
    assert (answer.in_response_to, answer.status.status_code.value) == (request_id, STATUS_SUCCESS)


def test_start_up_validation_checks_the_new_entry(idp_keys, caplog):
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["allow_unsigned_logout_requests"] = "yes"
    with caplog.at_level("ERROR", logger="quarvel"):
        SamlAuthLoader(peers.auth_settings({"idp1": record})).validate_all()
    assert record["enabled"] is False
    message, = [record.getMessage() for record in caplog.records]
    assert message.startswith("Saml IDP idp1 config is invalid\n")
    assert message.endswith("ValueError: allow_unsigned_logout_requests must be True or False\n")


def test_a_key_that_cannot_sign_disables_the_idp_at_start_up_and_sign_out_still_signs_out(idp, idp_keys, other_keys):
    def unusable_key(record):
        peers.with_sp_key(record["settings"], other_keys, logoutRequestSigned=True)
        record["settings"]["sp"]["privateKey"] = "MIIBOGUS"
    record = peers.idp_entry("idp1", idp_keys.cert)
    unusable_key(record)
    SamlAuthLoader(peers.auth_settings({"idp1": record})).validate_all()
    assert record["enabled"] is False
    app = app_for(idp_keys, change=unusable_key)
    signed_in(app, idp)
    response = app.get("/login/saml/idp1/logout")
    assert failure(response).startswith("Invalid configuration: ")
    assert signed_in_user(app) is None


def test_undecodable_queries_end_on_the_login_failed_page(idp, idp_keys):
    app = app_for(idp_keys)
    signed_in(app, idp)
    assert failure(app.get("/login/saml/idp1/sls?SAMLRequest=%ff"))
    assert signed_in_user(app) == "alice"
    # Signing out signs out all the same.
    assert failure(app.get("/login/saml/idp1/logout?return_to=%ff"))
    assert signed_in_user(app) is None
