"""vexmora as the clock of a task queue: each tick enqueues one RQ task, workers run it.

Run this clock in as many processes (or containers) as you like: vexmora_once lets one of
them enqueue each tick, and any number of RQ workers, on any host that reaches the Redis
broker, execute the tasks.

    export VEXMORA_REDIS_URL=redis://127.0.0.1:6379/0
    python examples/rq_clock.py &                                   # one or more clocks
    rq worker --url "$VEXMORA_REDIS_URL" --path examples digests    # one or more workers

VEXMORA_DIGEST_EVERY sets the interval (default "1m"). The clock stops on SIGINT or SIGTERM.
"""
import os
import signal

import redis
from rq import Queue

import vexmora
import vexmora_once
from rq_tasks import send_digest

REDIS_URL = os.environ["VEXMORA_REDIS_URL"]
EVERY = os.environ.get("VEXMORA_DIGEST_EVERY", "1m")

queue = Queue("digests", connection=redis.Redis.from_url(REDIS_URL))
claims = vexmora_once.RedisClaims(REDIS_URL)  # the broker doubles as the lock server
scheduler = vexmora.Scheduler(max_workers=2)


@vexmora_once.every(scheduler, claims, EVERY, max_retries=2, retry_backoff=1.0)
def enqueue_digest() -> None:
    tick = vexmora_once.current_tick()
    assert tick is not None  # always set inside a job that vexmora_once wraps
    # The tick in the task id names the run, on the worker's side too.
    queue.enqueue(send_digest, tick, job_id=f"digest-{tick.replace(':', '')}")


# Wait for SIGINT/SIGTERM with both blocked, so that the scheduler's threads never see them.
stop_signals = {signal.SIGINT, signal.SIGTERM}
signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
scheduler.start_background()
print(f"clock {os.getpid()}: enqueuing a digest every {EVERY}", flush=True)
signal.sigwait(stop_signals)
scheduler.shutdown()
