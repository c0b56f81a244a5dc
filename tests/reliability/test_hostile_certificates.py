"""Certificate texts the start-up expiry check cannot read, each in a child
process with a time budget: certificates_of answers None for them, and
validate_all writes no expiry record (the toolkit judges them as before)."""
import base64
import logging

import pytest

from tests.integration import peers
from tests.reliability.child import in_child


def der_of(cert):
    return base64.b64decode(cert)


def garbled_not_after(cert, replacement):
    """The DER with its notAfter UTCTime's 13 characters replaced (the
    second UTCTime of the certificate)."""
    der = der_of(cert)
    first = der.index(b"\x17\x0d")
    second = der.index(b"\x17\x0d", first + 15)
    return base64.b64encode(der[:second + 2] + replacement + der[second + 15:]).decode()


HOSTILE = {
    "truncated": lambda cert: cert[:len(cert) // 2],
    "length beyond the data": lambda cert: base64.b64encode(b"\x30\x84\x7f\xff\xff\xff" + der_of(cert)[4:]).decode(),
    "indefinite length": lambda cert: base64.b64encode(b"\x30\x80" + der_of(cert)[4:]).decode(),
    "five length bytes": lambda cert: base64.b64encode(b"\x30\x85\x00\x00\x00\x01\x00" + der_of(cert)[4:]).decode(),
    "high tag number": lambda cert: base64.b64encode(b"\x1f\x81\x01\x00").decode(),
    "month 13": lambda cert: garbled_not_after(cert, b"211301000000Z"),
    "not digits": lambda cert: garbled_not_after(cert, b"2101010000+0Z"),
    "no Z": lambda cert: garbled_not_after(cert, b"2101010000000"),
    "not base64": lambda cert: "%%" + cert,
    "padding inside": lambda cert: cert[:8] + "=" + cert[8:],
    "PEM header only": lambda cert: "-----BEGIN CERTIFICATE" + cert,
    # A quarter of a megabyte: the toolkit's own formatting of so long a text
    # takes a second when the sanitizers' allocator serves the interpreter.
    "256 kB of zeros": lambda cert: "A" * (256 * 1024),
    "256 kB of sequence headers": lambda cert: base64.b64encode(b"\x30\x84\x00\x0f\xff\xfa" * 32768).decode(),
    "lone surrogate": lambda cert: cert + "\udcff",
}


def read_in_child(idp_cert, hostile):
    from quarvel.auth import saml
    record = peers.idp_entry("idp1", idp_cert)
    record["settings"]["sp"]["x509certNew"] = hostile
    found = [(where, not_after) for where, _, not_after in saml.certificates_of(record)]
    records = []
    handler = logging.Handler()
    handler.emit = lambda log: records.append(log.getMessage())
    logging.getLogger("quarvel").addHandler(handler)
    saml.SamlAuthLoader(peers.auth_settings({"idp1": record})).validate_all()
    return found, [text for text in records if ": certificate sp" in text]


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_unreadable_certificate_texts_are_left_to_the_toolkit(idp_keys, name):
    found, expiry_records = in_child(read_in_child, idp_keys.cert, HOSTILE[name](idp_keys.cert))
    assert found[-1] == ("sp x509certNew", None) and found[0][1] is not None
    assert expiry_records == []
