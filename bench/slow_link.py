#!/usr/bin/env python3
"""A slow link on loopback: a TCP forwarder that delays every byte by the
link's one-way latency and passes no more than its rate, in each direction,
as a mobile uplink does. Prints the port it listens on, then forwards each
connection to TARGET_PORT on 127.0.0.1 until stdin closes.

    slow_link.py TARGET_PORT --delay-ms 40 --mbit 20
"""
import argparse
import asyncio
import os
import sys


async def carry(reader, writer, delay, rate):
    """Bytes from reader to writer: each block leaves once the link has sent
    it (at `rate` bytes a second, one after the other) and `delay` has
    passed since; up to 1 MiB is under way at once."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=64)

    async def deliver():
        while True:
            at, data = await queue.get()
            if data is None:
                break
            await asyncio.sleep(max(0.0, at - loop.time()))
            writer.write(data)
            await writer.drain()
        writer.write_eof()

    delivering = asyncio.ensure_future(deliver())
    link_free = loop.time()
    try:
        while True:
            data = await reader.read(16 << 10)
            if not data:
                break
            link_free = max(link_free, loop.time()) + len(data) / rate
            await queue.put((link_free + delay, data))
        await queue.put((0.0, None))
        await delivering
    except (ConnectionError, OSError):
        delivering.cancel()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--delay-ms", type=float, default=40)
    parser.add_argument("--mbit", type=float, default=20)
    args = parser.parse_args()
    delay = args.delay_ms / 1000
    rate = args.mbit * 1e6 / 8

    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
        except OSError:
            client_writer.close()
            return
        # The connection itself takes a round trip.
        await asyncio.sleep(2 * delay)
        await asyncio.gather(carry(client_reader, server_writer, delay, rate),
                             carry(server_reader, client_writer, delay, rate))
        for writer in (client_writer, server_writer):
            writer.close()

    server = await asyncio.start_server(connection, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    # Whatever is still under way goes with the process.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
