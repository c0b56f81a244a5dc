"""The demo's local state: the IdP's signing key and certificate and the
host's cookie secrets, made on first run and kept out of version control."""
import json
import os
import secrets
import subprocess
import types


def make_key_pair(folder, name, days=3650):
    """A private key and a self-signed certificate, as files, and the
    certificate's base64 body (the toolkit's `x509cert`)."""
    key = os.path.join(folder, name + ".key")
    cert = os.path.join(folder, name + ".crt")
    if not (os.path.exists(key) and os.path.exists(cert)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", str(days),
                        "-subj", "/CN=" + name, "-keyout", key, "-out", cert], check=True, capture_output=True)
        os.chmod(key, 0o600)
    with open(cert) as pem:
        body = "".join(line.strip() for line in pem if "CERTIFICATE" not in line)
    return types.SimpleNamespace(key_file=key, cert_file=cert, cert=body)


def load(folder):
    """The state in `folder`, made there first where missing."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    secrets_file = os.path.join(folder, "secrets.json")
    if not os.path.exists(secrets_file):
        fresh = {"session": secrets.token_hex(32), "auth_ticket": secrets.token_hex(32)}
        descriptor = os.open(secrets_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as out:
            json.dump(fresh, out)
    with open(secrets_file) as stored:
        cookie_secrets = json.load(stored)
    return types.SimpleNamespace(idp_keys=make_key_pair(folder, "demo-idp"), secrets=cookie_secrets)
