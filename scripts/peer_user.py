"""Who holds the other end of a loopback TCP connection, as the service's programs ask it: the
kernel's socket diagnostics (netlink), or /proc/net/tcp and tcp6 where those cannot be asked.
The other end is the socket whose local address is our remote one and whose remote address is
our local one. It tells its owner only while a process holds it (its inode is set): established
and accepted, or half-closed and still held. One still waiting in its listener's queue (older
kernels read it as root's) or whose handshake the kernel is still completing is "not yet"; a
socket its owner closed and one in TIME_WAIT tell nothing.

A client of the service asks service_end() on its connected socket before it sends a byte."""
import ipaddress
import os
import socket
import struct
import time

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_ERROR = 2
NLM_F_REQUEST = 1
INET_DIAG_NOCOOKIE = 0xFFFFFFFF

ESTABLISHED, SYN_RECV, FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, LAST_ACK, CLOSING, NEW_SYN_RECV = 1, 3, 4, 5, 8, 9, 11, 12
HALF_CLOSED = (FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, LAST_ACK, CLOSING)
HANDSHAKING = (SYN_RECV, NEW_SYN_RECV)

HEADER = struct.Struct("=IHHII")                  # nlmsghdr
REQUEST = struct.Struct("=BBBBI HH 16s 16s I II")  # inet_diag_req_v2, ports in network order
ANSWER = struct.Struct("=BBBB HH 16s 16s I II IIIII")  # inet_diag_msg


def judge(state, uid, inode):
    """(uid or None, not yet) for the socket the kernel described."""
    if state == ESTABLISHED and inode == 0:
        return None, True
    if state == ESTABLISHED or (state in HALF_CLOSED and inode != 0):
        return uid, False
    return None, state in HANDSHAKING


def _ends(connection):
    """(family, our (address bytes, port), their (address bytes, port)); IPv4-mapped IPv6 ends are
    taken as IPv4."""
    ours, theirs = connection.getsockname(), connection.getpeername()
    addresses = [ipaddress.ip_address(end[0]) for end in (ours, theirs)]
    if all(getattr(address, "ipv4_mapped", None) for address in addresses):
        addresses = [address.ipv4_mapped for address in addresses]
    family = socket.AF_INET if addresses[0].version == 4 else socket.AF_INET6
    return family, (addresses[0].packed, ours[1]), (addresses[1].packed, theirs[1])


def _by_netlink(family, ours, theirs):
    """(uid or None, not yet), or None when the interface cannot be asked."""
    try:
        diag = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG)
    except OSError:
        return None
    with diag:
        diag.settimeout(1)
        request = REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF,
                               socket.htons(theirs[1]), socket.htons(ours[1]),
                               theirs[0].ljust(16, b"\0"), ours[0].ljust(16, b"\0"),
                               0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE)
        try:
            diag.sendto(HEADER.pack(HEADER.size + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0) + request,
                        (0, 0))
            reply = diag.recv(8192)
        except OSError:
            return None
    if len(reply) < HEADER.size:
        return None
    length, kind = HEADER.unpack_from(reply)[:2]
    if kind == NLMSG_ERROR:
        # No such socket is an answer; any other error means the interface is not usable here.
        error = struct.unpack_from("=i", reply, HEADER.size)[0] if len(reply) >= HEADER.size + 4 else 0
        return (None, False) if error == -2 else None
    if kind != SOCK_DIAG_BY_FAMILY or length < HEADER.size + ANSWER.size:
        return None
    fields = ANSWER.unpack_from(reply, HEADER.size)
    state, source_port, destination_port, uid, inode = fields[1], fields[4], fields[5], fields[14], fields[15]
    # With no socket of the exact pair the kernel answers with the listener of the port.
    if source_port != socket.htons(theirs[1]) or destination_port != socket.htons(ours[1]):
        return None, False
    return judge(state, uid, inode)


def _table_address(address, port, v6_table):
    if len(address) == 4 and v6_table:
        address = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + address).packed
    words = struct.unpack("=%dI" % (len(address) // 4), address)
    return "".join("%08X" % word for word in words) + ":%04X" % port


def find_row(table, local, remote):
    """(uid or None, not yet) for the row of a /proc/net/tcp or tcp6 table."""
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 10 or fields[1] != local or fields[2] != remote:
            continue
        try:
            return judge(int(fields[3], 16), int(fields[7]), int(fields[9]))
        except ValueError:
            return None, False
    return None, False


def _by_proc(family, ours, theirs):
    answer = (None, False)
    tables = (("/proc/net/tcp", False), ("/proc/net/tcp6", True)) if family == socket.AF_INET else \
        (("/proc/net/tcp6", True),)
    for path, v6_table in tables:
        try:
            with open(path) as table:
                answer = find_row(table.read(), _table_address(*theirs, v6_table), _table_address(*ours, v6_table))
        except OSError:
            continue
        if answer != (None, False):
            return answer
    return answer


def peer(connection):
    """(uid or None, not yet) of the other end of a connected TCP socket."""
    family, ours, theirs = _ends(connection)
    answer = _by_netlink(family, ours, theirs)
    return answer if answer is not None else _by_proc(family, ours, theirs)


def is_service_user(uid):
    """Root, which the service runs as, or our own user (a service run by the same account)."""
    return uid in (0, os.geteuid())


def service_end(connection, patience=2.0):
    """None when the service's user holds the other end of the connection, else why not. An end
    no process holds yet is looked at again for at most patience seconds; one that stays so is no
    service."""
    deadline = time.monotonic() + patience
    uid, not_yet = peer(connection)
    pause = 0.001
    while not_yet and time.monotonic() < deadline:
        time.sleep(pause)
        pause = min(pause * 2, 0.02)
        uid, not_yet = peer(connection)
    if uid is not None and is_service_user(uid):
        return None
    if uid is not None:
        return f"the other end belongs to user {uid}, not to the service's"
    if not_yet:
        return f"no process took the other end of the connection within {patience:g} s"
    return "who holds the other end cannot be told"
