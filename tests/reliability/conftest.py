from tests.integration.conftest import idp, idp_keys, other_keys  # noqa: F401 - shared fixtures
