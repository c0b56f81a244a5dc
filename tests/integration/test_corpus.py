"""Genuine messages and metadata of real IdPs (ADFS, Okta, Shibboleth,
OneLogin, PingFederate, SimpleSAMLphp, ...), from other SAML libraries'
public test data, read where the workplace keeps them (beside the
repository, in shared/saml-corpus-3; $QUARVEL_SAML_CORPUS names another
place) and never copied here. Nothing genuine is refused by the checks made
before the toolkit: responses pass the response guard (the toolkit refuses
them later, for their age, Destination or signer), logout messages the
markup scan, and metadata still gives settings."""
import base64
import csv
import os
import pathlib
import re
import subprocess

import pytest
from pyramid.request import Request

from tests.integration import peers

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("QUARVEL_SAML_CORPUS") or ROOT.parent / "shared" / "saml-corpus-3")
COMMAND = ROOT / "scripts" / "idp-settings"

# Test data of failure cases, refused before the toolkit for what they are.
REFUSED_RESPONSES = {
    "php-signed_encrypted_assertion_with_ns_problems": "its encrypted assertion cannot be decrypted",
    "go-olgn09_response_46": "its encrypted assertion cannot be decrypted",
    "a0-samlresponse_encrypted_and_signed": "its encrypted assertion cannot be decrypted",
    "rb-valid_response_without_x509certificate": "it is not XML in UTF-8 or an ASCII-compatible encoding",
    "go-oktadev_response_16": "it is not XML in UTF-8 or an ASCII-compatible encoding",
    "ns-root-signed.assertion-signed.2advice-signed": "a signature must have exactly one reference",
}
# What the markup scan says of metadata, as idp-settings words it.
SCAN_REFUSALS = re.compile(r"idp-settings: refused: (the metadata (is not XML|is not well-formed|has a DOCTYPE|'s "
                           r"elements)|an element of the metadata)")


def samples(kind):
    if not (CORPUS / "index.tsv").exists():
        return [pytest.param(None, marks=pytest.mark.skip(reason="no corpus at {}".format(CORPUS)))]
    with open(CORPUS / "index.tsv", newline="") as index:
        rows = [row for row in csv.DictReader(index, delimiter="\t") if row["kind"] == kind]
    return [pytest.param(row, id=row["name"]) for row in rows]


def sample_bytes(row):
    return (CORPUS / "samples" / row["kind"] / (row["name"] + ".xml")).read_bytes()


@pytest.mark.parametrize("row", samples("response"))
def test_genuine_responses_pass_the_guard(idp_keys, row):
    from quarvel.auth.saml import SamlIDPConfig
    settings = peers.toolkit_settings("idp1", idp_keys.cert)
    if row["sp_key"]:
        settings["sp"]["privateKey"] = (CORPUS / "keys" / row["sp_key"]).read_text()
    record = {"enabled": True, "settings": settings, "saml_auth_attribute": peers.MAIL,
              "user_config_attribute": "email"}
    request = Request.blank("https://{}/login/saml/idp1/callback".format(peers.SP_HOST),
                            POST={"SAMLResponse": base64.b64encode(sample_bytes(row)).decode()})
    config = SamlIDPConfig(record, request, {})
    if row["name"] in REFUSED_RESPONSES:
        with pytest.raises(ValueError, match="^SAML Response refused: " + REFUSED_RESPONSES[row["name"]]):
            config._check_posted_response()
    else:
        config._check_posted_response()


@pytest.mark.parametrize("row", samples("logout"))
def test_genuine_logout_messages_pass_the_markup_scan(row):
    from quarvel.auth.saml import check_markup
    check_markup(sample_bytes(row), "SAML logout message")


def idp_settings(path, *arguments):
    done = subprocess.run([str(COMMAND), str(path), *arguments], capture_output=True, timeout=30)
    return done.returncode, done.stderr.decode()


@pytest.mark.parametrize("row", samples("metadata"))
def test_genuine_metadata_is_not_refused_by_the_markup_scan(row):
    path = CORPUS / "samples" / "metadata" / (row["name"] + ".xml")
    status, err = idp_settings(path)
    several = re.match(r"idp-settings: refused: the metadata has \d+ identity providers \('([^']*)'", err)
    if several:  # a federation's aggregate: one of its IdPs
        status, err = idp_settings(path, "--entity-id", several.group(1))
    assert not SCAN_REFUSALS.match(err), err
    assert status in (0, 1) and "Traceback" not in err, err
