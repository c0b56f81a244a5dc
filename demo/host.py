"""The demo host: a small Pyramid application that loads the quarvel SAML
modules the way the quarvel server does. It is the example to copy when
wiring them into a server; "A real server" comments mark where one differs."""
import html
import logging
import os
import types
import urllib.parse

from onelogin.saml2.constants import OneLogin_Saml2_Constants as Constants
from pyramid.authentication import AuthTktCookieHelper
from pyramid.config import Configurator
from pyramid.httpexceptions import HTTPFound
from pyramid.response import Response
from pyramid.security import forget
from pyramid.session import SignedCookieSessionFactory

from quarvel import journal
from quarvel.auth.saml import SamlAuthLoader
from quarvel.views.login import portal

from demo.idp import MAIL

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s [user_id=%(user_id)s] %(message)s"
log = logging.getLogger("quarvel.demo")


def set_up_logging():
    """A handler on the "quarvel" logger whose format shows `user_id`; the
    journal module then gives every record it handles a default one."""
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    logger = logging.getLogger("quarvel")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    journal.set_defaults_for_custom_fields()


def toolkit_settings(host_url, idp_id, idp_entity_id, idp_sso_url, idp_slo_url, idp_cert):
    """One IdP's OneLogin toolkit settings, with single logout both ways. A
    real server reads them from its configuration, and serves its SP over
    https."""
    idp = {"entityId": idp_entity_id,
           "singleSignOnService": {"url": idp_sso_url, "binding": Constants.BINDING_HTTP_REDIRECT},
           "singleLogoutService": {"url": idp_slo_url, "binding": Constants.BINDING_HTTP_REDIRECT}}
    if idp_cert is not None:
        idp["x509cert"] = idp_cert
    return {
        "strict": True,
        "sp": {
            "entityId": host_url + "/saml/metadata",
            "assertionConsumerService": {"url": "{}/login/saml/{}/callback".format(host_url, idp_id),
                                         "binding": Constants.BINDING_HTTP_POST},
            "singleLogoutService": {"url": "{}/login/saml/{}/sls".format(host_url, idp_id),
                                    "binding": Constants.BINDING_HTTP_REDIRECT},
            "NameIDFormat": Constants.NAMEID_EMAIL_ADDRESS,
        },
        "idp": idp,
        "security": {"wantAssertionsSigned": True},
    }


def auth_settings(host_url, idp_url, idp_keys, state_folder):
    """The host's authentication settings with two IdPs: "demo", which works,
    and "broken", whose settings lack the IdP's certificate although signed
    assertions are wanted, so that start-up validation disables it. The
    demo IdP's `idp` settings come from its metadata URL, signed with its
    key, and are refreshed as its cacheDuration asks (a minute), never
    sooner than 30 seconds; the last good copy is kept in the state folder
    for a restart while the IdP is down."""
    def idp(idp_id, cert):
        return {"enabled": True, "saml_auth_attribute": MAIL, "user_config_attribute": "email",
                "settings": toolkit_settings(host_url, idp_id, idp_url + "/metadata", idp_url + "/sso",
                                             idp_url + "/slo", cert)}
    demo = idp("demo", None)
    del demo["settings"]["idp"]
    with open(idp_keys.cert_file) as signer:
        demo["metadata"] = {"url": idp_url + "/metadata", "signer_certs": [signer.read()],
                            "backup_file": os.path.join(state_folder, "demo-idp-metadata.xml"), "min_refresh": 30}
    return {"authentication_policies": {"saml": {
        "enabled": True, "identity_providers": {"demo": demo, "broken": idp("broken", None)}}}}


# Where `python3 -m demo` listens by default, and its state folder.
LOOPBACK = "127.0.0.1"
DEFAULT_PORT, DEFAULT_IDP_PORT, DEFAULT_STATE = 6543, 6544, ".state"


def demo_urls(host_port, idp_port):
    """The host's and the IdP's base URLs. Named "localhost", the IdP is
    another site than the host, as a real one is: its POST to the callback
    is cross-site."""
    return "http://{}:{}".format(LOOPBACK, host_port), "http://localhost:{}".format(idp_port)


def __getattr__(name):
    """AUTH_SETTINGS: the settings `python3 -m demo` starts with by default
    (its ports, the IdP's keys in ./.state, made there first where
    missing), for `scripts/saml-status demo.host:AUTH_SETTINGS`."""
    if name != "AUTH_SETTINGS":
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    from demo import state
    return auth_settings(*demo_urls(DEFAULT_PORT, DEFAULT_IDP_PORT), state.load(DEFAULT_STATE).idp_keys,
                         DEFAULT_STATE)


class SecurityPolicy:
    """Pyramid's auth-ticket cookie behind `remember`. A real server has its
    own policy; the SAML callback only needs `remember` to work."""

    def __init__(self, secret, secure=False):
        self.helper = AuthTktCookieHelper(secret=secret, hashalg="sha512", secure=secure, http_only=True)

    def identity(self, request):
        return self.helper.identify(request)

    def authenticated_userid(self, request):
        identity = self.identity(request)
        return identity["userid"] if identity else None

    def permits(self, request, context, permission):
        return True

    def remember(self, request, userid, **kw):
        return self.helper.remember(request, userid, **kw)

    def forget(self, request, **kw):
        return self.helper.forget(request, **kw)


PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>body{{font-family:sans-serif;max-width:40em;margin:3em auto;color:#222}}
.disabled{{color:#888}}</style></head><body><h1>{title}</h1>{body}</body></html>"""


def page(title, body):
    return Response(PAGE.format(title=html.escape(title), body=body), charset="utf-8")


def home(request):
    user_id = request.authenticated_userid
    if user_id is None:
        who = "<p id=who>Not signed in.</p>"
    else:
        user = request.registry.settings["qvl_settings"]["config_storage"].users[user_id]
        who = "<p id=who>Signed in as <b>{}</b> ({}, {}). <a href=\"{}\">Sign out</a></p>".format(
            html.escape(user_id), html.escape(user.name), html.escape(user.email), html.escape(sign_out_path(request)))
        log.info("home page", extra={"user_id": user_id})
    links = []
    for idp_id, record in request.registry.settings["auth_settings"]["authentication_policies"]["saml"][
            "identity_providers"].items():
        state = "" if record["enabled"] else " <span class=disabled>(disabled at start-up)</span>"
        links.append("<li><a href=\"/login/saml/{0}\">Sign in with {0}</a>{1}</li>".format(html.escape(idp_id),
                                                                                         state))
    return page("quarvel demo", who + "<ul>{}</ul>".format("".join(links)))


def sign_out_path(request):
    """Where "Sign out" goes: for a SAML login, the IdP's single logout,
    which ends the IdP's session too; else the local sign-out."""
    login = request.session.get(portal.SAML_LOGIN_SESSION_KEY)
    if login is None:
        return "/logout"
    return "/login/saml/{}/logout".format(urllib.parse.quote(login["idp_id"], safe=""))


def login_failed(request):
    # The views send the browser here with both texts percent-encoded.
    return page("Sign-in failed", "<p>Identity provider: <code id=idp>{}</code></p><p id=error>{}</p>"
                                  "<p><a href=/>Back</a></p>".format(html.escape(request.GET.get("idp_id", "")),
                                                                     html.escape(request.GET.get("error_description",
                                                                                                 ""))))


def logout(request):
    return HTTPFound("/", headers=forget(request))


def make_app(auth_settings, users, secrets):
    """The WSGI application. `users` maps user ids to records with the
    attributes the IdPs' `user_config_attribute` names."""
    # Start-up validation: broken IdPs are disabled in `auth_settings` and
    # reported through the "quarvel" logger.
    SamlAuthLoader(auth_settings).validate_all()

    # A real server's configuration store holds its users; the views read
    # `qvl_settings["config_storage"].users` on every callback.
    storage = types.SimpleNamespace(users=users)
    config = Configurator(settings={"auth_settings": auth_settings, "qvl_settings": {"config_storage": storage}})
    config.set_session_factory(SignedCookieSessionFactory(secrets["session"], httponly=True))
    config.set_security_policy(SecurityPolicy(secrets["auth_ticket"]))

    config.add_route("saml_sso", "/login/saml/{idp_id}")
    config.add_route("saml_callback", "/login/saml/{idp_id}/callback")
    config.add_route("saml_logout", "/login/saml/{idp_id}/logout")
    config.add_route("saml_sls", "/login/saml/{idp_id}/sls")
    config.add_route("saml_metadata", "/login/saml/{idp_id}/metadata")
    config.add_view(portal.saml_sso_view, route_name="saml_sso", request_method="GET")
    config.add_view(portal.saml_callback_view, route_name="saml_callback", request_method="POST")
    config.add_view(portal.saml_logout_view, route_name="saml_logout", request_method="GET")
    config.add_view(portal.saml_sls_view, route_name="saml_sls", request_method="GET")
    # What the IdP's operator loads into the IdP (see demo/__main__.py).
    config.add_view(portal.saml_metadata_view, route_name="saml_metadata", request_method="GET")
    # The views' failures all land here (portal.LOGIN_FAILED_URL).
    config.add_route("login_failed", portal.LOGIN_FAILED_URL)
    config.add_view(login_failed, route_name="login_failed")

    config.add_route("home", "/")
    config.add_view(home, route_name="home")
    config.add_route("logout", "/logout")
    config.add_view(logout, route_name="logout")
    return config.make_wsgi_app()
