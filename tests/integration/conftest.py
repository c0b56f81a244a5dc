import pytest

from tests.integration import peers


@pytest.fixture(scope="session")
def idp_keys(tmp_path_factory):
    return peers.make_key_pair(str(tmp_path_factory.mktemp("idp-keys")), "test-idp")


@pytest.fixture(scope="session")
def other_keys(tmp_path_factory):
    return peers.make_key_pair(str(tmp_path_factory.mktemp("other-keys")), "other-idp")


@pytest.fixture(scope="session")
def idp(idp_keys):
    return peers.TestIdentityProvider(idp_keys, [peers.toolkit_settings("idp1", idp_keys.cert)])


@pytest.fixture(scope="session")
def redis_server():
    """A real redis-server on a unix socket, for the whole session."""
    from tests.redis_server import RedisServer
    server = RedisServer()
    if server.executable is None:
        pytest.fail("redis-server is not installed (scripts/install-deps.sh installs it)")
    with server:
        yield server
