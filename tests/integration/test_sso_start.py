"""SSO start through the real Pyramid and the real toolkit."""
import re

import pytest

from tests.integration import peers


def test_redirects_to_the_idp_with_an_authn_request(idp_keys):
    app = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}))
    response = app.get("/login/saml/idp1", params={"return_to": "/reports?id=7&x=é"})
    assert response.status_int == 302
    location = response.headers["Location"]
    assert location.startswith(peers.IDP_SSO_URL + "?")
    request, query = peers.authn_request(location)
    assert request.tag == "{urn:oasis:names:tc:SAML:2.0:protocol}AuthnRequest"
    assert request.get("Destination") == peers.IDP_SSO_URL
    assert request.get("AssertionConsumerServiceURL") == peers.acs_url("idp1")
    assert request.find("saml:Issuer", peers.NS).text == peers.SP_ENTITY_ID
    assert query["RelayState"] == "/reports?id=7&x=é"
    cookie, = response.headers.getall("Set-Cookie")
    assert re.fullmatch(r"quarvel_saml_request_{}=\d+; Path=/login/saml/idp1; Max-Age=600; HttpOnly; Secure; "
                        r"SameSite=None".format(request.get("ID")), cookie), cookie


def test_return_to_defaults_to_root(idp_keys):
    app = peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}))
    _, query = peers.authn_request(app.get("/login/saml/idp1").headers["Location"])
    assert query["RelayState"] == "/"


@pytest.mark.parametrize("auth_settings, idp_id, message", [
    ({}, "idp1", "SAML is not configured"),
    ({"authentication_policies": {}}, "idp1", "SAML is not configured"),
    (peers.auth_settings({"idp1": {"enabled": True}}, enabled=False), "idp1", "SAML is disabled"),
    (peers.auth_settings({"idp1": {"enabled": True}}), "idp 2 & \"x\"", "IDP is not found"),
    (peers.auth_settings({"a b": {"enabled": False}}), "a b", 'Identity provider "a b" is disabled'),
    (peers.auth_settings({"idp1": {"enabled": True}}), "idp1", "Invalid configuration: 'settings'"),
    (peers.auth_settings({"idp1": {"enabled": True, "settings": {"sp": {}}}}), "idp1",
     "Invalid configuration: Invalid dict settings: idp_not_found,sp_not_found"),
], ids=["no policies", "no saml section", "disabled", "unknown", "disabled idp", "no settings", "bad settings"])
def test_failures_land_on_the_login_failed_page(auth_settings, idp_id, message):
    app = peers.host_app(auth_settings)
    response = app.get("/login/saml/" + idp_id.replace(" ", "%20").replace('"', "%22"))
    assert response.status_int == 302
    path, parameters = peers.failed_parameters(response)
    assert path == "/login/callback/failed"
    assert parameters == [("idp_id", idp_id), ("error_description", message)]
    assert response.follow().json == {"idp_id": idp_id, "error_description": message}


def test_toolkit_rejecting_the_sso_url(idp_keys):
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["settings"]["idp"]["singleSignOnService"]["url"] = "not a url"
    response = peers.host_app(peers.auth_settings({"idp1": record})).get("/login/saml/idp1")
    _, parameters = peers.failed_parameters(response)
    assert parameters == [("idp_id", "idp1"),
                          ("error_description", "Invalid configuration: Invalid dict settings: idp_sso_url_invalid")]


def test_errors_of_other_kinds_reach_the_framework():
    app = peers.host_app({"authentication_policies": {"saml": {"enabled": True}}})
    with pytest.raises(KeyError, match="identity_providers"):
        app.get("/login/saml/idp1")
