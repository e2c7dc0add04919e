"""Job states in a PostgreSQL table, shared by every process and host that uses it."""

from __future__ import annotations

import math
import os
import socket
import threading
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

from ._store import (JobState, StoreError, StoreUnavailable, renew_when_forked, states_by_id,
                     turn)

if TYPE_CHECKING:
    import psycopg

T = TypeVar("T")

_COLUMNS = ("job_id, schedule, last_tick, last_outcome, next_tick, paused, done, "
            "started_tick")


class _Watchdog:
    """Ends a call that has no answer by its deadline by shutting its connection's socket.

    libpq waits on the socket for as long as the server says nothing, and a server that is
    stopped or hung (not gone) says nothing for ever: its host's kernel still acknowledges
    every packet and keepalive, so no TCP timeout fires, and ``statement_timeout`` needs the
    server to act. A shut socket makes the wait end at once with an error.

    One call is watched at a time (the store's lock). A thread of its own sleeps until the
    deadline of the call it watches; a call made while it sleeps with a deadline passed
    lets it sleep on and check again then, so that it is woken only when it was idle.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        # Guarded by _cond: the watched call's socket (a duplicate, so that its number is not
        # reused while watched), its deadline, whether it was shut, and the instant the
        # thread sleeps until (inf while it waits for a call).
        self._sock: socket.socket | None = None
        self._deadline = 0.0
        self._fired = False
        self._wakes_at = math.inf
        self._thread: threading.Thread | None = None
        self._stopping = False

    def arm(self, fd: int, seconds: float) -> None:
        sock = socket.socket(fileno=os.dup(fd))
        with self._cond:
            self._sock, self._fired = sock, False
            self._deadline = time.monotonic() + seconds
            if self._thread is None:
                self._stopping = False
                self._thread = threading.Thread(target=self._watch, name="vexmora-pg-watchdog",
                                                daemon=True)
                self._thread.start()
            elif self._deadline < self._wakes_at:
                self._cond.notify()

    def disarm(self) -> bool:
        """Ends the watch; True when the deadline passed and the socket was shut."""
        with self._cond:
            sock, self._sock = self._sock, None
            fired = self._fired
        if sock is not None:
            sock.close()  # the duplicate only: the connection keeps its own
        return fired

    def stop(self) -> None:
        with self._cond:
            thread, self._thread = self._thread, None
            self._stopping = True
            self._cond.notify()
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def _watch(self) -> None:
        with self._cond:
            while not self._stopping:
                if self._sock is None or self._fired:
                    self._wakes_at = math.inf
                    self._cond.wait()
                    continue
                self._wakes_at = self._deadline
                left = self._deadline - time.monotonic()
                if left > 0:
                    self._cond.wait(left)
                    continue
                self._fired = True
                try:
                    self._sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass  # already closed by the peer


class PostgresStore:
    """Job states in the table `table` (created on first use) of the database at `dsn` (a
    libpq connection string or URL), through psycopg 3 (``pip install vexmora[postgres]``).

    `timeout` (seconds) bounds each step of a call: connecting (libpq waits at least 2 s),
    waiting for another call of this store to end, and the call's round trips, which end
    with ``StoreUnavailable`` when the server has not answered within it (a stopped or hung
    server too); ``statement_timeout`` is set to it as well. A connection that broke since
    its last use is replaced once at once, and a failure after that raises
    ``StoreUnavailable``. A forked child makes its own connection.
    """

    def __init__(self, dsn: str, *, table: str = "vexmora_jobs", timeout: float = 5.0) -> None:
        import psycopg as psycopg_module
        from psycopg import sql

        self._psycopg = psycopg_module
        self._sql = sql
        self._table = sql.Identifier(*table.split("."))
        self.table = table
        self.timeout = timeout
        info = psycopg_module.conninfo.conninfo_to_dict(dsn)
        self.where = (f"PostgreSQL at {info.get('host', 'localhost')}:{info.get('port', 5432)}"
                      f" (table {table})")
        options = f"{info.get('options', '')} -c statement_timeout={max(1, int(timeout * 1000))}"
        self._connect_args: dict[str, Any] = {
            "connect_timeout": max(2, math.ceil(timeout)),  # libpq waits at least 2 s
            "options": options.strip(), "autocommit": True}
        self._dsn = dsn
        self._lock = threading.Lock()
        # Guarded by _lock, like the connection whose calls it watches.
        self._watchdog = _Watchdog()
        self._conn: psycopg.Connection[Any] | None = None
        self._pid = os.getpid()
        renew_when_forked(self)

    def _forked(self) -> None:
        # The parent's writer may have held the lock at the fork, in the middle of a write;
        # the watchdog's thread is the parent's (its lock may be held too).
        self._lock = threading.Lock()
        self._watchdog = _Watchdog()

    def _connection(self, work: str) -> psycopg.Connection[Any]:
        # Requires the lock.
        if self._pid != os.getpid():  # forked: the parent's session is not ours to use
            self._conn, self._pid = None, os.getpid()
            self._watchdog = _Watchdog()  # its thread, and maybe its lock, stayed behind
        if self._conn is None or self._conn.closed:
            conn = self._psycopg.connect(self._dsn, **self._connect_args)
            try:
                self._watched(conn, work, self._create_table)
            except BaseException:
                conn.close()
                raise
            self._conn = conn
        return self._conn

    def _create_table(self, conn: psycopg.Connection[Any]) -> None:
        with conn.transaction():
            # Concurrent CREATE TABLE IF NOT EXISTS collide; one at a time.
            conn.execute("SELECT pg_advisory_xact_lock(hashtext(%s))", (self.table,))
            conn.execute(self._sql.SQL(
                "CREATE TABLE IF NOT EXISTS {} ("
                " job_id text PRIMARY KEY, schedule text NOT NULL,"
                " last_tick double precision, last_outcome double precision,"
                " next_tick double precision, paused boolean NOT NULL DEFAULT false,"
                " done boolean NOT NULL DEFAULT false, started_tick double precision)"
            ).format(self._table))

    def _watched(self, conn: psycopg.Connection[Any], work: str,
                 body: Callable[[psycopg.Connection[Any]], T]) -> T:
        """`body(conn)`, or ``StoreUnavailable`` when the server did not answer within the
        timeout (the connection is then unusable). Requires the lock."""
        self._watchdog.arm(conn.fileno(), self.timeout)
        try:
            result = body(conn)
        except BaseException as error:
            if self._watchdog.disarm():
                raise StoreUnavailable(f"{self.where}: could not {work} (no answer within "
                                       f"{self.timeout:g}s)") from error
            raise
        if self._watchdog.disarm():
            conn.close()  # shut as the answer came: the answer holds, the connection does not
        return result

    def _run(self, work: str, body: Callable[[psycopg.Connection[Any]], T]) -> T:
        errors = (self._psycopg.OperationalError, self._psycopg.InterfaceError, OSError)
        with turn(self._lock, self.timeout, self.where, work):
            for attempt in (0, 1):
                fresh = self._conn is None or self._conn.closed
                try:
                    return self._watched(self._connection(work), work, body)
                except StoreUnavailable:
                    self._drop()  # a server that did not answer: not worth a second wait
                    raise
                except errors as error:
                    self._drop()
                    if attempt == 0 and not fresh:
                        continue  # broken since its last use (a server restart): once more
                    raise StoreUnavailable(f"{self.where}: could not {work} ({error})".replace(
                        "\n", " ")) from error
                except self._psycopg.Error as error:
                    raise StoreError(f"{self.where}: could not {work} ({error})") from error
        raise AssertionError("unreachable")

    def _drop(self) -> None:
        if self._conn is not None:
            try:
                self._conn.close()
            except Exception:  # noqa: BLE001 - a broken connection may fail to close
                pass
        self._conn = None

    def load_all(self) -> dict[str, JobState]:
        def load(conn: psycopg.Connection[Any]) -> dict[str, JobState]:
            rows = conn.execute(self._sql.SQL(f"SELECT {_COLUMNS} FROM {{}}").format(
                self._table)).fetchall()
            return states_by_id(self.where, rows)

        return self._run("read the job states", load)

    def save(self, states: Sequence[JobState], *, replace: bool = False) -> None:
        if not states:
            return
        # `newer`: the written tick is not behind the stored one; only then do the fields
        # that go with a tick (its outcome, the next tick) follow it.
        newer = "(excluded.last_tick >= s.last_tick OR s.last_tick IS NULL)"
        updates = [
            " ON CONFLICT (job_id) DO UPDATE SET"
            f" last_outcome = CASE WHEN {newer} THEN coalesce(excluded.last_outcome,"
            "   s.last_outcome) ELSE s.last_outcome END,"
            f" next_tick = CASE WHEN {newer} THEN coalesce(excluded.next_tick,"
            "   s.next_tick) ELSE s.next_tick END,"
            " last_tick = greatest(s.last_tick, excluded.last_tick),"
            " started_tick = greatest(s.started_tick, excluded.started_tick),"
            " paused = excluded.paused, done = s.done OR excluded.done"
            " WHERE s.schedule = excluded.schedule"]
        if replace:
            # First a row of another schedule is written over (the conflict locks the row,
            # the condition is judged on its latest version); the merge that follows then
            # changes nothing, and is what a row of the same schedule gets.
            updates.insert(0, (
                " ON CONFLICT (job_id) DO UPDATE SET schedule = excluded.schedule,"
                " last_tick = excluded.last_tick, last_outcome = excluded.last_outcome,"
                " next_tick = excluded.next_tick, paused = excluded.paused,"
                " done = excluded.done, started_tick = excluded.started_tick"
                " WHERE s.schedule <> excluded.schedule"))
        statements = [self._sql.SQL(
            f"INSERT INTO {{}} AS s ({_COLUMNS}) VALUES (%s,%s,%s,%s,%s,%s,%s,%s){update}"
        ).format(self._table) for update in updates]
        rows = [(s.job_id, s.schedule, s.last_tick, s.last_outcome, s.next_tick, s.paused,
                 s.done, s.started_tick) for s in states]

        def write(conn: psycopg.Connection[Any]) -> None:
            with conn.transaction(), conn.cursor() as cursor:
                for statement in statements:
                    cursor.executemany(statement, rows)

        self._run("write job states", write)

    def begin(self, job_id: str, schedule: str, tick: float, window: float = 0.0) -> bool:
        statement = self._sql.SQL(
            "UPDATE {} SET started_tick = %s WHERE job_id = %s AND schedule = %s"
            " AND (started_tick IS NULL OR started_tick < %s)"
            " AND (last_tick IS NULL OR last_tick < %s)").format(self._table)

        def mark(conn: psycopg.Connection[Any]) -> bool:
            since = tick - window
            return conn.execute(statement, (tick, job_id, schedule, since, since)).rowcount == 1

        return self._run(f"record the start of job {job_id!r}", mark)

    def delete(self, job_id: str) -> None:
        statement = self._sql.SQL("DELETE FROM {} WHERE job_id = %s").format(self._table)

        def forget(conn: psycopg.Connection[Any]) -> None:
            conn.execute(statement, (job_id,))

        self._run(f"delete job {job_id!r}", forget)

    def close(self) -> None:
        with self._lock:  # a call that holds it ends within its bounds
            self._drop()
            if self._pid == os.getpid():
                self._watchdog.stop()

    def __repr__(self) -> str:
        return f"PostgresStore(table={self.table!r})"
