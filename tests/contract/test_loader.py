import unittest

from tests.contract.support import (HostMapping, HostileError, KeyErrorKind, NotAnException, Raises, idp_record,
                                    saml, saml_settings)

SamlAuthLoader = saml.SamlAuthLoader


class ConstructorTest(unittest.TestCase):
    def test_fields_are_ordinary_attributes_in_order(self):
        idps = {"idp1": idp_record()}
        settings = saml_settings(idps, enabled="off")
        loader = SamlAuthLoader(settings)
        section = settings["authentication_policies"]["saml"]
        self.assertEqual(list(vars(loader)), ["idps", "saml_settings", "idp_configs", "saml_enabled",
                                              "replay_cache"])
        self.assertEqual(loader.idps, {})
        self.assertIs(loader.saml_settings, section)
        self.assertIs(loader.idp_configs, idps)
        self.assertEqual(loader.saml_enabled, "off")  # stored as it is, not as a truth value

    def test_failures(self):
        cases = [
            ("no policies", {}, ValueError, "SAML is not configured"),
            ("no saml section", {"authentication_policies": {}}, ValueError, "SAML is not configured"),
            ("KeyError kind raised by a lookup", {"authentication_policies": Raises(KeyErrorKind("x"))},
             ValueError, "SAML is not configured"),
            ("no identity_providers", {"authentication_policies": {"saml": {"enabled": True}}},
             KeyError, "'identity_providers'"),
            ("neither entry: identity_providers is looked up first", {"authentication_policies": {"saml": {}}},
             KeyError, "'identity_providers'"),
            ("no enabled", {"authentication_policies": {"saml": {"identity_providers": {}}}},
             KeyError, "'enabled'"),
            ("settings are None", None, TypeError, "'NoneType' object is not subscriptable"),
            ("policies are None", {"authentication_policies": None}, TypeError, None),
            ("a lookup raises its own error", {"authentication_policies": Raises(HostileError("boom"))},
             HostileError, "boom"),
            ("a lookup raises a non-Exception", {"authentication_policies": Raises(NotAnException("stop"))},
             NotAnException, "stop"),
        ]
        for name, settings, kind, message in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as raised:
                    SamlAuthLoader(settings)
                self.assertIs(type(raised.exception), kind)
                if message is not None:
                    self.assertEqual(str(raised.exception), message)

    def test_any_mapping_type_is_read(self):
        section = HostMapping({"identity_providers": HostMapping({"idp1": HostMapping(idp_record())}),
                               "enabled": True})
        settings = HostMapping({"authentication_policies": HostMapping({"saml": section})})
        loader = SamlAuthLoader(settings)
        self.assertIs(loader.saml_settings, section)
        self.assertIs(loader.load_by_id("idp1"), section["identity_providers"]["idp1"])


class LoadByIdTest(unittest.TestCase):
    def test_returns_the_hosts_own_record(self):
        record = idp_record()
        loader = SamlAuthLoader(saml_settings({"idp1": record}))
        self.assertIs(loader.load_by_id("idp1"), record)
        self.assertEqual(loader.idps, {})  # lookups never go through idps

    def test_refusals(self):
        idps = {"idp1": idp_record(), "off": idp_record(enabled=0), "a \"q\" b": idp_record(enabled="")}
        cases = [
            ("SAML disabled (False)", saml_settings(idps, enabled=False), "idp1", "SAML is disabled"),
            ("SAML disabled (None), any identifier", saml_settings(idps, enabled=None), "nope", "SAML is disabled"),
            ("SAML disabled with no IdPs at all", saml_settings(None, enabled=""), "idp1", "SAML is disabled"),
            ("unknown identifier", saml_settings(idps, enabled="no"), "idp2", "IDP is not found"),
            ("identifiers match exactly", saml_settings(idps), "IDP1", "IDP is not found"),
            ("a trailing blank counts", saml_settings(idps), "idp1 ", "IDP is not found"),
            ("KeyError kind from the IdP table", saml_settings(Raises(KeyErrorKind("k"))), "idp1",
             "IDP is not found"),
            ("disabled IdP", saml_settings(idps), "off", 'Identity provider "off" is disabled'),
            ("disabled IdP, identifier as it is", saml_settings(idps), "a \"q\" b",
             'Identity provider "a "q" b" is disabled'),
        ]
        for name, settings, idp_id, message in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as raised:
                    SamlAuthLoader(settings).load_by_id(idp_id)
                self.assertIs(type(raised.exception), ValueError)
                self.assertEqual(raised.exception.args, (message,))

    def test_failures_passed_on_unchanged(self):
        cases = [
            ("no IdP table", saml_settings(None), TypeError),
            ("record without enabled", saml_settings({"idp1": {"settings": {}}}), KeyError),
            ("truth test of SAML enabled raises", saml_settings({}, enabled=Raises(HostileError())), HostileError),
            ("truth test of the IdP's enabled raises", saml_settings({"idp1": {"enabled": Raises(HostileError())}}),
             HostileError),
            ("IdP table lookup raises", saml_settings(Raises(HostileError())), HostileError),
        ]
        for name, settings, kind in cases:
            with self.subTest(name):
                with self.assertRaises(kind) as raised:
                    SamlAuthLoader(settings).load_by_id("idp1")
                self.assertIs(type(raised.exception), kind)

    def test_fields_are_read_at_call_time(self):
        loader = SamlAuthLoader(saml_settings({"idp1": idp_record()}))
        loader.saml_enabled = 0
        with self.assertRaisesRegex(ValueError, "^SAML is disabled$"):
            loader.load_by_id("idp1")

    def test_identifier_text_form_is_used_in_the_message(self):
        class Identifier(str):
            def __str__(self):
                return "shown"
        idp_id = Identifier("key")
        loader = SamlAuthLoader(saml_settings({idp_id: idp_record(enabled=False)}))
        with self.assertRaises(ValueError) as raised:
            loader.load_by_id(idp_id)
        self.assertEqual(str(raised.exception), 'Identity provider "shown" is disabled')


if __name__ == "__main__":
    unittest.main()
