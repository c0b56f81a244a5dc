class Error(Exception):
    pass


def cleanup_callbacks():
    pass


class KeysManager:
    pass


class Key:
    pass


class KeyFormat:
    PEM = 0
    CERT_PEM = 1


class KeyDataType:
    TRUSTED = 0


class KeyData:
    AES = DES = None


class EncryptionContext:
    pass


class SignatureContext:
    pass


class Transform:
    pass


def enable_debug_trace(enabled):
    pass
