"""A scripted notifications server for the accounts tests, run in the test's own process.

It listens on 127.0.0.1 (an ephemeral port, kept across stop_listening/listen), plain or TLS,
at the path /ws; records every text it receives with the number of the connection that sent
it; answers "subscribe"/"unsubscribe" with a successful acknowledgment and "extend" as the
test tells it (success with a new "expiresAt", failure with a "reason", or nothing); pushes
texts to every open connection on command; can drop every connection, stop listening and come
back. SilentServer accepts connections and never answers the upgrade. StalledServer answers the
upgrade (plain or TLS) and then never reads again; it can still send a close frame.

The test puts tests/support on sys.path first.
"""
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import threading

import servicetest
import websockets


class NotificationsServer:
    def __init__(self, certificate=None, key=None):
        self.context = None
        if certificate:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(certificate, key)
        self.lock = threading.Lock()
        self.received = []      # (connection number, text)
        self.connections = {}   # number -> websocket
        self.opened = 0         # connections accepted so far
        self.handshake_errors = 0
        self.extend_answer = "none"   # "success", "failure" or "none"
        self.extend_expires_at = None  # callable(token) -> int, for "success"
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = None
        self.port = 0
        self.listen()

    # --- control, from the test's thread --------------------------------------------------

    def call(self, coroutine, timeout=20):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def listen(self):
        async def start():
            self.server = await websockets.serve(self.serve, "127.0.0.1", self.port, ssl=self.context,
                                                 max_size=None, ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
        self.call(start())

    def stop_listening(self):
        """Closes the listener and every connection."""
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        self.call(stop())

    def drop(self):
        """Ends every open connection (without a closing handshake)."""
        async def drop():
            for connection in list(self.connections.values()):
                connection.transport.abort()
        self.call(drop())

    def push(self, message):
        text = message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))

        async def push():
            for connection in list(self.connections.values()):
                await connection.send(text)
        self.call(push())

    def close(self):
        try:
            self.stop_listening()
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            if not self.thread.is_alive():
                self.loop.close()

    # --- what was seen -----------------------------------------------------------------------

    def texts(self):
        with self.lock:
            return [text for _, text in self.received]

    def messages(self, name=None):
        result = []
        for text in self.texts():
            message = json.loads(text)
            if name is None or message.get("name") == name:
                result.append(message)
        return result

    def open_count(self):
        with self.lock:
            return len(self.connections)

    def wait_for(self, condition, timeout=20, interval=0.05):
        return servicetest.wait_until(condition, timeout, interval)

    # --- the server side ----------------------------------------------------------------------

    async def serve(self, connection):
        if connection.path != "/ws":
            await connection.close(1008, "wrong path")
            return
        with self.lock:
            self.opened += 1
            number = self.opened
            self.connections[number] = connection
        try:
            async for text in connection:
                with self.lock:
                    self.received.append((number, text))
                await self.answer(connection, text)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                self.connections.pop(number, None)

    async def answer(self, connection, text):
        message = json.loads(text)
        name = message.get("name")
        if name in ("subscribe", "unsubscribe"):
            await connection.send(json.dumps({"name": "acknowledgment",
                                              "data": {"operation": name, "success": True}}))
        elif name == "extend" and self.extend_answer != "none":
            token = message.get("accessToken")
            data = {"operation": "extend", "success": self.extend_answer == "success"}
            if self.extend_answer == "success":
                data["auth"] = {"accessToken": token, "userId": message.get("userId"),
                                "expiresAt": self.extend_expires_at(token)}
            else:
                data["reason"] = "refused by the test"
                data["auth"] = {"accessToken": token, "userId": message.get("userId")}
            await connection.send(json.dumps({"name": "acknowledgment", "data": data}))


class SilentServer:
    """Accepts TCP connections and never answers the WebSocket upgrade."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.running = False
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for connection in self.accepted:
            connection.close()
        self.thread.join(10)


class StalledServer:
    """Answers the WebSocket upgrade of every connection (over TLS when given a certificate) and
    then reads nothing more, like a server (or a network path) that stopped taking data. Its
    receive buffers are kept small, so that the client's writes block soon."""

    CLOSE = b"\x88\x02\x03\xe8"  # a close frame, status 1000, unmasked as a server's are

    def __init__(self, receive_buffer=64 * 1024, certificate=None, key=None):
        self.context = None
        if certificate:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(certificate, key)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.upgraded = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            try:
                if self.context:
                    connection = self.context.wrap_socket(connection, server_side=True)
                upgraded = self.upgrade(connection)
            except OSError:
                upgraded = False
            if upgraded:
                with self.lock:
                    self.upgraded.append(connection)
            else:
                connection.close()

    @staticmethod
    def upgrade(connection):
        request = b""
        while b"\r\n\r\n" not in request:
            data = connection.recv(4096)
            if not data:
                return False
            request += data
        key = ""
        for line in request.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True

    def upgrade_count(self):
        with self.lock:
            return len(self.upgraded)

    def send_close(self):
        """A close frame on the newest connection, which still reads nothing."""
        with self.lock:
            self.upgraded[-1].sendall(self.CLOSE)

    def unsent(self):
        """The bytes the client's socket of the newest connection holds unsent (the kernel's
        count in /proc/net/tcp), or None when it is not found or has ended."""
        with self.lock:
            try:
                client = self.upgraded[-1].getpeername()[1]
            except OSError:
                return None
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                ports = (int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16))
                if ports == (client, self.port):
                    return int(fields[4].split(":")[0], 16)
        return None

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(10)
        with self.lock:
            for connection in self.upgraded:
                connection.close()
