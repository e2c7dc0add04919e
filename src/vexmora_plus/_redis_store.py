"""Job states in Redis: one hash per job and a set of the ids, changed by Lua scripts so that
every merge and every recorded start is one atomic step on the server."""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TypeVar, Union

from ._store import JobState, StoreError, StoreUnavailable, checked_state, number

if TYPE_CHECKING:
    import redis

T = TypeVar("T")

# One call for a whole flush. KEYS: the set of ids, then each row's hash. ARGV: replace ("1":
# a row of another schedule is written over; one of the same schedule is merged) or "0",
# then for each row: job id, schedule, last_tick, last_outcome, next_tick, paused, done,
# started_tick ("" for none). Returns the keys left alone because they hold something other
# than a hash (another writer's key under the prefix): an error would end the script half
# way, and every later flush at the same row.
_SAVE = """
local kind = redis.call('TYPE', KEYS[1])['ok']
if kind ~= 'set' and kind ~= 'none' then
  return redis.error_reply('the set of job ids ' .. KEYS[1] .. ' holds a ' .. kind)
end
local replace = ARGV[1] == '1'
local skipped = {}
for i = 2, #KEYS do
  local key = KEYS[i]
  local a = (i - 2) * 8 + 1
  local id, schedule = ARGV[a + 1], ARGV[a + 2]
  local last, outcome, following = ARGV[a + 3], ARGV[a + 4], ARGV[a + 5]
  local paused, done, started = ARGV[a + 6], ARGV[a + 7], ARGV[a + 8]
  kind = redis.call('TYPE', key)['ok']
  local cur = {}
  if kind == 'hash' then
    cur = redis.call('HMGET', key, 'schedule', 'last_tick', 'started_tick')
  end
  if kind ~= 'hash' and kind ~= 'none' then
    skipped[#skipped + 1] = key
  elseif not cur[1] or (replace and cur[1] ~= schedule) then
    redis.call('DEL', key)
    redis.call('HSET', key, 'schedule', schedule, 'last_tick', last, 'last_outcome', outcome,
               'next_tick', following, 'paused', paused, 'done', done, 'started_tick', started)
    redis.call('SADD', KEYS[1], id)
  elseif cur[1] == schedule then
    local old_last = tonumber(cur[2] or '')
    local new_last = tonumber(last)
    if old_last == nil or (new_last ~= nil and new_last >= old_last) then
      if new_last ~= nil then redis.call('HSET', key, 'last_tick', last) end
      if outcome ~= '' then redis.call('HSET', key, 'last_outcome', outcome) end
      if following ~= '' then redis.call('HSET', key, 'next_tick', following) end
    end
    local old_started = tonumber(cur[3] or '')
    local new_started = tonumber(started)
    if new_started ~= nil and (old_started == nil or new_started > old_started) then
      redis.call('HSET', key, 'started_tick', started)
    end
    redis.call('HSET', key, 'paused', paused)
    if done == '1' then redis.call('HSET', key, 'done', '1') end
  end
end
return skipped
"""

# KEYS: the job's hash. ARGV: schedule, tick, tick - window.
_BEGIN = """
local cur = redis.call('HMGET', KEYS[1], 'schedule', 'last_tick', 'started_tick')
if cur[1] ~= ARGV[1] then return 0 end
local since = tonumber(ARGV[3])
local last = tonumber(cur[2] or '')
local started = tonumber(cur[3] or '')
if (last ~= nil and last >= since) or (started ~= nil and started >= since) then return 0 end
redis.call('HSET', KEYS[1], 'started_tick', ARGV[2])
return 1
"""

_FIELDS = ("schedule", "last_tick", "last_outcome", "next_tick", "paused", "done",
           "started_tick")


def _text(value: float | None) -> str:
    return "" if value is None else repr(value)


class RedisStore:
    """Job states in Redis under `prefix` (``pip install vexmora[redis]``).

    `client` is a ``redis://`` URL or a ``redis.Redis`` client. A client made here has
    connect and read timeouts of `timeout` seconds (so that a call to a stopped or hung server
    ends with ``StoreUnavailable``) and retries a broken connection once, at once; a client
    given keeps its own timeouts. A job's key under `prefix` that holds something other than
    a hash (another writer's key) is left alone: that job's state is not written, the others
    are, and a ``WARNING`` record on the ``vexmora`` logger names the key. A recorded start
    is as durable as the server's persistence makes it: with ``appendonly yes`` and
    ``appendfsync always`` it survives a crash of the server too.
    """

    def __init__(self, client: Union[str, "redis.Redis"], *, prefix: str = "vexmora:state:",
                 timeout: float = 5.0) -> None:
        import redis as redis_module
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        self._redis = redis_module
        if isinstance(client, str):
            self._client: redis.Redis = redis_module.Redis.from_url(
                client, socket_connect_timeout=timeout, socket_timeout=timeout,
                retry=Retry(NoBackoff(), 1, supported_errors=(redis_module.ConnectionError,)))
        else:
            self._client = client
        self.prefix = prefix
        self.timeout = timeout
        kwargs = self._client.connection_pool.connection_kwargs
        place = kwargs["path"] if "path" in kwargs else (
            f"{kwargs.get('host', 'localhost')}:{kwargs.get('port', 6379)}")
        self.where = f"Redis at {place} (prefix {prefix!r})"
        self._save = self._client.register_script(_SAVE)
        self._begin = self._client.register_script(_BEGIN)
        self._logger = logging.getLogger("vexmora")
        self._skipping: set[str] = set()  # keys told of as skipped; guarded by _skipping_lock
        self._skipping_lock = threading.Lock()

    def _key(self, job_id: str) -> str:
        return f"{self.prefix}job:{job_id}"

    def _run(self, work: str, body: Callable[[], T]) -> T:
        try:
            return body()
        except (self._redis.ConnectionError, self._redis.TimeoutError, OSError) as error:
            raise StoreUnavailable(f"{self.where}: could not {work} ({error})") from error
        except self._redis.RedisError as error:
            raise StoreError(f"{self.where}: could not {work} ({error})") from error

    def load_all(self) -> dict[str, JobState]:
        def load() -> dict[str, JobState]:
            ids = sorted(_decoded(member) for member in self._client.smembers(
                f"{self.prefix}jobs"))
            pipe = self._client.pipeline(transaction=False)
            for job_id in ids:
                pipe.hmget(self._key(job_id), _FIELDS)
            found: dict[str, JobState] = {}
            for job_id, values in zip(ids, pipe.execute()):
                if values[0] is None:
                    continue  # deleted meanwhile
                last_tick, last_outcome, next_tick, paused, done, started_tick = (
                    number(value) for value in values[1:])
                found[job_id] = checked_state(self.where, job_id, _decoded(values[0]),
                                              last_tick, last_outcome, next_tick, paused, done,
                                              started_tick)
            return found

        return self._run("read the job states", load)

    def save(self, states: Sequence[JobState], *, replace: bool = False) -> None:
        if not states:
            return

        keys = [f"{self.prefix}jobs"] + [self._key(s.job_id) for s in states]
        args: list[str | int] = [int(replace)]
        for s in states:
            args += [s.job_id, s.schedule, _text(s.last_tick), _text(s.last_outcome),
                     _text(s.next_tick), int(s.paused), int(s.done), _text(s.started_tick)]

        def write() -> list[str]:
            return [_decoded(key) for key in self._save(keys=keys, args=args)]

        skipped = self._run("write job states", write)
        # Told once per key, and again once it was written in between.
        with self._skipping_lock:
            new = [key for key in skipped if key not in self._skipping]
            self._skipping.difference_update(keys)
            self._skipping.update(skipped)
        for key in new:
            job_id = key[len(self._key("")):]
            self._logger.warning("job %r: its state was not written to %s: the key %r holds "
                                 "something else (another writer's key?); the other jobs' "
                                 "states were written", job_id, self.where, key,
                                 extra={"job_id": job_id, "key": key})

    def begin(self, job_id: str, schedule: str, tick: float, window: float = 0.0) -> bool:
        return self._run(f"record the start of job {job_id!r}", lambda: bool(self._begin(
            keys=[self._key(job_id)], args=[schedule, repr(tick), repr(tick - window)])))

    def delete(self, job_id: str) -> None:
        def forget() -> None:
            pipe = self._client.pipeline(transaction=True)
            pipe.delete(self._key(job_id))
            pipe.srem(f"{self.prefix}jobs", job_id)
            pipe.execute()

        self._run(f"delete job {job_id!r}", forget)

    def close(self) -> None:
        self._client.close()

    def __repr__(self) -> str:
        return f"RedisStore(prefix={self.prefix!r})"


def _decoded(value: Any) -> str:
    return value.decode(errors="replace") if isinstance(value, bytes) else str(value)
