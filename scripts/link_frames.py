"""Frames of the service's local link and of the updater's events link: an unsigned 16-bit
little-endian payload length, then that many bytes of UTF-8 text."""
import socket
import struct


def send_frame(connection, text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


def read_exactly(connection, count):
    """count bytes, or None when the peer closed the connection first."""
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(connection, timeout=None):
    """The next text, or None when the peer closed the link or, with a time-out in seconds,
    when nothing whole came within it; without one it waits."""
    connection.settimeout(timeout)
    try:
        header = read_exactly(connection, 2)
        if header is None:
            return None
        (length,) = struct.unpack("<H", header)
        body = read_exactly(connection, length)
        return None if body is None else body.decode("utf-8", "replace")
    except socket.timeout:
        return None
