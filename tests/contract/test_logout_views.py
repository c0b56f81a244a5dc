"""The logout views and the metadata view against recording stand-ins of
SamlAuthLoader and SamlIDPConfig: what they call, in which order, with which
arguments, and what they leave in the session."""
import unittest
from unittest import mock

from tests.contract.support import (PortalPatches, LOGOUT_HEADERS, FakeRequest, FakeSession, HostileError, NotAnException,
                                    ToolkitError, fake_framework, portal)
from tests.contract.test_return_to import LogCapture
from tests.contract.test_sso_view import failed_parameters

LOGIN = {"idp_id": "idp1", "name_id": "alice@example.org", "session_index": "_s1"}
PENDING = {"idp_id": "idp1", "request_id": "ONELOGIN_logout1"}


class Saml(PortalPatches):
    """Stand-ins for SamlAuthLoader and SamlIDPConfig that log every call, in
    order, into `calls`; `answers` maps a method name to its result, or to
    the error it raises."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = dict({"load_by_id": "record", "generate_logout": ("https://idp.example/slo?x", "r1"),
                             "process_logout_message": ("https://sp.example/done", False),
                             "generate_metadata": b"<md/>"}, **answers)
        saml = self

        def step(name):
            def call(*args):
                saml.calls.append((name, args[1:] if args and isinstance(args[0], (Loader, IdpConfig)) else args))
                answer = saml.answers.get(name)
                if isinstance(answer, BaseException):
                    raise answer
                return answer
            return call

        class Loader:
            def __init__(self, *args):
                step("SamlAuthLoader")(*args)
            load_by_id = step("load_by_id")

        class IdpConfig:
            def __init__(self, *args):
                step("SamlIDPConfig")(*args)
            generate_logout = staticmethod(step("generate_logout"))
            generate_metadata = staticmethod(step("generate_metadata"))
            process_logout_message = step("process_logout_message")

        self.patch_portal(Loader, IdpConfig)


def view_request(session=(), **kwargs):
    request = FakeRequest(settings={"auth_settings": "settings"}, **kwargs)
    request.session = FakeSession(session)
    return request


class LogoutViewTest(unittest.TestCase):
    def test_forgets_here_then_sends_the_browser_to_the_idp(self):
        request = view_request({portal.SAML_LOGIN_SESSION_KEY: LOGIN, "other": 1}, GET={"return_to": "/reports"})
        events = []
        invalidate = request.session.invalidate
        request.session.invalidate = lambda: events.append("invalidate") or invalidate()
        with fake_framework() as framework, Saml() as saml:
            original_forget = portal.forget
            portal.forget = lambda *args: events.append("forget") or original_forget(*args)
            response = portal.saml_logout_view(None, request)
        self.assertEqual(events, ["forget", "invalidate"])
        self.assertEqual(framework.forgotten, [((request,), {})])
        self.assertEqual(saml.calls, [("SamlAuthLoader", ("settings",)), ("load_by_id", ("idp1",)),
                                      ("generate_logout", ("record", request, "/reports", LOGIN))])
        self.assertIs(saml.calls[2][1][1], request)
        self.assertEqual(response.headerlist, [("Location", "https://idp.example/slo?x"), *LOGOUT_HEADERS])
        self.assertEqual(dict(request.session),
                         {portal.SAML_LOGOUT_SESSION_KEY: {"idp_id": "idp1", "request_id": "r1"}})
        self.assertEqual(portal.SAML_LOGOUT_SESSION_KEY, "quarvel.saml.logout")

    def test_only_a_login_of_this_idp_is_named(self):
        cases = [("no login", {}),
                 ("login of another IdP", {portal.SAML_LOGIN_SESSION_KEY: dict(LOGIN, idp_id="idp2")})]
        for name, session in cases:
            with self.subTest(name), fake_framework(), Saml(generate_logout=("https://sp.example/", None)) as saml:
                request = view_request(session)
                response = portal.saml_logout_view(None, request)
            self.assertEqual(saml.calls[-1], ("generate_logout", ("record", request, "/", None)))
            self.assertEqual(response.headerlist, [("Location", "https://sp.example/"), *LOGOUT_HEADERS])
            self.assertEqual((dict(request.session), request.session.invalidated), ({}, 1))

    def test_a_refusal_still_signs_out_here(self):
        for step in ["SamlAuthLoader", "load_by_id", "generate_logout"]:
            with self.subTest(step), fake_framework() as framework, Saml(**{step: ValueError("no " + step)}):
                request = view_request({portal.SAML_LOGIN_SESSION_KEY: LOGIN})
                response = portal.saml_logout_view(None, request)
            self.assertEqual(failed_parameters(response)[1], [("idp_id", "idp1"), ("error_description", "no " + step)])
            self.assertEqual(response.headerlist[1:], list(LOGOUT_HEADERS))
            self.assertEqual((len(framework.forgotten), dict(request.session)), (1, {}))

    def test_other_errors_reach_the_framework(self):
        error = HostileError()
        with fake_framework(), Saml(generate_logout=error), self.assertRaises(HostileError) as raised:
            portal.saml_logout_view(None, view_request())
        self.assertIs(raised.exception, error)


class SlsViewTest(unittest.TestCase):
    SESSION = {portal.SAML_LOGIN_SESSION_KEY: LOGIN, portal.SAML_LOGOUT_SESSION_KEY: PENDING, "other": 1}

    def test_an_ended_logout_leaves_the_session_but_its_pending_logout(self):
        request = view_request(self.SESSION, path="/login/saml/idp1/sls")
        with fake_framework() as framework, Saml() as saml:
            response = portal.saml_sls_view(None, request)
        self.assertEqual(saml.calls, [("SamlAuthLoader", ("settings",)), ("load_by_id", ("idp1",)),
                                      ("SamlIDPConfig", ("record", request, None)),
                                      ("process_logout_message", (LOGIN, "ONELOGIN_logout1"))])
        self.assertEqual(response.headerlist, [("Location", "https://sp.example/done")])
        self.assertEqual(dict(request.session), {portal.SAML_LOGIN_SESSION_KEY: LOGIN, "other": 1})
        self.assertEqual((request.session.invalidated, framework.forgotten), (0, []))

    def test_an_answered_logout_request_ends_the_login(self):
        request = view_request(self.SESSION)
        with fake_framework() as framework, Saml(process_logout_message=("https://idp.example/slo?r", True)):
            response = portal.saml_sls_view(None, request)
        self.assertEqual(response.headerlist, [("Location", "https://idp.example/slo?r"), *LOGOUT_HEADERS])
        self.assertEqual((dict(request.session), request.session.invalidated), ({}, 1))
        self.assertEqual(framework.forgotten, [((request,), {})])

    def test_only_entries_of_this_idp_are_passed(self):
        other = {portal.SAML_LOGIN_SESSION_KEY: dict(LOGIN, idp_id="idp2"),
                 portal.SAML_LOGOUT_SESSION_KEY: dict(PENDING, idp_id="idp2")}
        for name, session in [("none", {}), ("of another IdP", other)]:
            with self.subTest(name), fake_framework(), Saml() as saml:
                portal.saml_sls_view(None, view_request(session))
            self.assertEqual(saml.calls[-1], ("process_logout_message", (None, None)))

    def test_refusals_leave_the_session_as_it_was(self):
        for step in ["load_by_id", "process_logout_message"]:
            with self.subTest(step), fake_framework() as framework, Saml(**{step: ValueError("no " + step)}) as saml:
                request = view_request(self.SESSION)
                response = portal.saml_sls_view(None, request)
            self.assertEqual(failed_parameters(response)[1], [("idp_id", "idp1"), ("error_description", "no " + step)])
            self.assertEqual(saml.names()[-1], step)
            self.assertEqual((dict(request.session), request.session.invalidated), (self.SESSION, 0))
            self.assertEqual(framework.forgotten, [])


class MetadataViewTest(unittest.TestCase):
    def served(self, **answers):
        with fake_framework(), Saml(**answers) as saml, LogCapture() as records, \
                mock.patch.object(portal, "Response", lambda *args: args):
            response = portal.saml_metadata_view(None, view_request())
        return response, saml, records

    def test_the_metadata_as_the_toolkit_made_it(self):
        response, saml, records = self.served()
        self.assertEqual(response, (b"<md/>", 200, [("Content-Type", "application/samlmetadata+xml")]))
        self.assertEqual(saml.calls[-1], ("generate_metadata", ("record",)))
        self.assertEqual(records, [])

    def test_unknown_or_disabled_idps_are_not_found(self):
        for step in ["SamlAuthLoader", "load_by_id"]:
            with self.subTest(step):
                response, saml, records = self.served(**{step: ValueError("IDP is not found")})
                self.assertEqual(response, (b"Unknown or disabled SAML identity provider", 404,
                                            [("Content-Type", "text/plain; charset=UTF-8")]))
                self.assertEqual((saml.names()[-1], records), (step, []))

    def test_metadata_that_cannot_be_made_is_one_error_record(self):
        for error, summary in [(ToolkitError("Invalid dict settings: sp_not_found"),
                                "OneLogin_Saml2_Error: Invalid dict settings: sp_not_found"),
                               (KeyError("settings"), "KeyError: 'settings'"),
                               (ValueError("x" * 2000), "ValueError: " + "x" * 1000 + "\u2026")]:
            with self.subTest(summary[:30]):
                response, _, records = self.served(generate_metadata=error)
                self.assertEqual(response, (b"SAML metadata unavailable", 500,
                                            [("Content-Type", "text/plain; charset=UTF-8")]))
                self.assertEqual(records, [("ERROR", "SAML metadata of identity provider idp1 cannot be made: " +
                                            summary)])

    def test_errors_that_are_not_exceptions_pass_on(self):
        with self.assertRaises(NotAnException):
            self.served(generate_metadata=NotAnException())


if __name__ == "__main__":
    unittest.main()
