"""Real peers for the integration tests: keys made with openssl, an identity
provider on pysaml2 that signs real responses, and a Pyramid host application
wired to the views the way a server is."""
import base64
import functools
import os
import re
import subprocess
import types
import urllib.parse
import zlib
from xml.etree import ElementTree

import lxml.etree
from onelogin.saml2.constants import OneLogin_Saml2_Constants as Constants
from onelogin.saml2.settings import OneLogin_Saml2_Settings
from onelogin.saml2.utils import OneLogin_Saml2_Utils
from pyramid.config import Configurator
from pyramid.session import SignedCookieSessionFactory
from saml2 import BINDING_HTTP_REDIRECT
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS, NameID
import webtest

from demo import host, idp, state
from quarvel.views.login import portal

SP_HOST = "sp.example"
SP_ENTITY_ID = "https://sp.example/saml/metadata"
IDP_ENTITY_ID = "https://idp.example/saml/metadata"
IDP_SSO_URL = "https://idp.example/saml/sso"
IDP_SLO_URL = "https://idp.example/saml/slo"
MAIL = idp.MAIL
NS = {"samlp": "urn:oasis:names:tc:SAML:2.0:protocol", "saml": "urn:oasis:names:tc:SAML:2.0:assertion"}


def acs_url(idp_id):
    return "https://{}/login/saml/{}/callback".format(SP_HOST, urllib.parse.quote(idp_id, safe=""))


def sls_url(idp_id):
    return "https://{}/login/saml/{}/sls".format(SP_HOST, urllib.parse.quote(idp_id, safe=""))


def make_key_pair(folder, name):
    return state.make_key_pair(folder, name, days=2)


def dated_certificate(folder, name, not_before, not_after):
    """The base64 body of a self-signed certificate valid from `not_before`
    to `not_after` (openssl's YYYYMMDDHHMMSSZ), which `openssl req` cannot
    date in the past: `openssl ca` signs it with its own key."""
    folder = os.path.join(folder, name)
    os.makedirs(folder)
    config = os.path.join(folder, "ca.cnf")
    with open(config, "w") as out:
        out.write("[ca]\ndefault_ca = ca\n[ca]\ndatabase = {0}/index.txt\nnew_certs_dir = {0}\nserial = {0}/serial\n"
                  "policy = anything\ndefault_md = sha256\nunique_subject = no\n[anything]\ncommonName = supplied\n"
                  .format(folder))
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as out:
        out.write("01\n")
    run = functools.partial(subprocess.run, check=True, capture_output=True, cwd=folder)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", "key.pem",
         "-out", "request.csr"])
    run(["openssl", "ca", "-batch", "-config", config, "-selfsign", "-keyfile", "key.pem", "-in", "request.csr",
         "-out", "cert.pem", "-startdate", not_before, "-enddate", not_after, "-notext"])
    with open(os.path.join(folder, "cert.pem")) as pem:
        return "".join(line.strip() for line in pem if "CERTIFICATE" not in line)


def toolkit_settings(idp_id, idp_cert, idp_sso_url=IDP_SSO_URL, sp_keys=None):
    """The toolkit settings of one IdP, as an operator writes them, with
    single logout both ways; with `sp_keys`, the SP's certificate and the
    key its assertions are encrypted for, which it then requires."""
    settings = {
        "strict": True,
        "sp": {
            "entityId": SP_ENTITY_ID,
            "assertionConsumerService": {"url": acs_url(idp_id), "binding": Constants.BINDING_HTTP_POST},
            "singleLogoutService": {"url": sls_url(idp_id), "binding": Constants.BINDING_HTTP_REDIRECT},
            "NameIDFormat": Constants.NAMEID_EMAIL_ADDRESS,
        },
        "idp": {
            "entityId": IDP_ENTITY_ID,
            "singleSignOnService": {"url": idp_sso_url, "binding": Constants.BINDING_HTTP_REDIRECT},
            "singleLogoutService": {"url": IDP_SLO_URL, "binding": Constants.BINDING_HTTP_REDIRECT},
            "x509cert": idp_cert,
        },
        "security": {"wantAssertionsSigned": True},
    }
    if sp_keys is not None:
        with_sp_key(settings, sp_keys)
        settings["security"]["wantAssertionsEncrypted"] = True
    return settings


def with_sp_key(settings, sp_keys, **security):
    """`settings` with the SP's certificate and private key, and the
    `security` entries given (logoutRequestSigned=True, say)."""
    with open(sp_keys.key_file) as key:
        settings["sp"].update(x509cert=sp_keys.cert, privateKey=key.read())
    settings["security"].update(security)
    return settings


def idp_entry(idp_id, idp_cert, enabled=True, saml_auth_attribute=MAIL, user_config_attribute="email",
              sp_keys=None):
    return {"enabled": enabled, "settings": toolkit_settings(idp_id, idp_cert, sp_keys=sp_keys),
            "saml_auth_attribute": saml_auth_attribute, "user_config_attribute": user_config_attribute}


def auth_settings(identity_providers, enabled=True, **saml_entries):
    saml = {"enabled": enabled, "identity_providers": identity_providers}
    saml.update(saml_entries)
    return {"authentication_policies": {"saml": saml}}


class TestIdentityProvider:
    """An IdP on pysaml2 that reads the SP's AuthnRequest and answers it
    with a signed response for the SPs whose toolkit settings it is given."""

    def __init__(self, keys, sp_settings):
        metadata = [OneLogin_Saml2_Settings(settings, sp_validation_only=True).get_sp_metadata()
                    for settings in sp_settings]
        self.server = idp.saml_server(IDP_ENTITY_ID, IDP_SSO_URL, keys, metadata, slo_url=IDP_SLO_URL)

    def answer(self, login_url, email, **options):
        """The browser's POST to the ACS for the login URL the SP sent it
        to: a dict with `SAMLResponse` and, when the request had one,
        `RelayState`. `options` go to the demo IdP's `authn_response`."""
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login_url).query))
        request = self.server.parse_authn_request(query["SAMLRequest"], BINDING_HTTP_REDIRECT).message
        response = idp.authn_response(self.server, request, email, **options)
        form = {"SAMLResponse": base64.b64encode(response.encode()).decode()}
        if "RelayState" in query:
            form["RelayState"] = query["RelayState"]
        return form

    def unsolicited(self, email, idp_id="idp1", relay_state="/"):
        """An IdP-initiated response for `email`: it answers no AuthnRequest."""
        response = self.server.create_authn_response(
            {"mail": [email]}, None, acs_url(idp_id), SP_ENTITY_ID,
            name_id=NameID(format=NAMEID_FORMAT_EMAILADDRESS, text=email),
            authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"}, sign_assertion=True)
        return {"SAMLResponse": base64.b64encode(str(response).encode()).decode(), "RelayState": relay_state}


    def logged_out(self, logout_url, status=None):
        """The IdP's end of the logout the SP sent the browser to `logout_url`
        for: the parsed LogoutRequest, and the SP's logout service address
        carrying the signed LogoutResponse (`status`: see the demo IdP's
        `logout_response_address`)."""
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(logout_url).query))
        request = self.server.parse_logout_request(query["SAMLRequest"], BINDING_HTTP_REDIRECT).message
        return request, idp.logout_response_address(self.server, request, query.get("RelayState"), status)

    def logout_request(self, name_id, session_indexes=(), relay_state=None, sign=True):
        """An IdP-initiated logout of `name_id`: (the LogoutRequest's ID, the
        SP's logout service address carrying it)."""
        return idp.logout_request_address(self.server, SP_ENTITY_ID, name_id, session_indexes, relay_state, sign)

    def logout_answer(self, address):
        """The LogoutResponse at `address` (the IdP's logout service), as the
        IdP parses it; pysaml2 raises for one it does not accept."""
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query))
        return self.server.parse_logout_request_response(query["SAMLResponse"], BINDING_HTTP_REDIRECT).response


def authn_request(login_url):
    """The AuthnRequest carried by a login URL (HTTP-Redirect binding)."""
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login_url).query))
    return ElementTree.fromstring(zlib.decompress(base64.b64decode(query["SAMLRequest"]), -15)), query


def host_app(auth_settings, users=None):
    """A WebTest client for a Pyramid host with the views on their routes, a
    login-failed page, a session and an auth-ticket policy."""
    storage = types.SimpleNamespace(users={} if users is None else users)
    config = Configurator(settings={"auth_settings": auth_settings, "qvl_settings": {"config_storage": storage}})
    config.set_session_factory(SignedCookieSessionFactory("test-only-session-secret"))
    config.set_security_policy(host.SecurityPolicy("test-only-secret"))
    config.add_route("saml_sso", "/login/saml/{idp_id}")
    config.add_route("saml_callback", "/login/saml/{idp_id}/callback")
    config.add_route("saml_logout", "/login/saml/{idp_id}/logout")
    config.add_route("saml_sls", "/login/saml/{idp_id}/sls")
    config.add_route("saml_metadata", "/login/saml/{idp_id}/metadata")
    config.add_route("login_failed", "/login/callback/failed")
    config.add_route("whoami", "/whoami")
    config.add_route("session", "/session")
    config.add_view(portal.saml_sso_view, route_name="saml_sso")
    config.add_view(portal.saml_callback_view, route_name="saml_callback", request_method="POST")
    config.add_view(portal.saml_logout_view, route_name="saml_logout", request_method="GET")
    config.add_view(portal.saml_sls_view, route_name="saml_sls", request_method="GET")
    config.add_view(portal.saml_metadata_view, route_name="saml_metadata", request_method="GET")
    config.add_view(lambda request: dict(request.GET), route_name="login_failed", renderer="json")
    config.add_view(lambda request: {"user": request.authenticated_userid}, route_name="whoami", renderer="json")

    def session_view(request):
        """Notes `note` in the session, when given; shows what the session holds."""
        if "note" in request.params:
            request.session["note"] = request.params["note"]
        return dict(request.session)
    config.add_view(session_view, route_name="session", renderer="json")
    return webtest.TestApp(config.make_wsgi_app(), extra_environ={"HTTP_HOST": SP_HOST, "wsgi.url_scheme": "https"})


def failed_parameters(response):
    """The (path, parameters) of a login-failed redirect."""
    location = urllib.parse.urlsplit(response.headers["Location"])
    # Before 3.9, a strict parse of an empty query raises rather than giving [].
    parameters = urllib.parse.parse_qsl(location.query, keep_blank_values=True, strict_parsing=True) if location.query else []
    return location.path, parameters


XSLT = "http://www.w3.org/TR/1999/REC-xslt-19991116"
EXCLUSIVE_C14N = "http://www.w3.org/2001/10/xml-exc-c14n#"
DS = "http://www.w3.org/2000/09/xmldsig#"


def exponential_stylesheet(depth):
    """An XSLT stylesheet whose run takes 2**depth template calls."""
    return lxml.etree.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        '<xsl:template match="/"><xsl:call-template name="t"><xsl:with-param name="n" select="{}"/>'
        '</xsl:call-template></xsl:template>'
        '<xsl:template name="t"><xsl:param name="n"/><xsl:if test="$n &gt; 0">'
        '<xsl:call-template name="t"><xsl:with-param name="n" select="$n - 1"/></xsl:call-template>'
        '<xsl:call-template name="t"><xsl:with-param name="n" select="$n - 1"/></xsl:call-template>'
        '</xsl:if></xsl:template></xsl:stylesheet>'.format(depth))


def with_xslt_transform(form, depth):
    """The posted form with an exponential XSLT transform added to every
    signature reference of its response."""
    document = lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    for transforms in document.iter("{%s}Transforms" % DS):
        lxml.etree.SubElement(transforms, "{%s}Transform" % DS, Algorithm=XSLT).append(exponential_stylesheet(depth))
    return dict(form, SAMLResponse=base64.b64encode(lxml.etree.tostring(document)).decode())


def resigned(form, change, keys):
    """The posted form with its response's assertion changed by `change`
    (given the assertion element) and then signed anew with the IdP's
    `keys`: what a genuine IdP could send."""
    document = lxml.etree.fromstring(base64.b64decode(form["SAMLResponse"]))
    assertion = document.find("{%s}Assertion" % NS["saml"])
    for signature in assertion.findall("{%s}Signature" % DS):
        assertion.remove(signature)
    change(assertion)
    with open(keys.key_file) as key, open(keys.cert_file) as cert:
        signed = OneLogin_Saml2_Utils.add_sign(lxml.etree.tostring(assertion), key.read(), cert.read(),
                                               sign_algorithm=Constants.RSA_SHA256, digest_algorithm=Constants.SHA256)
    document.replace(assertion, lxml.etree.fromstring(signed))
    return dict(form, SAMLResponse=base64.b64encode(lxml.etree.tostring(document)).decode())


def bind_browser(app, form):
    """Gives `app`'s browser the binding cookie of the login that `form`
    answers, as if this browser had started it. The response is searched,
    not parsed: it may be hostile."""
    answered = re.search(rb'InResponseTo="([^"]*)"', base64.b64decode(form["SAMLResponse"]))
    app.set_cookie("quarvel_saml_request_{}".format(answered.group(1).decode() if answered else ""), "1")
