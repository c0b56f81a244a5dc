import logging

import pytest

from tests.integration.conftest import idp, idp_keys, other_keys  # noqa: F401 - shared fixtures


@pytest.fixture(autouse=True, scope="session")
def quiet_quarvel_logger():
    """The "quarvel" records of hostile calls go nowhere, not to stderr."""
    logger = logging.getLogger("quarvel")
    handler = logging.NullHandler()
    logger.addHandler(handler)
    logger.propagate = False
    yield
    logger.removeHandler(handler)
    logger.propagate = True
