class Error(Exception):
    pass


def cleanup_callbacks():
    pass
