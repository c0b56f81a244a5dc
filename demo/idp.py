"""The demo's identity provider: a small WSGI application on pysaml2 with a
login form and a session of its own, which answers the SP's AuthnRequest
with a signed response and its LogoutRequest with a signed LogoutResponse."""
import base64
import datetime
import html
import secrets

from saml2 import BINDING_HTTP_REDIRECT
from saml2.attribute_converter import ac_factory
from saml2.config import IdPConfig
from saml2.metadata import entity_descriptor, sign_entity_descriptor
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS, NameID
from saml2.server import Server
from saml2.sigver import security_context
import webob

# The standard "mail" attribute, by its URI name.
MAIL = "urn:oid:0.9.2342.19200300.100.1.3"
SIGNATURE_ALGORITHM = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
DIGEST_ALGORITHM = "http://www.w3.org/2001/04/xmlenc#sha256"
# What the IdP's metadata asks of those who read it: fetch it again after a
# minute (so that the demo's log shows the host's refreshes), and use none
# older than a week.
METADATA_CACHE_DURATION = "PT1M"
METADATA_VALID_DAYS = 7


def saml_server(entity_id, sso_url, keys, sp_metadata, slo_url=None):
    """A pysaml2 IdP that signs its assertions with `keys` for the SPs
    described by `sp_metadata` (a list of metadata documents); with
    `slo_url`, its single logout service (HTTP-Redirect binding)."""
    endpoints = {"single_sign_on_service": [(sso_url, BINDING_HTTP_REDIRECT)]}
    if slo_url is not None:
        endpoints["single_logout_service"] = [(slo_url, BINDING_HTTP_REDIRECT)]
    config = IdPConfig()
    config.load({
        "entityid": entity_id,
        "service": {"idp": {"endpoints": endpoints,
                            "name_id_format": [NAMEID_FORMAT_EMAILADDRESS],
                            "policy": {"default": {"sign_response": False, "sign_assertion": True}}}},
        "key_file": keys.key_file,
        "cert_file": keys.cert_file,
        "xmlsec_binary": "/usr/bin/xmlsec1",
        "metadata": {"inline": sp_metadata},
        "allow_unknown_attributes": True,
    })
    config.attribute_converters = ac_factory()
    return Server(config=config)


def signed_metadata(server):
    """The IdP's own metadata, signed with its key, valid for a week from
    now: what GET /metadata serves."""
    entity = entity_descriptor(server.config)
    valid_until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=METADATA_VALID_DAYS)
    entity.valid_until = valid_until.strftime("%Y-%m-%dT%H:%M:%SZ")
    entity.cache_duration = METADATA_CACHE_DURATION
    return sign_entity_descriptor(entity, None, security_context(server.config), sign_alg=SIGNATURE_ALGORITHM,
                                  digest_alg=DIGEST_ALGORITHM)[1].encode()


def authn_response(server, authn_request, email, sign_response=False, sign_assertion=True, sp_entity_id=None,
                   attributes=None, nameid=None, encrypt_assertion=False):
    """The signed response to a parsed AuthnRequest, as XML text; its
    assertion encrypted for the SP's metadata certificate when asked (not
    "self-contained": pysaml2 then rewrites the signed assertion's namespace
    declarations, and its signature no longer verifies)."""
    return str(server.create_authn_response(
        {"mail": [email]} if attributes is None else attributes,
        authn_request.id, authn_request.assertion_consumer_service_url,
        sp_entity_id or authn_request.issuer.text,
        name_id=NameID(format=NAMEID_FORMAT_EMAILADDRESS, text=nameid or email),
        authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"},
        sign_assertion=sign_assertion, sign_response=sign_response,
        encrypt_assertion=encrypt_assertion, encrypt_assertion_self_contained=False))


def logout_response_address(server, logout_request, relay_state=None, status=None):
    """The SP's logout service address carrying the signed LogoutResponse
    (HTTP-Redirect binding) to a parsed LogoutRequest; `status` (a
    saml2.samlp.Status) for another outcome than success."""
    response = server.create_logout_response(logout_request, [BINDING_HTTP_REDIRECT], status=status)
    return redirect_address(server, response, relay_state, is_response=True)


def logout_request_address(server, sp_entity_id, name_id, session_indexes=(), relay_state=None, sign=True):
    """An IdP-initiated logout of `name_id` at the SP: (the LogoutRequest's ID,
    the SP's logout service address carrying it, signed unless `sign` is
    false)."""
    destination = server.metadata.single_logout_service(sp_entity_id, BINDING_HTTP_REDIRECT, "spsso")[0]["location"]
    request_id, request = server.create_logout_request(
        destination, sp_entity_id, name_id=NameID(format=NAMEID_FORMAT_EMAILADDRESS, text=name_id),
        session_indexes=list(session_indexes), sign=False)
    return request_id, redirect_address(server, request, relay_state, sign=sign)


def redirect_address(server, message, relay_state, is_response=False, sign=True):
    """The HTTP-Redirect binding's address for `message`, its query signed
    with the IdP's key unless `sign` is false."""
    info = server.apply_binding(BINDING_HTTP_REDIRECT, str(message), message.destination, relay_state or "",
                                response=is_response, sign=sign, sigalg=SIGNATURE_ALGORITHM)
    return dict(info["headers"])["Location"]


PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>body{{font-family:sans-serif;max-width:36em;margin:3em auto;color:#222}}
label{{display:block;margin:.6em 0}}.error{{color:#a00}}</style></head>
<body><h1>{title}</h1>{body}</body></html>"""


class DemoIdentityProvider:
    """GET /sso shows the login form for an AuthnRequest (HTTP-Redirect
    binding), or answers at once for a browser signed in here; POST /sso
    checks the password, starts this IdP's session and sends the browser to
    the SP's assertion consumer with the signed response (HTTP-POST binding).
    GET /slo ends the session for the SP's LogoutRequest and sends the
    browser back with a signed LogoutResponse (HTTP-Redirect binding).
    GET /metadata serves the IdP's signed metadata."""

    SESSION_COOKIE = "demo_idp_session"

    def __init__(self, server, directory):
        self.server = server
        self.directory = directory
        self.sessions = {}  # session cookie value -> user name

    def __call__(self, environ, start_response):
        request = webob.Request(environ)
        if (request.path, request.method) == ("/sso", "GET"):
            response = self.single_sign_on(request)
        elif (request.path, request.method) == ("/sso", "POST"):
            response = self.sign_in(request.POST)
        elif (request.path, request.method) == ("/slo", "GET"):
            response = self.single_logout(request)
        elif (request.path, request.method) == ("/metadata", "GET"):
            response = webob.Response(body=signed_metadata(self.server), content_type="application/samlmetadata+xml")
        else:
            response = webob.Response(status=404, text="Not found", content_type="text/plain")
        return response(environ, start_response)

    def single_sign_on(self, request):
        saml_request, relay_state = request.GET.get("SAMLRequest", ""), request.GET.get("RelayState")
        user_name = self.sessions.get(request.cookies.get(self.SESSION_COOKIE))
        authn_request = self.parsed(saml_request)
        if authn_request is None or user_name is None:
            return self.login_form(saml_request, relay_state)
        return self.answered(authn_request, self.directory[user_name], relay_state)

    def login_form(self, saml_request, relay_state, error=None):
        if not self.parsed(saml_request):
            return self.page("Demo IdP", "<p class=error>This is not a valid SAML AuthnRequest.</p>", status=400)
        users = ", ".join("<code>{}</code> / <code>{}</code>".format(html.escape(name), html.escape(user["password"]))
                          for name, user in self.directory.items())
        hidden = self.hidden({"SAMLRequest": saml_request, "RelayState": relay_state})
        body = ("{error}<form method=post action=/sso>{hidden}"
                "<label>User <input name=username autocomplete=username autofocus></label>"
                "<label>Password <input name=password type=password autocomplete=current-password></label>"
                "<button type=submit>Sign in</button></form><p>Demo users: {users}</p>").format(
            error="<p class=error>{}</p>".format(html.escape(error)) if error else "", hidden=hidden, users=users)
        return self.page("Demo IdP: sign in", body, status=401 if error else 200)

    def sign_in(self, form):
        saml_request, relay_state = form.get("SAMLRequest", ""), form.get("RelayState")
        authn_request = self.parsed(saml_request)
        user_name = form.get("username", "")
        user = self.directory.get(user_name)
        if authn_request is None or user is None or form.get("password") != user["password"]:
            return self.login_form(saml_request, relay_state, "Unknown user or wrong password.")
        response = self.answered(authn_request, user, relay_state)
        session = secrets.token_urlsafe(32)
        self.sessions[session] = user_name
        response.set_cookie(self.SESSION_COOKIE, session, httponly=True, samesite="Lax")
        return response

    def answered(self, authn_request, user, relay_state):
        """The page that posts the signed response for `user` to the SP."""
        response = authn_response(self.server, authn_request, user["email"])
        fields = self.hidden({"SAMLResponse": base64.b64encode(response.encode()).decode(),
                              "RelayState": relay_state})
        body = ("<form method=post action=\"{}\">{}<button type=submit>Continue</button></form>"
                "<script>document.forms[0].submit()</script>").format(
            html.escape(authn_request.assertion_consumer_service_url), fields)
        return self.page("Demo IdP: signed in", body)

    def single_logout(self, request):
        try:
            logout_request = self.server.parse_logout_request(request.GET.get("SAMLRequest", ""),
                                                              BINDING_HTTP_REDIRECT).message
        except Exception:
            return self.page("Demo IdP", "<p class=error>This is not a valid SAML LogoutRequest.</p>", status=400)
        self.sessions.pop(request.cookies.get(self.SESSION_COOKIE), None)
        response = webob.Response(status=302, location=logout_response_address(
            self.server, logout_request, request.GET.get("RelayState")))
        response.delete_cookie(self.SESSION_COOKIE)
        return response

    def parsed(self, saml_request):
        """The AuthnRequest, or None for anything that is not one from a
        known SP."""
        try:
            return self.server.parse_authn_request(saml_request, BINDING_HTTP_REDIRECT).message
        except Exception:
            return None

    @staticmethod
    def hidden(fields):
        return "".join("<input type=hidden name=\"{}\" value=\"{}\">".format(name, html.escape(value))
                       for name, value in fields.items() if value is not None)

    @staticmethod
    def page(title, body, status=200):
        return webob.Response(status=status, charset="utf-8", content_type="text/html",
                              text=PAGE.format(title=html.escape(title), body=body))

