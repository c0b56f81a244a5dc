"""Start-up validation with the real toolkit, certificates made by openssl
and a real redis-server: records of the wrong type disable their IdP,
fail_on_invalid_idp refuses start-up, certificates that expire are warned
of while their IdP works as the toolkit lets it, and the replay store is
asked whether it answers."""
import logging

import pytest
import redis

from demo import state
from quarvel.auth.saml import SamlAuthLoader
from tests.integration import peers

PAST, FAR = ("20200101000000Z", "20210101000000Z"), ("20200101000000Z", "20600101000000Z")


def validated(auth_settings, caplog):
    """The loader after validate_all, and its "quarvel" records."""
    loader = SamlAuthLoader(auth_settings)
    with caplog.at_level(logging.DEBUG, logger="quarvel"):
        loader.validate_all()
    return loader, [(record.levelname, record.getMessage()) for record in caplog.records]


def test_mistyped_entries_disable_their_idp_and_fail_on_invalid_idp_refuses_start_up(idp_keys, caplog):
    def entry(idp_id, **entries):
        record = peers.idp_entry(idp_id, idp_keys.cert)
        record.update(entries)
        return record
    idps = {"good": entry("good", released_attributes=["mail"]),
            "flag as text": entry("flag as text", allow_unsolicited="no"),
            "no attribute": entry("no attribute", saml_auth_attribute=None)}
    auth_settings = peers.auth_settings(idps, fail_on_invalid_idp=True)
    with pytest.raises(ValueError) as raised:
        validated(auth_settings, caplog)
    assert str(raised.value) == ("SAML start-up refused: invalid identity provider config: flag as text, "
                                 "no attribute")
    errors = [record.getMessage() for record in caplog.records if record.levelname == "ERROR"]
    assert [(error.split("\n")[0], error.rsplit("\n", 2)[-2]) for error in errors] == [
        ("Saml IDP flag as text config is invalid", "ValueError: allow_unsolicited must be True or False"),
        ("Saml IDP no attribute config is invalid", "ValueError: saml_auth_attribute must be a non-empty text")]
    assert [record["enabled"] for record in idps.values()] == [True, False, False]


def test_certificates_that_expire_are_warned_of_and_keep_working(idp_keys, tmp_path, caplog):
    expired = peers.dated_certificate(str(tmp_path), "expired", *PAST)
    fine = peers.dated_certificate(str(tmp_path), "fine", *FAR)  # a GeneralizedTime notAfter
    soon = state.make_key_pair(str(tmp_path), "soon", days=10).cert
    record = peers.idp_entry("idp1", idp_keys.cert)
    record["settings"]["idp"]["x509certMulti"] = {"signing": [fine, soon],
                                                  "encryption": [expired]}
    record["settings"]["sp"].update(x509cert=expired, x509certNew=soon)
    loader, records = validated(peers.auth_settings({"idp1": record}), caplog)
    at = [(level, text.rsplit(", at ", 1)[0]) for level, text in records]
    assert at == [
        ("WARNING", "Saml IDP idp1: certificate idp x509cert expires in 2 days"),  # the test keys' two days
        ("WARNING", "Saml IDP idp1: certificate idp x509certMulti signing[1] expires in 10 days"),
        ("ERROR", "Saml IDP idp1: certificate idp x509certMulti encryption[0] expired at 2021-01-01 00:00:00 UTC"),
        ("ERROR", "Saml IDP idp1: certificate sp x509cert expired at 2021-01-01 00:00:00 UTC"),
        ("WARNING", "Saml IDP idp1: certificate sp x509certNew expires in 10 days")]
    # The toolkit does not look at validity: the IdP stays enabled and its logins start.
    assert list(loader.idps) == ["idp1"] and record["enabled"] is True
    location = peers.host_app(peers.auth_settings({"idp1": record})).get("/login/saml/idp1").headers["Location"]
    assert location.startswith(peers.IDP_SSO_URL)


@pytest.mark.parametrize("store, message", [
    ("running", None),
    ("running client", None),
    ("stopped", "SAML replay_cache does not answer: ConnectionError: "),
    ("stopped client", "SAML replay_cache does not answer: ConnectionError: "),
    ("redis://localhost:notaport/0", "SAML replay_cache is malformed: ValueError: "),
    ("http://localhost:6379/0", "SAML replay_cache is malformed: a text that is not a redis://, rediss:// or "
                                "unix:// URL"),
])
def test_the_replay_store_must_be_well_formed_and_answer(idp_keys, redis_server, tmp_path, caplog, store, message):
    url = {"running": redis_server.url, "stopped": "unix://{}".format(tmp_path / "stopped.sock")}
    name = store.split(" ")[0]
    replay_cache = redis.Redis.from_url(url[name], socket_timeout=2) if store.endswith(" client") else \
        url.get(name, store)
    record = peers.idp_entry("idp1", idp_keys.cert)
    loader, records = validated(peers.auth_settings({"idp1": record}, replay_cache=replay_cache), caplog)
    errors = [text for level, text in records if level == "ERROR"]
    if message is None:
        assert errors == []
    else:
        assert len(errors) == 1 and errors[0].startswith(message), errors
    assert list(loader.idps) == ["idp1"]  # logins fail closed at the callback, as before
