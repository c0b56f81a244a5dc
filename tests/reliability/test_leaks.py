"""Every public entry point called many times on its success and failure
paths: the reference counts of its inputs and the process's memory stay
where they were. The figures go to the build folder's reliability report."""
import base64
import gc
import logging
import os
import sys
import types
import zlib
from unittest import mock

import pytest

from quarvel import journal
from quarvel.auth import saml
from quarvel.views.login import portal
from tests.contract.support import (FakeRequest, ToolkitError, fake_framework, fake_toolkit, idp_record,
                                    saml_settings)

CALLS = 10_000
PAGE = os.sysconf("SC_PAGE_SIZE")
# AddressSanitizer holds freed memory back to catch late uses, so under it the
# process grows by design; reference counts are checked all the same.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
REPORT = []


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


@pytest.fixture(autouse=True, scope="module")
def leak_report():
    yield
    folder = os.environ.get("QUARVEL_ARTIFACTS_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "leaks.txt"), "w") as report:
            report.write("{:<58} {:>8} {:>10} {:>12}\n".format("entry point and path", "calls", "refs +/-",
                                                              "memory +KiB"))
            report.writelines("{:<58} {:>8} {:>10} {:>12}\n".format(*row) for row in REPORT)


def raise_(error):
    raise error


def call_many(call, expected):
    """Runs `call` CALLS times, each raising `expected` (None: returning)."""
    for _ in range(CALLS):
        try:
            call()
        except BaseException as error:  # noqa: B902
            if expected is None or not isinstance(error, expected):
                raise
        else:
            assert expected is None, "no error raised"


def assert_steady(name, call, inputs, expected=None):
    call_many(call, expected)  # warm caches, interned names, free lists
    gc.collect()
    references = [sys.getrefcount(value) for value in inputs]
    memory = resident_bytes()
    call_many(call, expected)
    gc.collect()
    grown = resident_bytes() - memory
    changed = [after - before for after, before in zip([sys.getrefcount(value) for value in inputs], references)]
    REPORT.append((name, CALLS, sum(map(abs, changed)), grown // 1024))
    assert changed == [0] * len(inputs), name
    assert SANITIZED or grown < 512 * 1024, "{} grew by {} bytes".format(name, grown)


SETTINGS = saml_settings({"on": idp_record(), "off": idp_record(enabled=False)})
DISABLED = saml_settings({}, enabled=False)
USERS = {"u{}".format(n): types.SimpleNamespace(email="User{}@Example.org ".format(n)) for n in range(100)}
USERS["twin"] = types.SimpleNamespace(email="user7@example.org")


@pytest.mark.parametrize("name, settings, idp_id, expected", [
    ("load_by_id: found", SETTINGS, "on", None),
    ("load_by_id: disabled IdP", SETTINGS, "off", ValueError),
    ("load_by_id: unknown IdP", SETTINGS, "nope", ValueError),
    ("load_by_id: SAML disabled", DISABLED, "on", ValueError),
    ("SamlAuthLoader: not configured", {}, "on", ValueError),
    ("SamlAuthLoader: not a mapping", object(), "on", TypeError),
])
def test_idp_lookup(name, settings, idp_id, expected):
    assert_steady(name, lambda: saml.SamlAuthLoader(settings).load_by_id(idp_id), [settings, idp_id], expected)


def mapping(users):
    instance = object.__new__(saml.SamlIDPConfig)
    instance.users, instance.saml_auth_attribute, instance.user_config_attribute = users, "mail", "email"
    return instance


@pytest.mark.parametrize("name, users, attributes, expected", [
    ("_get_mapped_user_id: one user", USERS, {"mail": ["user42@example.org"]}, None),
    ("_get_mapped_user_id: none", USERS, {"mail": ["nobody@example.org"]}, ValueError),
    ("_get_mapped_user_id: two", USERS, {"mail": ["user7@example.org"]}, ValueError),
    ("_get_mapped_user_id: no response attribute", USERS, {}, ValueError),
    ("_get_mapped_user_id: empty response attribute", USERS, {"mail": []}, ValueError),
    ("_get_mapped_user_id: record lacks attribute", {"a": types.SimpleNamespace()}, {"mail": ["x"]}, ValueError),
    ("_get_mapped_user_id: value not text", {"a": types.SimpleNamespace(email=3)}, {"mail": ["x"]}, TypeError),
    ("_get_mapped_user_id: non-ASCII text", {"é": types.SimpleNamespace(email=" Éva ")}, {"mail": ["éva"]}, None),
])
def test_user_mapping(name, users, attributes, expected):
    instance = mapping(users)
    inputs = [attributes, *users.values(), *users]
    assert_steady(name, lambda: instance._get_mapped_user_id(attributes), inputs, expected)


@pytest.mark.parametrize("name, relay_state", [
    ("get_return_to_url: same site", "/reports"), ("get_return_to_url: off-site", "https://evil.example/"),
    ("get_return_to_url: none", ""), ("get_return_to_url: not text", 7)])
def test_return_address(name, relay_state):
    with fake_toolkit() as toolkit:
        config = saml.SamlIDPConfig(idp_record(), FakeRequest(POST={"RelayState": relay_state}), {})
        assert_steady(name, lambda: (config.get_return_to_url(), toolkit.calls.clear()), [relay_state, config])


@pytest.mark.parametrize("name, answers, post, expected", [
    ("process_saml_response: accepted", {}, {}, None),
    ("process_saml_response: toolkit error", {"process_response": lambda: raise_(ToolkitError("bad"))}, {},
     ValueError),
    ("process_saml_response: codes", {"get_errors": ["a", "b"]}, {}, ValueError),
    ("process_saml_response: not authenticated", {"is_authenticated": False}, {}, ValueError),
    ("process_saml_response: transform refused", {}, {"SAMLResponse": (
        "PHIgeG1sbnM6ZHM9Imh0dHA6Ly93d3cudzMub3JnLzIwMDAvMDkveG1sZHNpZyMiPjxkczpUcmFuc2Zvcm0gQWxnb3JpdGhtPSJ4c2x0Ii8+PC9yPg==")},
     ValueError),
])
def test_response_check(name, answers, post, expected):
    with fake_toolkit(**answers) as toolkit:
        config = saml.SamlIDPConfig(idp_record(), FakeRequest(POST=post), {})

        def check():
            try:
                config.process_saml_response()
            finally:
                toolkit.calls.clear()
        assert_steady(name, check, [config, *answers.values()], expected)


def test_views_and_failure_redirect():
    with fake_toolkit() as toolkit, fake_framework() as remembered:
        for name, view, request in [
                ("saml_sso_view: login URL", portal.saml_sso_view, FakeRequest(settings={"auth_settings": SETTINGS},
                                                                               idp_id="on")),
                ("saml_sso_view: unknown IdP", portal.saml_sso_view, FakeRequest(settings={"auth_settings": SETTINGS},
                                                                                 idp_id="nope")),
                ("saml_callback_view: logged in", portal.saml_callback_view, FakeRequest(
                    settings={"auth_settings": SETTINGS, "qvl_settings": {
                        "config_storage": types.SimpleNamespace(users={"alice": types.SimpleNamespace(
                            email="alice@example.org")})}}, idp_id="on", POST={"RelayState": "/x"})),
                ("saml_callback_view: no user", portal.saml_callback_view, FakeRequest(
                    settings={"auth_settings": SETTINGS, "qvl_settings": {
                        "config_storage": types.SimpleNamespace(users={})}}, idp_id="on"))]:
            assert_steady(name, lambda: (view(None, request), toolkit.calls.clear(), remembered.clear()),
                          [request, view])
    assert_steady("login_failed", lambda: portal.login_failed("idp", "message é"), [])


def deflated(xml):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return base64.b64encode(compressor.compress(xml.encode()) + compressor.flush()).decode()


LOGOUT_RESPONSE = '<samlp:LogoutResponse xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" InResponseTo="r1"/>'
LOGIN = {"idp_id": "on", "name_id": "alice", "session_index": "_s"}
LOGOUT_REQUEST_READER = types.SimpleNamespace(get_nameid=lambda xml, key: "alice",
                                              get_session_indexes=lambda xml: ["_s"])


@pytest.mark.parametrize("name, get, record, expected", [
    ("process_logout_message: logout ended", {"SAMLResponse": deflated(LOGOUT_RESPONSE), "RelayState": "/x"},
     idp_record(), None),
    ("process_logout_message: logout request answered", {"SAMLRequest": deflated("<r/>"), "Signature": "c2ln"},
     idp_record(), None),
    ("process_logout_message: unsigned request", {"SAMLRequest": deflated("<r/>")}, idp_record(), ValueError),
    ("process_logout_message: inflates past the limit", {"SAMLRequest": deflated(" " * 1000 + "<r/>")},
     idp_record(max_saml_response_size=500), ValueError),
    ("process_logout_message: not DEFLATE data", {"SAMLResponse": "!!!!"}, idp_record(), ValueError),
    ("process_logout_message: not base64", {"SAMLResponse": "a"}, idp_record(), ValueError),
])
def test_logout_message_check(name, get, record, expected):
    with fake_toolkit(get_last_response_xml=LOGOUT_RESPONSE, get_last_request_xml="<r/>") as toolkit, \
            mock.patch.object(saml, "OneLogin_Saml2_Logout_Request", LOGOUT_REQUEST_READER):
        config = saml.SamlIDPConfig(record, FakeRequest(GET=get), {})

        def check():
            try:
                config.process_logout_message(LOGIN, "r1")
            finally:
                toolkit.calls.clear()
        assert_steady(name, check, [config, *get.values()], expected)


class FakeSettings:
    """The toolkit's settings object, making metadata or failing to."""
    failure = None

    def __init__(self, settings, custom_base_path, sp_validation_only):
        if FakeSettings.failure is not None:
            raise FakeSettings.failure

    def get_sp_metadata(self):
        return b"<md/>"

    def validate_metadata(self, xml):
        return []


def test_logout_and_metadata_views():
    view_settings = {"auth_settings": SETTINGS}
    with fake_toolkit() as toolkit, fake_framework() as remembered, \
            mock.patch.object(saml, "OneLogin_Saml2_Settings", FakeSettings):
        for name, view, request, session in [
                ("saml_logout_view: to the IdP", portal.saml_logout_view,
                 FakeRequest(settings=view_settings, idp_id="on"), {portal.SAML_LOGIN_SESSION_KEY: LOGIN}),
                ("saml_logout_view: unknown IdP", portal.saml_logout_view,
                 FakeRequest(settings=view_settings, idp_id="nope"), {}),
                ("saml_sls_view: logout ended", portal.saml_sls_view,
                 FakeRequest(settings=view_settings, idp_id="on", GET={"SAMLResponse": deflated(LOGOUT_RESPONSE)}),
                 {portal.SAML_LOGOUT_SESSION_KEY: {"idp_id": "on", "request_id": "r1"}}),
                ("saml_sls_view: refused", portal.saml_sls_view,
                 FakeRequest(settings=view_settings, idp_id="on", GET={"SAMLRequest": "!!!!"}), {}),
                ("saml_metadata_view: served", portal.saml_metadata_view,
                 FakeRequest(settings=view_settings, idp_id="on"), {}),
                ("saml_metadata_view: unknown IdP", portal.saml_metadata_view,
                 FakeRequest(settings=view_settings, idp_id="nope"), {})]:
            toolkit.answers["get_last_response_xml"] = LOGOUT_RESPONSE

            def call():
                request.session.update(session)
                view(None, request)
                toolkit.calls.clear()
                remembered.clear()
                remembered.forgotten.clear()
            assert_steady(name, call, [request, view])
        FakeSettings.failure = ToolkitError("Invalid dict settings: sp_not_found")
        try:
            request = FakeRequest(settings=view_settings, idp_id="on")
            assert_steady("saml_metadata_view: cannot be made", lambda: portal.saml_metadata_view(None, request),
                          [request])
        finally:
            FakeSettings.failure = None


def test_start_up_validation():
    settings = saml_settings({"good": idp_record(), "bad": idp_record(settings={"fails": True})})
    with fake_toolkit(OneLogin_Saml2_Auth=lambda request, settings_: raise_(ToolkitError("no"))
                      if "fails" in settings_ else None) as toolkit:
        def validate():
            toolkit.calls.clear()
            for record in settings["authentication_policies"]["saml"]["identity_providers"].values():
                record["enabled"] = True
            saml.SamlAuthLoader(settings).validate_all()
        assert_steady("validate_all: one good, one broken", validate, [settings])


def test_log_filter():
    filler = journal.CustomFieldsFillerFilter()
    for name, extra in [("filter: record without user_id", None), ("filter: record with user_id", "u1")]:
        def filter_one():
            record = logging.LogRecord("quarvel", logging.INFO, __file__, 1, "m", None, None)
            if extra is not None:
                record.user_id = extra
            filler.filter(record)
        assert_steady(name, filter_one, [filler] + ([extra] if extra else []))
