"""Fixtures for tests that talk to HTTPS peers: a session authority that the
sandbox trusts, one that it does not, and peers that close after the test.
Test modules import the fixtures they use by name."""

import pytest

from peers import Authority, Peer, trust

LOCAL_NAMES = ["DNS:localhost", "IP:127.0.0.1"]


@pytest.fixture(scope="session")
def authority(tmp_path_factory):
    return Authority(tmp_path_factory.mktemp("pki"), "zq-test-ca")


@pytest.fixture(scope="session")
def stranger(tmp_path_factory):
    """An authority that no sandbox trusts."""
    return Authority(tmp_path_factory.mktemp("pki-stranger"), "zq-stranger-ca")


@pytest.fixture(scope="session")
def leaf(authority):
    return authority.issue("peer", LOCAL_NAMES)


@pytest.fixture
def peers(leaf):
    """A factory of peers with the trusted certificate; all are closed at the end."""
    made = []

    def make(reply=None, port=0, cert=None):
        kwargs = {"port": port}
        if reply is not None:
            kwargs["reply"] = reply
        peer = Peer(*(cert or leaf), **kwargs)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()


@pytest.fixture
def trusted(deployed, authority):
    """A deployed sandbox that trusts the test authority."""
    trust(deployed, authority)
    return deployed
