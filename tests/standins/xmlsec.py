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


class KeyData:
    AES = DES = None


class EncryptionContext:
    pass


def enable_debug_trace(enabled):
    pass
