"""The Redis backend: one atomic ``SET NX PX`` per claim; the server expires the keys.

Apart from the other backends so that each imports only its own client library, and only
when an object of it is made.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Union

from ._claims import DEFAULT_TIMEOUT, ClaimUnavailable, _describe, process_owner

if TYPE_CHECKING:  # pragma: no cover - only for type checkers
    import redis


class RedisClaims:
    """Claims in Redis: ``SET <prefix><job>:<tick> <owner> NX PX <ttl>``, one atomic command.

    ``client`` is a ``redis://`` URL or a ``redis.Redis`` client. A client made here has
    connect and read timeouts of ``timeout`` seconds and retries a broken connection once, at
    once; a client passed in is used as it is configured. Keys expire on the server.
    """

    def __init__(
        self,
        client: Union[str, "redis.Redis"],
        *,
        prefix: str = "vexmora:",
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        import redis as redis_module
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        self._errors: tuple[type[BaseException], ...] = (redis_module.RedisError, OSError)
        if isinstance(client, str):
            self._client: redis.Redis = redis_module.Redis.from_url(
                client,
                socket_connect_timeout=timeout,
                socket_timeout=timeout,
                retry=Retry(NoBackoff(), 1, supported_errors=(redis_module.ConnectionError,)),
            )
        else:
            self._client = client
        self.prefix = prefix
        self.timeout = timeout
        kwargs = self._client.connection_pool.connection_kwargs
        if "path" in kwargs:
            self.where = f"redis at {kwargs['path']}"
        else:
            self.where = f"redis at {kwargs.get('host', 'localhost')}:{kwargs.get('port', 6379)}"

    def key(self, job: str, tick: str) -> str:
        return f"{self.prefix}{job}:{tick}"

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        key = self.key(job, tick)
        me = process_owner()
        try:
            if self._client.set(key, me, nx=True, px=max(1, int(ttl * 1000))):
                return True
            holder = self._client.get(key)
        except self._errors as exc:
            raise ClaimUnavailable(
                f"could not reach {self.where} to claim {job!r} tick {tick} ({_describe(exc)})"
            ) from exc
        return holder is not None and _text(holder) == me

    def owner(self, job: str, tick: str) -> str | None:
        """Who holds the claim of ``(job, tick)``, or None (never claimed, or expired)."""
        value = self._client.get(self.key(job, tick))
        return None if value is None else _text(value)

    def close(self) -> None:
        self._client.close()


def _text(value: Any) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)
