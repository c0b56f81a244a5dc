import types
import unittest

from tests.contract.support import (HostMapping, HostileError, NotAnException, Raises, ToolkitError,
                                    fake_toolkit, idp_record, saml, saml_settings)
from tests.contract.test_return_to import LogCapture


def validated(settings, **answers):
    """Runs validate_all over `settings`; returns the loader, the toolkit and
    the "quarvel" records."""
    loader = saml.SamlAuthLoader(settings)
    with fake_toolkit(**answers) as toolkit, LogCapture() as records:
        loader.validate_all()
    return loader, toolkit, records


class ValidateIdpConfigTest(unittest.TestCase):
    def test_placeholder_request_and_login_without_arguments(self):
        record = idp_record()
        with fake_toolkit() as toolkit:
            self.assertIsNone(saml.SamlIDPConfig.validate_idp_config(record))
        (request, settings), = toolkit.args_of("OneLogin_Saml2_Auth")
        self.assertEqual(list(request.items()), [("https", "on"), ("http_host", ""), ("script_name", ""),
                                                 ("request_uri", ""), ("get_data", ""), ("post_data", "")])
        self.assertIs(settings, record["settings"])
        self.assertEqual(toolkit.calls[1], ("login", (), {}))

    def test_errors_reach_the_caller(self):
        with fake_toolkit(), self.assertRaises(KeyError):
            saml.SamlIDPConfig.validate_idp_config({"enabled": True})
        with fake_toolkit(login=ToolkitError("bad")), self.assertRaises(ToolkitError):
            saml.SamlIDPConfig.validate_idp_config(idp_record())

    def test_response_size_limit_must_be_a_whole_number_of_at_least_one(self):
        for limit in [1, 10**30]:
            with self.subTest(limit), fake_toolkit():
                self.assertIsNone(saml.SamlIDPConfig.validate_idp_config(idp_record(max_saml_response_size=limit)))
        for limit in [0, -1, "1MB", 1.5, True, None]:
            with self.subTest(limit), fake_toolkit(), self.assertRaises(ValueError) as raised:
                saml.SamlIDPConfig.validate_idp_config(idp_record(max_saml_response_size=limit))
            self.assertEqual(str(raised.exception), "max_saml_response_size must be a whole number of at least 1")
        for age, refused in [(1, False), (366 * 24 * 3600, False), (366 * 24 * 3600 + 1, True), (10**400, True)]:
            with self.subTest(age), fake_toolkit():
                if refused:
                    with self.assertRaises(ValueError) as raised:
                        saml.SamlIDPConfig.validate_idp_config(idp_record(max_assertion_age=age))
                    self.assertEqual(str(raised.exception), "max_assertion_age must be a whole number from 1 to 31622400")
                else:
                    saml.SamlIDPConfig.validate_idp_config(idp_record(max_assertion_age=age))

    def test_allow_unsigned_logout_requests_must_be_true_or_false(self):
        for flag in [True, False]:
            with self.subTest(flag), fake_toolkit():
                saml.SamlIDPConfig.validate_idp_config(idp_record(allow_unsigned_logout_requests=flag))
        for flag in [1, 0, "yes", "False", None]:
            with self.subTest(flag), fake_toolkit(), self.assertRaises(ValueError) as raised:
                saml.SamlIDPConfig.validate_idp_config(idp_record(allow_unsigned_logout_requests=flag))
            self.assertEqual(str(raised.exception), "allow_unsigned_logout_requests must be True or False")


    def test_entries_the_add_on_reads_must_have_their_types(self):
        cases = [
            ("enabled", 1, "enabled must be True or False"),
            ("allow_unsolicited", "no", "allow_unsolicited must be True or False"),
            ("allow_unsolicited", None, "allow_unsolicited must be True or False"),
            ("saml_auth_attribute", None, "saml_auth_attribute must be a non-empty text"),
            ("saml_auth_attribute", "", "saml_auth_attribute must be a non-empty text"),
            ("user_config_attribute", b"email", "user_config_attribute must be a non-empty text"),
            ("released_attributes", "mail", "released_attributes must be a list of non-empty texts"),
            ("released_attributes", ["mail", ""], "released_attributes must be a list of non-empty texts"),
            ("released_attributes", ("mail",), "released_attributes must be a list of non-empty texts"),
        ]
        for key, value, message in cases:
            with self.subTest(key=key, value=value), fake_toolkit() as toolkit, \
                    self.assertRaises(ValueError) as raised:
                saml.SamlIDPConfig.validate_idp_config(idp_record(**{key: value}))
            self.assertEqual(str(raised.exception), message)
            # Checked after the toolkit's own checks, as the other entries are.
            self.assertEqual(toolkit.names(), ["OneLogin_Saml2_Auth", "login", "get_slo_url", "logout"])
        for entries in [{}, {"allow_unsolicited": False, "released_attributes": []},
                        {"released_attributes": ["mail", "cn"]}]:
            with self.subTest(entries), fake_toolkit():
                self.assertIsNone(saml.SamlIDPConfig.validate_idp_config(idp_record(**entries)))
        record = idp_record()
        del record["user_config_attribute"]
        with fake_toolkit(), self.assertRaises(KeyError):
            saml.SamlIDPConfig.validate_idp_config(record)


class ValidateAllTest(unittest.TestCase):
    def test_saml_disabled(self):
        settings = saml_settings(None, enabled=0)
        loader, toolkit, records = validated(settings)
        self.assertEqual(records, [("DEBUG", "SAML disabled")])
        self.assertIsNone(settings["authentication_policies"]["saml"]["identity_providers"])
        self.assertEqual((loader.idps, toolkit.calls), ({}, []))

    def test_no_identity_providers_becomes_an_empty_mapping(self):
        settings = saml_settings(None)
        loader, _, records = validated(settings)
        self.assertEqual(settings["authentication_policies"]["saml"]["identity_providers"], {})
        self.assertIsNone(loader.idp_configs)
        self.assertEqual((loader.idps, records), ({}, []))
        with self.assertRaisesRegex(ValueError, "^IDP is not found$"):
            saml.SamlAuthLoader(settings).load_by_id("any")

    def test_walk_in_mapping_order(self):
        good, off, broken, unset, also_good = (idp_record(), idp_record(enabled=""), idp_record(),
                                               idp_record(), idp_record())
        del unset["settings"]
        idps = HostMapping([("good", good), ("off", off), ("broken", broken), ("no settings", unset),
                            ("also good", also_good)])

        def auth(request, settings):
            if settings is broken["settings"]:
                raise ToolkitError("Invalid dict settings: idp_sso_url_invalid")
        loader, toolkit, records = validated(saml_settings(idps), OneLogin_Saml2_Auth=auth)
        self.assertEqual(loader.idps, {"good": good, "also good": also_good})
        self.assertEqual([off["enabled"], broken["enabled"], unset["enabled"]], ["", False, False])
        self.assertTrue(good["enabled"])
        self.assertEqual(len(toolkit.args_of("OneLogin_Saml2_Auth")), 3)
        self.assertEqual([level for level, _ in records], ["DEBUG", "ERROR", "ERROR"])
        self.assertEqual(records[0][1], "SAML idp off is disabled")
        self.assertTrue(records[1][1].startswith("Saml IDP broken config is invalid\nTraceback (most recent call"))
        self.assertTrue(records[1][1].endswith(
            "OneLogin_Saml2_Error: Invalid dict settings: idp_sso_url_invalid\n"), records[1][1])
        report = records[2][1].split("\n", 1)[1]
        self.assertEqual(records[2][1].split("\n")[0], "Saml IDP no settings config is invalid")
        self.assertIn("saml.cpp", report)
        self.assertIn("SamlIDPConfig.validate_idp_config", report)
        self.assertTrue(report.endswith("KeyError: 'settings'\n"), report)

    def test_disabled_before_the_error_line_is_written(self):
        record = idp_record()
        seen = []

        class Watching(LogCapture):
            def emit(self, log):
                seen.append(record["enabled"])
        loader = saml.SamlAuthLoader(saml_settings({"x": record}))
        with fake_toolkit(login=ToolkitError("bad")), Watching():
            loader.validate_all()
        self.assertEqual(seen, [False])

    def test_what_ends_the_walk(self):
        cases = [
            ("record without enabled", {"a": idp_record(), "b": {"settings": {}}, "c": idp_record()}, {}, KeyError),
            ("interrupt from the check", {"a": idp_record(), "b": idp_record()},
             {"login": KeyboardInterrupt()}, KeyboardInterrupt),
            ("non-Exception error from the check", {"a": idp_record()}, {"login": NotAnException()},
             NotAnException),
            ("IdP table that is not a mapping", ["a"], {}, AttributeError),
        ]
        for name, idps, answers, kind in cases:
            with self.subTest(name):
                loader = saml.SamlAuthLoader(saml_settings(idps))
                with fake_toolkit(**answers), LogCapture(), self.assertRaises(kind):
                    loader.validate_all()
                if name == "record without enabled":
                    self.assertEqual(list(loader.idps), ["a"])

    def test_second_run_skips_the_disabled(self):
        record = idp_record()
        settings = saml_settings({"x": record})
        validated(settings, login=ToolkitError("bad"))
        _, toolkit, records = validated(settings)
        self.assertEqual((records, toolkit.calls), ([("DEBUG", "SAML idp x is disabled")], []))

    def test_check_is_looked_up_through_the_class(self):
        checked = []
        original = saml.SamlIDPConfig.__dict__["validate_idp_config"]
        saml.SamlIDPConfig.validate_idp_config = staticmethod(lambda record: checked.append(record))
        self.addCleanup(setattr, saml.SamlIDPConfig, "validate_idp_config", original)
        record = idp_record()
        loader, toolkit, _ = validated(saml_settings({"x": record}))
        self.assertEqual((checked, toolkit.calls, loader.idps), ([record], [], {"x": record}))

    def test_error_without_traceback_is_reported(self):
        original = saml.SamlIDPConfig.__dict__["validate_idp_config"]
        saml.SamlIDPConfig.validate_idp_config = staticmethod(int)  # fails in C, with no traceback entry
        self.addCleanup(setattr, saml.SamlIDPConfig, "validate_idp_config", original)
        _, _, records = validated(saml_settings({"x": idp_record()}))
        self.assertEqual(len(records), 1)
        self.assertTrue(records[0][1].startswith("Saml IDP x config is invalid\nTypeError: int() argument"))

    def test_truth_test_failure_of_saml_enabled_passes_on(self):
        with self.assertRaises(HostileError):
            validated(saml_settings({}, enabled=Raises(HostileError())))

    def test_unknown_keys_are_warned_of_with_the_nearest_known_one(self):
        record = idp_record(alow_unsolicited=False, colour="red")
        record[3] = "three"
        settings = saml_settings({"x": record})
        settings["authentication_policies"]["saml"].update(replay_cach=None, fail_on_invalid_idps=True)
        loader, toolkit, records = validated(settings)
        self.assertEqual(records, [
            ("WARNING", "SAML section: unknown key 'replay_cach' is ignored; did you mean 'replay_cache'?"),
            ("WARNING", "SAML section: unknown key 'fail_on_invalid_idps' is ignored; "
                        "did you mean 'fail_on_invalid_idp'?"),
            ("WARNING", "Saml IDP x: unknown key 'alow_unsolicited' is ignored; did you mean 'allow_unsolicited'?"),
            ("WARNING", "Saml IDP x: unknown key 'colour' is ignored"),
            ("WARNING", "Saml IDP x: unknown key 3 is ignored"),
        ])
        self.assertEqual((loader.idps, record["enabled"]), ({"x": record}, True))
        self.assertEqual(toolkit.names(), validated(saml_settings({"x": idp_record()}))[1].names())

    def test_section_mistakes_are_error_records_and_change_nothing(self):
        def client(**methods):
            return types.SimpleNamespace(set=lambda *args, **kwargs: True, **methods)

        def refused():
            raise ConnectionError("Connection refused")
        malformed = "SAML replay_cache is malformed: "
        cases = [
            ({"enabled": 1}, "SAML section is invalid: enabled must be True or False"),
            ({"toolkit_caches": "no"}, "SAML section is invalid: toolkit_caches must be True or False"),
            ({"fail_on_invalid_idp": "yes"}, "SAML section is invalid: fail_on_invalid_idp must be True or False"),
            ({"replay_cache": 6379},
             malformed + "int is neither None, a redis://, rediss:// or unix:// URL, nor a client with set()"),
            ({"replay_cache": types.SimpleNamespace(set="not callable")},
             malformed + "types.SimpleNamespace is neither None, a redis://, rediss:// or unix:// URL, nor a "
                         "client with set()"),
            ({"replay_cache": "localhost:6379"},
             malformed + "a text that is not a redis://, rediss:// or unix:// URL"),
            ({"replay_cache": client(ping=refused)},
             "SAML replay_cache does not answer: ConnectionError: Connection refused"),
            ({"replay_cache": client()}, None),
            ({"replay_cache": client(ping=lambda: True)}, None),
            ({"toolkit_caches": False, "fail_on_invalid_idp": False, "replay_cache": None}, None),
        ]
        for entries, message in cases:
            with self.subTest(entries):
                record = idp_record()
                settings = saml_settings({"x": record})
                settings["authentication_policies"]["saml"].update(entries)
                loader, _, records = validated(settings)
                self.assertEqual(records, [] if message is None else [("ERROR", message)])
                self.assertEqual((loader.idps, record["enabled"]), ({"x": record}, True))

    def test_fail_on_invalid_idp_raises_after_the_records(self):
        def idps():
            return HostMapping([("good", idp_record()), ("broken", idp_record(allow_unsolicited="no")),
                                ("off", idp_record(enabled=False, allow_unsolicited="no")),
                                ("also broken", idp_record(max_assertion_age=0))])
        refusal = "SAML start-up refused: invalid identity provider config: broken, also broken"
        for flag, raises in [(True, True), ("yes", True), (False, False), (None, False)]:
            with self.subTest(flag):
                settings = saml_settings(idps())
                if flag is not None:
                    settings["authentication_policies"]["saml"]["fail_on_invalid_idp"] = flag
                loader = saml.SamlAuthLoader(settings)
                with fake_toolkit(), LogCapture() as records:
                    if raises:
                        with self.assertRaises(ValueError) as raised:
                            loader.validate_all()
                        self.assertEqual(str(raised.exception), refusal)
                    else:
                        loader.validate_all()
                heads = [(level, text.split("\n")[0]) for level, text in records if level != "DEBUG"]
                self.assertEqual(heads[-2:], [("ERROR", "Saml IDP broken config is invalid"),
                                              ("ERROR", "Saml IDP also broken config is invalid")])
                self.assertEqual(list(loader.idps), ["good"])
        settings = saml_settings({"good": idp_record()})
        settings["authentication_policies"]["saml"]["fail_on_invalid_idp"] = True
        self.assertEqual(validated(settings)[2], [])


if __name__ == "__main__":
    unittest.main()
