import os
import re
import subprocess
import sys
import textwrap
import time
import unittest
import urllib.parse
from unittest import mock

from tests.contract.support import (STANDINS_ON_PATH, FakeHTTPFound, FakeRequest, HostileError, fake_framework, fake_toolkit,
                                    idp_record, portal, saml, saml_settings)


def failed_parameters(response):
    path, _, query = response.location.partition("?")
    return path, urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)


def sso_request(auth_settings, idp_id="idp1", **kwargs):
    return FakeRequest(settings={"auth_settings": auth_settings}, idp_id=idp_id, **kwargs)


class LoginFailedTest(unittest.TestCase):
    def test_location_and_encoding(self):
        cases = [
            ("plain", "idp1", ValueError("IDP is not found"),
             "/login/callback/failed?idp_id=idp1&error_description=IDP%20is%20not%20found"),
            ("unreserved kept", "a-b.c_d~e", "x", "/login/callback/failed?idp_id=a-b.c_d~e&error_description=x"),
            ("reserved, UTF-8, upper-case hex", "é/", "\"&#\n+=%",
             "/login/callback/failed?idp_id=%C3%A9%2F&error_description=%22%26%23%0A%2B%3D%25"),
        ]
        for name, idp_id, desc, location in cases:
            with self.subTest(name), fake_framework():
                self.assertEqual(portal.login_failed(idp_id, desc).location, location)

    def test_every_text_decodes_back_exactly(self):
        texts = ["", " ", "a b", "Identity provider \"x y\" is disabled", "&idp_id=evil#frag", "line\r\nbreak",
                 "100% ?=&+;", "ünï©ødé ✓ 𝄞", "\x00\x7f", "/login/callback/failed?x=1"]
        for idp_id in texts:
            for desc in texts:
                with fake_framework():
                    path, parameters = failed_parameters(portal.login_failed(idp_id, ValueError(desc)))
                self.assertEqual(path, "/login/callback/failed")
                self.assertEqual(parameters, [("idp_id", idp_id), ("error_description", desc)])

    def test_long_descriptions_are_cut_with_an_ellipsis(self):
        for length, expected in [(1000, "d" * 1000), (1001, "d" * 1000 + "\u2026"), (10**6, "d" * 1000 + "\u2026")]:
            with self.subTest(length), fake_framework():
                _, parameters = failed_parameters(portal.login_failed("i", ValueError("d" * length)))
                self.assertEqual(parameters[1], ("error_description", expected))

    def test_text_form_of_values(self):
        with fake_framework():
            _, parameters = failed_parameters(portal.login_failed(42, KeyError("settings")))
        self.assertEqual(parameters, [("idp_id", "42"), ("error_description", "'settings'")])

    def test_uses_the_module_constant_and_a_positional_argument(self):
        self.assertEqual(portal.LOGIN_FAILED_URL, "/login/callback/failed")
        built = []
        with mock.patch.object(portal, "HTTPFound", lambda *args, **kwargs: built.append((args, kwargs))):
            portal.login_failed("i", "d")
        self.assertEqual(built, [(("/login/callback/failed?idp_id=i&error_description=d",), {})])

    def test_unencodable_text_fails_as_python_does(self):
        with fake_framework(), self.assertRaises(UnicodeEncodeError):
            portal.login_failed("\ud800", "x")


class SsoViewTest(unittest.TestCase):
    def test_redirects_to_the_login_url(self):
        record = idp_record()
        request = sso_request(saml_settings({"idp1": record}), GET={"return_to": "/reports?id=7"})
        with fake_framework(), fake_toolkit(login="https://idp.example/sso?SAMLRequest=abc") as toolkit:
            response = portal.saml_sso_view(None, request)
        self.assertIsInstance(response, FakeHTTPFound)
        self.assertEqual(response.location, "https://idp.example/sso?SAMLRequest=abc")
        (location, _), (set_cookie, cookie) = response.headerlist
        self.assertEqual((location, set_cookie), ("Location", "Set-Cookie"))
        self.assertRegex(cookie, r"^quarvel_saml_request_ONELOGIN_request1=\d+; Path=/login/saml/idp1; Max-Age=600; "
                                 r"HttpOnly; Secure; SameSite=None$")
        self.assertEqual(toolkit.args_of("login"), [("/reports?id=7",)])
        self.assertIs(toolkit.args_of("OneLogin_Saml2_Auth")[0][1], record["settings"])
        self.assertEqual(request.session.invalidated, 0)

    def test_return_to_defaults_to_root(self):
        with fake_framework(), fake_toolkit() as toolkit:
            portal.saml_sso_view(None, sso_request(saml_settings({"idp1": idp_record()})))
        self.assertEqual(toolkit.args_of("login"), [("/",)])

    def test_binding_cookie(self):
        attributes = "; Path=/login/saml/idp1; Max-Age=600; HttpOnly"
        cross_site = attributes + "; Secure; SameSite=None"
        cases = [
            ("https", "https", "sp.example", cross_site),
            ("plain http elsewhere", "http", "sp.example:8080", attributes),
            ("loopback", "http", "127.0.0.1:6543", cross_site),
            ("localhost", "http", "localhost", cross_site),
            ("IPv6 loopback", "http", "[::1]:6543", cross_site),
            ("a host named like loopback", "http", "localhost.example", attributes),
            ("a name under 127.", "http", "127.evil.example", attributes),
            ("a subdomain of localhost", "http", "app.localhost:8080", cross_site),
        ]
        for name, scheme, host, cookie in cases:
            with self.subTest(name), fake_framework(), fake_toolkit():
                request = sso_request(saml_settings({"idp1": idp_record()}))
                request.scheme, request.host = scheme, host
                response = portal.saml_sso_view(None, request)
                self.assertRegex(response.headerlist[-1][1],
                                 "^quarvel_saml_request_ONELOGIN_request1=\\d+" + re.escape(cookie) + "$")

    def test_the_newest_binding_cookies_are_kept_and_few_removed_at_once(self):
        now = int(time.time())
        recent = {"r{}".format(n): str(now - 100 + n) for n in (3, 1, 4, 2, 5)}
        many = {"m{:04}".format(n): str(now - 100 + n % 50) for n in range(8000)}
        cases = [
            # (name, the binding cookies sent by request ID, those removed, oldest first)
            ("the newest five kept, no time counts as oldest", dict(recent, junk="x"), ["junk", "r1"]),
            ("fewer than five", {"r1": str(now - 100), "r2": str(now - 50)}, []),
            ("no time, or older than the max age, removed at any count",
             {"fresh": str(now - 10), "junk": "12x", "lapsed": str(now - 700), "zero": "0"},
             ["junk", "lapsed", "zero"]),
            ("8,000 sent: eight removed, the oldest",
             many, sorted(name for name in many if int(many[name]) == now - 100)[:8]),
            ("8,000 without a time: eight removed", {"j{:04}".format(n): "x" for n in range(8000)},
             ["j{:04}".format(n) for n in range(8)]),
        ]
        for name, sent, removed in cases:
            with self.subTest(name), fake_framework(), fake_toolkit():
                request = sso_request(saml_settings({"idp1": idp_record()}))
                request.cookies = {"quarvel_saml_request_" + request_id: value for request_id, value in sent.items()}
                request.cookies["other"] = "1"
                response = portal.saml_sso_view(None, request)
                cookies = [value for header, value in response.headerlist if header == "Set-Cookie"]
                self.assertEqual([cookie.split("=")[0] for cookie in cookies],
                                 ["quarvel_saml_request_" + request_id for request_id in removed + ["ONELOGIN_request1"]])
                self.assertTrue(all(cookie.endswith("=; Path=/login/saml/idp1; Max-Age=0; HttpOnly; Secure; "
                                                    "SameSite=None") for cookie in cookies[:-1]), cookies)
                self.assertIn("Max-Age=600", cookies[-1])

    def test_a_start_not_opened_as_a_page_is_refused_before_the_toolkit_and_any_cookie(self):
        refused = "SAML login refused: it was not opened as a page"
        cases = [
            # (Sec-Fetch-Dest, or None for none sent; refused)
            (None, False), ("document", False), ("Document", False),
            ("image", True), ("iframe", True), ("empty", True), ("", True), ("documents", True),
        ]
        for destination, is_refused in cases:
            headers = {} if destination is None else {"Sec-Fetch-Dest": destination}
            with self.subTest(destination), fake_framework(), fake_toolkit() as toolkit:
                request = sso_request(saml_settings({"idp1": idp_record()}), headers=headers)
                request.cookies = {"quarvel_saml_request_r{}".format(n): "x" for n in range(5)}
                response = portal.saml_sso_view(None, request)
                set_cookies = [value for header, value in response.headerlist if header == "Set-Cookie"]
                if is_refused:
                    self.assertEqual(failed_parameters(response),
                                     ("/login/callback/failed", [("idp_id", "idp1"), ("error_description", refused)]))
                    self.assertEqual((set_cookies, toolkit.names()), ([], []))
                else:
                    self.assertTrue(response.location.startswith("https://idp.example/sso"))
                    self.assertEqual(len(set_cookies), 6)  # the five without a time removed, the new one set

    def test_a_request_id_unfit_for_a_cookie_name_fails_the_login(self):
        for request_id in ["a;b", "", "é", "x" * 201]:
            with self.subTest(request_id), fake_framework(), fake_toolkit(get_last_request_id=request_id):
                response = portal.saml_sso_view(None, sso_request(saml_settings({"idp1": idp_record()})))
            self.assertEqual(failed_parameters(response)[1][1][1],
                             "AuthnRequest ID unfit for a cookie name: " + request_id[:200] + "\u2026" * (len(request_id) > 200))

    def test_calls_into_saml_in_order_with_exact_arguments(self):
        calls = []

        class Loader:
            def __init__(self, *args, **kwargs):
                calls.append(("SamlAuthLoader", args, kwargs))

            def load_by_id(self, *args, **kwargs):
                calls.append(("load_by_id", args, kwargs))
                return "record"

        class IdpConfig:
            @staticmethod
            def generate_login(*args, **kwargs):
                calls.append(("generate_login", args, kwargs))
                return "https://idp/login", ["binding=1", "binding=2"]

        auth_settings = object()
        request = sso_request(auth_settings, idp_id="x", GET={"return_to": "/r"})
        with fake_framework(), mock.patch.object(portal, "SamlAuthLoader", Loader), \
                mock.patch.object(portal, "SamlIDPConfig", IdpConfig):
            response = portal.saml_sso_view(None, request)
        self.assertEqual(calls, [("SamlAuthLoader", (auth_settings,), {}), ("load_by_id", ("x",), {}),
                                 ("generate_login", ("record", request, "/r"), {})])
        self.assertEqual(response.location, "https://idp/login")
        self.assertEqual(response.headerlist, [("Location", "https://idp/login"), ("Set-Cookie", "binding=1"),
                                               ("Set-Cookie", "binding=2")])

    def test_failures_become_the_login_failed_redirect(self):
        cases = [
            ("not configured", {}, "idp1", {}, "SAML is not configured"),
            ("disabled", saml_settings({"idp1": idp_record()}, enabled=False), "idp1", {}, "SAML is disabled"),
            ("unknown IdP", saml_settings({"idp1": idp_record()}), "idp 2", {}, "IDP is not found"),
            ("disabled IdP", saml_settings({"a&b": idp_record(enabled=False)}), "a&b", {},
             'Identity provider "a&b" is disabled'),
            ("no settings", saml_settings({"idp1": {"enabled": True}}), "idp1", {},
             "Invalid configuration: 'settings'"),
            ("ValueError while building the redirect", saml_settings({"idp1": idp_record()}), "idp1",
             {"login": lambda return_to: "bad"}, "bad location"),
        ]
        for name, auth_settings, idp_id, answers, message in cases:
            def refusing_found(location):
                if location == "bad":
                    raise ValueError("bad location")
                return FakeHTTPFound(location)
            with self.subTest(name), fake_framework(), fake_toolkit(**answers) as toolkit, \
                    mock.patch.object(portal, "HTTPFound", refusing_found):
                response = portal.saml_sso_view(None, sso_request(auth_settings, idp_id=idp_id))
                path, parameters = failed_parameters(response)
                self.assertEqual(path, "/login/callback/failed")
                self.assertEqual(parameters, [("idp_id", idp_id), ("error_description", message)])
                if name != "ValueError while building the redirect":
                    self.assertNotIn("login", toolkit.names())

    def test_failures_reaching_the_framework(self):
        no_auth_settings = FakeRequest(settings={})
        del no_auth_settings.matchdict  # proves the settings entry is read first
        no_params = sso_request(saml_settings({"idp1": idp_record()}))
        del no_params.params
        cases = [
            ("no auth_settings", no_auth_settings, {}, KeyError),
            ("no idp_id in the route", FakeRequest(settings={"auth_settings": {}}, idp_id=None), {}, KeyError),
            ("section without identity_providers",
             sso_request({"authentication_policies": {"saml": {"enabled": True}}}), {}, KeyError),
            ("IdP table is None", sso_request(saml_settings(None)), {}, TypeError),
            ("record without enabled", sso_request(saml_settings({"idp1": {"settings": {}}})), {}, KeyError),
            ("no request parameters", no_params, {}, AttributeError),
            ("toolkit fails otherwise", sso_request(saml_settings({"idp1": idp_record()})),
             {"login": HostileError("x")}, HostileError),
        ]
        for name, request, answers, kind in cases:
            if name == "no idp_id in the route":
                request.matchdict = {}
            with self.subTest(name), fake_framework(), fake_toolkit(**answers):
                with self.assertRaises(kind) as raised:
                    portal.saml_sso_view(None, request)
                self.assertIs(type(raised.exception), kind)


class BindingTest(unittest.TestCase):
    def test_a_name_that_cannot_be_bound_fails_the_import(self):
        cases = [
            ("quarvel.views.login.portal", "pyramid.security", "remember"),
            ("quarvel.views.login.portal", "pyramid.httpexceptions", "HTTPFound"),
            ("quarvel.auth.saml", "onelogin.saml2.errors", "OneLogin_Saml2_Error"),
        ]
        for module, peer, name in cases:
            with self.subTest(name):
                script = textwrap.dedent("""
                    import sys, types
                    import tests.contract.support
                    for name in [m for m in sys.modules if m.startswith("quarvel.")]:
                        del sys.modules[name]
                    sys.modules[{peer!r}] = types.ModuleType({peer!r})
                    try:
                        import {module}
                    except ImportError as error:
                        print(type(error).__name__, error)
                """).format(peer=peer, module=module)
                script = script.replace("import tests.contract.support\n", "")
                result = subprocess.run([sys.executable, "-c", STANDINS_ON_PATH + script],
                                        capture_output=True, text=True, env=os.environ)
                # A real toolkit's own modules may fail first on the same name.
                self.assertTrue(result.stdout.startswith(
                    "ImportError cannot import name {!r} from {!r}".format(name, peer)), result.stdout + result.stderr)

    def test_portal_binds_the_saml_classes(self):
        self.assertIs(portal.SamlAuthLoader, saml.SamlAuthLoader)
        self.assertIs(portal.SamlIDPConfig, saml.SamlIDPConfig)

    def test_views_accept_keywords(self):
        with fake_framework(), fake_toolkit():
            response = portal.saml_sso_view(context=None, request=sso_request(saml_settings({"idp1": idp_record()})))
        self.assertTrue(response.location.startswith("https://idp.example/sso"))


if __name__ == "__main__":
    unittest.main()
