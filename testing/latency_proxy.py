#!/usr/bin/env python3
"""A loopback TCP relay that makes a local server look like one across the internet.

    latency_proxy.py --target PORT [--port N] [--delay-ms D] [--connect-ms C]
                     [--mbit R] [--lifetime S] [--count-file FILE]

Listens on 127.0.0.1 (only) and relays every connection to 127.0.0.1:PORT. Each
direction delays every byte by D milliseconds (so a request costs a round trip of
2 * D), each new connection waits C milliseconds more before anything of it is
relayed (its handshake; 2 * D unless given), and with --mbit the bytes of each
direction, all connections together, are paced to R Mbit/s as a shared link would.
Every direction holds at most 4 MiB in flight, so a fast server is slowed to the
link and nothing is kept whole in memory.

Prints the port it listens on as the first line of standard output once
connections are accepted. Ends by itself after --lifetime seconds (default 1800),
and at SIGTERM or SIGINT. With --count-file the bytes relayed from the server to
the clients so far are written to FILE whenever a connection ends, as a number.
"""
import argparse
import asyncio
import os
import signal
import socket
import sys

CHUNK = 64 * 1024
IN_FLIGHT_CHUNKS = 64  # 4 MiB per direction


class Pacer:
    """Spaces writes out so the bytes of one direction never exceed the rate. A
    wake-up that comes late may be made up within BURST seconds, so the timer's
    lateness does not add up over a long transfer."""

    BURST = 0.02

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.next_free = 0.0

    async def take(self, count):
        loop = asyncio.get_running_loop()
        now = loop.time()
        start = max(now - self.BURST, self.next_free)
        self.next_free = start + count / self.rate
        wait = self.next_free - now
        if wait > 0:
            await asyncio.sleep(wait)


class Relay:
    def __init__(self, args):
        self.target = args.target
        self.delay = args.delay_ms / 1000.0
        connect_ms = args.connect_ms if args.connect_ms is not None else 2 * args.delay_ms
        self.connect_delay = connect_ms / 1000.0
        rate = args.mbit * 1e6 / 8 if args.mbit else 0
        self.up = Pacer(rate) if rate else None
        self.down = Pacer(rate) if rate else None
        self.count_file = args.count_file
        self.downstream_bytes = 0

    def record(self):
        if not self.count_file:
            return
        with open(self.count_file + ".tmp", "w") as f:
            f.write(f"{self.downstream_bytes}\n")
        os.replace(self.count_file + ".tmp", self.count_file)

    async def pipe(self, reader, writer, pacer, downstream):
        """Delays every chunk by the one-way delay, in order, then paces it."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue(maxsize=IN_FLIGHT_CHUNKS)

        async def receive():
            try:
                while True:
                    data = await reader.read(CHUNK)
                    await queue.put((loop.time() + self.delay, data))
                    if not data:
                        return
            except (ConnectionError, OSError):
                await queue.put((loop.time(), b""))

        async def send():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                if pacer:
                    await pacer.take(len(data))
                writer.write(data)
                await writer.drain()
                if downstream:
                    self.downstream_bytes += len(data)

        receiver = asyncio.ensure_future(receive())
        try:
            await send()
        finally:
            receiver.cancel()

    async def serve(self, client_reader, client_writer):
        server_writer = None
        try:
            no_delay(client_writer)
            if self.connect_delay > 0:
                await asyncio.sleep(self.connect_delay)
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target)
            no_delay(server_writer)
            await asyncio.gather(
                self.pipe(client_reader, server_writer, self.up, False),
                self.pipe(server_reader, client_writer, self.down, True),
            )
        except (ConnectionError, OSError):
            pass
        finally:
            for w in (client_writer, server_writer):
                if w is not None:
                    w.close()
            self.record()


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def main(args):
    relay = Relay(args)
    relay.record()
    server = await asyncio.start_server(relay.serve, "127.0.0.1", args.port, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


def parse():
    p = argparse.ArgumentParser(description="Loopback relay with a delay and a bandwidth cap.")
    p.add_argument("--target", type=int, required=True, help="port of the server on 127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    p.add_argument("--delay-ms", type=float, default=25.0, help="delay of each direction")
    p.add_argument("--connect-ms", type=float, default=None,
                   help="extra wait of each new connection (default: one round trip)")
    p.add_argument("--mbit", type=float, default=0.0, help="cap of each direction, Mbit/s")
    p.add_argument("--lifetime", type=float, default=1800.0, help="seconds until it ends itself")
    p.add_argument("--count-file", default="", help="file that gets the bytes sent to clients")
    args = p.parse_args()
    if not 0 < args.target < 65536 or not 0 <= args.port < 65536:
        p.error("ports run from 1 to 65535")
    if args.delay_ms < 0 or args.mbit < 0 or args.lifetime <= 0:
        p.error("delays, the cap and the lifetime cannot be negative")
    return args


if __name__ == "__main__":
    try:
        asyncio.run(main(parse()))
    except KeyboardInterrupt:
        sys.exit(0)
