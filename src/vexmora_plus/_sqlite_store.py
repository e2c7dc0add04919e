"""Job states in one SQLite file: the store for one machine, from the standard library.

The file is in WAL mode, so that processes on the same machine may share it (one writer at
a time, readers never blocked), and every commit is synced (``synchronous=FULL``): a
recorded start survives a crash of the process and of the machine.
"""

from __future__ import annotations

import os
import sqlite3
import threading
from collections.abc import Callable, Sequence
from typing import TypeVar

from ._store import (JobState, StoreError, StoreUnavailable, quiesce_for_fork,
                     renew_when_forked, states_by_id, turn)

T = TypeVar("T")

# Connections a forked child inherited from its parent, kept open (see _connection).
_inherited: list[sqlite3.Connection | None] = []

_COLUMNS = ("job_id, schedule, last_tick, last_outcome, next_tick, paused, done, "
            "started_tick")


class SQLiteStore:
    """Job states in the SQLite database at `path` (created when missing).

    `timeout` (seconds) bounds the wait for another process's write lock, and the wait for
    another call of this store (they share one connection). `table` names the table,
    created on first use. A file that is not a usable database, or a row that does not
    parse, raises ``StoreError`` naming the file (and the job); the file is never rewritten.
    A file that cannot be written (read-only, no permission, locked by another process)
    raises ``StoreUnavailable`` naming the file and the cause.
    """

    def __init__(self, path: str | os.PathLike[str], *, timeout: float = 5.0,
                 table: str = "vexmora_jobs") -> None:
        if not table.isidentifier():
            raise ValueError(f"table must be a plain SQL name, not {table!r}")
        self.path = os.fspath(path)
        self.where = f"SQLite file {self.path!r}"
        self.timeout = timeout
        self._table = table
        # One connection, shared by the writer thread and API calls, one statement at a time.
        self._lock = threading.Lock()
        self._conn: sqlite3.Connection | None = None
        self._pid = os.getpid()
        renew_when_forked(self)
        quiesce_for_fork(self)

    def _quiesce(self) -> Callable[[], None]:
        # SQLite keeps the locks of a process's connections to a file in the process: a
        # child copied in the middle of a write would believe the file locked for ever, and
        # its own connection could never write. A fork waits for the write to end.
        self._lock.acquire()
        return self._lock.release

    def _forked(self) -> None:
        self._lock = threading.Lock()  # taken by _quiesce() for the fork

    def _connection(self) -> sqlite3.Connection:
        # Requires the lock.
        if self._pid != os.getpid():
            # Forked: the parent's connection is not ours to use, nor to close (closing its
            # file here would drop the parent's locks on the database); kept, never used.
            _inherited.append(self._conn)
            self._conn, self._pid = None, os.getpid()
        if self._conn is not None:
            return self._conn
        if os.path.exists(self.path) and not os.access(self.path, os.W_OK):
            # SQLite would open it and read it, and fail at the first write.
            raise StoreUnavailable(f"{self.where}: the file is read-only (no write "
                                   "permission); job states cannot be written to it")
        try:
            conn = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None,
                                   check_same_thread=False)
        except sqlite3.Error as error:
            raise StoreUnavailable(f"{self.where}: cannot open it: "
                                   f"{self._cause(error) or error}") from error
        try:
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=FULL")
            conn.execute(
                f"CREATE TABLE IF NOT EXISTS {self._table} ("
                " job_id TEXT PRIMARY KEY, schedule TEXT NOT NULL, last_tick REAL,"
                " last_outcome REAL, next_tick REAL, paused INTEGER NOT NULL DEFAULT 0,"
                " done INTEGER NOT NULL DEFAULT 0, started_tick REAL)")
        except sqlite3.OperationalError as error:
            conn.close()
            cause = self._cause(error)
            if cause is not None:
                raise StoreUnavailable(f"{self.where}: cannot use it: {cause}") from error
            raise StoreError(f"{self.where} is not a usable job store ({error}); the file "
                             "was left as it is") from error
        except sqlite3.DatabaseError as error:
            conn.close()
            raise StoreError(f"{self.where} is not a usable SQLite database ({error}); the "
                             "file was left as it is") from error
        self._conn = conn
        return conn

    def _cause(self, error: sqlite3.Error) -> str | None:
        """Why the file could not be reached or written (a read-only file or folder, missing
        permission, another process's lock), with SQLite's words; None when SQLite's error
        is about something else (the data)."""
        name: str = getattr(error, "sqlite_errorname", "")  # Python 3.11 and later
        text = str(error)
        folder = os.path.dirname(os.path.abspath(self.path))
        if name.startswith("SQLITE_READONLY") or "readonly" in text:
            if name == "SQLITE_READONLY_DIRECTORY" or not os.access(folder, os.W_OK):
                cause = "its folder is read-only (SQLite makes its journal files there)"
            else:
                cause = "the file is read-only"
        elif name.startswith(("SQLITE_BUSY", "SQLITE_LOCKED")) or "locked" in text or (
                "busy" in text):
            cause = "the file is locked by another process"
        elif name.startswith("SQLITE_CANTOPEN") or "unable to open" in text:
            if not os.path.isdir(folder):
                cause = "its folder does not exist"
            elif not os.access(folder, os.W_OK | os.X_OK):
                cause = "permission denied on its folder"
            elif os.path.exists(self.path) and not os.access(self.path, os.R_OK | os.W_OK):
                cause = "permission denied"
            else:
                return text
        elif name == "SQLITE_PERM" or name == "SQLITE_AUTH":
            cause = "permission denied"
        else:
            return None
        return f"{cause} ({text})"

    def _run(self, work: str, body: Callable[[sqlite3.Connection], T]) -> T:
        """Runs `body(conn)` under the lock, turning SQLite's errors into the store's."""
        with turn(self._lock, self.timeout, self.where, work):
            conn = self._connection()
            try:
                return body(conn)
            except sqlite3.OperationalError as error:
                cause = self._cause(error)
                raise StoreUnavailable(f"{self.where}: could not {work}: {cause}" if cause
                                       else f"{self.where}: could not {work} ({error})"
                                       ) from error
            except sqlite3.DatabaseError as error:
                raise StoreError(f"{self.where}: could not {work} ({error}); the file was "
                                 "left as it is") from error
            finally:
                if conn.in_transaction:
                    # Left open by a failure that could not be rolled back: every later
                    # write on the shared connection would fail, so a fresh one is made.
                    conn.close()
                    self._conn = None

    def load_all(self) -> dict[str, JobState]:
        def load(conn: sqlite3.Connection) -> dict[str, JobState]:
            rows = conn.execute(f"SELECT {_COLUMNS} FROM {self._table}").fetchall()
            return states_by_id(self.where, rows)

        return self._run("read the job states", load)

    def save(self, states: Sequence[JobState], *, replace: bool = False) -> None:
        if not states:
            return
        t = self._table
        insert = f"INSERT INTO {t} ({_COLUMNS}) VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(job_id)"
        # `newer`: the written tick is not behind the stored one; only then do the fields
        # that go with a tick (its outcome, the next tick) follow it.
        newer = f"(excluded.last_tick >= {t}.last_tick OR {t}.last_tick IS NULL)"
        statements = [
            f"{insert} DO UPDATE SET"
            f" last_outcome = CASE WHEN {newer} THEN coalesce(excluded.last_outcome,"
            f"   {t}.last_outcome) ELSE {t}.last_outcome END,"
            f" next_tick = CASE WHEN {newer} THEN coalesce(excluded.next_tick,"
            f"   {t}.next_tick) ELSE {t}.next_tick END,"
            f" last_tick = CASE WHEN {newer} THEN coalesce(excluded.last_tick,"
            f"   {t}.last_tick) ELSE {t}.last_tick END,"
            f" started_tick = CASE WHEN {t}.started_tick IS NULL"
            f"   OR excluded.started_tick > {t}.started_tick THEN"
            f"   coalesce(excluded.started_tick, {t}.started_tick) ELSE {t}.started_tick END,"
            f" paused = excluded.paused, done = max(excluded.done, {t}.done)"
            f" WHERE {t}.schedule = excluded.schedule"]
        if replace:
            # First a row of another schedule is written over; the merge that follows then
            # changes nothing, and is what a row of the same schedule gets.
            statements.insert(0, (
                f"{insert} DO UPDATE SET schedule = excluded.schedule,"
                " last_tick = excluded.last_tick, last_outcome = excluded.last_outcome,"
                " next_tick = excluded.next_tick, paused = excluded.paused,"
                " done = excluded.done, started_tick = excluded.started_tick"
                f" WHERE {t}.schedule <> excluded.schedule"))
        rows = [(s.job_id, s.schedule, s.last_tick, s.last_outcome, s.next_tick, int(s.paused),
                 int(s.done), s.started_tick) for s in states]

        def write(conn: sqlite3.Connection) -> None:
            conn.execute("BEGIN IMMEDIATE")
            try:
                for statement in statements:
                    conn.executemany(statement, rows)
                # A COMMIT refused for a lock (a journal that is not WAL, with readers)
                # leaves the transaction open, holding the write lock.
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:  # some errors have rolled it back already
                    try:
                        conn.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass  # the first error says more; _run drops the connection
                raise

        self._run("write job states", write)

    def begin(self, job_id: str, schedule: str, tick: float, window: float = 0.0) -> bool:
        t = self._table

        def mark(conn: sqlite3.Connection) -> bool:
            cursor = conn.execute(
                f"UPDATE {t} SET started_tick = ? WHERE job_id = ? AND schedule = ?"
                " AND (started_tick IS NULL OR started_tick < ?)"
                " AND (last_tick IS NULL OR last_tick < ?)",
                (tick, job_id, schedule, tick - window, tick - window))
            return cursor.rowcount == 1

        return self._run(f"record the start of job {job_id!r}", mark)

    def delete(self, job_id: str) -> None:
        def forget(conn: sqlite3.Connection) -> None:
            conn.execute(f"DELETE FROM {self._table} WHERE job_id = ?", (job_id,))

        self._run(f"delete job {job_id!r}", forget)

    def close(self) -> None:
        with self._lock:
            if self._pid != os.getpid():
                _inherited.append(self._conn)
            elif self._conn is not None:
                self._conn.close()
            self._conn = None

    def __repr__(self) -> str:
        return f"SQLiteStore({self.path!r})"
