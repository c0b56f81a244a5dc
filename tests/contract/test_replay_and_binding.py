import base64
import types
import unittest
from unittest import mock

from tests.contract.support import FakeRequest, fake_toolkit, idp_record, needs_real_lxml, saml
from tests.contract.test_return_to import LogCapture

SamlIDPConfig = saml.SamlIDPConfig
NOT_STARTED_HERE = "SAML Response refused: it answers a login that was not started in this browser"


def posted(response_irt=None, confirmation_irts=(), method=None):
    """A posted response answering these requests: the Response's
    InResponseTo and its assertion's bearer confirmations'."""
    confirmations = "".join(
        '<saml:SubjectConfirmation{}><saml:SubjectConfirmationData InResponseTo="{}"/></saml:SubjectConfirmation>'.format(
            ' Method="{}"'.format(method) if method else "", irt) for irt in confirmation_irts)
    document = ('<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
                'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_r"{}><saml:Assertion ID="_a" '
                'IssueInstant="2026-01-01T00:00:00Z"><saml:Subject>{}</saml:Subject></saml:Assertion>'
                '</samlp:Response>').format(' InResponseTo="{}"'.format(response_irt) if response_irt else "",
                                            confirmations)
    return base64.b64encode(document.encode()).decode()


def processed(body, cookies=(), record=None, replay_cache=None, **answers):
    """process_saml_response over a fake toolkit: the toolkit's calls, and
    the error raised (None when accepted)."""
    with fake_toolkit(**answers) as toolkit:
        request = FakeRequest(POST={"SAMLResponse": body})
        request.cookies = {"quarvel_saml_request_" + request_id: "1" for request_id in cookies}
        config = SamlIDPConfig(record or idp_record(), request, {})
        config.replay_cache = replay_cache
        try:
            config.process_saml_response()
        except ValueError as error:
            return toolkit, config, str(error)
    return toolkit, config, None


@needs_real_lxml
class BindingTest(unittest.TestCase):
    def test_which_request_a_response_answers_and_where_it_was_started(self):
        cases = [
            ("started here, in the assertion", posted(confirmation_irts=["R1"]), ["R1"], None, ("R1",)),
            ("started here, in the Response only", posted("R1"), ["R0", "R1"], None, ("R1",)),
            ("the assertion wins over the Response", posted("R2", ["R1"]), ["R1"], None, ("R1",)),
            ("started elsewhere", posted(confirmation_irts=["R1"]), ["R2"], NOT_STARTED_HERE, None),
            ("no binding cookie", posted("R1"), [], NOT_STARTED_HERE, None),
            ("unsolicited", posted(), [], None, ()),
            ("a confirmation of another method is not read", posted(confirmation_irts=["R9"], method="urn:x"),
             [], None, ()),
            ("two requests answered", posted(confirmation_irts=["R1", "R2"]), ["R1", "R2"],
             "SAML Response refused: it answers more than one request (InResponseTo)", None),
        ]
        for name, body, cookies, message, process_arguments in cases:
            with self.subTest(name):
                toolkit, config, error = processed(body, cookies)
                self.assertEqual(error, message)
                self.assertEqual(toolkit.args_of("process_response"), [] if process_arguments is None
                                 else [process_arguments])

    def test_an_answered_login_is_used_up_on_success_only(self):
        _, config, error = processed(posted("R1"), ["R1"])
        self.assertIsNone(error)
        self.assertEqual(config.binding_cookie, "quarvel_saml_request_R1=; Path=/login/saml/idp1; "
                                                "Max-Age=0; HttpOnly; Secure; SameSite=None")
        _, config, error = processed(posted("R1"), ["R1"], is_authenticated=False)
        self.assertEqual((error, config.binding_cookie), ("Not authenticated", None))

    def test_unsolicited_responses_refused_when_the_record_says_so(self):
        for allowed, message in [(True, None), (1, None), (False, "SAML Response refused: this identity provider's "
                                                                   "responses must answer a login started here")]:
            with self.subTest(allowed):
                toolkit, _, error = processed(posted(), record=idp_record(allow_unsolicited=allowed))
                self.assertEqual(error, message)
                self.assertEqual("process_response" in toolkit.names(), message is None)


@needs_real_lxml
class ReplayTest(unittest.TestCase):
    def answers(self, assertion_id):
        now = saml.OneLogin_Saml2_Utils.now()
        return {"get_last_assertion_id": assertion_id, "get_last_assertion_not_on_or_after": now + 60}

    def test_an_assertion_logs_in_once_per_idp(self):
        replayed = "SAML Response refused: its assertion was already used"
        self.assertIsNone(processed(posted(), **self.answers("_once"))[2])
        self.assertEqual(processed(posted(), **self.answers("_once"))[2], replayed)
        other_idp = types.SimpleNamespace(get_sp_key=lambda: None, get_idp_data=lambda: {"entityId": "other"},
                                          get_sp_data=lambda: {"assertionConsumerService": {"url": "/cb"}})
        self.assertIsNone(processed(posted(), get_settings=other_idp, **self.answers("_once"))[2])

    def test_the_embedded_store_forgets_an_assertion_when_its_window_ends(self):
        now = saml.OneLogin_Saml2_Utils.now()
        answers = {"get_last_assertion_id": "_expiring", "get_last_assertion_not_on_or_after": now - 290}
        self.assertIsNone(processed(posted(), **answers)[2])
        self.assertEqual(processed(posted(), **answers)[2], "SAML Response refused: its assertion was already used")
        later = types.SimpleNamespace(now=lambda: now + 11)
        with mock.patch.object(saml.OneLogin_Saml2_Utils, "now", later.now):
            self.assertIsNone(processed(posted(), **answers)[2])

    def test_a_store_client_is_asked_once_with_the_window_as_its_ttl(self):
        calls = []

        def set_(*args, **kwargs):
            calls.append((args, kwargs))
            return len(calls) == 1

        client = types.SimpleNamespace(set=set_)
        self.assertIsNone(processed(posted(), replay_cache=client, **self.answers("_client"))[2])
        self.assertEqual(processed(posted(), replay_cache=client, **self.answers("_client"))[2],
                         "SAML Response refused: its assertion was already used")
        (key, value), options = calls[0]
        self.assertTrue(key.startswith("quarvel:saml:assertion:") and len(key) == 23 + 64)
        self.assertEqual(value, "1")
        self.assertEqual(options["nx"], True)
        self.assertTrue(359_000 <= options["px"] <= 361_000, options)  # 60 s left plus the 300 s drift

    def test_a_store_that_cannot_answer_fails_closed_with_one_error_record(self):
        def unreachable(*args, **kwargs):
            raise ConnectionError("Connection refused " + "x" * 5000)

        with LogCapture() as records:
            toolkit, config, error = processed(posted(), replay_cache=types.SimpleNamespace(set=unreachable),
                                               **self.answers("_down"))
        self.assertEqual(error, "SAML Response refused: the replay check could not be made, try again later")
        (level, message), = records
        self.assertEqual(level, "ERROR")
        self.assertTrue(message.startswith("SAML replay cache unavailable: ConnectionError: Connection refused xx"))
        self.assertLess(len(message), 1100)

    def test_errors_that_are_not_exceptions_pass_through(self):
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt()

        with self.assertRaises(KeyboardInterrupt):
            processed(posted(), replay_cache=types.SimpleNamespace(set=interrupted), **self.answers("_int"))


if __name__ == "__main__":
    unittest.main()
