"""scripts/idp-settings run as an operator runs it, on IdP metadata that
pysaml2 makes and signs with keys made by openssl: its JSON, merged into an
IdP record, passes start-up validation and signs a user in through the real
host, toolkit and IdP. Every run is a child process with a time budget, so a
hang or a crash fails the case; the loopback listener and the FIFO that
hostile documents name show that nothing reached out or opened a file."""
import json
import os
import select
import socket
import subprocess
import types
import urllib.parse

import lxml.etree
import pytest
from onelogin.saml2.auth import OneLogin_Saml2_Auth
from onelogin.saml2.constants import OneLogin_Saml2_Constants as Constants
from onelogin.saml2.idp_metadata_parser import OneLogin_Saml2_IdPMetadataParser
from onelogin.saml2.settings import OneLogin_Saml2_Settings
from saml2 import BINDING_HTTP_REDIRECT
from saml2.config import IdPConfig
from saml2.metadata import entities_descriptor, entity_descriptor, sign_entity_descriptor
from saml2.sigver import security_context

from tests.integration import peers

COMMAND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "idp-settings")
BUDGET_SECONDS = 10
REFUSAL_BUDGET_SECONDS = 5  # for metadata an attacker shaped
MAX_BYTES = 64 * 1024 * 1024
IDP_SLO_URL = "https://idp.example/saml/slo"
MD = "{urn:oasis:names:tc:SAML:2.0:metadata}"
DS = "{%s}" % peers.DS
SIGNING = {"sign_alg": Constants.RSA_SHA256, "digest_alg": Constants.SHA256}


@pytest.fixture(scope="module")
def sp_keys(tmp_path_factory):
    return peers.make_key_pair(str(tmp_path_factory.mktemp("sp-keys")), "test-sp")


@pytest.fixture
def traps(tmp_path):
    """A loopback listener and a FIFO: a connection would wait in the
    listener's queue, and opening the FIFO blocks until the budget ends."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    fifo = tmp_path / "trap"
    os.mkfifo(fifo)
    yield types.SimpleNamespace(file="file://{}".format(fifo),
                                http="http://127.0.0.1:{}/x".format(listener.getsockname()[1]), listener=listener)
    assert select.select([listener], [], [], 0)[0] == [], "something connected to the listener"
    listener.close()


def descriptor(keys, entity_id=peers.IDP_ENTITY_ID, want_authn_requests_signed=False):
    """pysaml2's EntityDescriptor of an IdP with `keys`, and its signer."""
    config = IdPConfig()
    config.load({
        "entityid": entity_id,
        "service": {"idp": {"endpoints": {"single_sign_on_service": [(peers.IDP_SSO_URL, BINDING_HTTP_REDIRECT)],
                                          "single_logout_service": [(IDP_SLO_URL, BINDING_HTTP_REDIRECT)]},
                            "want_authn_requests_signed": want_authn_requests_signed}},
        "key_file": keys.key_file, "cert_file": keys.cert_file, "xmlsec_binary": "/usr/bin/xmlsec1",
    })
    return entity_descriptor(config), security_context(config)


def metadata(keys, signed=True, valid_until=None, **options):
    """An IdP's metadata, as text, signed with its own `keys` unless not `signed`."""
    entity, signer = descriptor(keys, **options)
    entity.valid_until = valid_until
    return sign_entity_descriptor(entity, None, signer, **SIGNING)[1] if signed else str(entity)


def federation(keys, entity_ids):
    """An EntitiesDescriptor of several IdPs, signed as a whole with `keys`."""
    entities = [descriptor(keys, entity_id)[0] for entity_id in entity_ids]
    return entities_descriptor(entities, 0, "federation", None, True, descriptor(keys)[1], **SIGNING)[1]


def changed(document, change):
    """`document` (text) with `change` applied to its parsed root."""
    root = lxml.etree.fromstring(document.encode())
    change(root)
    return lxml.etree.tostring(root).decode()


def run(*arguments, stdin=None, budget=BUDGET_SECONDS):
    """(exit status, stdout, stderr) of the command, within the budget."""
    feed = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    try:
        done = subprocess.run([COMMAND, *map(str, arguments)], capture_output=True, timeout=budget, **feed)
    except subprocess.TimeoutExpired:
        pytest.fail("still running after {} s".format(budget))
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def run_on(tmp_path, document, *arguments):
    path = tmp_path / "metadata.xml"
    path.write_bytes(document if isinstance(document, bytes) else document.encode())
    return run(path, *arguments)


def record_settings(output, sp_keys=None):
    """An IdP record's toolkit settings with the command's output merged in
    as docs/idp-metadata.md says: its `idp` block, its `security` keys."""
    settings = peers.toolkit_settings("idp1", None)
    settings["idp"] = output["idp"]
    settings["security"].update(output.get("security", {}))
    if sp_keys is not None:
        with open(sp_keys.key_file) as key:
            settings["sp"].update(x509cert=sp_keys.cert, privateKey=key.read())
    return settings


def test_signed_metadata_gives_settings_that_sign_a_user_in(idp, idp_keys, tmp_path):
    status, out, err = run_on(tmp_path, metadata(idp_keys), "--cert", idp_keys.cert_file)
    assert (status, err) == (0, "")
    output = json.loads(out)
    assert output == {
        "idp": {"entityId": peers.IDP_ENTITY_ID,
                "singleSignOnService": {"url": peers.IDP_SSO_URL, "binding": BINDING_HTTP_REDIRECT},
                "singleLogoutService": {"url": IDP_SLO_URL, "binding": BINDING_HTTP_REDIRECT},
                "x509cert": idp_keys.cert},
        "security": {"authnRequestsSigned": False},
    }
    assert out == json.dumps(output, indent=2, sort_keys=True) + "\n"

    entry = dict(peers.idp_entry("idp1", None), settings=record_settings(output))
    auth_settings = peers.auth_settings({"idp1": entry})
    from quarvel.auth.saml import SamlAuthLoader
    SamlAuthLoader(auth_settings).validate_all()
    assert entry["enabled"] is True
    app = peers.host_app(auth_settings, {"alice": types.SimpleNamespace(email="alice@example.org")})
    form = idp.answer(app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    assert app.post("/login/saml/idp1/callback", form).status_int == 302
    assert app.get("/whoami").json["user"] == "alice"


@pytest.mark.parametrize("wanted", [True, False])
def test_want_authn_requests_signed_is_read_from_the_idp_descriptor(idp_keys, sp_keys, wanted):
    document = metadata(idp_keys, want_authn_requests_signed=wanted)
    assert 'WantAuthnRequestsSigned="{}"'.format(str(wanted).lower()) in document
    # The toolkit's own reading misses it (it looks on the EntityDescriptor).
    assert "security" not in OneLogin_Saml2_IdPMetadataParser.parse(document)

    status, out, err = run("-", stdin=document.encode())
    assert status == 0
    assert err == "idp-settings: warning: the metadata's signature was not checked " \
                  "(give its signer's certificate with --cert)\n"
    output = json.loads(out)
    assert output["security"] == {"authnRequestsSigned": wanted}

    settings = record_settings(output, sp_keys)
    OneLogin_Saml2_Settings(settings)
    request = {"https": "on", "http_host": peers.SP_HOST, "script_name": "/login/saml/idp1",
               "get_data": {}, "post_data": {}}
    login_url = OneLogin_Saml2_Auth(request, settings).login(return_to="/")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(login_url).query)
    assert login_url.startswith(peers.IDP_SSO_URL + "?")
    assert ("Signature" in query, "SigAlg" in query) == (wanted, wanted)


def test_entity_id_takes_one_idp_of_a_signed_federation(idp_keys, tmp_path):
    document = federation(idp_keys, ["https://a.example/idp", "https://b.example/idp"])
    status, out, err = run_on(tmp_path, document, "--entity-id", "https://b.example/idp", "--cert", idp_keys.cert_file)
    assert (status, err) == (0, "")
    assert json.loads(out)["idp"]["entityId"] == "https://b.example/idp"


def tampered(keys):
    """Signed metadata whose SSO location is changed after signing."""
    def change(root):
        root.find(".//{}SingleSignOnService".format(MD)).set("Location", "https://evil.example/sso")
    return changed(metadata(keys), change)


@pytest.mark.parametrize("document, signer, message", [
    (lambda keys: metadata(keys), "other", "the metadata's signature does not verify with "),
    (lambda keys: metadata(keys, signed=False), "idp", "the metadata is not signed"),
    (tampered, "idp", "the metadata's signature does not verify with "),
], ids=["wrong cert", "unsigned", "tampered"])
def test_cert_refuses_metadata_it_did_not_sign(idp_keys, other_keys, tmp_path, document, signer, message):
    cert = {"idp": idp_keys, "other": other_keys}[signer].cert_file
    status, out, err = run_on(tmp_path, document(idp_keys), "--cert", cert)
    assert (status, out) == (1, "")
    assert err.startswith("idp-settings: refused: " + message) and err.count("\n") == 1, err


def billion_laughs(keys, traps):
    """Genuine metadata behind a DOCTYPE whose entities grow tenfold per
    level and name the traps."""
    levels = ['<!ENTITY l0 "lol">'] + ['<!ENTITY l{} "{}">'.format(n, "&l{};".format(n - 1) * 10) for n in range(1, 10)]
    doctype = '<!DOCTYPE EntityDescriptor [{}<!ENTITY f SYSTEM "{}"><!ENTITY h SYSTEM "{}">]>'.format(
        "".join(levels), traps.file, traps.http)
    body = metadata(keys).replace('entityID="', 'entityID="&l9;&f;&h;', 1)
    return body.replace("?>", "?>" + doctype, 1)


def with_transform(keys, stylesheet):
    def change(root):
        transform = lxml.etree.SubElement(root.find(".//{}Transforms".format(DS)), DS + "Transform",
                                          Algorithm=peers.XSLT)
        transform.append(stylesheet)
    return changed(metadata(keys), change)


def with_many_transforms(keys, count):
    """The signature's reference canonicalizing `count` times over."""
    def change(root):
        transforms = root.find(".//{}Transforms".format(DS))
        for _ in range(count):
            lxml.etree.SubElement(transforms, DS + "Transform", Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#")
    return changed(metadata(keys), change)


def with_reference(keys, uri):
    return changed(metadata(keys), lambda root: root.find(".//{}Reference".format(DS)).set("URI", uri))


def with_inside_root(keys, markup):
    """Signed metadata with `markup` just inside its root element's end tag."""
    document = metadata(keys)
    end = document.rindex("</")
    return document[:end] + markup + document[end:]


def nested_namespaces(depth, declarations, inner=""):
    """`depth` nested elements around `inner`, each declaring `declarations`
    namespaces."""
    def start(level):
        return "<x{}>".format("".join(' xmlns:n{0}="urn:n{0}"'.format(level * declarations + k)
                                      for k in range(declarations)))
    return "".join(start(level) for level in range(depth)) + inner + "</x>" * depth


def with_prefix_list(keys, prefixes):
    """Signed metadata whose canonicalization lists `prefixes` to include."""
    def change(root):
        method = root.find(".//{}CanonicalizationMethod".format(DS))
        method.set("Algorithm", peers.EXCLUSIVE_C14N)
        lxml.etree.SubElement(method, "{%s}InclusiveNamespaces" % peers.EXCLUSIVE_C14N,
                              PrefixList=" ".join(prefixes))
    return changed(metadata(keys), change)


def without_keys(keys):
    def change(root):
        for key in root.iter(MD + "KeyDescriptor"):
            key.getparent().remove(key)
    return changed(metadata(keys, signed=False), change)


def sp_metadata(keys):
    return OneLogin_Saml2_Settings(peers.toolkit_settings("idp1", keys.cert), sp_validation_only=True).get_sp_metadata()


# (document from the IdP's keys and the traps, or the size of a sparse
# file; arguments besides the file, "CERT" standing for the IdP's
# certificate; the start of the refusal)
REFUSED = {
    "expired": (lambda keys, traps: metadata(keys, valid_until="2001-01-01T00:00:00Z"), ["--cert", "CERT"],
                "the metadata has expired: its EntityDescriptor's validUntil 2001-01-01T00:00:00Z is past"),
    "several idps": (lambda keys, traps: federation(keys, ["https://a.example/idp", "https://b.example/idp"]), [],
                     "the metadata has 2 identity providers ('https://a.example/idp', 'https://b.example/idp'): "
                     "choose one with --entity-id"),
    "unknown entity id": (lambda keys, traps: metadata(keys), ["--entity-id", "https://c.example/idp"],
                          "the metadata has no entity 'https://c.example/idp'"),
    "no idp": (lambda keys, traps: sp_metadata(keys), [], "the metadata has no identity provider"),
    "no sso for the binding": (lambda keys, traps: metadata(keys), ["--sso-binding", Constants.BINDING_HTTP_POST],
                               "the identity provider 'https://idp.example/saml/metadata' has no SingleSignOnService "
                               "with the binding " + Constants.BINDING_HTTP_POST),
    "no signing certificate": (lambda keys, traps: without_keys(keys), [],
                               "the identity provider 'https://idp.example/saml/metadata' publishes no signing"),
    "malformed": (lambda keys, traps: metadata(keys)[:-30], [], "the metadata is not well-formed XML"),
    "billion laughs": (billion_laughs, ["--cert", "CERT"], "the metadata has a DOCTYPE"),
    "doctype in utf-16": (lambda keys, traps: billion_laughs(keys, traps).replace(
        '<?xml version="1.0"?>', '<?xml version="1.0" encoding="UTF-16"?>').encode("utf-16"), [],
        "the metadata is not XML in UTF-8 or an ASCII-compatible encoding"),
    "crowded tag behind a comment": (lambda keys, traps: with_inside_root(keys, "<!--><?x --><x{}/>?>".format(
        "".join(" a{}=''".format(n) for n in range(80_000)))), [],
        "an element of the metadata has more than 256 attributes"),
    "namespaces in scope": (lambda keys, traps: with_inside_root(keys, nested_namespaces(20, 10)), [],
                            "an element of the metadata has more than 128 namespace declarations in scope"),
    "costly canonicalization": (lambda keys, traps: with_inside_root(keys, nested_namespaces(
        10, 10, nested_namespaces(200, 0))), ["--cert", "CERT"], "the metadata's elements, their nesting and namespace declarations would make "
        "canonicalization too costly"),
    "prefix list": (lambda keys, traps: with_prefix_list(keys, ["p{}".format(n) for n in range(3000)]),
                    ["--cert", "CERT"], "the metadata's signature has an InclusiveNamespaces that is not the one child"),
    "many attributes": (lambda keys, traps: metadata(keys).replace(
        " entityID=", "".join(' a{}=""'.format(n) for n in range(100_000)) + " entityID=", 1), [],
        "an element of the metadata has more than 256 attributes"),
    "xslt in the signature": (lambda keys, traps: with_transform(keys, peers.exponential_stylesheet(40)),
                              ["--cert", "CERT"], "the metadata's signature uses a transform other than"),
    "a thousand transforms": (lambda keys, traps: with_many_transforms(keys, 1000), ["--cert", "CERT"],
                              "the metadata's signature has more than two transforms"),
    "reference out of the document": (lambda keys, traps: with_reference(keys, traps.http), ["--cert", "CERT"],
                                      "the metadata's signature does not sign the whole document"),
    "reference to a file": (lambda keys, traps: with_reference(keys, traps.file), ["--cert", "CERT"],
                            "the metadata's signature does not sign the whole document"),
    "huge": (lambda keys, traps: MAX_BYTES + 1, [], "{} is larger than {} bytes".format("{path}", MAX_BYTES)),
}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_metadata(idp_keys, traps, tmp_path, name):
    build, arguments, message = REFUSED[name]
    document = build(idp_keys, traps)
    path = tmp_path / "metadata.xml"
    if isinstance(document, int):
        with open(path, "wb") as sparse:
            sparse.truncate(document)
    else:
        path.write_bytes(document if isinstance(document, bytes) else document.encode())
    status, out, err = run(path, *[idp_keys.cert_file if argument == "CERT" else argument for argument in arguments],
                           budget=REFUSAL_BUDGET_SECONDS)
    assert (status, out) == (1, ""), err
    assert err.startswith("idp-settings: refused: " + message.format(path=path)), err
    assert err.count("\n") == 1 and "Traceback" not in err, err


@pytest.mark.parametrize("arguments, message", [
    (lambda path, traps: [traps.http], "idp-settings: {http} is a URL: fetch the metadata yourself"),
    (lambda path, traps: ["file://" + str(path)], "idp-settings: file://{path} is a URL"),
    (lambda path, traps: [path.with_name("missing.xml")], "idp-settings: cannot read {missing}: No such file"),
    (lambda path, traps: [path, "--cert", path], "idp-settings: {path} is not a PEM certificate"),
    (lambda path, traps: [path, "--sso-binding", Constants.BINDING_HTTP_ARTIFACT], "usage: idp-settings"),
    (lambda path, traps: [], "usage: idp-settings"),
], ids=["http url", "file url", "missing file", "not a certificate", "unknown binding", "no file"])
def test_usage_errors(idp_keys, traps, tmp_path, arguments, message):
    path = tmp_path / "metadata.xml"
    path.write_text(metadata(idp_keys))
    status, out, err = run(*arguments(path, traps))
    assert (status, out) == (2, "")
    assert err.startswith(message.format(http=traps.http, path=path, missing=path.with_name("missing.xml"))), err


def test_without_the_modules_it_is_a_usage_error(idp_keys, tmp_path):
    if subprocess.run(["/usr/bin/python3", "-I", "-c", "import quarvel.auth.saml"], capture_output=True).returncode == 0:
        pytest.skip("the modules are installed for Debian's python3")
    path = tmp_path / "metadata.xml"
    path.write_text(metadata(idp_keys))
    done = subprocess.run([COMMAND, str(path)], capture_output=True, timeout=BUDGET_SECONDS,
                          env=dict(os.environ, QUARVEL_BUILD_DIR=str(tmp_path)))
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode().startswith("idp-settings: the quarvel modules are neither installed nor built"), \
        done.stderr
