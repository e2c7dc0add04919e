"""The shape of an asyncio web app: the scheduler starts with the app and stops with it.

The loop and its workers run on their own threads, so the event loop is never blocked. A
tiny HTTP endpoint serves list_jobs() as JSON. Runs for a few seconds, queries itself, exits.
"""
import asyncio
import json

import vexmora

scheduler = vexmora.Scheduler()
cache = {"hits": 0}


@scheduler.every("1s")
def refresh_cache() -> None:
    cache["hits"] += 1


async def handle(reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter) -> None:
    await reader.readuntil(b"\r\n\r\n")
    body = json.dumps(scheduler.list_jobs(), indent=2).encode()
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    await writer.drain()
    writer.close()


async def main() -> None:
    scheduler.start_background()  # on start-up
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    try:
        await asyncio.sleep(3.5)
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /jobs HTTP/1.1\r\nHost: localhost\r\n\r\n")
        response = await reader.read()
        writer.close()
        print(response.decode().split("\r\n\r\n", 1)[1])
        print("cache refreshed", cache["hits"], "times")
    finally:
        server.close()
        await server.wait_closed()
        scheduler.shutdown()  # on exit: waits for the loop and every run in progress


asyncio.run(main())
