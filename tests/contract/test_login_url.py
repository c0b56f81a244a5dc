import unittest

from tests.contract.support import (FakeRequest, HostileError, ToolkitError, fake_toolkit, idp_record, saml)

SamlIDPConfig = saml.SamlIDPConfig


class RecordingRequest(FakeRequest):
    """Logs every attribute read, to show the order of reads."""

    def __init__(self, **kwargs):
        object.__setattr__(self, "reads", [])
        super().__init__(**kwargs)
        self.reads.clear()

    def __getattribute__(self, name):
        if name in ("scheme", "host", "path", "GET", "POST"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class MapRequestTest(unittest.TestCase):
    def test_record_layout_and_read_order(self):
        request = RecordingRequest(scheme="https", host="sp.example:8443", path="/a/b",
                                   GET={"q": "1"}, POST={"SAMLResponse": "x"})
        record = SamlIDPConfig.map_pyramid_to_saml_request(request)
        self.assertEqual(list(record.items()), [
            ("https", "on"), ("http_host", "sp.example:8443"), ("script_name", "/a/b"), ("request_uri", "/a/b"),
            ("get_data", {"q": "1"}), ("post_data", {"SAMLResponse": "x"})])
        self.assertEqual(request.reads, ["scheme", "host", "path", "path", "GET", "POST"])

    def test_scheme_is_compared_exactly(self):
        for scheme, expected in [("https", "on"), ("http", "off"), ("HTTPS", "off"), ("https ", "off"),
                                 (None, "off")]:
            with self.subTest(scheme=scheme):
                record = SamlIDPConfig.map_pyramid_to_saml_request(FakeRequest(scheme=scheme))
                self.assertEqual(record["https"], expected)

    def test_parameter_copies_are_independent(self):
        request = FakeRequest(GET={"a": "1"})
        record = SamlIDPConfig.map_pyramid_to_saml_request(request)
        record["get_data"]["a"] = "changed"
        record["post_data"]["b"] = "added"
        self.assertEqual(request.GET, {"a": "1"})
        self.assertEqual(request.POST, {})

    def test_unreadable_request_fails_unchanged(self):
        request = FakeRequest()
        del request.path
        with self.assertRaises(AttributeError):
            SamlIDPConfig.map_pyramid_to_saml_request(request)

    def test_static_on_class_and_instance(self):
        instance = SamlIDPConfig.__new__(SamlIDPConfig)
        self.assertEqual(instance.map_pyramid_to_saml_request(FakeRequest())["https"], "on")
        self.assertIsNone(SamlIDPConfig.saml_auth_attribute)
        self.assertIsNone(SamlIDPConfig.user_config_attribute)


class GenerateLoginUrlTest(unittest.TestCase):
    def test_builds_the_toolkit_object_and_returns_login_unchanged(self):
        record = idp_record()
        request = FakeRequest(host="sp.example")
        with fake_toolkit(login="https://idp.example/sso?x=1") as toolkit:
            url = SamlIDPConfig.generate_login_url(record, request, "/back?to=here")
        self.assertEqual(url, "https://idp.example/sso?x=1")
        self.assertEqual(toolkit.names(), ["OneLogin_Saml2_Auth", "login"])
        (request_record, settings), = toolkit.args_of("OneLogin_Saml2_Auth")
        self.assertEqual(request_record, SamlIDPConfig.map_pyramid_to_saml_request(request))
        self.assertIs(settings, record["settings"])
        self.assertEqual(toolkit.calls[1], ("login", ("/back?to=here",), {}))
        self.assertEqual(toolkit.calls[0][2], {})  # positional only

    def test_invalid_configuration(self):
        cases = [
            ("no settings entry", idp_record(settings=None), {}, "Invalid configuration: 'settings'"),
            ("toolkit refuses the settings", idp_record(),
             {"OneLogin_Saml2_Auth": ToolkitError("Invalid dict settings: idp_sso_url_invalid")},
             "Invalid configuration: Invalid dict settings: idp_sso_url_invalid"),
            ("login fails with a missing key", idp_record(), {"login": KeyError("sp")},
             "Invalid configuration: 'sp'"),
            ("login fails with a missing attribute", idp_record(), {"login": AttributeError("no attr")},
             "Invalid configuration: no attr"),
        ]
        for name, record, answers, message in cases:
            if record["settings"] is None:
                del record["settings"]
            with self.subTest(name), fake_toolkit(**answers) as toolkit:
                with self.assertRaises(ValueError) as raised:
                    SamlIDPConfig.generate_login_url(record, FakeRequest(), "/")
                self.assertEqual(raised.exception.args, (message,))
                if name == "no settings entry":
                    self.assertEqual(toolkit.calls, [])

    def test_other_failures_pass_unchanged(self):
        request_without_post = FakeRequest()
        del request_without_post.POST
        cases = [
            ("toolkit fails otherwise", FakeRequest(), {"login": HostileError("x")}, HostileError),
            ("unreadable request is not a configuration error", request_without_post, {}, AttributeError),
        ]
        for name, request, answers, kind in cases:
            with self.subTest(name), fake_toolkit(**answers):
                with self.assertRaises(kind) as raised:
                    SamlIDPConfig.generate_login_url(idp_record(), request, "/")
                self.assertIs(type(raised.exception), kind)

    def test_record_mapping_is_looked_up_through_the_class(self):
        seen = []
        original = SamlIDPConfig.__dict__["map_pyramid_to_saml_request"]
        SamlIDPConfig.map_pyramid_to_saml_request = staticmethod(lambda request: seen.append(request) or {})
        try:
            with fake_toolkit() as toolkit:
                request = FakeRequest()
                SamlIDPConfig.generate_login_url(idp_record(), request, "/")
        finally:
            SamlIDPConfig.map_pyramid_to_saml_request = original
        self.assertEqual(seen, [request])
        self.assertEqual(toolkit.args_of("OneLogin_Saml2_Auth")[0][0], {})


if __name__ == "__main__":
    unittest.main()
