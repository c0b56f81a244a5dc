"""The demo in a real browser, its IdP on another site than its host: sign
in through the IdP's form and out of both, the disabled IdP's failure page,
an off-site return address, and another site posting a captured response."""
import html
import http.client
import http.server
import os
import re
import tempfile
import threading
import urllib.parse

from selenium.webdriver.common.by import By


def sign_in_at_the_idp(browser, username, password):
    browser.find_element(By.NAME, "username").send_keys(username)
    browser.find_element(By.NAME, "password").send_keys(password)
    browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def test_sign_in_through_the_demo_idp(signed_out, demo):
    assert signed_out.find_element(By.ID, "who").text == "Not signed in."
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    assert signed_out.find_element(By.TAG_NAME, "h1").text == "Demo IdP: sign in"
    sign_in_at_the_idp(signed_out, "bob", "bob-demo")
    who = signed_out.find_element(By.ID, "who")
    assert who.text.startswith("Signed in as bob (Bob Marley")
    assert signed_out.current_url == demo.home
    # The demo's terminal shows where the IdP's settings came from, and the
    # operator's record of the login.
    assert re.search(r" INFO quarvel \[user_id=\] Saml IDP demo metadata from {}/metadata loaded: valid until "
                     r"\S+; next refresh in 60 s$".format(re.escape(demo.idp)), demo.log(), re.M)
    assert re.search(r" INFO quarvel \[user_id=bob\] SAML login: IdP demo signed in user bob \(assertion [0-9a-f]{12}\)$",
                     demo.log(), re.M)
    # Run by hand, the screenshot lands in a folder of its own, never over the checkout's.
    folder = os.environ.get("QUARVEL_ARTIFACTS_DIR") or tempfile.mkdtemp(prefix="quarvel-browser-")
    os.makedirs(folder, exist_ok=True)
    assert signed_out.save_screenshot(os.path.join(folder, "demo-signed-in.png"))


def test_sign_out_ends_the_login_here_and_at_the_idp(signed_out, demo):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")
    signed_out.find_element(By.LINK_TEXT, "Sign out").click()
    assert signed_out.find_element(By.ID, "who").text == "Not signed in."
    assert signed_out.current_url == demo.home
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    assert signed_out.find_element(By.TAG_NAME, "h1").text == "Demo IdP: sign in"


def test_the_idps_session_signs_in_again_without_its_form(signed_out, demo):
    """What the sign-out above ends: a local sign-out leaves the IdP's session."""
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "bob", "bob-demo")
    # Signed in first: a sign-out sent while the login's redirects are under way could be overtaken by them.
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as bob")
    signed_out.get(demo.home + "logout")
    assert signed_out.find_element(By.ID, "who").text == "Not signed in."
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as bob")


def test_wrong_password_stays_at_the_idp(signed_out):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "alice", "wrong")
    assert signed_out.find_element(By.CLASS_NAME, "error").text == "Unknown user or wrong password."
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")


def test_the_broken_idp_shows_the_failure_page(signed_out, demo):
    signed_out.find_element(By.LINK_TEXT, "Sign in with broken").click()
    assert signed_out.find_element(By.ID, "idp").text == "broken"
    assert signed_out.current_url.startswith(demo.home + "login/callback/failed?")
    assert signed_out.find_element(By.ID, "error").text == 'Identity provider "broken" is disabled'
    assert re.search(r" WARNING quarvel \[user_id=\] SAML login refused: IdP broken: Identity provider \"broken\" is "
                     r"disabled$", demo.log(), re.M)


def test_a_user_the_host_does_not_know(signed_out):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "carol", "carol-demo")
    assert signed_out.find_element(By.ID, "error").text == "User not found for the SAML response."


def test_an_off_site_return_to_ends_on_this_site(signed_out, demo):
    signed_out.get(demo.home + "login/saml/demo?return_to=https://elsewhere.example/")
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")
    assert signed_out.current_url == demo.home


def captured_response(demo, username, password):
    """The IdP's answer to a login that someone else started (outside this
    browser), taken before it is posted: the fields of its auto-post form."""
    home = urllib.parse.urlsplit(demo.home)
    connection = http.client.HTTPConnection(home.hostname, home.port, timeout=10)
    connection.request("GET", "/login/saml/demo")
    login_url = connection.getresponse().getheader("Location")
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login_url).query))
    idp = urllib.parse.urlsplit(demo.idp)
    connection = http.client.HTTPConnection(idp.hostname, idp.port, timeout=10)
    connection.request("POST", "/sso", urllib.parse.urlencode(dict(query, username=username, password=password)),
                       {"Content-Type": "application/x-www-form-urlencoded"})
    page = connection.getresponse().read().decode()
    return {name: html.unescape(value) for name, value in re.findall(r'name="(\w+)" value="([^"]*)"', page)}


class AttackerSite:
    """Another site whose page auto-posts given fields to the callback."""

    def __init__(self, action, fields):
        inputs = "".join('<input type=hidden name="{}" value="{}">'.format(name, html.escape(value))
                         for name, value in fields.items())
        body = ('<!doctype html><form method=post action="{}">{}</form><script>document.forms[0].submit()</script>'
                .format(html.escape(action), inputs)).encode()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Page)
        self.url = "http://localhost:{}/".format(self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_another_sites_post_of_a_captured_response_signs_nobody_in(signed_out, demo):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")

    attacker = AttackerSite(demo.home + "login/saml/demo/callback", captured_response(demo, "bob", "bob-demo"))
    try:
        signed_out.get(attacker.url)
        assert signed_out.find_element(By.ID, "error").text == (
            "SAML Response refused: it answers a login that was not started in this browser")
    finally:
        attacker.close()
    signed_out.get(demo.home)
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")
