"""The PostgreSQL backend: one upsert per claim, and a bounded sweep of expired rows.

Apart from the other backends so that each imports only its own client library, and only
when an object of it is made. Its fork handler (a child drops the parent's connections and
locks) is registered when the package is imported.
"""

from __future__ import annotations

import math
import os
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, Callable, Union

from ._claims import DEFAULT_TIMEOUT, ClaimUnavailable, _describe, process_owner

if TYPE_CHECKING:  # pragma: no cover - only for type checkers
    import psycopg


_postgres_claims: weakref.WeakSet[PostgresClaims] = weakref.WeakSet()
# The parent's connections, kept unused in a forked child: closing one there (or letting
# it be collected and closed) would end the parent's session on the shared socket.
_inherited_connections: list[Any] = []


def _forget_parent_state() -> None:
    # Runs in a forked child before any other thread exists there, so no thread of the child
    # can take a lock that a parent thread held at the fork, nor use the parent's session.
    for claims in list(_postgres_claims):
        claims._lock = threading.Lock()
        if claims._conn is not None:
            _inherited_connections.append(claims._conn)
            claims._conn = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent_state)


class PostgresClaims:
    """Claims in a PostgreSQL table with a primary key on ``(job, tick)``.

    A claim is one ``INSERT ... ON CONFLICT DO UPDATE ... WHERE <the old claim expired>``:
    the row comes back only to the process that now holds the tick. Expired rows are deleted
    by a housekeeping step, run by each backend object at most once every
    ``housekeeping_every`` seconds and removing at most ``housekeeping_limit`` rows at a time
    (skipping rows that another session has locked). Housekeeping runs after the claim and
    never changes its outcome: when it fails, it is tried again ``housekeeping_every``
    seconds later, and a connection it left broken is replaced at the next claim. A forked
    child makes its own connection.

    ``conninfo`` is a libpq connection string or URL, or a function returning a new
    autocommit ``psycopg.Connection``. A connection made here gets ``connect_timeout`` (libpq
    waits at least 2 s) and a ``statement_timeout`` of ``timeout`` seconds. The table is
    created on first use unless ``create_table=False``.
    """

    def __init__(
        self,
        conninfo: Union[str, Callable[[], "psycopg.Connection[Any]"]],
        *,
        table: str = "vexmora_claims",
        timeout: float = DEFAULT_TIMEOUT,
        create_table: bool = True,
        housekeeping_every: float = 60.0,
        housekeeping_limit: int = 1000,
    ) -> None:
        import psycopg as psycopg_module
        from psycopg import sql

        self._psycopg = psycopg_module
        self._errors: tuple[type[BaseException], ...] = (psycopg_module.Error, OSError)
        self._table = sql.Identifier(*table.split("."))
        self.table = table
        self.timeout = timeout
        self._create_table = create_table
        self.housekeeping_every = housekeeping_every
        self.housekeeping_limit = housekeeping_limit
        self._next_housekeeping = 0.0
        self._conn: psycopg.Connection[Any] | None = None
        self._lock = threading.Lock()
        _postgres_claims.add(self)
        if isinstance(conninfo, str):
            info = psycopg_module.conninfo.conninfo_to_dict(conninfo)
            self.where = f"postgresql at {info.get('host', 'localhost')}:{info.get('port', 5432)}"
            ms = max(1, int(timeout * 1000))
            extra = {
                "connect_timeout": max(1, math.ceil(timeout)),
                "options": f"{info.get('options', '')} -c statement_timeout={ms}".strip(),
                "autocommit": True,
            }

            def connect() -> psycopg.Connection[Any]:
                return psycopg_module.connect(conninfo, **extra)  # type: ignore[arg-type]

            self._connect = connect
        else:
            self.where = "postgresql"
            self._connect = conninfo

    def _statements(self) -> tuple[Any, Any, Any]:
        from psycopg import sql

        create = sql.SQL(
            "CREATE TABLE IF NOT EXISTS {} ("
            " job text NOT NULL, tick text NOT NULL, owner text NOT NULL,"
            " claimed_at timestamptz NOT NULL DEFAULT now(),"
            " expires_at timestamptz NOT NULL,"
            " PRIMARY KEY (job, tick))"
        ).format(self._table)
        claim = sql.SQL(
            "INSERT INTO {t} AS c (job, tick, owner, expires_at)"
            " VALUES (%s, %s, %s, now() + make_interval(secs => %s))"
            " ON CONFLICT (job, tick) DO UPDATE"
            " SET owner = excluded.owner, claimed_at = now(), expires_at = excluded.expires_at"
            " WHERE c.expires_at < now()"
            " RETURNING owner"
        ).format(t=self._table)
        # SKIP LOCKED: a row another session holds (a claim taking it over) is left for later
        # instead of waiting for it.
        sweep = sql.SQL(
            "DELETE FROM {t} WHERE ctid = ANY(ARRAY("
            " SELECT ctid FROM {t} WHERE expires_at < now() LIMIT %s FOR UPDATE SKIP LOCKED))"
        ).format(t=self._table)
        return create, claim, sweep

    def _connection(self) -> psycopg.Connection[Any]:
        if self._conn is None or self._conn.closed:
            conn = self._connect()
            try:
                conn.autocommit = True
                if self._create_table:
                    create, _, _ = self._statements()
                    # Serialise the creation: concurrent CREATE TABLE IF NOT EXISTS collide.
                    with conn.transaction():
                        conn.execute("SELECT pg_advisory_xact_lock(hashtext(%s))", (self.table,))
                        conn.execute(create)
            except BaseException:
                conn.close()
                raise
            self._conn = conn
        return self._conn

    def _drop(self) -> None:
        if self._conn is not None:
            try:
                self._conn.close()
            except Exception:  # noqa: BLE001 - a broken connection may fail to close
                pass
        self._conn = None

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        me = process_owner()
        with self._lock:
            won = self._claim(job, tick, me, ttl)
            self._housekeeping()
            return won

    def _claim(self, job: str, tick: str, me: str, ttl: float) -> bool:
        for attempt in (0, 1):
            fresh = self._conn is None
            try:
                conn = self._connection()
                _, claim, _ = self._statements()
                row = conn.execute(claim, (job, tick, me, float(ttl))).fetchone()
                if row is not None:
                    return True
                held = conn.execute(self._owner_query(), (job, tick)).fetchone()
                return held is not None and held[0] == me
            except self._errors as exc:
                self._drop()
                # A connection that broke since its last use (server restarted) is
                # replaced once at once; a fresh one that fails is reported.
                if attempt == 0 and not fresh and isinstance(
                    exc, (self._psycopg.OperationalError, self._psycopg.InterfaceError)
                ):
                    continue
                raise ClaimUnavailable(
                    f"could not reach {self.where} to claim {job!r} tick {tick}"
                    f" ({_describe(exc)})"
                ) from exc
        raise AssertionError("unreachable")

    def _housekeeping(self) -> None:
        now = time.monotonic()
        if self._conn is None or now < self._next_housekeeping:
            return
        # Set before the attempt: a failing sweep waits for the next interval too.
        self._next_housekeeping = now + self.housekeeping_every
        _, _, sweep = self._statements()
        try:
            self._conn.execute(sweep, (self.housekeeping_limit,))
        except self._errors:
            # The claim is decided already; expired rows wait for the next sweep.
            if self._conn.closed:
                self._drop()

    def _owner_query(self) -> Any:
        from psycopg import sql

        return sql.SQL("SELECT owner FROM {} WHERE job = %s AND tick = %s").format(self._table)

    def owner(self, job: str, tick: str) -> str | None:
        """Who holds the claim of ``(job, tick)``, or None (never claimed, or swept away)."""
        with self._lock:
            row = self._connection().execute(self._owner_query(), (job, tick)).fetchone()
        return None if row is None else str(row[0])

    def close(self) -> None:
        with self._lock:
            self._drop()
