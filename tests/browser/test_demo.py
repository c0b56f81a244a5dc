"""The demo in a real browser: sign in through its IdP's form, the disabled
IdP's failure page, and an off-site return address."""
import os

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
    assert signed_out.current_url == demo
    folder = os.environ.get("QUARVEL_ARTIFACTS_DIR", ".")
    os.makedirs(folder, exist_ok=True)
    assert signed_out.save_screenshot(os.path.join(folder, "demo-signed-in.png"))


def test_wrong_password_stays_at_the_idp(signed_out):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "alice", "wrong")
    assert signed_out.find_element(By.CLASS_NAME, "error").text == "Unknown user or wrong password."
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")


def test_the_broken_idp_shows_the_failure_page(signed_out, demo):
    signed_out.find_element(By.LINK_TEXT, "Sign in with broken").click()
    assert signed_out.find_element(By.ID, "idp").text == "broken"
    assert signed_out.current_url.startswith(demo + "login/callback/failed?")
    assert signed_out.find_element(By.ID, "error").text == 'Identity provider "broken" is disabled'


def test_a_user_the_host_does_not_know(signed_out):
    signed_out.find_element(By.LINK_TEXT, "Sign in with demo").click()
    sign_in_at_the_idp(signed_out, "carol", "carol-demo")
    assert signed_out.find_element(By.ID, "error").text == "User not found for the SAML response."


def test_an_off_site_return_to_ends_on_this_site(signed_out, demo):
    signed_out.get(demo + "login/saml/demo?return_to=https://elsewhere.example/")
    sign_in_at_the_idp(signed_out, "alice", "alice-demo")
    assert signed_out.find_element(By.ID, "who").text.startswith("Signed in as alice")
    assert signed_out.current_url == demo
