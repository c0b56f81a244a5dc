import base64
import logging
import types
import unittest

from tests.contract.support import (FakeRequest, HostileError, Raises, ToolkitError, fake_toolkit, idp_record,
                                    needs_real_lxml, saml)

SamlIDPConfig = saml.SamlIDPConfig


def users(**emails):
    return {user_id: types.SimpleNamespace(email=email) for user_id, email in emails.items()}


class ConstructorTest(unittest.TestCase):
    def test_fields_in_order_and_the_toolkit_object(self):
        record = idp_record(saml_auth_attribute="NameID", user_config_attribute="login")
        request = FakeRequest(POST={"SAMLResponse": "abc"})
        table = users(u1="a@x")
        with fake_toolkit() as toolkit:
            config = SamlIDPConfig(record, request, table)
        self.assertEqual(list(vars(config)), ["users", "saml_auth_attribute", "user_config_attribute",
                                              "raw_request", "request", "saml_auth", "max_saml_response_size",
                                              "allow_unsolicited", "max_assertion_age",
                                              "allow_unsigned_logout_requests", "released_attributes"])
        self.assertEqual((config.max_saml_response_size, config.allow_unsolicited, config.max_assertion_age,
                          config.allow_unsigned_logout_requests, config.released_attributes),
                         (1024 * 1024, True, 3600, False, None))
        self.assertIs(config.users, table)
        self.assertIs(config.raw_request, request)
        self.assertEqual((config.saml_auth_attribute, config.user_config_attribute), ("NameID", "login"))
        self.assertEqual(config.request, SamlIDPConfig.map_pyramid_to_saml_request(request))
        (request_record, settings), = toolkit.args_of("OneLogin_Saml2_Auth")
        self.assertIs(request_record, config.request)
        self.assertIs(settings, record["settings"])

    def test_missing_entries_and_their_order(self):
        mapped = []
        original = SamlIDPConfig.__dict__["map_pyramid_to_saml_request"]
        SamlIDPConfig.map_pyramid_to_saml_request = staticmethod(lambda request: mapped.append(request) or {})
        self.addCleanup(setattr, SamlIDPConfig, "map_pyramid_to_saml_request", original)
        for missing, request_mapped in [("saml_auth_attribute", False), ("user_config_attribute", False),
                                        ("settings", True)]:
            record = idp_record()
            del record[missing]
            mapped.clear()
            with self.subTest(missing), fake_toolkit() as toolkit:
                with self.assertRaises(KeyError) as raised:
                    SamlIDPConfig(record, FakeRequest(), {})
                self.assertEqual(raised.exception.args, (missing,))
                self.assertEqual(bool(mapped), request_mapped)
                self.assertEqual(toolkit.calls, [])

    def test_toolkit_constructor_failure_passes_unchanged(self):
        with fake_toolkit(OneLogin_Saml2_Auth=ToolkitError("bad settings")):
            with self.assertRaises(ToolkitError):
                SamlIDPConfig(idp_record(), FakeRequest(), {})


def processed(**answers):
    """A SamlIDPConfig over a fake toolkit, and the toolkit."""
    with fake_toolkit(**answers) as toolkit:
        config = SamlIDPConfig(idp_record(), FakeRequest(), {})
    return config, toolkit


class ProcessResponseTest(unittest.TestCase):
    def test_accepted(self):
        config, toolkit = processed()
        self.assertIsNone(config.process_saml_response())
        self.assertEqual(toolkit.names(), ["OneLogin_Saml2_Auth", "process_response", "get_errors",
                                           "is_authenticated", "get_last_assertion_not_on_or_after",
                                           "get_settings", "get_last_assertion_id"])
        self.assertEqual(toolkit.args_of("process_response"), [()])

    def test_rejections(self):
        cases = [
            ("toolkit error", {"process_response": ToolkitError("SAML Response not found")},
             "SAML Response not found", ["process_response"]),
            ("codes with a reason", {"get_errors": ["invalid_response", "signature"],
                                     "get_last_error_reason": "Signature validation failed."},
             "Signature validation failed. invalid_responsesignature",
             ["process_response", "get_errors", "get_last_error_reason"]),
            ("codes without a reason", {"get_errors": ["invalid_response"]}, "None invalid_response",
             ["process_response", "get_errors", "get_last_error_reason"]),
            ("codes win over not authenticated", {"get_errors": ["x"], "get_last_error_reason": "r",
                                                  "is_authenticated": False}, "r x",
             ["process_response", "get_errors", "get_last_error_reason"]),
            ("not authenticated", {"is_authenticated": False}, "Not authenticated",
             ["process_response", "get_errors", "is_authenticated"]),
            ("absent answers", {"get_errors": None, "is_authenticated": None}, "Not authenticated",
             ["process_response", "get_errors", "is_authenticated"]),
        ]
        for name, answers, message, calls in cases:
            with self.subTest(name):
                config, toolkit = processed(**answers)
                with self.assertRaises(ValueError) as raised:
                    config.process_saml_response()
                self.assertIs(type(raised.exception), ValueError)
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(toolkit.names()[1:], calls)

    def test_wrapped_malformed_response_error_is_the_single_argument(self):
        for error in [ToolkitError("expired"), saml.OneLogin_Saml2_ValidationError("no NameID"),
                      saml.XMLSecError(1, "failed to decrypt"), saml.XMLSyntaxError("truncated", 4, 1, 1, "<string>")]:
            with self.subTest(type(error).__name__):
                config, _ = processed(process_response=error)
                with self.assertRaises(ValueError) as raised:
                    config.process_saml_response()
                self.assertEqual(raised.exception.args, (error,))
                self.assertIs(raised.exception.__context__, error)

    def test_other_failures_pass_unchanged(self):
        for name, answers in [("process_response", {"process_response": HostileError()}),
                              ("get_errors", {"get_errors": HostileError()}),
                              ("truth of the codes", {"get_errors": Raises(HostileError())}),
                              ("is_authenticated", {"is_authenticated": HostileError()})]:
            with self.subTest(name):
                config, _ = processed(**answers)
                with self.assertRaises(HostileError):
                    config.process_saml_response()


DS = 'xmlns:ds="http://www.w3.org/2000/09/xmldsig#"'
ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
EXCLUSIVE = "http://www.w3.org/2001/10/xml-exc-c14n#"
XSLT = "http://www.w3.org/TR/1999/REC-xslt-19991116"


def signature(uri='URI="#_r"', transforms=(ENVELOPED, EXCLUSIVE), references=1, key_info=""):
    """A signature whose reference (repeated `references` times) names these
    transforms (None: a transform without an algorithm)."""
    listed = "".join('<ds:Transform/>' if algorithm is None else '<ds:Transform Algorithm="{}"/>'.format(algorithm)
                     for algorithm in transforms)
    reference = '<ds:Reference {}><ds:Transforms>{}</ds:Transforms></ds:Reference>'.format(uri, listed)
    return '<ds:Signature {}><ds:SignedInfo>{}</ds:SignedInfo>{}</ds:Signature>'.format(
        DS, reference * references, key_info)


def response(content, response_id="_r"):
    document = '<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="{}">{}</samlp:Response>'.format(
        response_id, content)
    return base64.b64encode(document.encode()).decode()


def signed_response(*algorithms):
    return response(signature(transforms=algorithms))


def encrypted(content):
    return ('<saml:EncryptedAssertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">'
            '<xenc:EncryptedData xmlns:xenc="http://www.w3.org/2001/04/xmlenc#">{}</xenc:EncryptedData>'
            '</saml:EncryptedAssertion>').format(content)


RETRIEVAL = '<ds:KeyInfo><ds:RetrievalMethod {} {}/></ds:KeyInfo>'
ENCRYPTED_KEY_TYPE = 'Type="http://www.w3.org/2001/04/xmlenc#EncryptedKey"'
TRANSFORM_REFUSED = ("SAML Response refused: its signature uses a transform other than enveloped-signature and "
                     "XML canonicalization")


@needs_real_lxml
class ResponseGuardTest(unittest.TestCase):
    def process(self, post, **entries):
        with fake_toolkit() as toolkit:
            config = SamlIDPConfig(idp_record(**entries), FakeRequest(POST=post), {})
            try:
                config.process_saml_response()
            finally:
                reached_toolkit = "process_response" in toolkit.names()
        return reached_toolkit

    def test_what_a_saml_response_uses_reaches_the_toolkit(self):
        assertion = ('<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_a">{}'
                     '</saml:Assertion>').format(signature('URI="#_a"'))
        for name, post in [
                ("response signed", {"SAMLResponse": signed_response(ENVELOPED, EXCLUSIVE)}),
                ("c14n with comments", {"SAMLResponse": signed_response(
                    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments")}),
                ("empty URI, no transform", {"SAMLResponse": response(signature('URI=""', transforms=()))}),
                ("assertion signed, comments about", {"SAMLResponse": response("<!-- c -->" + assertion)}),
                ("retrieval method for an encrypted key", {"SAMLResponse": response(encrypted(
                    '<ds:KeyInfo {}><ds:RetrievalMethod {} URI="#_k"/></ds:KeyInfo>'.format(DS, ENCRYPTED_KEY_TYPE))
                )}),
                ("256 attributes, and '=' in values, comments, CDATA and text", {"SAMLResponse": response(
                    "<e {}/><!-- {} --><![CDATA[{}]]>{}<?pi {}?>".format(
                        " ".join("a{}='=>'".format(n) for n in range(256)), "a=b " * 300, "<x a=b>" * 300,
                        "=" * 300, "x=1 " * 300))}),
                ("two encrypted keys, for a certificate in rollover", {"SAMLResponse": response(encrypted(
                    '<ds:KeyInfo {}>{}</ds:KeyInfo>'.format(DS, '<xenc:EncryptedKey/>' * 2)))}),
                ("at the size limit", {"SAMLResponse": signed_response(ENVELOPED)}),
                ("namespaces declared on each of many siblings, and 127 nested", {"SAMLResponse": response(
                    '<v xmlns:xs="urn:xs" xmlns:xsi="urn:xsi"/>' * 500 + "".join(
                        '<e{0} xmlns:p{0}="urn:p">'.format(n) for n in range(127)) + "<e/>" + "".join(
                        "</e{}>".format(n) for n in reversed(range(127))))}),
                *[("declared " + name, {"SAMLResponse": base64.b64encode(
                    b"<?xml version='1.0' encoding='%s'?>" % name.encode() + base64.b64decode(response(""))).decode()})
                  for name in ["utf-8", "US-ASCII", "ISO-8859-1"]],
                ("no response", {})]:
            with self.subTest(name):
                limit = len(post.get("SAMLResponse", ""))
                self.assertTrue(self.process(post, max_saml_response_size=max(limit, 1)))

    def test_refused_before_the_toolkit(self):
        reference_count = "SAML Response refused: a signature must have exactly one reference"
        reference_target = ("SAML Response refused: a signature reference must name the element that holds "
                            "the signature")
        outside = "SAML Response refused: it names a URI outside the document"
        retrieval = ("SAML Response refused: a RetrievalMethod must name an EncryptedKey in the document, with no "
                     "transforms")
        qualified = "SAML Response refused: a signature or encryption element carries a namespace-qualified attribute"
        too_many = ("SAML Response refused: it holds more encrypted data, encrypted keys or retrieval methods than "
                    "SAML uses")
        retrieval_method = '<ds:RetrievalMethod {} URI="#_k"/>'.format(ENCRYPTED_KEY_TYPE)
        cases = [
            ("XSLT", signed_response(ENVELOPED, XSLT), TRANSFORM_REFUSED),
            ("no algorithm", signed_response(None), TRANSFORM_REFUSED),
            ("XPath", signed_response(EXCLUSIVE, "http://www.w3.org/TR/1999/REC-xpath-19991116"), TRANSFORM_REFUSED),
            ("algorithm in another case", signed_response(ENVELOPED.upper()), TRANSFORM_REFUSED),
            ("three transforms", signed_response(ENVELOPED, EXCLUSIVE, EXCLUSIVE),
             "SAML Response refused: a signature reference has more than two transforms"),
            ("two references", response(signature(references=2)), reference_count),
            ("no reference", response(signature(references=0)), reference_count),
            ("reference to another element", response(signature('URI="#_other"')), reference_target),
            ("reference without URI", response(signature("")), reference_target),
            ("XPointer as the ID", response(signature('URI="#xpointer(/)"'), response_id="xpointer(/)"),
             reference_target),
            ("ID spliced into XPointer", response(signature("URI=\"#a')) | //*[1\""), response_id="a')) | //*[1"),
             reference_target),
            ("file reference", response(signature('URI="file:///dev/zero"')), reference_target),
            ("reference in a manifest", response(signature(key_info='<ds:Object><ds:Manifest><ds:Reference '
                                                                    'URI="#_r"/></ds:Manifest></ds:Object>')),
             "SAML Response refused: a signature must not carry a Manifest or an Object"),
            ("reference outside SignedInfo",
             response('<ds:Reference {} URI="#_r"/>'.format(DS)),
             "SAML Response refused: a signature reference outside its SignedInfo"),
            ("retrieval method to a URL", response(signature(key_info=RETRIEVAL.format(
                ENCRYPTED_KEY_TYPE, 'URI="http://127.0.0.1:9/k"'))), outside),
            ("retrieval method without type", response(signature(key_info=RETRIEVAL.format("", 'URI="#_k"'))),
             retrieval),
            ("retrieval method of the whole document", response(signature(key_info=RETRIEVAL.format(
                ENCRYPTED_KEY_TYPE, 'URI=""'))), retrieval),
            ("key info reference", response(signature(key_info='<ds:KeyInfo><dsig11:KeyInfoReference xmlns:dsig11='
                                                               '"http://www.w3.org/2009/xmldsig11#" URI="ftp://x/k"/>'
                                                               '</ds:KeyInfo>')), outside),
            ("cipher reference", response(encrypted('<xenc:CipherData><xenc:CipherReference URI="#_c"/>'
                                                    '</xenc:CipherData>')),
             "SAML Response refused: encrypted data must carry its CipherValue inline"),
            ("data reference to a file", response(encrypted('<xenc:ReferenceList><xenc:DataReference '
                                                            'URI="file:///etc/hostname"/></xenc:ReferenceList>')),
             outside),
            # libxmlsec takes the first attribute of a name in any namespace.
            ("qualified Algorithm before the plain one", response(signature(key_info=(
                '<ds:Transform xmlns:x="urn:x" x:Algorithm="{}" Algorithm="{}"/>'.format(XSLT, EXCLUSIVE)))),
             qualified),
            ("qualified URI", response(encrypted('<ds:KeyInfo {}><ds:RetrievalMethod xmlns:x="urn:x" '
                                                 'x:URI="#xpointer(/)" {} URI="#_k"/></ds:KeyInfo>'.format(
                                                     DS, ENCRYPTED_KEY_TYPE))), qualified),
            ("xml:base", response(signature('xml:base="http://127.0.0.1:9/" URI="#_r"')), qualified),
            ("transforms in a retrieval method", response(encrypted(
                '<ds:KeyInfo {}><ds:RetrievalMethod {} URI="#_k"><ds:Transforms/></ds:RetrievalMethod>'
                '</ds:KeyInfo>'.format(DS, ENCRYPTED_KEY_TYPE))), retrieval),
            ("retrieval method of another namespace, as the toolkit reads it", response(encrypted(
                '<ds:KeyInfo {}><xenc:RetrievalMethod/></ds:KeyInfo>'.format(DS))), retrieval),
            ("a foreign element in a KeyInfo", response(encrypted(
                '<ds:KeyInfo {}><x:RetrievalMethod xmlns:x="urn:x"/></ds:KeyInfo>'.format(DS))),
             "SAML Response refused: a KeyInfo holds an element of neither the signature nor the encryption "
             "vocabulary"),
            ("five retrieval methods", response(encrypted('<ds:KeyInfo {}>{}</ds:KeyInfo>'.format(
                DS, retrieval_method * 5))), too_many),
            ("five encrypted keys", response(encrypted('<xenc:EncryptedKey/>' * 5)), too_many),
            # libxml2 parses a tag's attributes in quadratic time: counted before parsing.
            ("a tag of 257 attributes", response("<e {}/>".format(" ".join('a{}="="'.format(n) for n in range(257)))),
             "SAML Response refused: an element has more than 256 attributes"),
            # A DOCTYPE's quoted '>' could open a fake comment that hides a crowded tag from the count.
            ("a DOCTYPE", base64.b64encode(b'<!DOCTYPE r [<!ENTITY e "> <!-- ">]><r/><!-- -->').decode(),
             "SAML Response refused: it has a DOCTYPE"),
            ("UTF-16, where a quote can hide in U+2200", base64.b64encode(
                '<r a="\u2200" b="1"/>'.encode("utf-16-le")).decode(),
             "SAML Response refused: it is not XML in UTF-8 or an ASCII-compatible encoding"),
            # libxml2 decodes by the declared encoding: in UTF-7 "+ACI-" is a quote and "+ADw-" a "<".
            ("declared UTF-7, a quote spelt so", base64.b64encode(
                b'<?xml version="1.0" encoding="UTF-7"?><r x="+ACI-' + b' a=""' * 300 + b'/>').decode(),
             "SAML Response refused: it is not XML in UTF-8 or an ASCII-compatible encoding"),
            # libxml2 looks a prefix up through every declaration in scope, for each element.
            ("129 namespace declarations in scope", response("{}<e/>{}".format(
                "".join('<e{0} xmlns:p{0}="urn:p">'.format(n) for n in range(129)),
                "".join("</e{}>".format(n) for n in reversed(range(129))))),
             "SAML Response refused: an element has more than 128 namespace declarations in scope"),
            ("declared in single quotes, HZ", base64.b64encode(
                b"<?xml version='1.0' encoding = 'HZ-GB-2312'?><r/>").decode(),
             "SAML Response refused: it is not XML in UTF-8 or an ASCII-compatible encoding"),
        ]
        for name, posted, message in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as raised:
                    self.process({"SAMLResponse": posted})
                self.assertIs(type(raised.exception), ValueError)
                self.assertEqual(str(raised.exception), message)

    def test_unreadable_or_oversized_responses_are_refused_before_the_toolkit(self):
        for name, posted, entries, kind, message in [
                ("over the IdP's limit", signed_response(ENVELOPED), {"max_saml_response_size": 10}, ValueError,
                 "SAML Response refused: it is larger than the limit of 10 characters"),
                ("over the default limit", "A" * (1024 * 1024 + 4), {}, ValueError,
                 "SAML Response refused: it is larger than the limit of 1048576 characters"),
                ("not base64", "not base64!", {}, ValueError, "Invalid base64-encoded string"),
                ("not XML", base64.b64encode(b"<not xml").decode(), {}, ValueError,
                 "SAML Response refused: it is not well-formed XML: "),
                ("not text: a file upload", types.SimpleNamespace(filename="x"), {}, ValueError,
                 "SAML Response refused: it is not a text field")]:
            with self.subTest(name):
                with fake_toolkit() as toolkit:
                    config = SamlIDPConfig(idp_record(**entries), FakeRequest(POST={"SAMLResponse": posted}), {})
                    with self.assertRaises(kind) as raised:
                        config.process_saml_response()
                self.assertTrue(str(raised.exception).startswith(message), raised.exception)
                self.assertNotIn("process_response", toolkit.names())


def mapping(attributes=None, nameid="alice-nameid", saml_auth_attribute="email", table=None, **fields):
    answers = {"get_attributes": (lambda: {"email": ["alice@example.org"]}) if attributes is None
               else (lambda: dict(attributes)), "get_nameid": nameid}
    with fake_toolkit(**answers) as toolkit:
        config = SamlIDPConfig(idp_record(saml_auth_attribute=saml_auth_attribute, **fields), FakeRequest(),
                               users(u1="alice@example.org") if table is None else table)
    return config, toolkit


class UserMappingTest(unittest.TestCase):
    def assert_maps_as_python(self, table, wanted, **fields):
        """The one user whose `email` Python's strip and lower make `wanted`,
        or a refusal when there is not exactly one."""
        expected = [user_id for user_id, user in table.items() if user.email.strip().lower() == wanted]
        config, _ = mapping({"email": [wanted]}, table=table, **fields)
        if len(expected) == 1:
            self.assertEqual(config.get_user_id(), expected[0])
        else:
            with self.assertRaises(ValueError):
                config.get_user_id()

    def test_maps_to_the_one_matching_user(self):
        config, toolkit = mapping(table=users(u1="bob@example.org", u2="  Alice@Example.ORG\t", u3="carol@x"))
        self.assertEqual(config.get_user_id(), "u2")
        self.assertEqual(toolkit.names()[1:], ["get_attributes", "get_nameid"])

    def test_outcomes(self):
        def record(**attributes):
            return types.SimpleNamespace(**attributes)
        cases = [
            ("NameID compared whole, and wins over an attribute of that name",
             {"NameID": ["zzz"]}, "alice-nameid", "NameID", {"u1": record(email=" alice-nameid ")}, "u1"),
            ("only the first value counts", {"email": ["nobody@x", "alice@example.org"]}, None, "email",
             users(u1="alice@example.org"), "User not found for the SAML response."),
            ("response side is not normalised", {"email": [" alice@example.org"]}, None, "email",
             users(u1="alice@example.org"), "User not found for the SAML response."),
            ("response letter case counts", {"email": ["Alice@example.org"]}, None, "email",
             users(u1="alice@example.org"), "User not found for the SAML response."),
            ("two users", {"email": ["a@x"]}, None, "email", users(u1="A@x", u2=" a@x"),
             "More than one user found for the SAML response."),
            ("empty table", {"email": ["a@x"]}, None, "email", {}, "User not found for the SAML response."),
            ("absent NameID matches no one", {}, None, "NameID", users(u1="none"),
             "User not found for the SAML response."),
            ("missing response attribute first", {"other": ["x"]}, None, "email", {"u1": record()},
             "Missing expected attribute email in SAML response."),
            ("empty response attribute", {"email": []}, None, "email", users(u1="a"),
             "Empty expected attribute email value in SAML response."),
            ("a record without the attribute ends the scan, even after a match", {"email": ["a@x"]}, None,
             "email", {"u1": record(email="a@x"), "u2": record(), "u3": record(email=5)},
             "Missing expected attribute email in user config"),
            ("a non-list value is used whole", {"email": "a@x"}, None, "email", users(u1="A@X"), "u1"),
        ]
        for name, attributes, nameid, attribute, table, expected in cases:
            with self.subTest(name):
                config, _ = mapping(attributes, nameid, attribute, table)
                if expected.startswith("u"):
                    self.assertEqual(config.get_user_id(), expected)
                    continue
                with self.assertRaises(ValueError) as raised:
                    config.get_user_id()
                self.assertIs(type(raised.exception), ValueError)
                self.assertEqual(str(raised.exception), expected)

    def test_normalisation_follows_python_for_every_text(self):
        values = ["a@x", " a@x ", "\x1c\x1da@x\x1e\x1f", "\t\n\x0b\x0c\ra@x", "A@X", "\xa0a@x\u2003",
                  "\u0130", "i\u0307", "STRASSE", "straße", "ǅ", "ǆ", "ΣΑΣ", "σας", "\x85a@x\x85",
                  "\u00c5", "\u212b", "", " ", "x\u0000", "𝐀", "\ud800", "a\u180eb"]
        wanted_values = ["a@x", "i\u0307", "strasse", "straße", "ǆ", "σας", "\u00e5", "", "x\u0000", "𝐀",
                         "\ud800", "a\u180eb", " a@x", "a@x ", "a@x\x1f", " "]
        table = {i: types.SimpleNamespace(email=value) for i, value in enumerate(values)}
        for wanted in wanted_values:
            with self.subTest(wanted=wanted):
                self.assert_maps_as_python(table, wanted)

    def test_every_ascii_character_at_every_place_in_a_word(self):
        base = "abcdefghIJKLMNOPq"  # two words of eight and a byte after them
        for position in (0, 5, 7, 8, 15, 16):
            values = [base[:position] + chr(code) + base[position + 1:] for code in range(128)]
            table = {code: types.SimpleNamespace(email=value) for code, value in enumerate(values)}
            for code in range(128):
                with self.subTest(position=position, code=code):
                    self.assert_maps_as_python(table, values[code].strip().lower())

    def test_str_rules_apply_to_str_subclasses(self):
        class Text(str):
            def strip(self):
                return "overridden"
        config, _ = mapping({"email": ["a@x"]}, table={"u1": types.SimpleNamespace(email=Text(" A@X "))})
        self.assertEqual(config.get_user_id(), "u1")

    def test_non_text_user_value_is_a_type_error_naming_user_and_attribute(self):
        config, _ = mapping({"email": ["a@x"]}, table={"u1": types.SimpleNamespace(email="a@x"),
                                                       "u7": types.SimpleNamespace(email=b"a@x")})
        with self.assertRaises(TypeError) as raised:
            config.get_user_id()
        self.assertIn("u7", str(raised.exception))
        self.assertIn("email", str(raised.exception))

    def test_response_values_of_other_kinds_compare_by_python_rules(self):
        class Anything:
            def __eq__(self, other):
                return other == "b@y"
            __hash__ = None
        config, _ = mapping({"email": [Anything()]}, table=users(u1="a@x", u2=" B@Y"))
        self.assertEqual(config.get_user_id(), "u2")
        config, _ = mapping({"email": [Raises(HostileError(), uses=("__eq__",))]}, table=users(u1="a@x"))
        with self.assertRaises(HostileError):
            config.get_user_id()

    def test_records_of_ordinary_classes_read_as_python_reads_them(self):
        class User:
            def __init__(self, email):
                self.email = email

        class Defaulted(User):
            email = " a@x "

        class Shadowed(User):
            email = property(lambda user: "c@x")  # wins over the instance's own entry

        class Slotted:
            __slots__ = ("email",)

            def __init__(self, email):
                self.email = email

        class Text(str):
            pass
        reshaped = User("b@x")
        reshaped.__dict__[1] = "not a text key"  # no longer the class's shared key table
        unset = Defaulted("x")
        del unset.email
        shadowed = Shadowed.__new__(Shadowed)
        shadowed.__dict__["email"] = "d@x"
        table = {"plain": User(" A@x"), "other": User("b@x"), "unicode": User("\u212b"), "subclass": User(Text("A@X")),
                 "reshaped": reshaped, "class default": unset, "slotted": Slotted("a@x\t"), "own": Defaulted("e@x"),
                 "shadowed": shadowed}
        for wanted in ("a@x", "b@x", "\u00e5", "c@x", "d@x", "e@x", "\u212b", "x"):
            with self.subTest(wanted=wanted):
                self.assert_maps_as_python(table, wanted)

        class Name(str):
            def __eq__(self, other):
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        config, _ = mapping({"email": ["e@x"]}, table=table, user_config_attribute=Name("email"))
        self.assertEqual(config.get_user_id(), "own")

    def test_records_sharing_their_class_key_table_read_as_python_reads_them(self):
        class Member:
            def __init__(self, *attributes):
                for name, value in attributes:
                    setattr(self, name, value)
        table = {n: Member(("number", n), ("email", "M{}@x".format(n)), ("role", "r{}@x".format(n)))
                 for n in range(4)}
        table.update(
            grown=Member(("number", 4), ("email", "g@x"), ("role", "m0@x"), ("extra", "m1@x")),
            reordered=Member(("email", "o@x"), ("number", 5), ("role", "m2@x")),
            role_first=Member(("role", "m3@x"), ("email", "f@x")))
        for wanted in ("m0@x", "m3@x", "r1@x", "g@x", "o@x", "f@x"):
            with self.subTest(wanted=wanted):
                self.assert_maps_as_python(table, wanted)
        table["short"] = Member(("number", 6))
        config, _ = mapping({"email": ["m0@x"]}, table=table)
        with self.assertRaisesRegex(ValueError, "^Missing expected attribute email in user config$"):
            config.get_user_id()
        # The first record holds its value under two names: which one is the
        # attribute is learnt from the records after it.
        twin = "t@x"
        table = {"twin": Member(("alias", twin), ("email", twin))}
        table.update((n, Member(("alias", "a{}@x".format(n)), ("email", "e{}@x".format(n)))) for n in range(3))
        for wanted in ("t@x", "a1@x", "e1@x"):
            with self.subTest(wanted=wanted):
                self.assert_maps_as_python(table, wanted)

    def test_a_class_changed_during_the_scan_is_read_anew(self):
        class User:
            def __init__(self, email):
                self.email = email

        class Changing:
            @property
            def email(self):
                User.email = property(lambda user: "a@x")
                return "z@x"
        table = {"u1": User("b@x"), "changer": Changing(), "u2": User("c@x")}
        config, _ = mapping({"email": ["a@x"]}, table=table)
        self.assertEqual(config.get_user_id(), "u2")

    def test_a_record_stays_alive_while_its_class_is_looked_up(self):
        table = {}

        class Colliding:
            """A key of the class's own that is compared with the attribute's name."""
            armed = False

            def __hash__(self):
                return hash("email")

            def __eq__(self, other):
                if Colliding.armed:
                    Colliding.armed = False
                    table["u1"] = types.SimpleNamespace(email="replaced@x")
                return NotImplemented

        def initialize(record, email):
            record.email = email
        Odd = type("Odd", (), {Colliding(): 1, "__init__": initialize})
        table.update(u1=Odd("a@x"), u2=Odd("b@x"))
        Odd.changed = True  # the next lookup on the class walks its dict again
        Colliding.armed = True
        config, _ = mapping({"email": ["a@x"]}, table=table)
        # The replacement starts the scan again, on the table as it now is.
        with self.assertRaisesRegex(ValueError, "^User not found for the SAML response.$"):
            config.get_user_id()

    def test_any_user_table_mapping_and_hostile_records(self):
        class Table(dict):
            def items(self):
                return [("only", types.SimpleNamespace(email="a@x"))]
        config, _ = mapping({"email": ["a@x"]}, table=Table(ignored=types.SimpleNamespace(email="a@x")))
        self.assertEqual(config.get_user_id(), "only")

        class Exploding:
            @property
            def email(self):
                raise HostileError("record")
        config, _ = mapping({"email": ["a@x"]}, table={"u1": Exploding()})
        with self.assertRaises(HostileError):
            config.get_user_id()

    def test_a_table_changed_by_a_record_read_is_read_as_it_is_then(self):
        """The answer is that of one state of the table: a scan that finds
        the table changed under it starts again."""
        class Changing:
            def __init__(self, email, change, every_read=False):
                self.value, self.change, self.every_read, self.reads = email, change, every_read, 0

            @property
            def email(self):
                self.reads += 1
                if self.every_read or self.reads == 1:
                    self.change(table)
                return self.value

        def user(email):
            return types.SimpleNamespace(email=email)

        def put(key, email):
            return lambda changed: changed.__setitem__(key, user(email))

        def drop(key):
            return lambda changed: changed.pop(key)

        def both(*changes):
            return lambda changed: [change(changed) for change in changes]

        def add_late_user(changed):
            changed[("late", len(changed))] = user("b@x")
        cases = [
            ("adds a matching user", {"u1": Changing("a@x", put("new", " A@x"))},
             "More than one user found for the SAML response."),
            ("adds a user who does not match", {"u1": Changing("a@x", put("new", "b@x"))}, "u1"),
            ("replaces a matching user read before it",
             {"u0": user("a@x"), "u1": Changing("z@x", put("u0", "q@x"))},
             "User not found for the SAML response."),
            ("moves the value to a new user", {"u0": user("a@x"),
                                               "u1": Changing("z@x", both(put("u0", "q@x"), put("u2", "a@x")))},
             "u2"),
            ("removes a matching user read before it",
             {"u0": user("a@x"), "u1": Changing("z@x", drop("u0"))}, "User not found for the SAML response."),
            ("removes itself", {"u1": Changing("a@x", drop("u1")), "u2": user("b@x")},
             "User not found for the SAML response."),
            ("empties the table", {"u1": Changing("a@x", lambda changed: changed.clear())},
             "User not found for the SAML response."),
            ("adds a matching user at every read", {"u1": Changing("a@x", put("new", "a@x"), every_read=True)},
             "More than one user found for the SAML response."),
            ("adds a new user at every read", {"u1": Changing("a@x", add_late_user, every_read=True)}, "u1"),
        ]
        for name, entries, expected in cases:
            with self.subTest(name):
                table = dict(entries)
                config, _ = mapping({"email": ["a@x"]}, table=table)
                if expected.startswith("u"):
                    self.assertEqual(config.get_user_id(), expected)
                    continue
                with self.assertRaises(ValueError) as raised:
                    config.get_user_id()
                self.assertEqual(str(raised.exception), expected)

    def test_one_debug_record_of_the_attributes(self):
        config, _ = mapping({"email": ["a@x"], "cn": ["Alice"]}, table=users(u1="a@x"))
        with self.assertLogs("quarvel", logging.DEBUG) as logs:
            config.get_user_id()
        self.assertEqual(len(logs.records), 1)
        self.assertEqual(logs.records[0].levelno, logging.DEBUG)
        self.assertEqual(logs.records[0].getMessage(), str({"email": ["a@x"], "cn": ["Alice"],
                                                            "NameID": "alice-nameid"}))

    def test_mapped_step_is_called_through_the_instance(self):
        config, _ = mapping({"email": ["a@x"]})
        config._get_mapped_user_id = lambda attributes: ("seen", attributes)
        self.assertEqual(config.get_user_id(), ("seen", {"email": ["a@x"], "NameID": "alice-nameid"}))
        self.assertEqual(SamlIDPConfig._get_mapped_user_id.__doc__,
                         "Returns user_id whose saml attribute matches mapped value")


if __name__ == "__main__":
    unittest.main()
