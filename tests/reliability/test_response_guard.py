"""Hostile documents built from genuine signed responses, each posted to the
callback through the real Pyramid, toolkit, lxml and libxmlsec in a child
process with a time budget: a hang or a crash fails the case, not the run.
Every one ends on the login-failed page within a second; the loopback
listener and the FIFO named in the documents show that nothing reached out
or opened a file."""
import base64
import copy
import itertools
import os
import socket
import string
import time

import lxml.etree
import pytest
import xmlsec
from onelogin.saml2.utils import OneLogin_Saml2_Utils

from tests.integration import peers
from tests.reliability import costly_markup
from tests.reliability.child import in_child

SAML = "urn:oasis:names:tc:SAML:2.0:assertion"
SAMLP = "urn:oasis:names:tc:SAML:2.0:protocol"
DS = "http://www.w3.org/2000/09/xmldsig#"
XENC = "http://www.w3.org/2001/04/xmlenc#"
EC = "http://www.w3.org/2001/10/xml-exc-c14n#"
FAILED = "https://sp.example/login/callback/failed?idp_id=idp1&error_description="
USERS = {"alice": peers.types.SimpleNamespace(email="alice@example.org")}


@pytest.fixture(scope="module")
def sp_keys(tmp_path_factory):
    return peers.make_key_pair(str(tmp_path_factory.mktemp("sp-keys")), "test-sp")


@pytest.fixture(scope="module")
def plain_app(idp_keys):
    return peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert)}), USERS)


@pytest.fixture(scope="module")
def keyed_app(idp_keys, sp_keys):
    """A host whose SP has a decryption key."""
    return peers.host_app(peers.auth_settings({"idp1": peers.idp_entry("idp1", idp_keys.cert, sp_keys=sp_keys)}),
                          USERS)


@pytest.fixture(scope="module")
def genuine(idp, plain_app):
    """A signed response for alice, parsed, and its relay state."""
    form = idp.answer(plain_app.get("/login/saml/idp1").headers["Location"], "alice@example.org")
    return lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"])), form["RelayState"]


@pytest.fixture
def traps(tmp_path):
    """A loopback listener and a FIFO that hostile documents name: a
    connection waits in the listener's queue, and opening the FIFO blocks
    its reader until the budget runs out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    fifo = str(tmp_path / "trap")
    os.mkfifo(fifo)
    port = listener.getsockname()[1]
    yield peers.types.SimpleNamespace(file="file://" + fifo, http="http://127.0.0.1:{}/x".format(port),
                                      ftp="ftp://127.0.0.1:{}/x".format(port), listener=listener)
    listener.close()


def _callback(app, form):
    app.reset()
    peers.bind_browser(app, form)
    started = time.monotonic()
    response = app.post("/login/saml/idp1/callback", form, expect_errors=True)
    elapsed = time.monotonic() - started
    return response.status_int, response.headers.get("Location", ""), app.get("/whoami").json["user"], elapsed


def posted(app, form, traps=None):
    """(status, Location, signed-in user) of the callback for `form`,
    answered within a second."""
    status, location, user, elapsed = in_child(_callback, app, form, traps=traps)
    assert elapsed < 1.0, "took {:.3f} s".format(elapsed)
    return status, location, user


def form_of(document, relay_state="/"):
    return {"SAMLResponse": base64.b64encode(lxml.etree.tostring(document)).decode(), "RelayState": relay_state}


def assert_refused(app, document, traps=None, message=None):
    status, location, user = posted(app, form_of(document), traps)
    assert (status, user) == (302, None)
    assert location.startswith(FAILED), location
    if message is not None:
        assert peers.urllib.parse.unquote(location[len(FAILED):]).startswith(message)


def assertion_of(document):
    return document.find("{%s}Assertion" % SAML)


def with_second_reference(document, uri):
    """The document with a second Reference, naming `uri`, after the
    assertion signature's genuine one."""
    hostile = copy.deepcopy(document)
    reference = assertion_of(hostile).find(".//{%s}Reference" % DS)
    extra = copy.deepcopy(reference)
    extra.set("URI", uri)
    reference.addnext(extra)
    return hostile


def with_xpointer_bomb(document):
    hostile = with_second_reference(document, "#xpointer(//*[count(//*[count(//*) > 0]) > 0])")
    extensions = lxml.etree.Element("{%s}Extensions" % SAMLP)
    for _ in range(1600):
        lxml.etree.SubElement(extensions, "{%s}e" % SAMLP)
    hostile.insert(1, extensions)
    return hostile


def with_xslt(document, depth=28):
    hostile = copy.deepcopy(document)
    for transforms in hostile.iter("{%s}Transforms" % DS):
        transforms.append(lxml.etree.Element("{%s}Transform" % DS, Algorithm=peers.XSLT))
        transforms[-1].append(peers.exponential_stylesheet(depth))
    return hostile


def with_inclusive_namespaces(document, prefixes, place="transform"):
    """The document with an InclusiveNamespaces listing `prefixes` on the
    assertion signature's exclusive-c14n transform, or on its SignedInfo."""
    hostile = copy.deepcopy(document)
    signature = assertion_of(hostile).find("{%s}Signature" % DS)
    if place == "transform":
        parent = [transform for transform in signature.iter("{%s}Transform" % DS)
                  if transform.get("Algorithm") == EC][0]
    else:
        parent = signature.find("{%s}SignedInfo" % DS)
    lxml.etree.SubElement(parent, "{%s}InclusiveNamespaces" % EC, PrefixList=" ".join(prefixes))
    return hostile


def with_canonicalization(document, algorithm):
    hostile = copy.deepcopy(document)
    assertion_of(hostile).find(".//{%s}CanonicalizationMethod" % DS).set("Algorithm", algorithm)
    return hostile


def with_deep_extensions(document, depth=200):
    """The document with `depth` nested extensions, over which exclusive c14n
    looks every listed prefix up."""
    hostile = copy.deepcopy(document)
    parent = lxml.etree.Element("{%s}Extensions" % SAMLP)
    hostile.insert(1, parent)
    for _ in range(depth):
        parent = lxml.etree.SubElement(parent, "{urn:x}e")
    return hostile


REFUSED = "SAML Response refused: "
INCLUSIVE_NAMESPACES = REFUSED + "an InclusiveNamespaces must be the one child of an exclusive canonicalization"
PREFIXES = ["p{}".format(n) for n in range(2000)]


@pytest.mark.parametrize("build, message", [
    (lambda doc, traps: with_second_reference(doc, traps.file), REFUSED + "a signature must have exactly one"),
    (lambda doc, traps: with_second_reference(doc, traps.http), REFUSED + "a signature must have exactly one"),
    (lambda doc, traps: with_second_reference(doc, traps.ftp), REFUSED + "a signature must have exactly one"),
    (lambda doc, traps: with_xpointer_bomb(doc), REFUSED + "a signature must have exactly one"),
    (lambda doc, traps: with_xslt(doc), REFUSED + "its signature uses a transform"),
    (lambda doc, traps: with_inclusive_namespaces(with_deep_extensions(doc), PREFIXES), INCLUSIVE_NAMESPACES),
    (lambda doc, traps: with_inclusive_namespaces(doc, ["a", "a"]), INCLUSIVE_NAMESPACES),
    (lambda doc, traps: with_inclusive_namespaces(doc, ["xs"], place="signed info"), INCLUSIVE_NAMESPACES),
    (lambda doc, traps: with_canonicalization(doc, peers.XSLT),
     REFUSED + "its signature's CanonicalizationMethod is not XML canonicalization"),
], ids=["second reference to a file", "second reference over http", "second reference over ftp",
        "xpointer over many elements", "xslt", "prefix list bomb", "repeated prefix",
        "inclusive namespaces outside a canonicalization", "xslt as canonicalization method"])
def test_hostile_signatures(plain_app, genuine, traps, build, message):
    assert_refused(plain_app, build(genuine[0], traps), traps, message)


def test_a_tag_crowded_with_attributes(plain_app, genuine, traps):
    # libxml2 would take about a minute to parse this, under the size limit.
    names = itertools.islice(map("".join, itertools.product(string.ascii_letters, repeat=3)), 105_000)
    xml = lxml.etree.tostring(genuine[0]).replace(b" ID=", b" " + " ".join(n + '=""' for n in names).encode() + b" ID=", 1)
    form = {"SAMLResponse": base64.b64encode(xml).decode(), "RelayState": "/"}
    assert len(form["SAMLResponse"]) < 1024 * 1024
    status, location, user = posted(plain_app, form, traps)
    assert (status, user) == (302, None)
    assert location == FAILED + peers.urllib.parse.quote(REFUSED + "an element has more than 256 attributes", safe="")


@pytest.mark.parametrize("markup, reason", [row[1:] for row in costly_markup.HIDDEN],
                         ids=[row[0] for row in costly_markup.HIDDEN])
def test_costly_markup_where_byte_checks_did_not_look(plain_app, genuine, traps, markup, reason):
    xml = costly_markup.inside_root(lxml.etree.tostring(genuine[0]), markup)
    form = {"SAMLResponse": base64.b64encode(xml).decode(), "RelayState": "/"}
    assert len(form["SAMLResponse"]) < 1024 * 1024
    status, location, user = posted(plain_app, form, traps)
    assert (status, user) == (302, None)
    assert peers.urllib.parse.unquote(location[len(FAILED):]).startswith(REFUSED + reason), location


def test_oversized_body(plain_app):
    # Three times the limit: past it, no size costs more than reading the
    # form, which is the framework's work and timed by the child's budget only.
    form = {"SAMLResponse": base64.b64encode(b"<r>" + b"<e/>" * 600_000 + b"</r>").decode(), "RelayState": "/"}
    status, location, user, _ = in_child(_callback, plain_app, form)
    assert (status, user) == (302, None)
    assert location == FAILED + peers.urllib.parse.quote(
        "SAML Response refused: it is larger than the limit of 1048576 characters", safe="")


# The encrypted variants: an SP with a decryption key, whose certificate
# anyone can have, and assertions encrypted for it here.

def encrypted(document, cert_file, plaintext=None):
    """The document with its assertion encrypted (AES-128, the session key
    wrapped with RSA-OAEP for `cert_file`) into an EncryptedAssertion; with
    `plaintext`, those bytes encrypted in the assertion's place."""
    hostile = copy.deepcopy(document)
    assertion = assertion_of(hostile)
    manager = xmlsec.KeysManager()
    manager.add_key(xmlsec.Key.from_file(cert_file, xmlsec.KeyFormat.CERT_PEM, None))
    template = xmlsec.template.encrypted_data_create(hostile, xmlsec.Transform.AES128,
                                                     type=xmlsec.EncryptionType.ELEMENT, ns="xenc")
    xmlsec.template.encrypted_data_ensure_cipher_value(template)
    key_info = xmlsec.template.encrypted_data_ensure_key_info(template, ns="ds")
    key = xmlsec.template.add_encrypted_key(key_info, xmlsec.Transform.RSA_OAEP)
    xmlsec.template.encrypted_data_ensure_cipher_value(key)
    context = xmlsec.EncryptionContext(manager)
    context.key = xmlsec.Key.generate(xmlsec.KeyData.AES, 128, xmlsec.KeyDataType.SESSION)
    wrapper = lxml.etree.Element("{%s}EncryptedAssertion" % SAML)
    assertion.addprevious(wrapper)
    if plaintext is None:
        wrapper.append(context.encrypt_xml(template, assertion))
    else:
        wrapper.append(context.encrypt_binary(template, plaintext))
        hostile.remove(assertion)
    # Parsed anew: lxml's find() does not match the names of nodes libxmlsec made.
    return lxml.etree.fromstring(lxml.etree.tostring(hostile))


def plaintext_of(document, change=lambda xml: xml):
    """The assertion's bytes, changed."""
    return change(lxml.etree.tostring(assertion_of(document)))


def encrypted_data_of(document):
    return document.find("{%s}EncryptedAssertion/{%s}EncryptedData" % (SAML, XENC))


def with_cipher_reference(uri):
    def build(document):
        cipher_data = encrypted_data_of(document).find("{%s}CipherData" % XENC)
        cipher_data.remove(cipher_data[0])
        lxml.etree.SubElement(cipher_data, "{%s}CipherReference" % XENC, URI=uri)
        return document
    return build


def without(path):
    def build(document):
        for found in encrypted_data_of(document).findall(path, {"ds": DS, "xenc": XENC}):
            found.getparent().remove(found)
        return document
    return build


def with_garbage_cipher_value(document):
    encrypted_data_of(document).find("{%s}CipherData/{%s}CipherValue" % (XENC, XENC)).text = "AAAA" * 8
    return document


def in_key_info(markup, times=1):
    """Adds `markup` (with the prefixes ds and x) to the encrypted data's KeyInfo."""
    def build(document):
        key_info = encrypted_data_of(document).find("{%s}KeyInfo" % DS)
        wrapper = lxml.etree.fromstring('<w xmlns:ds="{}" xmlns:x="urn:x">{}</w>'.format(DS, markup * times))
        key_info.extend(list(wrapper))
        return document
    return build


RETRIEVAL = '<ds:RetrievalMethod {}URI="#_k" Type="http://www.w3.org/2001/04/xmlenc#EncryptedKey"{}>'


def without_encrypted_data_type(document):
    del encrypted_data_of(document).attrib["Type"]
    return document


def with_retrieval_method(document, **type_):
    """The encrypted key moved beside the encrypted data, its KeyInfo naming
    it by a RetrievalMethod (as Okta sends them), of `type_` if given."""
    key_info = encrypted_data_of(document).find("{%s}KeyInfo" % DS)
    key = key_info.find("{%s}EncryptedKey" % XENC)
    key.set("Id", "_key")
    key_info.remove(key)
    encrypted_data_of(document).addnext(key)
    lxml.etree.SubElement(key_info, "{%s}RetrievalMethod" % DS, URI="#_key", **type_)
    return document


def with_retrieval_method_without_type(document):
    return with_retrieval_method(document)


def with_two_key_infos_in_the_encrypted_key(document):
    """Where libxmlsec reads one KeyInfo, two: it refuses the second."""
    key = encrypted_data_of(document).find("{%s}KeyInfo/{%s}EncryptedKey" % (DS, XENC))
    for name in ("first", "second"):
        key_info = lxml.etree.Element("{%s}KeyInfo" % DS)
        lxml.etree.SubElement(key_info, "{%s}KeyName" % DS).text = name
        key.find("{%s}CipherData" % XENC).addprevious(key_info)
    return document


@pytest.mark.parametrize("build, message", [
    (lambda doc, traps: with_cipher_reference(traps.file)(doc), REFUSED + "it names a URI outside"),
    (lambda doc, traps: with_cipher_reference(traps.http)(doc), REFUSED + "it names a URI outside"),
    (lambda doc, traps: with_cipher_reference("#_elsewhere")(doc), REFUSED + "encrypted data must carry"),
    (lambda doc, traps: without("ds:KeyInfo")(doc), REFUSED + "its encrypted assertion cannot be decrypted"),
    (lambda doc, traps: without("ds:KeyInfo/*")(doc), REFUSED + "its encrypted assertion cannot be decrypted"),
    (lambda doc, traps: with_garbage_cipher_value(doc), REFUSED + "its encrypted assertion cannot be decrypted"),
    (lambda doc, traps: with_retrieval_method_without_type(doc), REFUSED + "a RetrievalMethod must name"),
    (lambda doc, traps: in_key_info(RETRIEVAL.format("", "><ds:Transforms><ds:Transform x:Algorithm=\"{}\" "
                                                       "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                                                       "</ds:Transforms></ds:RetrievalMethod").format(peers.XSLT))(doc),
     REFUSED + "a RetrievalMethod must name an EncryptedKey in the document, with no transforms"),
    (lambda doc, traps: in_key_info(RETRIEVAL.format('x:URI="#xpointer(//*[count(//*) &gt; 0])" ', "/"))(doc),
     REFUSED + "a signature or encryption element carries a namespace-qualified attribute"),
    (lambda doc, traps: in_key_info(RETRIEVAL.format("", "/"), times=1000)(doc), REFUSED + "it holds more"),
    (lambda doc, traps: in_key_info("<x:RetrievalMethod/>")(doc), REFUSED + "a KeyInfo holds an element"),
    (lambda doc, traps: without_encrypted_data_type(doc), REFUSED + "its encrypted assertion cannot be decrypted"),
    (lambda doc, traps: with_two_key_infos_in_the_encrypted_key(doc),
     REFUSED + "its encrypted assertion cannot be decrypted"),
], ids=["cipher reference to a file", "cipher reference over http", "cipher reference in the document",
        "no key info", "empty key info", "garbage cipher value", "retrieval method without type",
        "qualified xslt algorithm in a retrieval method", "qualified xpointer uri", "a thousand retrieval methods",
        "retrieval method of another namespace", "encrypted data without its type",
        "two key infos in the encrypted key"])
def test_hostile_encryption(keyed_app, genuine, sp_keys, traps, build, message):
    assert_refused(keyed_app, build(encrypted(genuine[0], sp_keys.cert_file), traps), traps, message)


@pytest.mark.parametrize("build", [
    lambda doc, traps: with_second_reference(doc, traps.file),
    lambda doc, traps: with_second_reference(doc, traps.http),
    lambda doc, traps: with_xpointer_bomb(doc),
    lambda doc, traps: with_xslt(doc),
], ids=["second reference to a file", "second reference over http", "xpointer", "xslt"])
def test_hostile_signatures_inside_an_encrypted_assertion(keyed_app, genuine, sp_keys, traps, build):
    hostile = build(genuine[0], traps)
    assert_refused(keyed_app, encrypted(hostile, sp_keys.cert_file), traps, REFUSED)


def with_attributes_crowding(xml):
    return xml.replace(b" ID=", costly_markup.crowded_tag(60_000)[2:-2] + b" ID=", 1)


@pytest.mark.parametrize("change, message", [
    (with_attributes_crowding, REFUSED + costly_markup.CROWDED),
    (lambda xml: costly_markup.inside_root(xml, costly_markup.behind_comment(costly_markup.nested_namespaces(
        200, 40))), REFUSED + costly_markup.IN_SCOPE),
    (lambda xml: b"<!DOCTYPE x>" + xml, REFUSED + "it has a DOCTYPE"),
    (lambda xml: xml + xml, REFUSED + "its encrypted assertion does not decrypt to one element"),
    (lambda xml: b"text", REFUSED + "its encrypted assertion does not decrypt to one element"),
    (lambda xml: b"<!-- c -->" + xml, REFUSED + "its encrypted assertion does not decrypt to one element"),
    (lambda xml: xml + b"<?pi x?>", REFUSED + "its encrypted assertion does not decrypt to one element"),
    (lambda xml: xml[:xml.rindex(b"</")], REFUSED + "it is not well-formed XML: the text ends inside an element"),
    (lambda xml: b"<u:Assertion" + xml[xml.index(b":Assertion") + 10:xml.rindex(b"</")] + b"</u:Assertion>",
     REFUSED + "it is not well-formed XML"),
], ids=["crowded tag", "namespace bomb behind a comment", "doctype", "two assertions", "text",
        "a comment before", "a processing instruction after", "truncated", "undeclared prefix"])
def test_hostile_plaintexts(keyed_app, genuine, sp_keys, traps, change, message):
    """A stranger encrypts to the SP's published certificate whatever
    plaintext libxmlsec would parse in the assertion's place."""
    plaintext = plaintext_of(genuine[0], change)
    assert_refused(keyed_app, encrypted(genuine[0], sp_keys.cert_file, plaintext), traps, message)


def test_an_encrypted_assertion_in_a_latin_1_response_is_not_read_two_ways(keyed_app, genuine, sp_keys, traps):
    """libxmlsec would read its plaintext as ISO-8859-1, the scan as UTF-8."""
    xml = b"<?xml version='1.0' encoding='ISO-8859-1'?>" + lxml.etree.tostring(encrypted(genuine[0], sp_keys.cert_file))
    status, location, user = posted(keyed_app, {"SAMLResponse": base64.b64encode(xml).decode(), "RelayState": "/"},
                                    traps)
    assert (status, user) == (302, None)
    assert peers.urllib.parse.unquote(location[len(FAILED):]) == (
        REFUSED + "its encrypted assertion cannot be decrypted: the response is not in UTF-8, which its plaintext is "
                  "read as")


@pytest.mark.parametrize("build", [
    lambda doc: doc,
    lambda doc: with_retrieval_method(doc, Type="http://www.w3.org/2001/04/xmlenc#EncryptedKey"),
], ids=["key in the key info", "key named by a retrieval method"])
def test_the_guard_leaves_an_encrypted_genuine_response_to_log_in(keyed_app, genuine, sp_keys, build):
    document = build(encrypted(genuine[0], sp_keys.cert_file))
    status, location, user = posted(keyed_app, form_of(document, genuine[1]))
    assert (status, location, user) == (302, "https://sp.example/", "alice")


def _signature_is_valid(xml, cert):
    return OneLogin_Saml2_Utils.validate_sign(xml, OneLogin_Saml2_Utils.format_cert(cert),
                                              xpath="//saml:Assertion/ds:Signature")


def test_libxmlsec_opens_nothing_even_past_the_guard(genuine, idp_keys, traps):
    """Defence in depth: the toolkit's own signature check, called directly
    on documents the guard refuses, neither opens the FIFO nor connects out."""
    assert in_child(_signature_is_valid, lxml.etree.tostring(genuine[0]), idp_keys.cert)
    for uri in (traps.file, traps.http, traps.ftp):
        document = lxml.etree.tostring(with_second_reference(genuine[0], uri))
        assert in_child(_signature_is_valid, document, idp_keys.cert, traps=traps) is False
