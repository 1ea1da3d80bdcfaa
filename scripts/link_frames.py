"""Frames of the service's local link and of the updater's events link: an unsigned 16-bit
little-endian payload length, then that many bytes of UTF-8 text. The one encoding of them in
the scripts, the tests and their peers: each imports this module."""
import socket
import struct

HEADER = struct.Struct("<H")


def frame(text):
    """The frame's bytes for a text."""
    data = text.encode("utf-8")
    return HEADER.pack(len(data)) + data


def frame_length(header):
    """The payload length a frame's two header bytes give."""
    return HEADER.unpack(header)[0]


def send_frame(connection, text):
    connection.sendall(frame(text))


def read_exactly(connection, count):
    """count bytes, or None when the peer closed the connection first."""
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


FRAME_TIMEOUT = 30  # seconds for the rest of a frame whose first byte came


def read_frame(connection, timeout=None):
    """The next text, or None when the peer closed the link or, with a time-out in seconds,
    when no frame began within it; without one it waits."""
    connection.settimeout(timeout)
    try:
        first = read_exactly(connection, 1)
    except socket.timeout:
        return None
    if first is None:
        return None
    # A frame once begun is read whole: a time-out inside it would leave the link out of step,
    # its next read taking body bytes for a length.
    connection.settimeout(FRAME_TIMEOUT)
    try:
        rest = read_exactly(connection, 1)
        if rest is None:
            return None
        body = read_exactly(connection, frame_length(first + rest))
        return None if body is None else body.decode("utf-8", "replace")
    except socket.timeout:
        return None
