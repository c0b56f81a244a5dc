"""Start-up validation with the real toolkit, then the SSO start view over
the settings it changed."""
import logging

from tests.integration import peers


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


def broken_idps(cert):
    def entry(idp_id, change):
        record = peers.idp_entry(idp_id, cert)
        change(record["settings"])
        return record
    return {
        "no idp cert": entry("no idp cert", lambda settings: settings["idp"].pop("x509cert")),
        "bad sso url": entry("bad sso url",
                             lambda settings: settings["idp"]["singleSignOnService"].update(url="not a url")),
        "no sp entity": entry("no sp entity", lambda settings: settings["sp"].pop("entityId")),
    }


def test_broken_idps_are_disabled_logged_and_refused(idp_keys):
    idps = {"good": peers.idp_entry("good", idp_keys.cert)}
    idps.update(broken_idps(idp_keys.cert))
    idps["no settings"] = {"enabled": True}
    idps["off"] = peers.idp_entry("off", idp_keys.cert, enabled=False)
    auth_settings = peers.auth_settings(idps)

    logger = logging.getLogger("quarvel")
    records = Records()
    logger.addHandler(records)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        from quarvel.auth.saml import SamlAuthLoader
        loader = SamlAuthLoader(auth_settings)
        loader.validate_all()
    finally:
        logger.removeHandler(records)
        logger.setLevel(level)

    assert list(loader.idps) == ["good"]
    assert [idp_id for idp_id, record in idps.items() if not record["enabled"]] == [
        "no idp cert", "bad sso url", "no sp entity", "no settings", "off"]
    # The test certificates last two days: the good IdP's is warned of.
    (level, warning), *lines = records.lines
    assert (level, warning.rsplit(", at ", 1)[0]) == (
        "WARNING", "Saml IDP good: certificate idp x509cert expires in 2 days")
    heads = [(level, line.split("\n")[0]) for level, line in lines]
    assert heads == [("ERROR", "Saml IDP no idp cert config is invalid"),
                     ("ERROR", "Saml IDP bad sso url config is invalid"),
                     ("ERROR", "Saml IDP no sp entity config is invalid"),
                     ("ERROR", "Saml IDP no settings config is invalid"),
                     ("DEBUG", "SAML idp off is disabled")]
    reports = [line.split("\n", 1)[1] for _, line in lines[:4]]
    assert reports[0].endswith("OneLogin_Saml2_Error: Invalid dict settings: "
                               "idp_cert_or_fingerprint_not_found_and_required\n"), reports[0]
    assert reports[1].endswith("OneLogin_Saml2_Error: Invalid dict settings: idp_sso_url_invalid\n")
    assert reports[2].endswith("OneLogin_Saml2_Error: Invalid dict settings: sp_entityId_not_found\n")
    assert "SamlIDPConfig.validate_idp_config" in reports[3] and reports[3].endswith("KeyError: 'settings'\n")
    for report in reports:
        assert report.startswith("Traceback (most recent call last):\n")
        assert report.count('  File "') == 1  # the innermost entry only

    app = peers.host_app(auth_settings)
    for idp_id in ["no idp cert", "bad sso url", "no sp entity", "no settings", "off"]:
        response = app.get("/login/saml/" + idp_id.replace(" ", "%20"))
        assert peers.failed_parameters(response)[1] == [
            ("idp_id", idp_id), ("error_description", 'Identity provider "{}" is disabled'.format(idp_id))]
    assert app.get("/login/saml/good").headers["Location"].startswith(peers.IDP_SSO_URL)
