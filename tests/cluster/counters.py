"""Claims backends and run counters kept on the test servers, one namespace per test.

A counter records, on a server, how many times each (job, tick) ran and which process ran
it last, so the tests count runs across processes where they happened.
"""
import psycopg
import redis

import vexmora_once as once


def make_claims(kind, servers, namespace):
    if kind == "redis":
        return once.RedisClaims(servers["redis"], prefix=f"{namespace}:claim:")
    return once.PostgresClaims(servers["postgres"], table=f"{namespace}_claims")


def make_counter(kind, servers, namespace):
    return RedisCounter(servers["redis"], namespace) if kind == "redis" else PostgresCounter(
        servers["postgres"], namespace)


class RedisCounter:
    def __init__(self, url, namespace):
        self.client = redis.Redis.from_url(url, socket_timeout=10, decode_responses=True)
        self.key = f"{namespace}:runs"

    def add(self, job, tick, pid):
        self.client.hincrby(self.key, f"{job}|{tick}", 1)
        self.client.hset(self.key + ":pid", f"{job}|{tick}", pid)

    def counts(self, job):
        found = self.client.hgetall(self.key)
        return {k.split("|", 1)[1]: int(v) for k, v in found.items() if k.split("|", 1)[0] == job}

    def runners(self, job):
        found = self.client.hgetall(self.key + ":pid")
        return {k.split("|", 1)[1]: int(v) for k, v in found.items() if k.split("|", 1)[0] == job}


class PostgresCounter:
    def __init__(self, dsn, namespace):
        self.conn = psycopg.connect(dsn, autocommit=True)
        self.table = f"{namespace}_runs"
        self.conn.execute(
            f"CREATE TABLE IF NOT EXISTS {self.table} (job text, tick text, n int, pid int,"
            " PRIMARY KEY (job, tick))")

    def add(self, job, tick, pid):
        self.conn.execute(
            f"INSERT INTO {self.table} VALUES (%s, %s, 1, %s)"
            " ON CONFLICT (job, tick) DO UPDATE SET n = {t}.n + 1, pid = excluded.pid"
            .replace("{t}", self.table), (job, tick, pid))

    def counts(self, job):
        rows = self.conn.execute(f"SELECT tick, n FROM {self.table} WHERE job = %s", (job,))
        return {tick: n for tick, n in rows}

    def runners(self, job):
        rows = self.conn.execute(f"SELECT tick, pid FROM {self.table} WHERE job = %s", (job,))
        return {tick: pid for tick, pid in rows}
