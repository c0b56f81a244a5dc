"""Two identical Pyramid hosts, one on our views and one on the plain-Python
ones, with the real toolkit, and a pysaml2 IdP whose signed responses they
both check."""
import base64
import collections
import contextlib
import copy
import tempfile
import types

from onelogin.saml2.settings import OneLogin_Saml2_Settings
from onelogin.saml2.utils import OneLogin_Saml2_Utils
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML
import lxml.etree
from pyramid.config import Configurator
from pyramid.session import SignedCookieSessionFactory
from saml2.saml import NAMEID_FORMAT_EMAILADDRESS, NameID
import webob
import webtest
import xmlsec

from bench import baseline_views
from demo import host, idp, state
from quarvel.auth import saml
from quarvel.views.login import portal

SITE = "https://sp.example"
XMLENC = "http://www.w3.org/2001/04/xmlenc#"
XMLDSIG = "http://www.w3.org/2000/09/xmldsig#"
IDP_URL = "https://idp.example"


@contextlib.contextmanager
def toolkit_own_code():
    """The toolkit as it ships, for the yardstick: the functions our module
    replaced for the process (each kept on its class as
    `_quarvel_toolkit_<name>`) put back while the block runs."""
    replaced = []
    for owner in (OneLogin_Saml2_XML, OneLogin_Saml2_Utils):
        for kept in [name for name in vars(owner) if name.startswith("_quarvel_toolkit_")]:
            name = kept[len("_quarvel_toolkit_"):]
            replaced.append((owner, name, vars(owner)[name]))
            setattr(owner, name, vars(owner)[kept])
    try:
        yield
    finally:
        for owner, name, replacement in replaced:
            setattr(owner, name, replacement)


AUTH_TICKET_SECRET = "bench-only-secret"


def wsgi_app(views, settings, storage):
    """A host's application on `views`: our portal module or the yardstick's."""
    config = Configurator(settings={"auth_settings": settings, "qvl_settings": {"config_storage": storage}})
    config.set_session_factory(SignedCookieSessionFactory("bench-only-session-secret"))
    config.set_security_policy(host.SecurityPolicy(AUTH_TICKET_SECRET))
    config.add_route("saml_sso", "/login/saml/{idp_id}")
    config.add_route("saml_callback", "/login/saml/{idp_id}/callback")
    config.add_view(views.saml_sso_view, route_name="saml_sso")
    config.add_view(views.saml_callback_view, route_name="saml_callback", request_method="POST")
    return config.make_wsgi_app()


def toolkit_settings(idp_cert):
    """The toolkit settings of the one IdP record, "bench"."""
    return host.toolkit_settings(SITE, "bench", IDP_URL + "/metadata", IDP_URL + "/sso", IDP_URL + "/slo", idp_cert)


def auth_settings(settings):
    return {"authentication_policies": {"saml": {"enabled": True, "identity_providers": {"bench": {
        "enabled": True, "saml_auth_attribute": idp.MAIL, "user_config_attribute": "email", "settings": settings}}}}}


def identity_provider(keys, settings):
    """The pysaml2 IdP signing with `keys` for the SP of `settings`."""
    metadata = OneLogin_Saml2_Settings(settings, sp_validation_only=True).get_sp_metadata()
    return idp.saml_server(IDP_URL + "/metadata", IDP_URL + "/sso", keys, [metadata])


def signed_form(server, email, encrypted=False):
    """The IdP's POST to the callback: a fresh unsolicited response for
    `email`, so that it can follow any SSO start."""
    response = server.create_authn_response(
        {"mail": [email]}, None, SITE + "/login/saml/bench/callback", SITE + "/saml/metadata",
        name_id=NameID(format=NAMEID_FORMAT_EMAILADDRESS, text=email),
        authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"}, sign_assertion=True,
        encrypt_assertion=encrypted, encrypt_assertion_self_contained=False)
    return {"SAMLResponse": base64.b64encode(str(response).encode()).decode(), "RelayState": "/reports"}


class Host:
    def __init__(self, views, settings, storage, toolkit_code=contextlib.nullcontext):
        self.app = webtest.TestApp(wsgi_app(views, settings, storage),
                                   extra_environ={"HTTP_HOST": "sp.example", "wsgi.url_scheme": "https"})
        self.forms = collections.deque()  # each logs in once: an assertion is never accepted twice
        self.toolkit_code = toolkit_code

    def sso_start(self):
        with self.toolkit_code():
            return self.app.get("/login/saml/bench", params={"return_to": "/reports"}).headers["Location"]

    def callback(self):
        with self.toolkit_code():
            return self.app.post("/login/saml/bench/callback", self.forms.popleft()).headers["Location"]

    def whole_login(self):
        self.sso_start()
        self.callback()


class HostPair:
    """Both hosts, on one IdP record; with `encrypted`, the SP holds a key
    and the IdP encrypts its assertions for it."""

    def __init__(self, encrypted=False):
        self.key_folder = tempfile.TemporaryDirectory(prefix="quarvel-bench-")  # pysaml2 signs from the files
        keys = state.make_key_pair(self.key_folder.name, "bench-idp", days=2)
        settings = toolkit_settings(keys.cert)
        if encrypted:
            sp_keys = state.make_key_pair(self.key_folder.name, "bench-sp", days=2)
            with open(sp_keys.key_file) as key:
                settings["sp"].update(x509cert=sp_keys.cert, privateKey=key.read())
            settings["security"]["wantAssertionsEncrypted"] = True  # and the SP's metadata offers its certificate
        self.encrypted = encrypted
        self.idp = identity_provider(keys, settings)
        both = auth_settings(settings)
        self.saml_section = both["authentication_policies"]["saml"]
        self.idp_config = self.saml_section["identity_providers"]["bench"]
        self.storage = types.SimpleNamespace(users={})
        self.ours = Host(portal, both, self.storage)
        self.plain = Host(baseline_views, both, self.storage, toolkit_own_code)

    def set_users(self, users, user_id, logins):
        """The user table, and for each host `logins` signed responses for
        `user_id` (unsolicited, so that each can follow any SSO start)."""
        self.storage.users = users
        for side in (self.ours, self.plain):
            side.forms.clear()
            for _ in range(logins + 1):
                side.forms.append(signed_form(self.idp, users[user_id].email.lower(), self.encrypted))
            self.guarded_form = side.forms[-1]
            location = side.callback()
            if location != SITE + "/reports":
                raise AssertionError("the benchmark's login failed: " + location)

    def decryption(self):
        """The login's one decryption of the last `set_users`'s encrypted
        assertion, as the guard makes it: the session key unwrapped with the
        SP's key (the EncryptedKey's KeyInfo left out), then the plaintext
        decrypted with it."""
        document = lxml.etree.fromstring(base64.b64decode(self.guarded_form["SAMLResponse"]))
        encrypted_data = document.find(".//{%s}EncryptedData" % XMLENC)
        encrypted_key = copy.deepcopy(encrypted_data.find(".//{%s}EncryptedKey" % XMLENC))
        encrypted_key.remove(encrypted_key.find("{%s}KeyInfo" % XMLDSIG))
        keys = xmlsec.KeysManager()
        keys.add_key(xmlsec.Key.from_memory(self.idp_config["settings"]["sp"]["privateKey"], xmlsec.KeyFormat.PEM))
        algorithm = encrypted_data.find("{%s}EncryptionMethod" % XMLENC).get("Algorithm")
        key_data = xmlsec.KeyData.DES if algorithm.endswith("#tripledes-cbc") else xmlsec.KeyData.AES

        def decrypt():
            session_key = xmlsec.EncryptionContext(keys).decrypt(copy.deepcopy(encrypted_key))
            context = xmlsec.EncryptionContext()
            context.key = xmlsec.Key.from_binary_data(key_data, session_key)
            data = copy.deepcopy(encrypted_data)
            del data.attrib["Type"]
            return context.decrypt(data)
        return decrypt

    def response_guard(self):
        """Our response guard alone, on the signed (and, for an encrypted
        pair, encrypted) response of the last `set_users`, as the callback
        runs it."""
        request = webob.Request.blank("/login/saml/bench/callback", POST=self.guarded_form,
                                      environ={"HTTP_HOST": "sp.example", "wsgi.url_scheme": "https"})
        return saml.SamlIDPConfig(self.idp_config, request, self.storage.users)._check_posted_response
