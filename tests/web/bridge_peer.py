#!/usr/bin/python3
"""Peers of the web bridge tests, driven through standard input and reporting on standard
output, one JSON object per line.

  bridge_peer.py link [--no-greeting | --greet-on-command]
      A scripted local-link server on 127.0.0.1 (frames: 16-bit little-endian length, then
      the text). Answers "HELLO I AM PLUGIN" with "HELLO I AM SERVICE" (never with
      --no-greeting; on the command {"op": "greet"} with --greet-on-command) and echoes every
      later text unchanged. Prints {"port": N} first, then {"event": "hello"},
      {"event": "greeted"} and {"event": "received", "length": N}. Commands: {"op": "close"}
      closes every connection.

  bridge_peer.py page --port N --ca FILE --origin ORIGIN
      A page: a wss://127.0.0.1:N/ client that trusts only the given CA. Prints
      {"event": "open"}, {"event": "message", "text": T}, {"event": "pong"},
      {"event": "closed", "code": C} or {"event": "refused", "status": S}. Commands:
      {"op": "send", "text": T}, {"op": "fragments", "parts": [...]}, {"op": "ping"},
      {"op": "close"}.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from link_frames import HEADER, frame, frame_length  # noqa: E402


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        line = line.strip()
        if line:
            yield json.loads(line)


async def run_link(greeting):
    writers = set()
    waiting = set()  # said hello, not yet answered
    greeted = set()

    def answer(writer):
        waiting.discard(writer)
        greeted.add(writer)
        send(writer, "HELLO I AM SERVICE")
        report(event="greeted")

    async def serve(reader, writer):
        writers.add(writer)
        try:
            while True:
                length = frame_length(await reader.readexactly(HEADER.size))
                text = (await reader.readexactly(length)).decode("utf-8") if length else ""
                if writer not in greeted:
                    if text == "HELLO I AM PLUGIN":
                        report(event="hello")
                        waiting.add(writer)
                        if greeting == "at once":
                            answer(writer)
                    continue
                report(event="received", length=length)
                send(writer, text)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writers.discard(writer)
            waiting.discard(writer)
            greeted.discard(writer)
            writer.close()

    def send(writer, text):
        writer.write(frame(text))

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    report(port=server.sockets[0].getsockname()[1])
    async for command in commands():
        if command["op"] == "greet":
            for writer in list(waiting):
                answer(writer)
        elif command["op"] == "close":
            for writer in list(writers):
                writer.close()
            report(event="closed")


async def run_page(port, ca, origin):
    context = ssl.create_default_context(cafile=ca)
    try:
        socket = await websockets.connect(
            "wss://127.0.0.1:%d/" % port, ssl=context, origin=origin,
            max_size=None, ping_interval=None, close_timeout=20)
    except websockets.exceptions.InvalidStatusCode as error:
        report(event="refused", status=error.status_code)
        return
    report(event="open")

    async def receive():
        try:
            async for message in socket:
                report(event="message", text=message)
        except websockets.exceptions.ConnectionClosed:
            pass
        report(event="closed", code=socket.close_code)

    receiver = asyncio.ensure_future(receive())
    async for command in commands():
        op = command["op"]
        if op == "send":
            await socket.send(command["text"])
        elif op == "fragments":
            await socket.send(iter(command["parts"]))
        elif op == "ping":
            waiter = await socket.ping(b"are you there")
            await waiter
            report(event="pong")
        elif op == "close":
            await socket.close()
            break
    await receiver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["link", "page"])
    parser.add_argument("--no-greeting", action="store_true")
    parser.add_argument("--greet-on-command", action="store_true")
    parser.add_argument("--port", type=int)
    parser.add_argument("--ca")
    parser.add_argument("--origin")
    arguments = parser.parse_args()
    if arguments.role == "link":
        greeting = "never" if arguments.no_greeting else "on command" if arguments.greet_on_command else "at once"
        asyncio.run(run_link(greeting))
    else:
        asyncio.run(run_page(arguments.port, arguments.ca, arguments.origin))


if __name__ == "__main__":
    main()
