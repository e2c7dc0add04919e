"""The claim backends on real servers: who wins, expiry, housekeeping, forked children."""
import os
import time

import psycopg
import pytest

import vexmora_once as once
from conftest import wait_until

BACKENDS = ["redis", "postgres"]


def make(backend, servers, namespace, **options):
    if backend == "redis":
        return once.RedisClaims(servers.redis.url, prefix=f"{namespace}:", **options)
    return once.PostgresClaims(servers.postgres.dsn, table=f"{namespace}_claims", **options)


def in_child(action):
    """Runs `action()` in a forked child (another claim owner); returns its result, 0-255."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = int(action())
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("backend", BACKENDS)
def test_first_claim_wins_and_expires(servers, namespace, backend):
    claims = make(backend, servers, namespace)
    assert claims.claim("report", "T1", 60)
    assert claims.owner("report", "T1") == once.process_owner()
    assert claims.claim("report", "T1", 60)  # held by this process already
    # Another process (a forked child, on its own connection) loses T1 and wins T2.
    assert in_child(lambda: claims.claim("report", "T1", 60)) == 0
    assert in_child(lambda: claims.claim("report", "T2", 60)) == 1
    assert claims.owner("report", "T2") not in (None, once.process_owner())
    assert claims.claim("other_job", "T1", 60)  # the job name is part of the key
    # An expired claim can be taken again.
    assert claims.claim("report", "T3", 0.2)
    time.sleep(0.4)
    assert in_child(lambda: claims.claim("report", "T3", 60)) == 1
    assert claims.claim("report", "T4", 60)  # the parent's connection survived the forks
    claims.close()


def test_postgres_housekeeping_deletes_expired_claims_in_bounded_steps(servers, namespace):
    claims = make("postgres", servers, namespace, housekeeping_every=0, housekeeping_limit=5)
    for i in range(12):
        claims.claim("report", f"old{i}", 0.05)
    time.sleep(0.2)
    with psycopg.connect(servers.postgres.dsn, autocommit=True) as conn:
        def rows():
            return conn.execute(f"SELECT count(*) FROM {namespace}_claims").fetchone()[0]

        claims.claim("report", "new1", 60)  # sweeps at most 5 expired rows
        assert rows() == 12 + 1 - 5
        for i in range(2, 5):
            claims.claim("report", f"new{i}", 60)
        wait_until(lambda: rows() == 4, timeout=10, what="only the live claims left")
    claims.close()
