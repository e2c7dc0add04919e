"""Job states in a PostgreSQL table, shared by every process and host that uses it."""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

from ._store import JobState, StoreError, StoreUnavailable, renew_when_forked, states_by_id

if TYPE_CHECKING:
    import psycopg

T = TypeVar("T")

_COLUMNS = ("job_id, schedule, last_tick, last_outcome, next_tick, paused, done, "
            "started_tick")


class PostgresStore:
    """Job states in the table `table` (created on first use) of the database at `dsn` (a
    libpq connection string or URL), through psycopg 3 (``pip install vexmora[postgres]``).

    Each connection gets a ``connect_timeout`` and a ``statement_timeout`` of `timeout`
    seconds; a connection that broke since its last use is replaced once at once, and a
    failure after that raises ``StoreUnavailable``. A forked child makes its own connection.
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
        self._conn: psycopg.Connection[Any] | None = None
        self._pid = os.getpid()
        renew_when_forked(self)

    def _forked(self) -> None:
        # The parent's writer may have held the lock at the fork, in the middle of a write.
        self._lock = threading.Lock()

    def _connection(self) -> psycopg.Connection[Any]:
        # Requires the lock.
        if self._pid != os.getpid():  # forked: the parent's session is not ours to use
            self._conn, self._pid = None, os.getpid()
        if self._conn is None or self._conn.closed:
            conn = self._psycopg.connect(self._dsn, **self._connect_args)
            try:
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
            except BaseException:
                conn.close()
                raise
            self._conn = conn
        return self._conn

    def _run(self, work: str, body: Callable[[psycopg.Connection[Any]], T]) -> T:
        errors = (self._psycopg.OperationalError, self._psycopg.InterfaceError, OSError)
        with self._lock:
            for attempt in (0, 1):
                fresh = self._conn is None or self._conn.closed
                try:
                    return body(self._connection())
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
        with self._lock:
            self._drop()

    def __repr__(self) -> str:
        return f"PostgresStore(table={self.table!r})"
