#!/usr/bin/python3
"""A scripted WebSocket server for the WebSocket client's tests, on 127.0.0.1.

Prints its port on the first line of stdout, then serves until killed or until its standard
input reaches its end (the test that started it is gone). With --cert and --key
it serves TLS. Paths:
  /ws      answers messages: "ping-mid-message" sends a message in two fragments with a ping
           between them and then "pong seen" once the client's pong arrived; "big" sends a
           20000-byte message in one frame; "huge" sends a message over 1 MiB; "bye" closes
           the connection; anything else is echoed.
  /silent  never answers the client's close frame and keeps the connection open.
"""
import argparse
import asyncio
import os
import ssl
import sys
import threading

import websockets
from websockets.frames import OP_CONT, OP_TEXT
from websockets.legacy.server import WebSocketServerProtocol


class Peer(WebSocketServerProtocol):
    async def write_close_frame(self, close, data=None):
        if self.path == "/silent":
            return
        await super().write_close_frame(close, data)

    async def close_connection(self):
        if self.path == "/silent":
            await asyncio.sleep(3600)
            return
        await super().close_connection()


async def ping_mid_message(connection):
    await connection.write_frame(False, OP_TEXT, b"part one ")
    pong = await connection.ping(b"mid")
    await connection.write_frame(True, OP_CONT, b"part two")
    await asyncio.wait_for(pong, 10)
    await connection.send("pong seen")


async def handler(connection):
    if connection.path == "/silent":
        await asyncio.Future()
    async for message in connection:
        if message == "ping-mid-message":
            await ping_mid_message(connection)
        elif message == "big":
            await connection.send("b" * 20000)
        elif message == "huge":
            await connection.send("h" * (1024 * 1024 + 1))
        elif message == "bye":
            await connection.close()
            return
        else:
            await connection.send(message)


def exit_when_input_ends():
    sys.stdin.buffer.read()
    os._exit(0)


async def main():
    threading.Thread(target=exit_when_input_ends, daemon=True).start()
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    arguments = parser.parse_args()
    context = None
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, create_protocol=Peer,
                                max_size=None, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
