"""Two identical Pyramid hosts, one on our views and one on the plain-Python
ones, with the real toolkit, and a pysaml2 IdP whose signed responses they
both check."""
import base64
import tempfile
import types
import urllib.parse

from onelogin.saml2.settings import OneLogin_Saml2_Settings
from pyramid.config import Configurator
from pyramid.session import SignedCookieSessionFactory
from saml2 import BINDING_HTTP_REDIRECT
import webob
import webtest

from bench import baseline_views
from demo import host, idp, state
from quarvel.auth import saml
from quarvel.views.login import portal

SITE = "https://sp.example"
IDP_URL = "https://idp.example"


class Host:
    def __init__(self, views, settings, storage):
        config = Configurator(settings={"auth_settings": settings, "qvl_settings": {"config_storage": storage}})
        config.set_session_factory(SignedCookieSessionFactory("bench-only-session-secret"))
        config.set_security_policy(host.SecurityPolicy("bench-only-secret"))
        config.add_route("saml_sso", "/login/saml/{idp_id}")
        config.add_route("saml_callback", "/login/saml/{idp_id}/callback")
        config.add_view(views.saml_sso_view, route_name="saml_sso")
        config.add_view(views.saml_callback_view, route_name="saml_callback", request_method="POST")
        self.app = webtest.TestApp(config.make_wsgi_app(),
                                   extra_environ={"HTTP_HOST": "sp.example", "wsgi.url_scheme": "https"})
        self.form = None

    def sso_start(self):
        return self.app.get("/login/saml/bench", params={"return_to": "/reports"}).headers["Location"]

    def callback(self):
        return self.app.post("/login/saml/bench/callback", self.form).headers["Location"]

    def whole_login(self):
        self.sso_start()
        self.callback()


class HostPair:
    def __init__(self):
        self.key_folder = tempfile.TemporaryDirectory(prefix="quarvel-bench-")  # pysaml2 signs from the files
        keys = state.make_key_pair(self.key_folder.name, "bench-idp", days=2)
        settings = host.toolkit_settings(SITE, "bench", IDP_URL + "/metadata", IDP_URL + "/sso", keys.cert)
        metadata = OneLogin_Saml2_Settings(settings, sp_validation_only=True).get_sp_metadata()
        self.idp = idp.saml_server(IDP_URL + "/metadata", IDP_URL + "/sso", keys, [metadata])
        auth_settings = {"authentication_policies": {"saml": {"enabled": True, "identity_providers": {"bench": {
            "enabled": True, "saml_auth_attribute": idp.MAIL, "user_config_attribute": "email",
            "settings": settings}}}}}
        self.idp_config = auth_settings["authentication_policies"]["saml"]["identity_providers"]["bench"]
        self.storage = types.SimpleNamespace(users={})
        self.ours = Host(portal, auth_settings, self.storage)
        self.plain = Host(baseline_views, auth_settings, self.storage)

    def set_users(self, users, user_id):
        """The user table, and a signed response for `user_id` that both
        hosts must accept."""
        self.storage.users = users
        login_url = self.ours.sso_start()
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login_url).query))
        request = self.idp.parse_authn_request(query["SAMLRequest"], BINDING_HTTP_REDIRECT).message
        response = idp.authn_response(self.idp, request, users[user_id].email.lower())
        form = {"SAMLResponse": base64.b64encode(response.encode()).decode(), "RelayState": query["RelayState"]}
        for side in (self.ours, self.plain):
            side.form = form
            location = side.callback()
            if location != SITE + "/reports":
                raise AssertionError("the benchmark's login failed: " + location)

    def response_guard(self):
        """Our response guard alone, on the signed response of the last
        `set_users`, as the callback runs it."""
        request = webob.Request.blank("/login/saml/bench/callback", POST=self.ours.form,
                                      environ={"HTTP_HOST": "sp.example", "wsgi.url_scheme": "https"})
        return saml.SamlIDPConfig(self.idp_config, request, self.storage.users)._refuse_hostile_response
