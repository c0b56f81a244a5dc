"""SamlIDPConfig's single logout against a recording fake of the toolkit:
the exact calls and arguments, and the messages of the toolkit's refusals."""
import base64
import types
import unittest
import zlib
from unittest import mock

from tests.contract.support import FakeRequest, ToolkitError, fake_toolkit, idp_record, saml

LOGIN = {"idp_id": "idp1", "name_id": "alice@example.org", "name_id_format": "email", "name_id_nq": "idp-nq",
         "name_id_spnq": "sp-nq", "session_index": "_s1"}
LOGOUT_RESPONSE = '<samlp:LogoutResponse xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" InResponseTo="r1"/>'


def deflated(xml):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return base64.b64encode(compressor.compress(xml.encode()) + compressor.flush()).decode()


class LogoutDataTest(unittest.TestCase):
    def test_what_the_toolkit_read_of_the_accepted_response(self):
        with fake_toolkit() as toolkit:
            data = saml.SamlIDPConfig(idp_record(), FakeRequest(), {}).get_logout_data()
        self.assertEqual(data, {"name_id": "alice-nameid",
                                "name_id_format": "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",
                                "name_id_nq": None, "name_id_spnq": "https://sp.example", "session_index": "_session1"})
        self.assertEqual(toolkit.names()[-5:], ["get_nameid", "get_nameid_format", "get_nameid_nq", "get_nameid_spnq",
                                                "get_session_index"])


class GenerateLogoutTest(unittest.TestCase):
    def test_the_logout_request_names_the_login(self):
        record, request = idp_record(), FakeRequest(path="/login/saml/idp1/logout")
        with fake_toolkit() as toolkit:
            result = saml.SamlIDPConfig.generate_logout(record, request, "/reports", LOGIN)
        self.assertEqual(result, ("https://idp.example/slo?SAMLRequest=logout", "ONELOGIN_request1"))
        self.assertEqual(toolkit.names(), ["OneLogin_Saml2_Auth", "get_slo_url", "logout", "get_last_request_id"])
        self.assertIs(toolkit.args_of("OneLogin_Saml2_Auth")[0][1], record["settings"])
        # The toolkit's order: return_to, name_id, session_index, nq, name_id_format, spnq.
        self.assertEqual(toolkit.args_of("logout"), [("/reports", "alice@example.org", "_s1", "idp-nq", "email",
                                                      "sp-nq")])

    def test_without_a_login_or_a_logout_service_straight_to_the_return_address(self):
        for name, logout_data, answers in [("no login", None, {}), ("no logout service", LOGIN, {"get_slo_url": None})]:
            with self.subTest(name), fake_toolkit(get_self_url="https://sp.example/login/saml/idp1/logout",
                                                  **answers) as toolkit:
                result = saml.SamlIDPConfig.generate_logout(idp_record(), FakeRequest(), "/reports", logout_data)
            self.assertEqual(result, ("redirected:/reports", None))
            self.assertNotIn("logout", toolkit.names())

    def test_settings_the_toolkit_cannot_sign_with(self):
        error = ToolkitError("Trying to sign the SAMLRequest but can't load the SP private key.")
        with fake_toolkit(logout=error), self.assertRaises(ValueError) as raised:
            saml.SamlIDPConfig.generate_logout(idp_record(), FakeRequest(), "/", LOGIN)
        self.assertEqual(str(raised.exception), "Invalid configuration: " + str(error))
        self.assertIs(raised.exception.__context__, error)


class ProcessLogoutMessageTest(unittest.TestCase):
    def processed(self, get, logout_data=LOGIN, logout_request_id="r1", record=None, **answers):
        answers.setdefault("get_last_response_xml", LOGOUT_RESPONSE)
        answers.setdefault("get_last_request_xml", "<request/>")
        reader = types.SimpleNamespace(calls=[])
        reader.get_nameid = lambda *args: reader.calls.append(("get_nameid", args)) or "alice@example.org"
        reader.get_session_indexes = lambda *args: reader.calls.append(("get_session_indexes", args)) or ["_s1"]
        with fake_toolkit(**answers) as toolkit, mock.patch.object(saml, "OneLogin_Saml2_Logout_Request", reader):
            config = saml.SamlIDPConfig(record or idp_record(), FakeRequest(GET=get), {})
            result = config.process_logout_message(logout_data, logout_request_id)
        return result, toolkit, reader

    def test_a_logout_response_is_checked_against_the_logout_started_here(self):
        result, toolkit, _ = self.processed({"SAMLResponse": deflated(LOGOUT_RESPONSE), "RelayState": "/done"})
        self.assertEqual(result, ("redirected:/done", False))
        # The session is the view's to end: keep_local_session.
        self.assertEqual(toolkit.args_of("process_slo"), [(True, "r1")])

    def test_a_logout_response_to_another_request_or_to_none_ends_nothing(self):
        # The toolkit lets a LogoutResponse without InResponseTo pass.
        for name, xml, request_id in [
                ("another request", LOGOUT_RESPONSE, "r2"),
                ("no InResponseTo", LOGOUT_RESPONSE.replace(' InResponseTo="r1"', ""), "r1"),
                ("no logout started here", LOGOUT_RESPONSE, None)]:
            with self.subTest(name), self.assertRaises(ValueError) as raised:
                self.processed({"SAMLResponse": deflated(xml)}, logout_request_id=request_id,
                               get_last_response_xml=xml)
            self.assertEqual(str(raised.exception),
                             "SAML LogoutResponse refused: it answers a logout that was not started in this browser")

    def test_a_logout_request_is_read_for_the_login_it_names(self):
        result, toolkit, reader = self.processed({"SAMLRequest": deflated("<request/>"), "Signature": "c2ln"},
                                                 process_slo="https://idp.example/slo?SAMLResponse=x")
        self.assertEqual(result, ("https://idp.example/slo?SAMLResponse=x", True))
        self.assertEqual(toolkit.args_of("process_slo"), [(True, None)])
        self.assertEqual(reader.calls, [("get_nameid", ("<request/>", None)), ("get_session_indexes", ("<request/>",))])

    def test_a_logout_request_for_another_login_is_answered_and_ends_nothing(self):
        get = {"SAMLRequest": deflated("<request/>"), "Signature": "c2ln"}
        for name, logout_data in [("another NameID", dict(LOGIN, name_id="bob@example.org")),
                                  ("another session", dict(LOGIN, session_index="_s2")), ("no login here", None)]:
            with self.subTest(name):
                result, _, _ = self.processed(get, logout_data=logout_data,
                                              process_slo="https://idp.example/slo?SAMLResponse=x")
                self.assertEqual(result, ("https://idp.example/slo?SAMLResponse=x", False))

    def test_the_toolkits_refusals_in_its_words(self):
        cases = [
            ({"get_errors": ["invalid_logout_response"], "get_last_error_reason": "Invalid issuer"},
             "SAML LogoutResponse refused: Invalid issuer"),
            ({"get_errors": ["invalid_a", "invalid_b"]}, "SAML LogoutResponse refused: invalid_a, invalid_b"),
            ({"get_errors": ["logout_not_success"]},
             "SAML LogoutResponse refused: the identity provider did not log the user out"),
            ({"process_slo": ToolkitError("bad")}, "SAML LogoutResponse refused: bad"),
            # Not strict, the toolkit reads a StatusCode without a Value so.
            ({"process_slo": KeyError("Value")}, "SAML LogoutResponse refused: 'Value'"),
        ]
        for answers, message in cases:
            with self.subTest(message), self.assertRaises(ValueError) as raised:
                self.processed({"SAMLResponse": deflated(LOGOUT_RESPONSE)}, **answers)
            self.assertEqual(str(raised.exception), message)

    def test_an_unsigned_logout_request_is_left_unread_unless_allowed(self):
        get = {"SAMLRequest": deflated("<request/>")}
        for allowed in [False, "yes", 1]:
            with self.subTest(allowed), self.assertRaises(ValueError) as raised:
                self.processed(get, record=idp_record(allow_unsigned_logout_requests=allowed))
            self.assertEqual(str(raised.exception), "SAML LogoutRequest refused: it is not signed")
        result, toolkit, _ = self.processed(get, record=idp_record(allow_unsigned_logout_requests=True))
        self.assertEqual((result[1], toolkit.args_of("process_slo")), (True, [(True, None)]))


if __name__ == "__main__":
    unittest.main()
