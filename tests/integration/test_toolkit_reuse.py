"""The toolkit's work reused across requests (its settings object, compiled
schemas and XPath, IdP keys) changes none of its results: every message of a
table is processed by the toolkit as it ships and with the reuse, cold and
warm, from several threads at once, and everything the toolkit answers must
be the same."""
import base64
import contextlib
import copy
import io
import subprocess
import sys
import threading
import urllib.parse
import zlib

import pytest
from lxml import etree
from onelogin.saml2.auth import OneLogin_Saml2_Auth
from onelogin.saml2.constants import OneLogin_Saml2_Constants as Constants
from onelogin.saml2.utils import OneLogin_Saml2_Utils
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML
from webob import Request
import xmlsec

from bench.hosts import toolkit_own_code
from quarvel.auth import saml
from tests.integration import peers

SAML = "{urn:oasis:names:tc:SAML:2.0:assertion}"
RESPONSE_GETTERS = ["get_errors", "get_last_error_reason", "is_authenticated", "get_attributes",
                    "get_friendlyname_attributes", "get_nameid", "get_nameid_format", "get_nameid_nq",
                    "get_nameid_spnq", "get_session_index", "get_session_expiration", "get_last_message_id",
                    "get_last_assertion_id", "get_last_assertion_not_on_or_after", "get_last_authn_contexts"]
LOGOUT_GETTERS = ["get_errors", "get_last_error_reason", "get_last_message_id", "get_last_request_id"]


def past(assertion_element, attribute="NotOnOrAfter"):
    for element in assertion_element.iter():
        if attribute in element.attrib:
            element.set(attribute, "2001-01-01T00:00:00Z")


def audience(assertion):
    assertion.find(".//" + SAML + "Audience").text = "https://elsewhere.example/metadata"


def response_changed(form, change):
    """The form with its (unsigned) Response element changed by `change`."""
    document = etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    change(document)
    return dict(form, SAMLResponse=base64.b64encode(etree.tostring(document)).decode())


def tampered(document):
    name_id = document.find(".//" + SAML + "NameID")
    name_id.text = "mallory@example.org"


def schema_invalid(document):
    etree.SubElement(document, "{urn:oasis:names:tc:SAML:2.0:protocol}Unknown")


def destination(document):
    document.set("Destination", "https://elsewhere.example/acs")


def posted_cases(idp, idp_keys, other_keys, sp_keys, encrypting_idp, login_url, encrypting_login_url):
    """(name, settings with the SP key or not, form, the request ID answered)."""
    request_id = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login_url).query))
    request_id = etree.fromstring(zlib.decompress(base64.b64decode(request_id["SAMLRequest"]), -15)).get("ID")
    genuine = idp.answer(login_url, "alice@example.org")
    cases = [
        ("genuine", False, genuine, request_id),
        ("genuine, unsolicited", False, idp.unsolicited("alice@example.org"), None),
        ("response and assertion signed", False, idp.answer(login_url, "alice@example.org", sign_response=True),
         request_id),
        ("tampered", False, response_changed(genuine, tampered), request_id),
        ("schema-invalid", False, response_changed(genuine, schema_invalid), request_id),
        ("unsigned", False, idp.answer(login_url, "alice@example.org", sign_assertion=False), request_id),
        ("expired", False, peers.resigned(genuine, past, idp_keys), request_id),
        ("not yet valid", False, peers.resigned(genuine, lambda a: [e.set("NotBefore", "2999-01-01T00:00:00Z")
                                                                     for e in a.iter(SAML + "Conditions")],
                                                idp_keys), request_id),
        ("wrong Destination", False, response_changed(genuine, destination), request_id),
        ("wrong Audience", False, peers.resigned(genuine, audience, idp_keys), request_id),
        ("wrong InResponseTo", False, genuine, "_another-request"),
        ("signed by another key", False, peers.resigned(genuine, lambda a: None, other_keys), request_id),
        ("not XML", False, {"SAMLResponse": base64.b64encode(b"<Response").decode()}, None),
    ]
    encrypted = encrypting_idp.answer(encrypting_login_url, "alice@example.org", encrypt_assertion=True)
    encrypted_request_id = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(encrypting_login_url).query))
    encrypted_request_id = etree.fromstring(zlib.decompress(
        base64.b64decode(encrypted_request_id["SAMLRequest"]), -15)).get("ID")
    cases += [("encrypted", True, encrypted, encrypted_request_id),
              ("encrypted, not for this SP", True, dict(encrypted, SAMLResponse=base64.b64encode(
                  base64.b64decode(encrypted["SAMLResponse"]).replace(b"CipherValue>", b"CipherValue>AAAA", 1)
              ).decode()), encrypted_request_id)]
    return cases


def answers(auth, getters, call):
    """What the toolkit answers: `call`'s result or error, then each getter's."""
    try:
        outcome = ("returned", call(auth))
    except Exception as error:  # the toolkit's own error is a result too
        outcome = ("raised", type(error).__name__, str(error))
    return [outcome] + [(name, getattr(auth, name)()) for name in getters]


def sp_request(path, **options):
    return Request.blank(path, environ={"HTTP_HOST": peers.SP_HOST, "wsgi.url_scheme": "https"}, **options)


def comparable_address(address):
    """A logout's redirect address, less what is new in each LogoutResponse
    the toolkit makes (its ID and IssueInstant)."""
    if not address:
        return address
    address = urllib.parse.urlsplit(address)
    query = dict(urllib.parse.parse_qsl(address.query))
    if "SAMLResponse" in query:
        message = zlib.decompress(base64.b64decode(query["SAMLResponse"]), -15)
        root = etree.fromstring(message)
        for attribute in ("ID", "IssueInstant"):
            root.attrib.pop(attribute, None)
        query["SAMLResponse"] = etree.tostring(root)
    return address._replace(query=""), sorted(query.items())


@pytest.fixture(scope="module")
def table(idp, idp_keys, other_keys, tmp_path_factory):
    """Each case: (name, IdP record, the web request, what to call on the toolkit, its getters)."""
    sp_keys = peers.make_key_pair(str(tmp_path_factory.mktemp("sp-keys")), "reuse-sp")
    encrypting_idp = peers.TestIdentityProvider(idp_keys, [peers.toolkit_settings("idp1", idp_keys.cert,
                                                                                  sp_keys=sp_keys)])
    plain_record = peers.idp_entry("idp1", idp_keys.cert)
    encrypted_record = peers.idp_entry("idp1", idp_keys.cert, sp_keys=sp_keys)
    acs = "/login/saml/idp1/callback"

    def login_url(record):
        request = sp_request("/login/saml/idp1")
        return saml.SamlIDPConfig.generate_login_url(record, request, "/")

    rows = []
    for name, encrypted, form, request_id in posted_cases(idp, idp_keys, other_keys, sp_keys, encrypting_idp,
                                                          login_url(plain_record), login_url(encrypted_record)):
        rows.append((name, encrypted_record if encrypted else plain_record, sp_request(acs, POST=form),
                     lambda auth, request_id=request_id: auth.process_response(request_id), RESPONSE_GETTERS))

    sls = "/login/saml/idp1/sls"
    _, logout_request = idp.logout_request("alice@example.org", ["_session"], relay_state="/bye")
    _, unsigned_logout_request = idp.logout_request("alice@example.org", sign=False)
    sp_logout = saml.SamlIDPConfig.generate_logout(
        plain_record, sp_request(sls), "/bye",
        {"name_id": "alice@example.org", "session_index": "_session", "name_id_format": None,
         "name_id_nq": None, "name_id_spnq": None})
    logout_request_id = sp_logout[1]
    _, logout_response = idp.logged_out(sp_logout[0])

    def redirected(address, change=None):
        query = urllib.parse.urlsplit(address).query
        if change:
            query = change(query)
        return sp_request(sls + "?" + query)

    def bad_signature(query):
        fields = urllib.parse.parse_qsl(query)
        return urllib.parse.urlencode([(k, "AAAA" + v if k == "Signature" else v) for k, v in fields])

    for name, request, request_id in [
            ("LogoutRequest", redirected(logout_request), None),
            ("LogoutRequest, unsigned", redirected(unsigned_logout_request), None),
            ("LogoutRequest, bad signature", redirected(logout_request, bad_signature), None),
            ("LogoutResponse", redirected(logout_response), logout_request_id),
            ("LogoutResponse, another request's", redirected(logout_response), "_another-request"),
            ("LogoutResponse, bad signature", redirected(logout_response, bad_signature), logout_request_id)]:
        rows.append((name, plain_record, request,
                     lambda auth, request_id=request_id: comparable_address(
                         auth.process_slo(keep_local_session=True, request_id=request_id)), LOGOUT_GETTERS))
    return rows


def toolkit_as_shipped(record, request, call, getters):
    with toolkit_own_code():
        request_data = saml.SamlIDPConfig.map_pyramid_to_saml_request(request)
        return answers(OneLogin_Saml2_Auth(request_data, copy.deepcopy(record["settings"])), getters, call)


def toolkit_reused(record, request, call, getters):
    return answers(saml.SamlIDPConfig(record, request, {}).saml_auth, getters, call)


def test_every_result_is_the_toolkits_own(table):
    assert saml.TOOLKIT_REUSE == ("settings objects", "compiled schemas", "compiled XPath expressions", "IdP keys")
    expected = {name: toolkit_as_shipped(record, request, call, getters)
                for name, record, request, call, getters in table}
    # The genuine ones pass, every other is refused as it should be: the
    # table shows what it means to.
    assert [name for name, answer in expected.items() if answer[0][0] != "raised" and not answer[1][1]] == [
        "genuine", "genuine, unsolicited", "response and assertion signed", "encrypted", "LogoutRequest",
        "LogoutRequest, unsigned", "LogoutResponse"]
    assert expected["genuine"][3] == expected["encrypted"][3] == ("is_authenticated", True)

    settings_object = saml.SamlIDPConfig(table[0][1], table[0][2], {}).saml_auth.get_settings()
    state_before = copy.deepcopy(vars(settings_object))
    reused = {}
    errors = []

    def run_table(thread):
        try:
            for _ in range(2):  # cold, then on what the first run kept
                for name, record, request, call, getters in table:
                    reused.setdefault(name, []).append(toolkit_reused(record, request, call, getters))
        except Exception as error:
            errors.append(error)
    threads = [threading.Thread(target=run_table, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for name in expected:
        assert reused[name] == [expected[name]] * 8, name
    # One settings object served every thread, and none of it changed.
    assert saml.SamlIDPConfig(table[0][1], table[0][2], {}).saml_auth.get_settings() is settings_object
    assert vars(settings_object) == state_before


def test_the_settings_object_follows_the_record(idp, idp_keys, other_keys):
    record = peers.idp_entry("idp1", idp_keys.cert)
    form = idp.unsolicited("alice@example.org")

    def authenticated():
        config = saml.SamlIDPConfig(record, sp_request("/login/saml/idp1/callback", POST=form), {})
        config.saml_auth.process_response()
        return config.saml_auth.is_authenticated(), config.saml_auth.get_settings()

    assert authenticated()[0] is True
    first = authenticated()[1]
    # An edit in place is seen by the next request, as when the toolkit
    # built its settings from the record on every request.
    record["settings"]["idp"]["x509cert"] = other_keys.cert
    assert authenticated()[0] is False
    record["settings"]["idp"]["x509cert"] = idp_keys.cert
    assert authenticated()[0] is True
    record["settings"] = copy.deepcopy(record["settings"])
    assert authenticated()[1] is not first


def test_an_edit_during_the_build_is_seen_by_the_next_request(idp, idp_keys, other_keys, monkeypatch):
    """Another thread's edit while the settings object is built: the object
    reused after it must not be the one built from before the edit."""
    record = peers.idp_entry("idp1", idp_keys.cert)
    request = sp_request("/login/saml/idp1/callback", POST=idp.unsolicited("alice@example.org"))
    build = saml.OneLogin_Saml2_Settings

    def build_while_edited(settings):
        built = build(settings)
        record["settings"]["idp"]["x509cert"] = other_keys.cert  # once the build has read the certificate
        return built
    monkeypatch.setattr(saml, "OneLogin_Saml2_Settings", build_while_edited)
    saml.SamlIDPConfig(record, request, {})
    monkeypatch.setattr(saml, "OneLogin_Saml2_Settings", build)
    settings_object = saml.SamlIDPConfig(record, request, {}).saml_auth.get_settings()
    assert "".join(settings_object.get_idp_cert().split()[2:-2]) == "".join(other_keys.cert.split())


def test_a_certificate_from_a_message_is_not_kept(idp, idp_keys):
    """With an IdP known by its certificate's fingerprint, the key is read
    from the message's own certificate, each time: variants of it (white
    space the fingerprint ignores) take no place among the kept keys."""
    record = peers.idp_entry("idp1", idp_keys.cert)
    del record["settings"]["idp"]["x509cert"]
    record["settings"]["idp"]["certFingerprint"] = OneLogin_Saml2_Utils.calculate_x509_fingerprint(
        OneLogin_Saml2_Utils.format_cert(idp_keys.cert))
    saml._idp_keys.clear()
    for spaces in range(1, 4):
        form = response_changed(idp.unsolicited("alice@example.org"), lambda document: [
            setattr(node, "text", node.text[:10] + "\t" * spaces + node.text[10:])
            for node in document.iter("{http://www.w3.org/2000/09/xmldsig#}X509Certificate")])
        auth = saml.SamlIDPConfig(record, sp_request("/login/saml/idp1/callback", POST=form), {}).saml_auth
        auth.process_response()
        assert auth.is_authenticated(), auth.get_last_error_reason()
    assert saml._idp_keys == {}


def outcome(function, *arguments, **keywords):
    """What a call gives: its result (elements by tag) or its error, and what it printed."""
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            result = function(*arguments, **keywords)
        if isinstance(result, list):
            result = [getattr(item, "tag", item) for item in result]
        answer = ("returned", type(result).__name__, result)
    except Exception as error:
        answer = ("raised", type(error).__name__, str(error), type(error.__context__).__name__)
    return answer, printed.getvalue()


def same_as_shipped(owner, name, cases):
    """Each case run by the toolkit's own function and by its replacement, twice (cold, then warm)."""
    shipped, replacement = getattr(owner, "_quarvel_toolkit_" + name), getattr(owner, name)
    for arguments, keywords in cases:
        expected = outcome(shipped, *arguments, **keywords)
        assert [outcome(replacement, *arguments, **keywords) for _ in range(2)] == [expected] * 2, (arguments,
                                                                                                   keywords)


def test_query_answers_as_shipped():
    document = etree.fromstring(
        b'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
        b'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="r1"><saml:Issuer>x</saml:Issuer>'
        b'<saml:Assertion ID="a1"><saml:Issuer>y</saml:Issuer></saml:Assertion></samlp:Response>')
    assertion = document[1]
    same_as_shipped(OneLogin_Saml2_XML, "query", [
        ((document, "/samlp:Response/saml:Issuer"), {}),
        ((document, "//saml:Issuer", assertion), {}),
        ((document, "./saml:Issuer"), {"context": assertion}),
        ((document, "/samlp:Response/saml:Assertion[@ID=$tagid]", None, "a1"), {}),
        ((document, "/samlp:Response/saml:Assertion[@ID=$tagid]", None, "other"), {}),
        ((document, "/samlp:Response/saml:Assertion[@ID=$tagid]"), {}),
        ((document, "/samlp:Response/saml:Assertion[@ID=$tagid]"), {"tagid": 5}),
        ((document.getroottree(), "/samlp:Response/saml:Issuer"), {}),
        ((document, b"/samlp:Response/saml:Issuer"), {}),
        ((document, "//unknown:prefix"), {}),
        ((document, "//saml:Issuer["), {}),
        ((document, "count(//saml:Issuer)"), {}),
        ((document, "string(//saml:Issuer)"), {}),
        ((document, "//saml:Issuer", "not a node"), {}),
    ])


def test_signature_checks_answer_as_shipped(idp_keys, other_keys):
    with open(idp_keys.key_file) as key:
        idp_key = key.read()
    with contextlib.redirect_stdout(io.StringIO()):
        signed = etree.fromstring(OneLogin_Saml2_Utils.add_sign(
            b'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="r1"><x/></samlp:Response>',
            idp_key, open(idp_keys.cert_file).read()))
    xmlsec.tree.add_ids(signed, ["ID"])
    signature = signed.find("{http://www.w3.org/2000/09/xmldsig#}Signature")
    pem = OneLogin_Saml2_Utils.format_cert(idp_keys.cert)
    fingerprint = OneLogin_Saml2_Utils.calculate_x509_fingerprint(pem)
    same_as_shipped(OneLogin_Saml2_Utils, "validate_node_sign", [
        ((signature, signed, idp_keys.cert), {}),
        ((signature, signed, other_keys.cert), {}),
        ((signature, signed, idp_keys.cert.encode()), {}),
        ((signature, signed, None), {}),
        ((signature, signed, ""), {}),
        ((signature, signed, "not a certificate"), {}),
        ((signature, signed, 12), {}),
        ((signature, signed, None, fingerprint), {}),
        ((signature, signed, None, "0" * 40), {}),
        ((signature, signed, None, OneLogin_Saml2_Utils.calculate_x509_fingerprint(pem, "sha256"), "sha256"), {}),
        ((signature, signed, idp_keys.cert), {"validatecert": True}),
        ((signature, signed, idp_keys.cert), {"debug": True}),
        ((signature, signed, other_keys.cert), {"raise_exceptions": True}),
        ((signature, signed, None), {"raise_exceptions": True}),
        ((signature, signed, "not a certificate"), {"raise_exceptions": True}),
        ((signed, signed, idp_keys.cert), {"raise_exceptions": True}),
        ((signature,), {}),
    ])
    query = "SAMLRequest=abc&RelayState=x&SigAlg=" + Constants.RSA_SHA256
    query_signature = OneLogin_Saml2_Utils.sign_binary(query, idp_key, xmlsec.Transform.RSA_SHA256)
    same_as_shipped(OneLogin_Saml2_Utils, "validate_binary_sign", [
        ((query, query_signature, idp_keys.cert, Constants.RSA_SHA256), {}),
        ((query, query_signature, other_keys.cert, Constants.RSA_SHA256), {}),
        ((query, query_signature, idp_keys.cert), {}),
        ((query, query_signature, idp_keys.cert, "unknown"), {}),
        ((query.encode(), query_signature, idp_keys.cert.encode(), Constants.RSA_SHA256), {}),
        ((query, query_signature, None, Constants.RSA_SHA256), {}),
        ((query, query_signature, "not a certificate", Constants.RSA_SHA256, True), {}),
        ((query, b"xx", idp_keys.cert, Constants.RSA_SHA256, True), {}),
        ((None, query_signature, idp_keys.cert), {}),
    ])


def test_toolkit_caches_off_runs_the_toolkits_own_work(idp, idp_keys):
    record = peers.idp_entry("idp1", idp_keys.cert)
    request = sp_request("/login/saml/idp1/callback", POST=idp.unsolicited("alice@example.org"))
    saml.SamlAuthLoader(peers.auth_settings({"idp1": record}, toolkit_caches=False))
    try:
        auths = [saml.SamlIDPConfig(record, request, {}).saml_auth for _ in range(2)]
        assert auths[0].get_settings() is not auths[1].get_settings()
        keys_before = dict(saml._idp_keys)
        saml._idp_keys.clear()
        auths[0].process_response()
        assert auths[0].is_authenticated() and saml._idp_keys == {}
        saml._idp_keys.update(keys_before)
    finally:
        saml.SamlAuthLoader(peers.auth_settings({"idp1": record}))
    auths = [saml.SamlIDPConfig(record, request, {}).saml_auth for _ in range(2)]
    assert auths[0].get_settings() is auths[1].get_settings()


def test_a_toolkit_of_another_shape_keeps_its_own_code():
    """Where one function the reuse depends on is not the source it was
    written for, the toolkit keeps all of its own code."""
    script = (
        "from onelogin.saml2.xml_utils import OneLogin_Saml2_XML\n"
        "from onelogin.saml2.utils import OneLogin_Saml2_Utils\n"
        "shipped_query = OneLogin_Saml2_XML.query\n"
        "shipped_sign_check = OneLogin_Saml2_Utils.validate_node_sign\n"
        "def query(dom, query, context=None, tagid=None):\n"
        "    return shipped_query(dom, query, context, tagid)\n"
        "OneLogin_Saml2_XML.query = staticmethod(query)\n"
        "from quarvel.auth import saml\n"
        "assert saml.TOOLKIT_REUSE == (), saml.TOOLKIT_REUSE\n"
        "assert OneLogin_Saml2_XML.query is query\n"
        "assert OneLogin_Saml2_Utils.validate_node_sign is shipped_sign_check\n"
        "assert not hasattr(OneLogin_Saml2_Utils, '_quarvel_toolkit_validate_node_sign')\n")
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
    # A wrapper that names the toolkit's function as the one it wraps is a change too.
    wrapped = script.replace("def query(", "import functools\n@functools.wraps(shipped_query)\ndef query(")
    subprocess.run([sys.executable, "-c", wrapped], check=True, timeout=60)


