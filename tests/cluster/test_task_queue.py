"""examples/rq_clock.py end to end: two clock processes, a real RQ worker, one task per tick."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import redis
from rq import Queue

from conftest import ROOT, assert_once_each, wait_until

EXAMPLES = ROOT / "examples"


def test_two_clocks_and_a_worker_run_each_tick_once(servers, tmp_path):
    env = dict(os.environ, VEXMORA_REDIS_URL=servers.redis.url, VEXMORA_DIGEST_EVERY="1s")
    broker = redis.Redis.from_url(servers.redis.url, decode_responses=True)
    broker.delete("digest:runs", "digest:workers")
    rq = Path(sys.executable).with_name("rq")
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log:
        worker = subprocess.Popen(
            [str(rq), "worker", "--url", servers.redis.url, "--path", str(EXAMPLES),
             "--max-idle-time", "3", "digests"],
            env=env, stdout=log, stderr=subprocess.STDOUT)
    clocks = []
    try:
        for _ in range(2):
            clocks.append(subprocess.Popen(
                [sys.executable, str(EXAMPLES / "rq_clock.py")], env=env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            time.sleep(0.4)
        wait_until(lambda: broker.hlen("digest:runs") >= 5, timeout=60, what="five digests")
        for clock in clocks:
            clock.send_signal(signal.SIGTERM)
        for clock in clocks:
            _, err = clock.communicate(timeout=30)
            assert clock.returncode == 0, err
        # The worker drains the queue, then leaves after 3 s without work.
        assert worker.wait(timeout=60) == 0
        queue = Queue("digests", connection=redis.Redis.from_url(servers.redis.url))
        assert queue.count == 0 and queue.started_job_registry.count == 0
    finally:
        for process in clocks + [worker]:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=60)

    counts = {tick: int(n) for tick, n in broker.hgetall("digest:runs").items()}
    assert_once_each(counts, 1, "digests")
    clock_pids = {str(c.pid) for c in clocks}
    ran_on = {who.rsplit(":", 1)[1] for who in broker.hgetall("digest:workers").values()}
    assert not ran_on & clock_pids, "the tasks ran in the worker's processes, not the clocks'"
    assert "digest for" in log_path.read_text()
