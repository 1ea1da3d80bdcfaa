#!/usr/bin/python3
"""The secure WebSocket bridge of the real zelvo-service, driven by hand-made clients: raw TCP
and TLS sockets for connections that stall before their upgrade, hand-made frames for the
protocol's rules, OPTIONS and upgrade on one kept-alive connection, the page's receive
time-out, and restarts with the bridge's port in TIME_WAIT or held by another listener.

The service runs in console mode on a private machine root; its local CA (made at its first
start) is the only CA the clients trust. Connections that should count as another peer come
from 127.0.0.2 (loopback too).

Usage: bridge_service_test.py <installed folder>
"""
import json
import os
import re
import select
import shutil
import socket
import ssl
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import free_port  # noqa: E402

INSTALLED = None
WAIT = 30  # seconds; every wait ends as soon as its condition holds
OTHER_PEER = "127.0.0.2"
ORIGIN = "https://www.zelvo.com"
NOTICE_804 = "804"
UNSUPPORTED = {"name": "noSuchRequest", "data": {}}


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout, 0.05)


# --- the service -----------------------------------------------------------------------------

class Service(servicetest.Service):
    """zelvo-service in console mode with its bridge on one port, on no game configuration."""

    def __init__(self, folder, bridge_port, extra=""):
        super().__init__(folder, INSTALLED, drives=())
        self.bridge_port = bridge_port
        self.link_port = free_port()
        self.extra = f"WsHTTPSServer.ports = {bridge_port}\n" + extra
        self.ca = os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "ProgramData", "zelvo", "zelvo-ca.pem")
        self.runs = 0

    def start(self, wait_for_bridge=True):
        self.runs += 1
        super().start(self.extra, reader="", port=self.link_port)
        if wait_for_bridge and not wait_until(lambda: self.output_text().count(self.started_line()) >= self.runs):
            raise AssertionError("the bridge does not listen; log:\n" + self.output_text()[-6000:])

    def started_line(self):
        return f"HTTPServer started, port: {self.bridge_port}"

    def exit_code(self):
        """SIGTERM; the code the service ended with."""
        if not self.stop(WAIT):
            raise AssertionError("the service did not end on SIGTERM")
        return self.process.returncode

    def context(self):
        return ssl.create_default_context(cafile=self.ca)


# --- hand-made clients -----------------------------------------------------------------------

def tcp_connect(port, source="127.0.0.1"):
    connection = socket.socket()
    connection.bind((source, 0))
    connection.settimeout(WAIT)
    connection.connect(("127.0.0.1", port))
    return connection


def tls_connect(service, source="127.0.0.1"):
    return service.context().wrap_socket(tcp_connect(service.bridge_port, source), server_hostname="127.0.0.1")


def closed_by_server(connection, timeout):
    """True when the server ends the connection within the time-out."""
    connection.settimeout(timeout)
    try:
        while True:
            if not connection.recv(4096):
                return True
    except socket.timeout:
        return False
    except (ConnectionError, ssl.SSLError, OSError):
        return True


class Dribbled:
    """A TLS connection a thread writes a byte at a time. One TLS connection is not for two
    threads at once (a read beside a write, or a close under a write, crashes the process), so
    the writes, the reads and the close take turns."""

    def __init__(self, connection, data, pause=0.4):
        self.connection = connection
        self.turn = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.dribble, args=(data, pause), daemon=True)
        self.thread.start()

    def dribble(self, data, pause):
        for index, byte in enumerate(data):
            if self.done.wait(pause if index else 0):
                return
            with self.turn:
                try:
                    self.connection.send(bytes([byte]))
                except (OSError, ValueError):
                    return

    def settimeout(self, timeout):
        self.connection.settimeout(timeout)

    def recv(self, size):
        with self.turn:
            return self.connection.recv(size)

    def close(self):
        self.done.set()
        self.thread.join()
        self.connection.close()


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True):
    """A client frame; masked unless told otherwise."""
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    length = len(payload)
    mask_bit = 0x80 if mask else 0
    if length < 126:
        head += bytes([mask_bit | length])
    elif length < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", length)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_frame(code, reason=b""):
    return frame(8, struct.pack(">H", code) + reason)


def text(value):
    return frame(1, json.dumps(value).encode("utf-8"))


class Http:
    """Requests on one TLS connection, read by hand so that nothing is hidden."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""

    def request(self, method, origin, upgrade=False):
        lines = [f"{method} /any/path HTTP/1.1", "Host: 127.0.0.1"]
        if origin is not None:
            lines.append(f"Origin: {origin}")
        if upgrade:
            lines += ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                      "Sec-WebSocket-Version: 13"]
        self.connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        return self.response()

    def response(self):
        """(status, headers in lower case); the body (by Content-Length) is skipped."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.connection.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the answer")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or 0)
        while len(self.buffer) < length:
            self.buffer += self.connection.recv(4096)
        self.buffer = self.buffer[length:]
        return status, headers


class Page:
    """A WebSocket page over a raw TLS connection, framed by hand."""

    def __init__(self, service, origin=ORIGIN, source="127.0.0.1", connection=None, http=None):
        self.connection = connection or tls_connect(service, source)
        self.http = http or Http(self.connection)
        status, _ = self.http.request("GET", origin, upgrade=True)
        if status != 101:
            raise AssertionError(f"upgrade answered {status}")
        self.buffer = self.http.buffer
        self.messages = []

    def send(self, data):
        self.connection.sendall(data)

    def _fill(self, count, deadline):
        while len(self.buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.connection.settimeout(left)
            chunk = self.connection.recv(65536)
            if not chunk:
                raise EOFError()
            self.buffer += chunk

    def next_frame(self, timeout=WAIT):
        """(opcode, payload); None when the time ran out; EOFError when the server closed."""
        deadline = time.monotonic() + timeout
        try:
            self._fill(2, deadline)
            opcode, length = self.buffer[0] & 0x0f, self.buffer[1] & 0x7f
            assert not self.buffer[1] & 0x80, "a server frame must not be masked"
            start = 2
            if length in (126, 127):
                size = 2 if length == 126 else 8
                self._fill(2 + size, deadline)
                length = int.from_bytes(self.buffer[2:2 + size], "big")
                start += size
            self._fill(start + length, deadline)
        except socket.timeout:
            return None
        payload = self.buffer[start:start + length]
        self.buffer = self.buffer[start + length:]
        if opcode == 1:
            self.messages.append(payload.decode("utf-8"))
        return opcode, payload

    def wait_for_text(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        for message in self.messages:
            if predicate(message):
                return message
        while time.monotonic() < deadline:
            got = self.next_frame(deadline - time.monotonic())
            if got is None:
                return None
            if got[0] == 8:
                raise AssertionError(f"closed: {got[1]!r}")
            if got[0] == 1 and predicate(self.messages[-1]):
                return self.messages[-1]
        return None

    def wait_for_close(self, timeout=WAIT):
        """The close frame's payload; then the connection must end."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.next_frame(deadline - time.monotonic())
            if got is None:
                break
            if got[0] == 8:
                return got[1]
        raise AssertionError("no close frame")

    def close(self):
        try:
            self.connection.close()
        except OSError:
            pass


def is_notice(code):
    return lambda message: json.loads(message).get("data", {}).get("code") == int(code)


def is_error(code):
    return lambda message: (json.loads(message).get("name") == "error"
                            and json.loads(message).get("data", {}).get("code") == code)


class BridgeCase(unittest.TestCase):
    extra = ""

    def new_service(self, port, extra):
        folder = servicetest.private_folder("zelvo-bridge-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        service = Service(folder, port, extra)
        self.addCleanup(service.kill)
        return service

    def start_service(self, extra=None, port=None):
        service = self.new_service(port or free_port(), self.extra if extra is None else extra)
        service.start()
        return service

    def open_page(self, service, **options):
        page = Page(service, **options)
        self.addCleanup(page.close)
        self.assertTrue(page.wait_for_text(is_notice(NOTICE_804)), "804 comes first")
        return page


# --- connections that have not completed their upgrade ---------------------------------------

class UnfinishedHandshakeTest(BridgeCase):
    def test_one_peer_keeps_at_most_eight_unfinished_and_loses_them_at_the_time_out(self):
        service = self.start_service("WsHTTPSServer.handshakeTimeout = 4\n")
        started = time.monotonic()
        idle = [tcp_connect(service.bridge_port, OTHER_PEER) for _ in range(16)]
        for connection in idle:
            self.addCleanup(connection.close)

        def ended():
            readable, _, _ = select.select(idle, [], [], 0)
            return [c for c in readable if closed_by_server(c, 0.2)]

        self.assertTrue(wait_until(lambda: len(ended()) >= 8, 3), "the ninth and later are closed at accept")
        page = self.open_page(service)  # another peer, so not refused
        self.assertEqual(8, len(ended()), "eight stay open within the time-out, and the page got in meanwhile")
        self.assertIn(f"Refusing connections from {OTHER_PEER}", service.output_text())

        self.assertTrue(wait_until(lambda: len(ended()) == 16, 4 + 5), "the eight are closed at the time-out")
        self.assertGreaterEqual(time.monotonic() - started, 3.5)
        page.send(text(UNSUPPORTED))
        self.assertTrue(page.wait_for_text(is_error(715)), "an upgraded page is not cut")

    def test_a_connection_stalled_before_its_upgrade_frees_its_worker(self):
        service = self.start_service("WsHTTPSServer.handshakeTimeout = 2\nWsHTTPSServer.threads = 2\n")

        def raw():
            return tcp_connect(service.bridge_port, OTHER_PEER)

        def tls_only():
            return tls_connect(service, OTHER_PEER)

        def dribbling():
            return Dribbled(tls_connect(service, OTHER_PEER),
                            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN.encode() + b"\r\n" * 20)

        def kept_alive_after_options():
            connection = tls_connect(service, OTHER_PEER)
            status, headers = Http(connection).request("OPTIONS", ORIGIN)
            self.assertEqual(200, status)
            self.assertNotEqual("close", headers.get("connection", "").lower())
            return connection

        for name, make in (("no TLS", raw), ("TLS, no request", tls_only), ("request dribbled", dribbling),
                           ("idle after an OPTIONS", kept_alive_after_options)):
            with self.subTest(name):
                stalled = [make() for _ in range(2)]  # both workers of the port
                started = time.monotonic()
                page = Page(service)
                self.assertTrue(page.wait_for_text(is_notice(NOTICE_804)))
                waited = time.monotonic() - started
                self.assertLess(waited, 2 + 3, "the page got a worker once the stalled ones were cut")
                for connection in stalled:
                    self.assertTrue(closed_by_server(connection, 3), "the stalled connection was closed")
                    connection.close()
                page.close()


# --- the protocol's rules --------------------------------------------------------------------

PROTOCOL_CASES = [
    # name, bytes after the upgrade, expected close code
    ("unmasked text", frame(1, b"{}", mask=False), 1002),
    ("reserved bit", frame(1, b"{}", rsv=0x40), 1002),
    ("reserved data opcode", frame(3, b"x"), 1002),
    ("reserved control opcode", frame(0xB), 1002),
    ("continuation without a start", frame(0, b"x"), 1002),
    ("new message inside a fragmented one", frame(1, b"a", fin=False) + frame(1, b"b"), 1002),
    ("fragmented ping", frame(9, fin=False), 1002),
    ("ping over 125 bytes", frame(9, b"p" * 126), 1002),
    ("binary", frame(2, b"{}"), 1003),
    ("binary continued", frame(2, b"{", fin=False) + frame(0, b"}"), 1003),
    ("text not UTF-8", frame(1, b"\xc3\x28"), 1007),
    ("overlong UTF-8", frame(1, b"\xc0\xaf"), 1007),
    ("UTF-8 surrogate", frame(1, b"\xed\xa0\x80"), 1007),
    ("fragments not UTF-8 when joined", frame(1, b"\xe2\x82", fin=False) + frame(0, b"A"), 1007),
    ("close code 999", close_frame(999), 1002),
    ("close code 1005", close_frame(1005), 1002),
    ("close code 2999", close_frame(2999), 1002),
    ("close code 31522", close_frame(31522), 1002),
    ("close with one byte", frame(8, b"\x03"), 1002),
    ("close reason not UTF-8", close_frame(1000, b"\xff"), 1007),
    ("close code 1000 is echoed", close_frame(1000), 1000),
    ("close code 1011 is echoed", close_frame(1011, b"bye"), 1011),
    ("close code 4999 is echoed", close_frame(4999), 4999),
    ("close without a code is echoed", frame(8), None),
]


class ProtocolTest(servicetest.SharedFixture, BridgeCase):
    FOLDER_PREFIX = "zelvo-bridge-test-"

    @classmethod
    def prepare(cls):
        cls.service = Service(cls.folder, free_port())
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.kill()
        shutil.rmtree(cls.folder, True)

    def test_violations_end_the_connection_with_the_rfc_close_code(self):
        for name, data, code in PROTOCOL_CASES:
            with self.subTest(name):
                page = self.open_page(self.service)
                page.send(data)
                payload = page.wait_for_close()
                if code is None:
                    self.assertEqual(b"", payload)
                else:
                    self.assertEqual(code, struct.unpack(">H", payload[:2])[0], payload)
                self.assertTrue(closed_by_server(page.connection, 10), "the connection ends")

    def test_sound_fragments_relay_joined_with_a_ping_between_them(self):
        page = self.open_page(self.service)
        message = json.dumps({"name": "noSuch\u00e9", "data": {}}, ensure_ascii=False).encode("utf-8")
        split = message.index(b"\xc3") + 1  # inside the two bytes of the accented letter
        page.send(frame(1, message[:split], fin=False) + frame(9, b"hi") + frame(0, message[split:]))
        got = page.next_frame()
        while got and got[0] == 1:  # notices about the link may come first
            got = page.next_frame()
        self.assertEqual((0xA, b"hi"), got, "the ping is answered between the fragments")
        self.assertTrue(page.wait_for_text(is_error(715)), "the joined message reached the service")


# --- origins and keep-alive ------------------------------------------------------------------

ORIGIN_CASES = [
    ("https://www.zelvo.com", 200),
    ("https://zelvo-test.com", 200),
    ("https://zelvo.com:1", 200),
    ("https://zelvo.com:65535", 200),
    ("https://.zelvo.com", 501),
    ("https://www..zelvo.com", 501),
    ("https://www.zelvo.com.", 501),
    ("https://zelvo.com:0", 501),
    ("https://zelvo.com:65536", 501),
    ("https://zelvo.com:99999", 501),
]


class HttpTest(BridgeCase):
    def test_origins_with_an_empty_label_or_a_port_out_of_range_are_refused(self):
        service = self.start_service()
        for origin, status in ORIGIN_CASES:
            with self.subTest(origin):
                connection = tls_connect(service)
                try:
                    self.assertEqual(status, Http(connection).request("OPTIONS", origin)[0])
                finally:
                    connection.close()

    def test_options_then_upgrade_on_one_kept_alive_connection(self):
        service = self.start_service()
        connection = tls_connect(service)
        self.addCleanup(connection.close)
        http = Http(connection)
        for _ in range(2):
            status, headers = http.request("OPTIONS", ORIGIN)
            self.assertEqual(200, status)
            self.assertEqual(ORIGIN, headers.get("access-control-allow-origin"))
            self.assertNotEqual("close", headers.get("connection", "").lower())
        page = Page(service, connection=connection, http=http)
        self.assertTrue(page.wait_for_text(is_notice(NOTICE_804)))
        page.send(text(UNSUPPORTED))
        self.assertTrue(page.wait_for_text(is_error(715)))


# --- the page's receive time-out -------------------------------------------------------------

class ReceiveTimeoutTest(BridgeCase):
    def test_a_silent_page_stays_open_and_loses_its_half_joined_message(self):
        service = self.start_service("WsHTTPSServer.timeout = 2\n")
        page = self.open_page(service)
        page.send(frame(1, b'{"name":"getAll', fin=False))
        time.sleep(3.5)
        self.assertTrue(wait_until(lambda: re.search(r"WSC\(\d+\): Timeout\s*$", service.output_text(), re.M), 5),
                        "the time-out's text is logged")
        page.send(text(UNSUPPORTED))
        self.assertTrue(page.wait_for_text(is_error(715)),
                        "a new message starts cleanly: the half-joined one was dropped")


# --- the service's stop ----------------------------------------------------------------------

def queued_on(port):
    """Bytes the kernel holds, sent or received, on the TCP connections of the port."""
    total = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            ends = [int(address.split(":")[1], 16) for address in fields[1:3]]
            if port in ends:
                total += sum(int(queue, 16) for queue in fields[4].split(":"))
    return total


class StopTest(BridgeCase):
    def test_a_page_that_does_not_read_does_not_hold_the_stop(self):
        service = self.start_service()
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the connect, so it holds
        raw.bind(("127.0.0.1", 0))
        raw.settimeout(WAIT)
        raw.connect(("127.0.0.1", service.bridge_port))
        page = Page(service, connection=service.context().wrap_socket(raw, server_hostname="127.0.0.1"))
        self.addCleanup(page.close)
        self.assertTrue(page.wait_for_text(is_notice(NOTICE_804)))
        name = "x" * 30000
        request = text({"name": name, "data": {}})

        def flood():
            try:
                for _ in range(300):
                    page.send(request)
            except (OSError, ValueError):
                pass  # the service ended the connection

        threading.Thread(target=flood, daemon=True).start()
        # The page reads nothing: its answers (each echoing the name) soon exceed what the
        # connection buffers, and the page's worker is left writing.
        answered = lambda: service.output_text().count(name) * len(name)
        self.assertTrue(wait_until(lambda: answered() > queued_on(service.bridge_port) + (1 << 20)),
                        f"{answered()} bytes answered, {queued_on(service.bridge_port)} buffered")
        started = time.monotonic()
        self.assertEqual(0, service.exit_code())
        self.assertLess(time.monotonic() - started, 2, "a page that does not read does not hold the stop")


class QueueTest(BridgeCase):
    def test_a_page_that_does_not_read_is_closed_before_what_waits_for_it_grows(self):
        service = self.start_service()
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the connect, so it holds
        raw.settimeout(WAIT)
        raw.connect(("127.0.0.1", service.bridge_port))
        quiet = Page(service, connection=service.context().wrap_socket(raw, server_hostname="127.0.0.1"))
        self.addCleanup(quiet.close)
        self.assertTrue(quiet.wait_for_text(is_notice(NOTICE_804)))
        busy = self.open_page(service)
        # The busy page reads all it is sent; every answer to getData goes to every page, the
        # quiet one's too, far past what the connections buffer.
        done = threading.Event()

        def drain():
            try:
                while not done.is_set():
                    busy.next_frame(0.2)
            except (OSError, EOFError, ValueError):
                pass

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        self.addCleanup(lambda: (done.set(), reader.join(WAIT)))
        busy.send(text({"name": "setData", "data": {"name": "big", "value": "x" * 30000}}))
        for _ in range(1000):
            busy.send(text({"name": "getData", "data": {"name": "big"}}))
        self.assertTrue(wait_until(lambda: "the page does not read them; it is closed" in service.output_text()),
                        "what waits for a page that does not read is bounded")
        self.assertTrue(service.running())
        self.open_page(service)

    def test_what_pages_send_faster_than_the_service_takes_is_bounded(self):
        service = self.start_service()
        pages = [self.open_page(service) for _ in range(3)]
        for page in pages:  # each page's link greeted, so that its texts go to the link at once
            self.assertTrue(page.wait_for_text(is_notice(802)), "the page's link came up")
        # Each text is read and answered by the service, but more slowly than the pages send.
        big = text({"name": "probe", "data": {"pad": "x" * 60000}})
        stop = threading.Event()

        def flood(page):
            try:
                for _ in range(1500):
                    if stop.is_set():
                        return
                    page.send(big)
            except OSError:
                pass  # closed by the bridge

        threads = [threading.Thread(target=flood, args=(page,), daemon=True) for page in pages]
        for thread in threads:
            thread.start()
        self.addCleanup(lambda: (stop.set(), [thread.join(WAIT) for thread in threads]))
        self.assertTrue(servicetest.wait_until(lambda: "unsent messages pass 4194304 bytes" in service.output_text(),
                                               2 * WAIT, 0.5),
                        "what waits for the service on a page's link is bounded")
        self.assertTrue(wait_until(lambda: "(1013): the service does not take the page's messages"
                                   in service.output_text()), "the page hears it")
        stop.set()
        self.assertTrue(service.running())
        self.open_page(service)

def time_wait_on(port):
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "06":
                return True
    return False


def hold_port(port):
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    return listener


class PortTest(BridgeCase):
    def test_a_restart_binds_the_port_left_in_time_wait(self):
        service = self.start_service()
        page = self.open_page(service)
        self.assertEqual(0, service.exit_code())
        page.wait_for_close()
        self.assertTrue(closed_by_server(page.connection, 10))  # read to the end: no reset
        page.close()
        self.assertTrue(wait_until(lambda: time_wait_on(service.bridge_port), 5),
                        "the bridge closed first, so its side waits")
        stopped = [line for line in service.output_text().splitlines() if "HTTPServer stopped" in line]
        self.assertEqual(1, len(stopped))
        self.assertTrue(stopped[0].endswith("HTTPServer stopped"), stopped[0])

        service.start()
        self.assertNotIn("Address already in use", service.output_text())
        self.open_page(service)

    def test_a_port_held_by_another_listener_is_tried_again_until_it_binds(self):
        port = free_port()
        listener = hold_port(port)
        service = self.new_service(port, "WsHTTPSServer.bindRetrySeconds = 1\n")
        service.start(wait_for_bridge=False)
        self.assertTrue(wait_until(lambda: f"port {port}: " in service.output_text() and "trying again every 1 s" in service.output_text()),
                        service.output_text()[-8000:])
        time.sleep(3.5)  # several attempts, still within the first minute
        self.assertEqual(1, service.output_text().count(f"port {port}: "), "a log line a minute, not one per attempt")
        self.assertIsNone(service.process.poll(), "the service runs on")
        listener.close()
        self.assertTrue(wait_until(lambda: service.started_line() in service.output_text(), 5))
        self.open_page(service)

    def test_the_service_stops_while_its_port_is_being_tried_again(self):
        port = free_port()
        listener = hold_port(port)
        self.addCleanup(listener.close)
        service = self.new_service(port, "WsHTTPSServer.bindRetrySeconds = 30\n")
        service.start(wait_for_bridge=False)
        self.assertTrue(wait_until(lambda: "trying again every 30 s" in service.output_text()))
        started = time.monotonic()
        self.assertEqual(0, service.exit_code())
        self.assertLess(time.monotonic() - started, 10, "the retry does not hold the stop")


if __name__ == "__main__":
    INSTALLED = sys.argv.pop(1)
    unittest.main(verbosity=2)
