"""The claim backends on real servers: who wins, expiry, housekeeping, forked children."""
import os
import subprocess
import sys
import textwrap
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


def rows_of(servers, namespace):
    with psycopg.connect(servers.postgres.dsn, autocommit=True) as conn:
        return {tick for (tick,) in conn.execute(f"SELECT tick FROM {namespace}_claims")}


def test_postgres_housekeeping_passes_a_row_another_session_holds(servers, namespace):
    claims = make("postgres", servers, namespace, timeout=0.3, housekeeping_every=0)
    assert claims.claim("report", "old", 0.05)
    time.sleep(0.2)
    claims.close()  # the next claim starts on a fresh connection
    with psycopg.connect(servers.postgres.dsn) as holder:  # a transaction stays open
        holder.execute(f"SELECT * FROM {namespace}_claims WHERE tick = 'old' FOR UPDATE")
        assert claims.claim("report", "new", 60) is True
        assert claims.owner("report", "new") == once.process_owner()
        assert rows_of(servers, namespace) == {"old", "new"}
    claims.claim("report", "newer", 60)
    assert rows_of(servers, namespace) == {"new", "newer"}
    claims.close()


@pytest.mark.parametrize("failure, ends_session", [
    ("RAISE EXCEPTION 'no deleting here'", False),
    ("PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5)", True),
])
def test_postgres_housekeeping_failures_never_decide_a_claim(servers, namespace, failure,
                                                             ends_session):
    first = make("postgres", servers, namespace, timeout=2.0, housekeeping_every=0)
    assert first.claim("report", "T0", 60)
    with psycopg.connect(servers.postgres.dsn, autocommit=True) as conn:
        conn.execute(f"CREATE SEQUENCE {namespace}_sweeps")
        conn.execute(
            f"CREATE FUNCTION {namespace}_refuse() RETURNS trigger LANGUAGE plpgsql AS $$"
            f" BEGIN PERFORM nextval('{namespace}_sweeps'); {failure}; RETURN NULL; END $$")
        conn.execute(f"CREATE TRIGGER refuse BEFORE DELETE ON {namespace}_claims"
                     f" FOR EACH STATEMENT EXECUTE FUNCTION {namespace}_refuse()")

        def sweeps():
            return conn.execute(f"SELECT last_value FROM {namespace}_sweeps").fetchone()[0]

        first.close()
        assert first.claim("report", "T1", 60) is True   # on a fresh connection
        # A connection that still works is kept; a broken one is let go, for a new one.
        assert (first._conn is None) == ends_session
        assert first.claim("report", "T2", 60) is True
        assert sweeps() == 2
        # The next attempt waits for the next housekeeping interval.
        later = make("postgres", servers, namespace, timeout=2.0, housekeeping_every=3600)
        for tick in ("T3", "T4", "T5"):
            assert later.claim("report", tick, 60) is True
        assert sweeps() == 3
        assert rows_of(servers, namespace) == {"T0", "T1", "T2", "T3", "T4", "T5"}
        assert in_child(lambda: first.claim("report", "T5", 60)) == 0
    first.close()
    later.close()


FORK_WHILE_LOCKED = """
import gc, os, sys, threading, time
import vexmora_once as once

claims = once.PostgresClaims(sys.argv[1], table=sys.argv[2])
assert claims.claim("report", "parent", 60)
session = claims._conn.info.backend_pid
inherited = claims._lock
held, release = threading.Event(), threading.Event()


def hold():
    with claims._lock:  # as a parent thread in the middle of a claim
        held.set()
        release.wait()


threading.Thread(target=hold, daemon=True).start()
held.wait()
pid = os.fork()
if pid == 0:
    # Should the child replace the lock only when a thread notices the new pid, pause the
    # first thread in the window where the pid is the child's but the lock still the
    # inherited one, and let a second thread claim meanwhile.
    paused, resume = threading.Event(), threading.Event()

    def tracer(frame, event, arg):
        if (not paused.is_set() and claims._lock is inherited
                and getattr(claims, "_pid", None) == os.getpid()):
            paused.set()
            resume.wait()
        return tracer

    results = []

    def first():
        sys.settrace(tracer)
        results.append(claims.claim("report", "child-1", 60))

    def second():
        results.append(claims.claim("report", "child-2", 60))

    one = threading.Thread(target=first, daemon=True)
    one.start()
    deadline = time.monotonic() + 5
    while not paused.is_set() and one.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    two = threading.Thread(target=second, daemon=True)
    two.start()
    two.join(2)
    resume.set()
    one.join(10)
    two.join(10)
    claims.close()
    gc.collect()  # nothing of the parent's session may be closed from here
    print("child", results, flush=True)
    os._exit(0 if results == [True, True] else 3)
_, status = os.waitpid(pid, 0)
release.set()
assert claims.claim("report", "parent-2", 60)
print("parent", os.waitstatus_to_exitcode(status), claims._conn.info.backend_pid == session,
      flush=True)
"""


def test_postgres_claims_in_a_child_forked_while_a_parent_thread_claims(servers, namespace):
    try:
        out = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(FORK_WHILE_LOCKED), servers.postgres.dsn,
             f"{namespace}_claims"], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"a child hung on the claim lock: {expired.stdout!r}")
    assert out.returncode == 0, out.stderr
    # The child's claims both ran; the parent kept its session (the child never closed it).
    assert out.stdout.split("\n")[:2] == ["child [True, True]", "parent 0 True"], out.stdout
    assert rows_of(servers, namespace) == {"parent", "child-1", "child-2", "parent-2"}
