"""Imports the modules under test and provides the recording fakes of the
toolkit, the web request and the framework that the contract tests use."""
import base64
import collections.abc
import contextlib
import itertools
import os
import sys
import types
import unittest
from unittest import mock

# The stand-ins serve only where the real packages are missing.
_STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins")
STANDINS_ON_PATH = "import sys; sys.path.append({!r})\n".format(_STANDINS)
if _STANDINS not in sys.path:
    sys.path.append(_STANDINS)

from quarvel import journal  # noqa: E402
from quarvel.auth import saml  # noqa: E402
from quarvel.views.login import portal  # noqa: E402

ToolkitError = saml.OneLogin_Saml2_Error

# The response guard reads the trees of the real lxml only: where the
# stand-in serves (an interpreter without the real packages), the tests that
# post a response to it are skipped; the real lxml runs them on Debian's
# python3 and in the venvs of the supported versions.
needs_real_lxml = unittest.skipUnless(hasattr(sys.modules["lxml.etree"], "__pyx_capi__"),
                                      "the stand-in lxml builds no tree the response guard can read")


def saml_settings(identity_providers, enabled=True):
    """Authentication settings with one SAML section."""
    return {"authentication_policies": {"saml": {"identity_providers": identity_providers, "enabled": enabled}}}


def idp_record(enabled=True, **entries):
    record = {"enabled": enabled, "settings": {"sp": {}, "idp": {}},
              "saml_auth_attribute": "email", "user_config_attribute": "email"}
    record.update(entries)
    return record


_ASSERTION_NUMBERS = itertools.count()
ACS_URL = "https://sp.example/login/saml/idp1/callback"
# The toolkit's settings of an SP without a decryption key.
FAKE_SETTINGS = types.SimpleNamespace(get_sp_key=lambda: None, get_idp_data=lambda: {"entityId": "https://idp.example"},
                                      get_sp_data=lambda: {"assertionConsumerService": {"url": ACS_URL}})


class PortalPatches:
    """Recording stand-ins of SamlAuthLoader and SamlIDPConfig for the
    portal's views: in a with block they replace the portal's, and `names()`
    lists the calls made, in order, from `calls`."""

    def patch_portal(self, loader, idp_config):
        self.patches = [mock.patch.object(portal, "SamlAuthLoader", loader),
                        mock.patch.object(portal, "SamlIDPConfig", idp_config)]

    def __enter__(self):
        for patch in self.patches:
            patch.start()
        return self

    def __exit__(self, *exc):
        for patch in self.patches:
            patch.stop()

    def names(self):
        return [name for name, _ in self.calls]


class FakeToolkit:
    """Records every call made on the toolkit, in order, and answers from
    `answers`: a value, a callable given the call's arguments, or an
    exception instance to raise. It stands for `OneLogin_Saml2_Auth` (call
    it) and `OneLogin_Saml2_Utils` (its `utils`)."""

    DEFAULTS = {
        "OneLogin_Saml2_Auth": None,
        "login": lambda return_to=None: "https://idp.example/sso?RelayState=" + str(return_to),
        "process_response": None,
        "get_errors": [],
        "get_last_error_reason": None,
        "is_authenticated": True,
        "get_attributes": lambda: {"email": ["alice@example.org"]},
        "get_nameid": "alice-nameid",
        "get_nameid_format": "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",
        "get_nameid_nq": None,
        "get_nameid_spnq": "https://sp.example",
        "get_session_index": "_session1",
        "get_slo_url": "https://idp.example/slo",
        "get_slo_response_url": "https://idp.example/slo",
        "logout": lambda *args: "https://idp.example/slo?SAMLRequest=logout",
        "process_slo": None,
        "redirect_to": lambda url: "redirected:" + url,
        "get_self_url": "https://sp.example/login/saml/idp1/callback",
        "get_settings": lambda: FAKE_SETTINGS,
        "get_last_request_id": "ONELOGIN_request1",
        "get_last_assertion_id": lambda: "_assertion{}".format(next(_ASSERTION_NUMBERS)),  # each response is new
        # The replay window ends now, so that the embedded store forgets at
        # once what many fake logins recorded.
        "get_last_assertion_not_on_or_after": lambda: saml.OneLogin_Saml2_Utils.now() - 300,
    }

    def __init__(self, **answers):
        self.calls = []
        self.answers = dict(self.DEFAULTS, **answers)
        self.utils = types.SimpleNamespace(get_self_url=self._recorder("get_self_url"),
                                           b64decode=base64.b64decode, now=saml.OneLogin_Saml2_Utils.now,
                                           parse_SAML_to_time=saml.OneLogin_Saml2_Utils.parse_SAML_to_time)

    def __call__(self, *args, **kwargs):
        self._answer("OneLogin_Saml2_Auth", args, kwargs)
        return _FakeAuth(self)

    def names(self):
        return [name for name, _, _ in self.calls]

    def args_of(self, name):
        return [args for called, args, _ in self.calls if called == name]

    def _recorder(self, name):
        return lambda *args, **kwargs: self._answer(name, args, kwargs)

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers[name]
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args, **kwargs) if callable(answer) else answer


class _FakeAuth:
    def __init__(self, toolkit):
        self._toolkit = toolkit

    def __getattr__(self, name):
        return self._toolkit._recorder(name)


@contextlib.contextmanager
def fake_toolkit(**answers):
    toolkit = FakeToolkit(**answers)
    with mock.patch.object(saml, "OneLogin_Saml2_Auth", toolkit), \
            mock.patch.object(saml, "OneLogin_Saml2_Utils", toolkit.utils):
        yield toolkit


class Params(dict):
    """A request's parameter mapping: `copy()` gives an independent one."""

    def copy(self):
        return Params(self)


class FakeSession(dict):
    """A session: a dict that counts its invalidations."""

    def __init__(self, *entries):
        super().__init__(*entries)
        self.invalidated = 0

    def invalidate(self):
        self.invalidated += 1
        self.clear()


class FakeRequest:
    def __init__(self, settings=None, idp_id="idp1", scheme="https", host="sp.example",
                 path="/login/saml/idp1", GET=(), POST=(), headers=()):
        self.registry = types.SimpleNamespace(settings={} if settings is None else settings)
        self.matchdict = {"idp_id": idp_id}
        self.scheme = scheme
        self.host = host
        self.path = path
        self.GET = Params(GET)
        self.POST = Params(POST)
        self.params = Params(dict(self.GET, **self.POST))
        self.headers = dict(headers)  # keyed as the code reads them: unlike WebOb's, a dict is not case-blind
        self.cookies = {}
        self.session = FakeSession()


class FakeHTTPFound:
    def __init__(self, location):
        self.location = location
        self.headerlist = [("Location", location)]


LOGOUT_HEADERS = (("Set-Cookie", "auth=; Max-Age=0"),)


class FrameworkCalls(list):
    def __init__(self):
        super().__init__()
        self.forgotten = []


@contextlib.contextmanager
def fake_framework(login_headers=(("Set-Cookie", "auth=alice"),)):
    """Replaces `HTTPFound`, `remember` and `forget` in portal; yields the
    list of `remember` calls, (args, kwargs) each, whose `forgotten` lists
    the `forget` calls alike."""
    remembered = FrameworkCalls()

    def remember(*args, **kwargs):
        remembered.append((args, kwargs))
        return list(login_headers)

    def forget(*args, **kwargs):
        remembered.forgotten.append((args, kwargs))
        return list(LOGOUT_HEADERS)

    with mock.patch.object(portal, "HTTPFound", FakeHTTPFound), mock.patch.object(portal, "remember", remember), \
            mock.patch.object(portal, "forget", forget):
        yield remembered


class Raises:
    """A value whose every use named in `uses` raises `error`."""

    def __init__(self, error, uses=("__bool__", "__str__", "__eq__", "__getitem__")):
        self._error = error
        self._uses = uses

    def _fail(self, use):
        if use in self._uses:
            raise self._error
        return NotImplemented

    def __bool__(self):
        self._fail("__bool__")
        return True

    def __str__(self):
        self._fail("__str__")
        return "raises"

    def __eq__(self, other):
        return self._fail("__eq__")

    __hash__ = object.__hash__

    def __getitem__(self, key):
        self._fail("__getitem__")
        raise KeyError(key)


class HostileError(Exception):
    pass


class KeyErrorKind(KeyError):
    pass


class NotAnException(BaseException):
    pass


class HostMapping(collections.abc.MutableMapping):
    """A host settings mapping that is not a dict."""

    def __init__(self, entries=()):
        self._entries = dict(entries)

    def __getitem__(self, key):
        return self._entries[key]

    def __setitem__(self, key, value):
        self._entries[key] = value

    def __delitem__(self, key):
        del self._entries[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)
