import types
import unittest
from unittest import mock

from tests.contract.support import (PortalPatches, FakeRequest, HostileError, fake_framework, idp_record, portal, saml_settings)
from tests.contract.test_sso_view import failed_parameters


class Recorder(PortalPatches):
    """Stand-ins for SamlAuthLoader and SamlIDPConfig that log every call
    into one list; `fail` maps a method name to the error it raises."""

    def __init__(self, fail=None, user_id="u1", return_to="https://sp.example/reports", released=None):
        self.calls = []
        self.fail = fail or {}
        recorder = self

        def step(name, result=None):
            def call(self_or_none, *args):
                recorder.calls.append((name, args))
                if name in recorder.fail:
                    raise recorder.fail[name]
                return result
            return call

        class Loader:
            replay_cache = None

            def __init__(self, *args):
                step("SamlAuthLoader")(None, *args)
            load_by_id = step("load_by_id", "record")

        class IdpConfig:
            binding_cookie = None

            def __init__(self, *args):
                step("SamlIDPConfig")(None, *args)
            process_saml_response = step("process_saml_response")
            get_user_id = step("get_user_id", user_id)
            get_released_attributes = step("get_released_attributes", released)
            get_return_to_url = step("get_return_to_url", return_to)
            get_logout_data = step("get_logout_data", {"name_id": "n1", "session_index": "s1"})
            get_assertion_id = step("get_assertion_id", "_assertion1")

        self.patch_portal(Loader, IdpConfig)


def callback_request(users=None, auth_settings=None, idp_id="idp1"):
    storage = types.SimpleNamespace(users={} if users is None else users)
    settings = {"qvl_settings": {"config_storage": storage},
                "auth_settings": saml_settings({"idp1": idp_record()}) if auth_settings is None else auth_settings}
    return FakeRequest(settings=settings, idp_id=idp_id, path="/login/saml/idp1/callback")


class CallbackViewTest(unittest.TestCase):
    def test_success_in_order(self):
        request = callback_request(users={"u1": object()})
        events = []
        request.session["before"] = "login"
        invalidate = request.session.invalidate
        request.session.invalidate = lambda: events.append("invalidate") or invalidate()
        with fake_framework(login_headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")]) as remembered, \
                Recorder() as recorder:
            original_remember = portal.remember
            portal.remember = lambda *args: events.append(("remember", dict(request.session))) or original_remember(
                *args)
            response = portal.saml_callback_view(None, request)
        auth_settings = request.registry.settings["auth_settings"]
        users = request.registry.settings["qvl_settings"]["config_storage"].users
        self.assertEqual(recorder.calls, [
            ("SamlAuthLoader", (auth_settings,)), ("load_by_id", ("idp1",)),
            ("SamlIDPConfig", ("record", request, users)), ("process_saml_response", ()), ("get_user_id", ()),
            ("get_released_attributes", ()), ("get_return_to_url", ()), ("get_logout_data", ()),
            ("get_assertion_id", ())])
        self.assertIs(recorder.calls[2][1][1], request)
        self.assertIs(recorder.calls[2][1][2], users)
        self.assertEqual(response.location, "https://sp.example/reports")
        self.assertEqual(response.headerlist, [("Location", "https://sp.example/reports"), ("Set-Cookie", "a=1"),
                                               ("Set-Cookie", "b=2")])
        # The login's logout data goes into the renewed session after remember(), which may renew it again.
        login = {"idp_id": "idp1", "name_id": "n1", "session_index": "s1"}
        self.assertEqual(events, ["invalidate", ("remember", {})])
        self.assertEqual(dict(request.session), {"quarvel.saml.login": login})
        self.assertEqual(portal.SAML_LOGIN_SESSION_KEY, "quarvel.saml.login")
        self.assertEqual(remembered, [((request, "u1"), {})])

    def test_released_attributes_go_into_the_session_after_the_login(self):
        request = callback_request()
        released = {"mail": ["alice@example.org"]}
        with fake_framework(), Recorder(released=released):
            portal.saml_callback_view(None, request)
        self.assertEqual(list(request.session), ["quarvel.saml.login", "quarvel.saml.attributes"])
        self.assertEqual(request.session["quarvel.saml.attributes"], released)
        self.assertEqual(portal.SAML_ATTRIBUTES_SESSION_KEY, "quarvel.saml.attributes")

    def test_value_errors_of_each_block_become_the_login_failed_redirect(self):
        for step in ["SamlAuthLoader", "load_by_id", "process_saml_response", "get_user_id",
                     "get_released_attributes"]:
            with self.subTest(step):
                request = callback_request()
                with fake_framework() as remembered, Recorder(fail={step: ValueError("failed " + step)}) as recorder:
                    response = portal.saml_callback_view(None, request)
                self.assertEqual(failed_parameters(response)[1],
                                 [("idp_id", "idp1"), ("error_description", "failed " + step)])
                self.assertEqual(recorder.names()[-1], step)
                self.assertEqual(request.session.invalidated, 0)
                self.assertEqual(remembered, [])

    def test_errors_that_reach_the_framework(self):
        cases = [("SamlIDPConfig", ValueError("constructor is not guarded")),
                 ("get_return_to_url", ValueError("not guarded either")),
                 ("load_by_id", KeyError("enabled")), ("process_saml_response", HostileError()),
                 ("get_user_id", TypeError("not text")), ("get_logout_data", HostileError())]
        for step, error in cases:
            with self.subTest(step):
                request = callback_request()
                with fake_framework() as remembered, Recorder(fail={step: error}):
                    with self.assertRaises(type(error)) as raised:
                        portal.saml_callback_view(None, request)
                self.assertIs(raised.exception, error)
                self.assertEqual(request.session.invalidated, 0)
                self.assertEqual(remembered, [])

    def test_failing_remember_escapes_after_the_session_was_invalidated(self):
        request = callback_request()
        with fake_framework(), Recorder():
            with mock.patch.object(portal, "remember", mock.Mock(side_effect=HostileError())):
                with self.assertRaises(HostileError):
                    portal.saml_callback_view(None, request)
        self.assertEqual(request.session.invalidated, 1)

    def test_settings_are_read_before_anything_else(self):
        cases = [
            ("no qvl_settings", {"auth_settings": {}}, "qvl_settings"),
            ("no config_storage", {"qvl_settings": {}, "auth_settings": {}}, "config_storage"),
            ("no auth_settings", {"qvl_settings": {"config_storage": object()}}, "auth_settings"),
        ]
        for name, settings, missing in cases:
            with self.subTest(name):
                request = FakeRequest(settings=settings)
                del request.matchdict  # the route match is read after the settings
                with fake_framework(), Recorder() as recorder, self.assertRaises(KeyError) as raised:
                    portal.saml_callback_view(None, request)
                self.assertEqual(raised.exception.args, (missing,))
                self.assertEqual(recorder.calls, [])

    def test_store_without_users_escapes_after_the_lookup(self):
        request = callback_request()
        del request.registry.settings["qvl_settings"]["config_storage"].users
        with fake_framework(), Recorder() as recorder, self.assertRaises(AttributeError):
            portal.saml_callback_view(None, request)
        self.assertEqual(recorder.names(), ["SamlAuthLoader", "load_by_id"])

    def test_unknown_idp_with_the_real_loader(self):
        request = callback_request(idp_id="nope")
        with fake_framework():
            response = portal.saml_callback_view(None, request)
        self.assertEqual(failed_parameters(response)[1], [("idp_id", "nope"), ("error_description", "IDP is not found")])
        self.assertEqual(request.session.invalidated, 0)


if __name__ == "__main__":
    unittest.main()
