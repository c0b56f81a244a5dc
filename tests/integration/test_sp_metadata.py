"""The SP metadata view through the real Pyramid and the real toolkit, its
metadata loaded by a pysaml2 IdP as an SP's."""
import logging

import pytest
from onelogin.saml2.settings import OneLogin_Saml2_Settings
from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT
from saml2.attribute_converter import ac_factory
from saml2.config import Config
from saml2.mdstore import MetadataStore
from saml2.sigver import SignatureError, security_context

from tests.integration import peers

ENTITY_DESCRIPTOR = "urn:oasis:names:tc:SAML:2.0:metadata:EntityDescriptor"


@pytest.fixture(scope="module")
def sp_keys(tmp_path_factory):
    return peers.make_key_pair(str(tmp_path_factory.mktemp("sp-keys")), "test-sp")


def metadata_of(record, **saml_entries):
    return peers.host_app(peers.auth_settings({"idp1": record}, **saml_entries)).get(
        "/login/saml/idp1/metadata", expect_errors=True)


def idp_config():
    config = Config()
    config.load({"entityid": peers.IDP_ENTITY_ID, "xmlsec_binary": "/usr/bin/xmlsec1"})
    return config


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_metadata_an_idp_loads(idp_keys, sp_keys, other_keys, signed):
    record = peers.idp_entry("idp1", idp_keys.cert)
    if signed:
        peers.with_sp_key(record["settings"], sp_keys, signMetadata=True)
    response = metadata_of(record)
    assert (response.status_int, response.headers["Content-Type"]) == (200, "application/samlmetadata+xml")
    xml = response.body.decode()
    assert OneLogin_Saml2_Settings(record["settings"], sp_validation_only=True).validate_metadata(xml) == []

    store = MetadataStore(ac_factory(), idp_config())
    store.load("inline", xml)
    assert [service["location"] for service in store.assertion_consumer_service(peers.SP_ENTITY_ID, BINDING_HTTP_POST)
            ] == [peers.acs_url("idp1")]
    assert [service["location"] for service in store.single_logout_service(peers.SP_ENTITY_ID, BINDING_HTTP_REDIRECT,
                                                                           "spsso")] == [peers.sls_url("idp1")]
    context = security_context(idp_config())
    if signed:
        assert context.verify_signature(xml, sp_keys.cert_file, node_name=ENTITY_DESCRIPTOR)
        with pytest.raises(SignatureError):
            context.verify_signature(xml, other_keys.cert_file, node_name=ENTITY_DESCRIPTOR)
    else:
        assert "Signature" not in xml


@pytest.mark.parametrize("auth_settings", [
    peers.auth_settings({}),
    peers.auth_settings({"idp1": {"enabled": False}}),
    peers.auth_settings({"idp1": {"enabled": True}}, enabled=False),
    {},
], ids=["unknown", "disabled", "SAML disabled", "SAML not configured"])
def test_no_metadata_for_an_idp_that_is_not_enabled(auth_settings, caplog):
    response = peers.host_app(auth_settings).get("/login/saml/idp1/metadata", expect_errors=True)
    assert (response.status_int, response.content_type, response.text) == (
        404, "text/plain", "Unknown or disabled SAML identity provider")
    assert caplog.records == []


def signing_without_a_key(settings):
    settings["security"]["signMetadata"] = True


def expired(settings):
    settings["security"]["metadataValidUntil"] = "2001-01-01T00:00:00Z"


@pytest.mark.parametrize("change, reason", [
    (lambda settings: settings.pop("sp"), "OneLogin_Saml2_Error: Invalid dict settings: sp_not_found"),
    (signing_without_a_key, "OneLogin_Saml2_Error: Cannot sign metadata: missing SP public key certificate."),
    (expired, "ValueError: SP metadata is invalid: expired_xml"),
], ids=["no sp", "signing without a key", "expired"])
def test_settings_that_cannot_make_metadata(idp_keys, caplog, change, reason):
    record = peers.idp_entry("idp1", idp_keys.cert)
    change(record["settings"])
    with caplog.at_level(logging.ERROR, logger="quarvel"):
        response = metadata_of(record)
    assert (response.status_int, response.content_type, response.text) == (500, "text/plain",
                                                                             "SAML metadata unavailable")
    assert [(record.levelname, record.getMessage()) for record in caplog.records] == [
        ("ERROR", "SAML metadata of identity provider idp1 cannot be made: " + reason)]
