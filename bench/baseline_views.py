"""The rest of the add-on in plain Python: the IdP registry, the toolkit's
request record, the response check with its response guard, the return
address, and the two views."""
import hashlib
import heapq
import re
import threading
import time
import urllib.parse

from lxml.etree import XMLSyntaxError
from onelogin.saml2.auth import OneLogin_Saml2_Auth
from onelogin.saml2.errors import OneLogin_Saml2_Error, OneLogin_Saml2_ValidationError
from onelogin.saml2.response import OneLogin_Saml2_Response
from onelogin.saml2.utils import OneLogin_Saml2_Utils
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML
from pyramid.httpexceptions import HTTPFound
from pyramid.security import remember

import xmlsec

from bench.baseline import UserMapping, logger

xmlsec.cleanup_callbacks()

LOGIN_FAILED_URL = "/login/callback/failed"
SAML_LOGIN_SESSION_KEY = "quarvel.saml.login"
ALLOWED_TRANSFORMS = {
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
    "http://www.w3.org/2006/12/xml-c14n11",
    "http://www.w3.org/2006/12/xml-c14n11#WithComments",
    "http://www.w3.org/2001/10/xml-exc-c14n#",
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
}
DS = "{http://www.w3.org/2000/09/xmldsig#}"
VOCABULARIES = ("{http://www.w3.org/2000/09/xmldsig#}", "{http://www.w3.org/2009/xmldsig11#}",
                "{http://www.w3.org/2001/04/xmlenc#}", "{http://www.w3.org/2009/xmlenc11#}")
ENCRYPTED_ASSERTION = "{urn:oasis:names:tc:SAML:2.0:assertion}EncryptedAssertion"
PLAIN_ID = re.compile("#[A-Za-z0-9_.\u0080-\U0010ffff-]+")
MALFORMED = (OneLogin_Saml2_Error, OneLogin_Saml2_ValidationError, xmlsec.Error, XMLSyntaxError)
DEFAULT_MAX_SIZE = 1024 * 1024
SAML = "{urn:oasis:names:tc:SAML:2.0:assertion}"
BEARER = "urn:oasis:names:tc:SAML:2.0:cm:bearer"
BINDING_COOKIE = "quarvel_saml_request_"
DRIFT = 300


class EmbeddedStore:
    def __init__(self):
        self.lock = threading.Lock()
        self.expiries = {}
        self.by_expiry = []

    def record(self, key, now, expires_at):
        with self.lock:
            while self.by_expiry and self.by_expiry[0][0] <= now:
                del self.expiries[heapq.heappop(self.by_expiry)[1]]
            if key in self.expiries:
                return False
            self.expiries[key] = expires_at
            heapq.heappush(self.by_expiry, (expires_at, key))
            return True


EMBEDDED_STORE = EmbeddedStore()


def entry_or(mapping, key, fallback):
    try:
        return mapping[key]
    except KeyError:
        return fallback


def bounded(text, limit):
    return text[:limit] + "\u2026" if isinstance(text, str) and len(text) > limit else text


def refuse(why):
    raise ValueError("SAML Response refused: " + why)


def children(element, tag):
    return [child for child in element if child.tag == tag]


def check_signature(signature, parent):
    signed_info = children(signature, DS + "SignedInfo")
    references = children(signed_info[0], DS + "Reference") if len(signed_info) == 1 else []
    if len(references) != 1:
        refuse("a signature must have exactly one reference")
    uri = references[0].get("URI")
    parent_id = None if parent is None else parent.get("ID")
    if not (uri == "" or (isinstance(uri, str) and PLAIN_ID.fullmatch(uri) and uri[1:] == parent_id)):
        refuse("a signature reference must name the element that holds the signature")
    transforms = [transform for listed in children(references[0], DS + "Transforms")
                  for transform in children(listed, DS + "Transform")]
    for transform in transforms:
        check_transform(transform)
    if len(transforms) > 2:
        refuse("a signature reference has more than two transforms")


def check_transform(transform):
    if transform.get("Algorithm") not in ALLOWED_TRANSFORMS:
        refuse("its signature uses a transform other than enveloped-signature and XML canonicalization")


def check_element(element, parent, counts):
    if any(name.startswith("{") for name in element.keys()):
        refuse("a signature or encryption element carries a namespace-qualified attribute")
    uri = element.get("URI")
    if uri is not None and uri != "" and not PLAIN_ID.fullmatch(uri):
        refuse("it names a URI outside the document")
    tag = element.tag
    if tag == "{http://www.w3.org/2001/04/xmlenc#}CipherReference":
        refuse("encrypted data must carry its CipherValue inline")
    elif tag == DS + "Signature":
        check_signature(element, parent)
    elif tag == DS + "Reference" and (parent is None or parent.tag != DS + "SignedInfo"):
        refuse("a signature reference outside its SignedInfo")
    elif tag in (DS + "Manifest", DS + "Object"):
        refuse("a signature must not carry a Manifest or an Object")
    elif tag == DS + "Transform":
        check_transform(element)
    local = tag[tag.index("}") + 1:]
    if local == "RetrievalMethod":
        if (element.get("Type") != "http://www.w3.org/2001/04/xmlenc#EncryptedKey"
                or not PLAIN_ID.fullmatch(element.get("URI") or "") or len(element)):
            refuse("a RetrievalMethod must name an EncryptedKey in the document, with no transforms")
    elif local == "KeyInfo":
        if any(isinstance(child.tag, str) and not child.tag.startswith(VOCABULARIES) for child in element):
            refuse("a KeyInfo holds an element of neither the signature nor the encryption vocabulary")
    if local in ("RetrievalMethod", "EncryptedKey", "EncryptedData"):
        counts[local] = counts.get(local, 0) + 1
        if counts[local] > 4:
            refuse("it holds more encrypted data, encrypted keys or retrieval methods than SAML uses")


def refuse_crowded_tags(decoded):
    if decoded.startswith(b"\xef\xbb\xbf"):
        decoded = decoded[3:]
    if decoded[:2] in (b"\xfe\xff", b"\xff\xfe") or decoded.startswith(b"\x4c\x6f\xa7\x94") or b"\0" in decoded:
        refuse("it is not XML in UTF-8 or an ASCII-compatible encoding")
    at = 0
    while True:
        at = decoded.find(b"<", at)
        if at < 0:
            return
        if decoded.startswith(b"<!", at) and not decoded.startswith((b"<!--", b"<![CDATA["), at):
            refuse("it has a DOCTYPE")
        for opening, closing in ((b"<!--", b"-->"), (b"<![CDATA[", b"]]>"), (b"<?", b"?>")):
            if decoded.startswith(opening, at):
                close = decoded.find(closing, at + 2)
                at = len(decoded) if close < 0 else close + len(closing)
                break
        else:
            attributes, quote, at = 0, None, at + 1
            while at < len(decoded) and (quote is not None or decoded[at] != 0x3E):
                byte = decoded[at]
                if quote is not None:
                    quote = None if byte == quote else quote
                elif byte in (0x22, 0x27):
                    quote = byte
                elif byte == 0x3D:
                    attributes += 1
                    if attributes > 256:
                        refuse("an element has more than 256 attributes")
                at += 1


def check_structure(document):
    """Whether the document holds an encrypted assertion."""
    encrypted = False
    counts = {}
    pending = [(document, None)]
    while pending:
        element, parent = pending.pop()
        if not isinstance(element.tag, str):
            continue
        if element.tag.startswith(VOCABULARIES):
            check_element(element, parent, counts)
        encrypted = encrypted or element.tag == ENCRYPTED_ASSERTION
        pending.extend((child, element) for child in element)
    return encrypted


class SamlAuthLoader:
    def __init__(self, auth_settings):
        self.idps = {}
        try:
            self.saml_settings = auth_settings["authentication_policies"]["saml"]
        except KeyError:
            raise ValueError("SAML is not configured")
        self.idp_configs = self.saml_settings["identity_providers"]
        self.saml_enabled = self.saml_settings["enabled"]
        self.replay_cache = entry_or(self.saml_settings, "replay_cache", None)

    def load_by_id(self, idp_id):
        if not self.saml_enabled:
            raise ValueError("SAML is disabled")
        try:
            idp_config = self.idp_configs[idp_id]
        except KeyError:
            raise ValueError("IDP is not found")
        if not idp_config["enabled"]:
            raise ValueError('Identity provider "{}" is disabled'.format(idp_id))
        return idp_config


def set_cookie(request, name, value, acs_url, max_age):
    path = urllib.parse.quote(urllib.parse.urlsplit(acs_url).path, safe="".join(
        chr(byte) for byte in range(0x21, 0x7F) if chr(byte) not in ';,"\\'))
    folder = path[:path.rfind("/")] if path.rfind("/") > 0 else "/"
    cookie = "{}={}; Path={}; Max-Age={}; HttpOnly".format(name, value, folder, max_age)
    host = "[::1]" if re.fullmatch(r"\[::1\](:\d*)?", request.host) else request.host.split(":")[0]
    loopback = (host in ("localhost", "[::1]") or host.endswith(".localhost")
                or (host.startswith("127.") and re.fullmatch("[0-9.]+", host)))
    if request.scheme == "https" or loopback:
        cookie += "; Secure; SameSite=None"
    return cookie


def cookie_name(request_id):
    if not isinstance(request_id, str) or not re.fullmatch("[A-Za-z0-9_-]{1,200}", request_id):
        raise ValueError("AuthnRequest ID unfit for a cookie name: " + bounded(str(request_id), 200))
    return BINDING_COOKIE + request_id


def binding_cookies_for_start(request, acs_url, request_id):
    started = sorted((int(value) if value.isdigit() and len(value) < 19 else 0, name)
                     for name, value in request.cookies.items() if name.startswith(BINDING_COOKIE))
    dropped = started[:max(0, len(started) - 4)]
    return ([set_cookie(request, name, "", acs_url, 0) for _, name in dropped]
            + [set_cookie(request, cookie_name(request_id), str(int(time.time())), acs_url, 600)])


def bearer_confirmation_data(document):
    return [data for assertion in children(document, SAML + "Assertion")
            for subject in children(assertion, SAML + "Subject")
            for confirmation in children(subject, SAML + "SubjectConfirmation")
            if confirmation.get("Method") in (None, "", BEARER)
            for data in children(confirmation, SAML + "SubjectConfirmationData")]


def answered_request(document, confirmations):
    answered = []
    for data in confirmations:
        if data.get("InResponseTo") and data.get("InResponseTo") not in answered:
            answered.append(data.get("InResponseTo"))
    if not answered and document.get("InResponseTo"):
        answered.append(document.get("InResponseTo"))
    if len(answered) > 1:
        refuse("it answers more than one request (InResponseTo)")
    return answered[0] if answered else None


def is_on_this_site(relay_state, host):
    if not isinstance(relay_state, str) or "\\" in relay_state or any(c < " " or c == "\x7f" for c in relay_state):
        return False
    if relay_state.startswith("/"):
        return not relay_state.startswith("//")
    lowered = relay_state.lower()
    for scheme in ("http://", "https://"):
        site = scheme + host.lower()
        if host and lowered.startswith(site):
            return len(lowered) == len(site) or lowered[len(site)] in "/?#"
    return False


class SamlIDPConfig(UserMapping):
    def __init__(self, idp_config, raw_request, users):
        self.users = users
        self.saml_auth_attribute = idp_config["saml_auth_attribute"]
        self.user_config_attribute = idp_config["user_config_attribute"]
        self.raw_request = raw_request
        self.request = self.map_pyramid_to_saml_request(raw_request)
        self.saml_auth = OneLogin_Saml2_Auth(self.request, idp_config["settings"])
        self.max_saml_response_size = entry_or(idp_config, "max_saml_response_size", DEFAULT_MAX_SIZE)
        self.allow_unsolicited = entry_or(idp_config, "allow_unsolicited", True)
        self.max_assertion_age = entry_or(idp_config, "max_assertion_age", 3600)

    replay_cache = None
    binding_cookie = None

    @staticmethod
    def generate_login(idp_config, raw_request, return_to_url):
        request = SamlIDPConfig.map_pyramid_to_saml_request(raw_request)
        try:
            auth = OneLogin_Saml2_Auth(request, idp_config["settings"])
            login_url = auth.login(return_to_url)
        except (KeyError, AttributeError, OneLogin_Saml2_Error) as error:
            raise ValueError("Invalid configuration: {}".format(error))
        acs_url = auth.get_settings().get_sp_data()["assertionConsumerService"]["url"]
        return login_url, binding_cookies_for_start(raw_request, acs_url, auth.get_last_request_id())

    @staticmethod
    def generate_login_url(idp_config, raw_request, return_to_url):
        request = SamlIDPConfig.map_pyramid_to_saml_request(raw_request)
        try:
            return OneLogin_Saml2_Auth(request, idp_config["settings"]).login(return_to_url)
        except (KeyError, AttributeError, OneLogin_Saml2_Error) as error:
            raise ValueError("Invalid configuration: {}".format(error))

    @staticmethod
    def map_pyramid_to_saml_request(request):
        return {"https": "on" if request.scheme == "https" else "off", "http_host": request.host,
                "script_name": request.path, "request_uri": request.path,
                "get_data": request.GET.copy(), "post_data": request.POST.copy()}

    def _check_posted_response(self):
        post_data = self.request.get("post_data", {})
        if "SAMLResponse" not in post_data:
            return
        posted = post_data["SAMLResponse"]
        if not isinstance(posted, str):
            refuse("it is not a text field")
        if len(posted) > self.max_saml_response_size:
            refuse("it is larger than the limit of {} characters".format(self.max_saml_response_size))
        decoded = OneLogin_Saml2_Utils.b64decode(posted)
        refuse_crowded_tags(decoded)
        try:
            document = OneLogin_Saml2_XML.to_etree(decoded)
        except XMLSyntaxError as error:
            refuse("it is not well-formed XML: {}".format(error))
        if check_structure(document):
            settings = self.saml_auth.get_settings()
            if settings.get_sp_key():
                try:
                    decrypted = OneLogin_Saml2_Response(settings, posted).decrypted_document
                except MALFORMED as error:
                    refuse("its encrypted assertion cannot be decrypted: {}".format(error))
                if decrypted is not None:
                    check_structure(decrypted)
                    document = decrypted
        if document.tag != "{urn:oasis:names:tc:SAML:2.0:protocol}Response":
            return None, None, []
        assertions = children(document, SAML + "Assertion")
        confirmations = bearer_confirmation_data(document)
        return (answered_request(document, confirmations), assertions[0].get("IssueInstant") if assertions else None,
                [data.get("NotOnOrAfter") for data in confirmations if data.get("NotOnOrAfter") is not None])

    def answered_login(self, in_response_to):
        if in_response_to is None:
            if not self.allow_unsolicited:
                refuse("this identity provider's responses must answer a login started here")
            return None
        if not (re.fullmatch("[A-Za-z0-9_-]{1,200}", in_response_to)
                and self.raw_request.cookies.get(BINDING_COOKIE + in_response_to)):
            refuse("it answers a login that was not started in this browser")
        return in_response_to

    def refuse_replayed_assertion(self, issue_instant, not_on_or_after):
        now = OneLogin_Saml2_Utils.now()
        accepted_until = self.saml_auth.get_last_assertion_not_on_or_after()
        if accepted_until is not None:
            window_end = max([accepted_until] + list(map(OneLogin_Saml2_Utils.parse_SAML_to_time, not_on_or_after)))
            window_end += DRIFT
        else:
            if issue_instant is None:
                refuse("its assertion has no IssueInstant")
            issued = OneLogin_Saml2_Utils.parse_SAML_to_time(issue_instant)
            if issued > now + DRIFT:
                refuse("its assertion was issued in the future")
            window_end = issued + self.max_assertion_age + DRIFT
            if window_end <= now:
                refuse("its assertion is older than the maximum assertion age")
        used = "{}\n{}".format(self.saml_auth.get_settings().get_idp_data()["entityId"],
                                self.saml_auth.get_last_assertion_id())
        key = "quarvel:saml:assertion:" + hashlib.sha256(used.encode()).hexdigest()
        if self.replay_cache is None:
            first = EMBEDDED_STORE.record(key, now, window_end)
        else:
            first = self.replay_cache.set(key, "1", nx=True, px=int(min(max(1, (window_end - now) * 1000), 1e15)))
        if not first:
            refuse("its assertion was already used")

    def process_saml_response(self):
        in_response_to, issue_instant, not_on_or_after = self._check_posted_response() or (None, None, [])
        request_id = self.answered_login(in_response_to)
        try:
            self.saml_auth.process_response(request_id)
        except MALFORMED as error:
            raise ValueError(error)
        errors = self.saml_auth.get_errors()
        if errors:
            raise ValueError("{} {}".format(self.saml_auth.get_last_error_reason(), "".join(map(str, errors))))
        if not self.saml_auth.is_authenticated():
            raise ValueError("Not authenticated")
        self.refuse_replayed_assertion(issue_instant, not_on_or_after)
        if request_id is not None:
            acs_url = self.saml_auth.get_settings().get_sp_data()["assertionConsumerService"]["url"]
            self.binding_cookie = set_cookie(self.raw_request, cookie_name(request_id), "", acs_url, 0)

    def get_logout_data(self):
        auth = self.saml_auth
        return {"name_id": auth.get_nameid(), "name_id_format": auth.get_nameid_format(),
                "name_id_nq": auth.get_nameid_nq(), "name_id_spnq": auth.get_nameid_spnq(),
                "session_index": auth.get_session_index()}

    def get_return_to_url(self):
        relay_state = self.raw_request.POST.get("RelayState", "")
        if not isinstance(relay_state, str) or not relay_state:
            return self.saml_auth.redirect_to("/")
        self_url = OneLogin_Saml2_Utils.get_self_url(self.request)
        if not self_url or self_url == relay_state:
            return self.saml_auth.redirect_to("/")
        if not is_on_this_site(relay_state, self.request["http_host"]):
            logger.error("Return address refused as off-site: %r", bounded(relay_state, 200))
            return self.saml_auth.redirect_to("/")
        try:
            return self.saml_auth.redirect_to(urllib.parse.quote(relay_state, safe="".join(map(chr, range(128)))))
        except OneLogin_Saml2_Error as error:
            logger.error(bounded(str(error), 1000))
        return self.saml_auth.redirect_to("/")


def login_failed(idp_id, desc):
    return HTTPFound("{}?idp_id={}&error_description={}".format(
        LOGIN_FAILED_URL, urllib.parse.quote(str(idp_id), safe=""), urllib.parse.quote(bounded(str(desc), 1000), safe="")))


def saml_sso_view(context, request):
    auth_settings = request.registry.settings["auth_settings"]
    idp_id = request.matchdict["idp_id"]
    try:
        idp_config = SamlAuthLoader(auth_settings).load_by_id(idp_id)
    except ValueError as error:
        return login_failed(idp_id, error)
    return_to_url = request.params.get("return_to", "/")
    try:
        login_url, cookies = SamlIDPConfig.generate_login(idp_config, request, return_to_url)
        response = HTTPFound(login_url)
        response.headerlist.extend(("Set-Cookie", cookie) for cookie in cookies)
        return response
    except ValueError as error:
        return login_failed(idp_id, error)


def saml_callback_view(context, request):
    config_storage = request.registry.settings["qvl_settings"]["config_storage"]
    auth_settings = request.registry.settings["auth_settings"]
    idp_id = request.matchdict["idp_id"]
    try:
        loader = SamlAuthLoader(auth_settings)
        idp_config = loader.load_by_id(idp_id)
    except ValueError as error:
        return login_failed(idp_id, error)
    saml = SamlIDPConfig(idp_config, request, config_storage.users)
    saml.replay_cache = loader.replay_cache
    try:
        saml.process_saml_response()
        user_id = saml.get_user_id()
    except ValueError as error:
        return login_failed(idp_id, error)
    response = HTTPFound(saml.get_return_to_url())
    logout_data = saml.get_logout_data()
    request.session.invalidate()
    request.session[SAML_LOGIN_SESSION_KEY] = dict(logout_data, idp_id=idp_id)
    response.headerlist.extend(remember(request, user_id))
    if saml.binding_cookie is not None:
        response.headerlist.append(("Set-Cookie", saml.binding_cookie))
    return response
