"""A lock server that accepts connections and never answers: claims fail fast, never hang."""
import socket
import time

import pytest

import vexmora_once as once


@pytest.fixture
def silent_server():
    """A loopback port whose kernel completes connections that nobody ever answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


@pytest.mark.parametrize("backend, make, limit", [
    ("redis", lambda port: once.RedisClaims(f"redis://127.0.0.1:{port}/0", timeout=0.5), 0.5),
    # libpq's connect_timeout waits at least 2 s.
    ("postgresql", lambda port: once.PostgresClaims(
        f"postgresql://postgres@127.0.0.1:{port}/postgres", timeout=0.5), 2.0),
])
def test_a_silent_server_fails_the_claim_within_its_timeout(silent_server, backend, make, limit):
    claims = make(silent_server)
    started = time.monotonic()
    with pytest.raises(once.ClaimUnavailable) as caught:
        claims.claim("report", "2026-12-12T18:05+00:00", 60)
    took = time.monotonic() - started
    assert str(caught.value).startswith(
        f"could not reach {backend} at 127.0.0.1:{silent_server} to claim 'report' tick "
        "2026-12-12T18:05+00:00 (")
    assert took < limit * 2 + 5, f"the claim took {took:.1f}s"
