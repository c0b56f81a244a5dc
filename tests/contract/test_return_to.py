import logging
import unittest

from tests.contract.support import (FakeRequest, HostileError, ToolkitError, fake_toolkit, idp_record, saml)

SELF_URL = "https://sp.example/login/saml/idp1/callback"


def return_to(post, get=(), redirect_to=None, self_url=SELF_URL, host="sp.example"):
    """get_return_to_url's result, the toolkit calls after construction, and
    the "quarvel" records."""
    answers = {"get_self_url": self_url}
    if redirect_to is not None:
        answers["redirect_to"] = redirect_to
    with fake_toolkit(**answers) as toolkit:
        config = saml.SamlIDPConfig(idp_record(), FakeRequest(host=host, POST=post, GET=get), {})
        del toolkit.calls[:]
        with LogCapture() as records:
            result = config.get_return_to_url()
    return result, toolkit.calls, records


class LogCapture(logging.Handler):
    def __enter__(self):
        self.records = []
        self.logger = logging.getLogger("quarvel")
        self.logger.addHandler(self)
        self.level = self.logger.level
        self.logger.setLevel(logging.DEBUG)
        return self.records

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.level)

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


class ReturnToTest(unittest.TestCase):
    def test_root_without_asking_for_the_self_url(self):
        for name, post, get in [("no relay state", {}, {}), ("empty", {"RelayState": ""}, {}),
                                ("only in the query", {}, {"RelayState": "/reports"})]:
            with self.subTest(name):
                result, calls, records = return_to(post, get)
                self.assertEqual(result, "redirected:/")
                self.assertEqual(calls, [("redirect_to", ("/",), {})])
                self.assertEqual(records, [])

    def test_root_for_the_self_url_or_an_empty_one(self):
        for name, relay_state, self_url in [("relay state is the callback", SELF_URL, SELF_URL),
                                            ("no self URL", "/reports", ""), ("absent self URL", "/x", None)]:
            with self.subTest(name):
                result, calls, records = return_to({"RelayState": relay_state}, self_url=self_url)
                self.assertEqual(result, "redirected:/")
                self.assertEqual([name for name, _, _ in calls], ["get_self_url", "redirect_to"])
                self.assertEqual(calls[0][1], ({"https": "on", "http_host": "sp.example",
                                                "script_name": "/login/saml/idp1", "request_uri": "/login/saml/idp1",
                                                "get_data": {}, "post_data": {"RelayState": relay_state}},))
                self.assertEqual(records, [])

    def test_same_site_addresses_are_followed(self):
        followed = ["/", "/reports?id=1#top", "/a//b", "https://sp.example", "https://sp.example/x",
                    "HTTPS://SP.EXAMPLE/x", "http://sp.example?q", "https://Sp.Example#frag",
                    SELF_URL + "/", SELF_URL.upper(), "/@other.example"]
        for relay_state in followed:
            with self.subTest(relay_state):
                result, calls, records = return_to({"RelayState": relay_state})
                self.assertEqual(result, "redirected:" + relay_state)
                self.assertEqual(calls[-1], ("redirect_to", (relay_state,), {}))
                self.assertEqual(records, [])

    def test_off_site_addresses_go_to_root_with_one_error_record(self):
        refused = ["https://other.example/", "//other.example/", "/\\other.example", "https://sp.example@other/",
                   "https://sp.example.other/", "https://sp.example:1@other/", "https://sp.example\\@other/",
                   "https://sp.example:8443/", "ftp://sp.example/", "javascript:alert(1)", "sp.example/x",
                   "/x\r\nSet-Cookie: a=b", "/tab\there", "/\x7f", "https:/sp.example/", " /x",
                   "https://sp.exampl", "\ud800/"]
        for relay_state in refused:
            with self.subTest(relay_state):
                result, calls, records = return_to({"RelayState": relay_state})
                self.assertEqual(result, "redirected:/")
                self.assertEqual(calls[-1], ("redirect_to", ("/",), {}))
                self.assertEqual(len(calls), 2)
                self.assertEqual(len(records), 1)
                self.assertEqual(records[0][0], "ERROR")
                self.assertIn("off-site", records[0][1])
                self.assertIn(repr(relay_state), records[0][1])

    def test_non_ascii_is_percent_encoded_and_quoted_texts_bounded(self):
        for relay_state, sent in [("/résumé/中", "/r%C3%A9sum%C3%A9/%E4%B8%AD"), ("/\u2028", "/%E2%80%A8"),
                                  ("/50%/ok", "/50%/ok")]:
            with self.subTest(relay_state):
                result, calls, _ = return_to({"RelayState": relay_state})
                self.assertEqual(calls[-1], ("redirect_to", (sent,), {}))
        _, _, records = return_to({"RelayState": "https://other.example/" + "a" * 1000})
        self.assertEqual(records[0][1], "Return address refused as off-site: {!r}".format(
            ("https://other.example/" + "a" * 1000)[:200] + "\u2026"))

    def test_host_with_port(self):
        result, _, _ = return_to({"RelayState": "https://sp.example:8443/x"}, host="sp.example:8443")
        self.assertEqual(result, "redirected:https://sp.example:8443/x")
        result, _, records = return_to({"RelayState": "https://sp.example/x"}, host="sp.example:8443")
        self.assertEqual((result, len(records)), ("redirected:/", 1))

    def test_toolkit_refusal_is_logged_and_replaced_by_root(self):
        def redirect_to(url):
            if url != "/":
                raise ToolkitError("Redirect to invalid URL: " + url)
            return "root"
        result, calls, records = return_to({"RelayState": "/reports"}, redirect_to=redirect_to)
        self.assertEqual(result, "root")
        self.assertEqual([args for name, args, _ in calls if name == "redirect_to"], [("/reports",), ("/",)])
        self.assertEqual(records, [("ERROR", "Redirect to invalid URL: /reports")])

    def test_failures_that_pass_unchanged(self):
        def refuse_everything(url):
            raise ToolkitError("no: " + url)
        cases = [
            ("other error from redirect_to(relay state)", {"RelayState": "/x"}, HostileError("x"), HostileError, []),
            ("redirect_to('/') after a refusal", {"RelayState": "/x"}, refuse_everything, ToolkitError,
             [("ERROR", "no: /x")]),
            ("redirect_to('/') without relay state", {}, ToolkitError("root"), ToolkitError, []),
        ]
        for name, post, redirect_to, kind, logged in cases:
            with self.subTest(name):
                with fake_toolkit(redirect_to=redirect_to):
                    config = saml.SamlIDPConfig(idp_record(), FakeRequest(POST=post), {})
                    with LogCapture() as records, self.assertRaises(kind):
                        config.get_return_to_url()
                self.assertEqual(records, logged)


if __name__ == "__main__":
    unittest.main()
