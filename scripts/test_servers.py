#!/usr/bin/env python3
"""Throw-away Redis and PostgreSQL servers on loopback, for the tests and the benchmarks.

    test_servers.py install            installs redis-server and postgresql with apt-get if
                                       missing (as root; otherwise fails, saying what to run)
    test_servers.py run -- CMD ARGS    starts both servers on free 127.0.0.1 ports under a
                                       temporary directory, runs CMD with VEXMORA_REDIS_URL and
                                       VEXMORA_POSTGRES_DSN set, stops both, exits with CMD's code

The tests import this file and use RedisServer and PostgresServer directly, so they can stop
and restart a server in the middle of a test. PostgreSQL refuses to run as root: as root the
server runs as the 'postgres' system user that Debian's package creates (or 'nobody').
"""
from __future__ import annotations

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PACKAGES = ["redis-server", "postgresql"]


def redis_binary() -> str | None:
    return shutil.which("redis-server") or (
        "/usr/bin/redis-server" if os.path.exists("/usr/bin/redis-server") else None
    )


def postgres_bindir() -> str | None:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def install() -> None:
    """Installs what is missing with apt-get, keeping the packages from starting services."""
    if redis_binary() and postgres_bindir():
        return
    if os.geteuid() != 0:
        raise SystemExit(
            "test servers: redis-server or postgresql is missing; run:\n"
            "  sudo apt-get update && sudo apt-get install -y " + " ".join(PACKAGES)
        )
    print(f"test servers: installing {' '.join(PACKAGES)}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # A policy-rc.d that says "no" stops the packages from starting system-wide services.
    policy = "/usr/sbin/policy-rc.d"
    made_policy = not os.path.exists(policy)
    if made_policy:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        # apt-wait.sh waits (bounded) while another apt or dpkg holds the package locks.
        here = os.path.dirname(os.path.abspath(__file__))
        apt = [os.path.join(here, "apt-wait.sh"), "apt-get"]
        subprocess.run([*apt, "update", "-qq"], check=True, env=env)
        subprocess.run([*apt, "install", "-y", "-qq", "--no-install-recommends", *PACKAGES],
                       check=True, env=env)
    finally:
        if made_policy:
            os.unlink(policy)
    if not (redis_binary() and postgres_bindir()):
        raise SystemExit("test servers: installed the packages but cannot find the servers")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _wait_for(check, what: str, process: subprocess.Popen[bytes], timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with code {process.returncode} while starting")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start within {timeout}s")
        time.sleep(0.05)


def _stop(process: subprocess.Popen[bytes] | None, sig: int) -> None:
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=20)


class RedisServer:
    """A redis-server on 127.0.0.1 without persistence; stop() and start() keep its port."""

    def __init__(self, workdir: str) -> None:
        self.dir = os.path.join(workdir, "redis")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def _ping(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def start(self) -> None:
        binary = redis_binary()
        if binary is None:
            raise RuntimeError("redis-server is not installed (scripts/test_servers.py install)")
        self.process = subprocess.Popen(
            [binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--daemonize", "no",
             "--logfile", os.path.join(self.dir, "redis.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        _wait_for(self._ping, "redis-server", self.process)

    def stop(self) -> None:
        _stop(self.process, signal.SIGTERM)
        self.process = None


class PostgresServer:
    """A PostgreSQL cluster on 127.0.0.1, trust authentication, user and database 'postgres'."""

    def __init__(self, workdir: str) -> None:
        self.bindir = postgres_bindir()
        if self.bindir is None:
            raise RuntimeError("postgresql is not installed (scripts/test_servers.py install)")
        self.dir = os.path.join(workdir, "postgres")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.process: subprocess.Popen[bytes] | None = None
        self.user: str | None = None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    entry = pwd.getpwnam(name)
                except KeyError:
                    continue
                self.user = name
                os.chmod(workdir, 0o755)
                for path in (self.dir,):
                    os.chown(path, entry.pw_uid, entry.pw_gid)
                break
            else:
                raise RuntimeError("no unprivileged user to run PostgreSQL as")
        subprocess.run(
            [os.path.join(self.bindir, "initdb"), "-D", self.data, "-U", "postgres",
             "-A", "trust", "--no-sync", "-E", "UTF8"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, user=self.user,
            cwd=self.dir,
        )

    @property
    def dsn(self) -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def _ready(self) -> bool:
        done = subprocess.run(
            [os.path.join(self.bindir or "", "pg_isready"), "-q", "-h", "127.0.0.1",
             "-p", str(self.port), "-U", "postgres", "-t", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        return done.returncode == 0

    def start(self) -> None:
        log = open(os.path.join(self.dir, "postgres.log"), "ab")
        self.process = subprocess.Popen(
            [os.path.join(self.bindir or "", "postgres"), "-D", self.data,
             "-p", str(self.port), "-k", self.dir, "-c", "listen_addresses=127.0.0.1",
             "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
             "-c", "max_connections=100"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, user=self.user, cwd=self.dir,
        )
        log.close()
        _wait_for(self._ready, "postgres", self.process)

    def stop(self) -> None:
        _stop(self.process, signal.SIGINT)  # fast shutdown
        self.process = None


class Servers:
    """Both servers in one temporary directory; a context manager that stops and removes them."""

    def __init__(self) -> None:
        self.workdir = tempfile.mkdtemp(prefix="vexmora-servers-")
        self.redis = RedisServer(self.workdir)
        self.postgres = PostgresServer(self.workdir)

    def __enter__(self) -> "Servers":
        try:
            self.redis.start()
            self.postgres.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        try:
            self.redis.stop()
            self.postgres.stop()
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def environ(self) -> dict[str, str]:
        return {"VEXMORA_REDIS_URL": self.redis.url, "VEXMORA_POSTGRES_DSN": self.postgres.dsn}


def main(argv: list[str]) -> int:
    if argv[:1] == ["install"]:
        install()
        return 0
    if argv[:2] == ["run", "--"] and len(argv) > 2:
        install()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        with Servers() as servers:
            env = dict(os.environ, **servers.environ())
            print(f"test servers: {servers.redis.url} {servers.postgres.dsn}", flush=True)
            return subprocess.call(argv[2:], env=env)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
