"""Every public entry point fed hostile objects: the same result or error
kind as the plain-Python rendering of the same rules, and never a crash."""
import logging
import types

from hypothesis import HealthCheck, given, settings, strategies as st
import pytest

from bench import baseline, baseline_views
from quarvel import journal
from quarvel.auth import saml
from quarvel.views.login import portal
from tests.reliability.hostile import (ERRORS, HOSTILE, TEXTS, Hostile, HostileError, hostile_mapping, outcome,
                                       record)

FUZZ = settings(max_examples=300, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow])


IDP_IDS = st.one_of(TEXTS, HOSTILE, st.integers(), st.none())
ENABLED = st.one_of(st.booleans(), HOSTILE, st.none(), st.integers())


@st.composite
def auth_settings(draw):
    idps = draw(st.dictionaries(st.sampled_from(["a", "b", "\ud800"]),
                                st.one_of(hostile_mapping({"enabled": draw(ENABLED)}, ["enabled"]), HOSTILE,
                                          st.none()), max_size=3))
    saml_section = draw(hostile_mapping({"enabled": draw(ENABLED), "identity_providers": idps},
                                        ["enabled", "identity_providers"]))
    policies = draw(st.one_of(hostile_mapping({"saml": saml_section}, ["saml"]), st.just({}), HOSTILE, st.none()))
    return draw(st.one_of(hostile_mapping({"authentication_policies": policies}, ["authentication_policies"]),
                          HOSTILE, st.none(), st.just({})))


@FUZZ
@given(auth_settings(), IDP_IDS)
def test_idp_lookup(settings_, idp_id):
    def run(loader_class):
        def call():
            loader = loader_class(settings_)
            return loader.load_by_id(idp_id)
        return outcome(call)
    assert run(saml.SamlAuthLoader) == run(baseline_views.SamlAuthLoader)


class Mutating:
    """A user record that adds a user to the table each time it is read,
    under a key no other user has."""

    def __init__(self, table, email):
        self.table = table
        self.value = email

    @property
    def email(self):
        self.table[("late", len(self.table))] = record(email="x")
        return self.value


def plain_record_class():
    """An ordinary class, as a server's user store holds records of, made anew
    for each table: its first record lays out the key table that the records
    setting the same attributes in the same order then share."""
    class PlainRecord:
        def __init__(self, attributes):
            for name, value in attributes:
                setattr(self, name, value)
    return PlainRecord


class FailingRecord:
    def __init__(self, error):
        self.error = error

    @property
    def email(self):
        raise self.error


ATTRIBUTE_ORDERS = st.lists(st.sampled_from(["number", "email", "role"]), min_size=1, unique=True)


@st.composite
def user_tables(draw):
    table = {}
    plain_class, usual_order = plain_record_class(), draw(ATTRIBUTE_ORDERS)
    for user_id in draw(st.lists(st.one_of(TEXTS, st.integers()), max_size=6, unique=True)):
        kind = draw(st.sampled_from(["text", "text", "plain", "plain", "missing", "failing", "mutating"]))
        email = draw(TEXTS)
        table[user_id] = {"text": lambda: record(email=email),
                          "plain": lambda: plain_class([(name, email if name == "email" else draw(TEXTS)) for name
                                                        in draw(st.one_of(st.just(usual_order), ATTRIBUTE_ORDERS))]),
                          "missing": lambda: record(name="no email"),
                          "failing": lambda: FailingRecord(draw(ERRORS)),
                          "mutating": lambda: Mutating(table, email)}[kind]()
    return table


RESPONSE_VALUES = st.one_of(TEXTS, st.lists(TEXTS, max_size=2), st.none(), st.integers(), HOSTILE)


@FUZZ
@given(user_tables(), st.dictionaries(st.sampled_from(["mail", "NameID", "other"]), RESPONSE_VALUES),
       st.sampled_from(["mail", "NameID", "absent"]))
def test_user_mapping(users, attributes, saml_auth_attribute):
    def run(cls, table, changed):
        """The outcome of a scan of `table`, whose records add their users to `changed`."""
        for value in users.values():
            if isinstance(value, Mutating):
                value.table = changed
        instance = object.__new__(cls)
        instance.users = table
        instance.saml_auth_attribute = saml_auth_attribute
        instance.user_config_attribute = "email"
        return outcome(lambda: instance._get_mapped_user_id(dict(attributes)))
    table = dict(users)
    ours = run(saml.SamlIDPConfig, table, table)
    # Ours answers for one state of the table; the records only ever add
    # users, so its states are the beginnings of its last one. Python reads
    # each state whole, its records adding their users elsewhere.
    entries = list(table.items())
    states = [dict(entries[:size]) for size in range(len(users), len(entries) + 1)]
    assert ours in [run(baseline.UserMapping, state, dict(state)) for state in states]


@FUZZ
@given(st.dictionaries(TEXTS, st.one_of(st.integers(), st.none(), st.binary(max_size=4)), min_size=1, max_size=3))
def test_user_values_that_are_not_text(values):
    users = {user_id: record(email=value) for user_id, value in values.items()}
    instance = object.__new__(saml.SamlIDPConfig)
    instance.users, instance.saml_auth_attribute, instance.user_config_attribute = users, "mail", "email"
    with pytest.raises(TypeError, match="(?s)^Attribute email of user .* is not text$"):
        instance._get_mapped_user_id({"mail": ["a@b"]})


@FUZZ
@given(st.one_of(TEXTS, HOSTILE, st.integers()), st.one_of(TEXTS, HOSTILE, st.builds(ValueError, TEXTS)))
def test_login_failed_redirect(idp_id, description):
    def run(login_failed):
        return outcome(lambda: login_failed(idp_id, description).location)
    assert run(portal.login_failed) == run(baseline_views.login_failed)


class Answer:
    """The toolkit object after a processed response: redirect_to gives its URL back."""

    @staticmethod
    def redirect_to(url):
        return url


@FUZZ
@given(st.one_of(TEXTS, HOSTILE, st.integers(), st.none(),
                 st.builds("{}{}{}".format, st.sampled_from(["http://", "HTTPS://", "//", "/", "https:/", ""]),
                           st.sampled_from(["sp.example", "SP.example", "sp.example:443", "sp.example.evil", ""]),
                           st.one_of(TEXTS, st.sampled_from(["/x", "?a", "#f", "\\@evil", "@evil", "\t"])))),
       st.sampled_from(["sp.example", "SP.EXAMPLE", "sp.example:8443", ""]))
def test_return_address(relay_state, host):
    def run(cls):
        instance = object.__new__(cls)
        instance.raw_request = types.SimpleNamespace(POST={"RelayState": relay_state})
        instance.request = {"https": "on", "http_host": host, "script_name": "/cb", "request_uri": "/cb",
                            "get_data": {}, "post_data": {"RelayState": relay_state}}
        instance.saml_auth = Answer()
        return outcome(instance.get_return_to_url)
    assert run(saml.SamlIDPConfig) == run(baseline_views.SamlIDPConfig)


class HostileRequest:
    """A web request whose attributes each either work or raise, as drawn."""

    def __init__(self, failures, scheme):
        self.failures = failures
        self.values = {"scheme": scheme, "host": "sp.example", "path": "/p"}

    def __getattr__(self, name):
        if name in self.failures:
            raise self.failures[name]
        if name in ("GET", "POST"):
            return {name: name}
        return self.values[name]


@FUZZ
@given(st.dictionaries(st.sampled_from(["scheme", "host", "path", "GET", "POST"]), ERRORS),
       st.one_of(st.sampled_from(["https", "http", "HTTPS"]), HOSTILE))
def test_toolkit_request_record(failures, scheme):
    request = HostileRequest(failures, scheme)
    assert outcome(lambda: saml.SamlIDPConfig.map_pyramid_to_saml_request(request)) == outcome(
        lambda: baseline_views.SamlIDPConfig.map_pyramid_to_saml_request(request))


class HostileRecord:
    """A log record whose `user_id` read gives a value, is missing, or fails."""

    def __init__(self, read):
        self.read = read

    def __getattr__(self, name):
        if name == "user_id" and isinstance(self.read, BaseException):
            raise self.read
        raise AttributeError(name)


@FUZZ
@given(st.one_of(ERRORS, st.just(None)), st.one_of(st.none(), TEXTS, st.integers()))
def test_log_filter(read_error, existing):
    filler = journal.CustomFieldsFillerFilter()
    hostile = HostileRecord(read_error)
    assert filler.filter(hostile) is True
    assert hostile.user_id == ""
    present = logging.LogRecord("quarvel", logging.INFO, __file__, 1, "m", None, None)
    present.user_id = existing
    assert filler.filter(present) is True and present.user_id is existing


def test_log_filter_refused_write_propagates():
    class ReadOnly:
        __slots__ = ()
    with pytest.raises(AttributeError):
        journal.CustomFieldsFillerFilter().filter(ReadOnly())


@FUZZ
@given(st.lists(st.sampled_from(["ok", "fails", "disabled"]), max_size=5), ERRORS)
def test_start_up_validation(states, error):
    idps = {"idp{}".format(number): {"enabled": state != "disabled", "settings": state}
            for number, state in enumerate(states)}
    loader = saml.SamlAuthLoader({"authentication_policies": {"saml": {"enabled": True,
                                                                        "identity_providers": idps}}})

    def check(idp_config):
        if idp_config["settings"] == "fails":
            raise error
    original = saml.SamlIDPConfig.validate_idp_config
    saml.SamlIDPConfig.validate_idp_config = staticmethod(check)
    try:
        result = outcome(loader.validate_all)
    finally:
        saml.SamlIDPConfig.validate_idp_config = original

    # The walk stops at an error that is not an Exception, which passes on.
    stopped = next((n for n, state in enumerate(states) if state == "fails" and not isinstance(error, Exception)),
                   len(states))
    assert result == (("result", None) if stopped == len(states) else outcome(lambda: (_ for _ in ()).throw(error)))
    walked = states[:stopped]
    assert sorted(loader.idps) == sorted("idp{}".format(n) for n, state in enumerate(walked) if state == "ok")
    assert [idps["idp{}".format(n)]["enabled"] for n in range(len(states))] == [
        state == "ok" or (state == "fails" and n >= stopped) for n, state in enumerate(states)]


def test_hostile_truth_of_enabled_propagates():
    loader = saml.SamlAuthLoader({"authentication_policies": {"saml": {
        "enabled": True, "identity_providers": {"a": {"enabled": Hostile({"__bool__": HostileError()})}}}}})
    with pytest.raises(HostileError):
        loader.validate_all()
