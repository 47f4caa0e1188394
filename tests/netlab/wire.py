#!/usr/bin/env python3
"""A wire with a delay for the small internet, where the kernel has no netem.

    wire.py relay IF_A IF_B DELAY_MS     hands every Ethernet frame that arrives on one interface
                                         out of the other DELAY_MS later, both ways, in order;
                                         prints "ready" once both sockets are open
    wire.py plain-checksums IF...        turns off checksum offload (and with it segmentation
                                         offload) on interfaces of the namespace it runs in

The relay runs in a namespace of its own that holds the two interfaces and nothing else. A frame
read from a packet socket is copied as it is: a sender whose device leaves the checksum to the
hardware would hand on a frame whose checksum is not filled in, so the senders on both sides of
the wire are set to plain checksums first.
"""
import collections
import ctypes
import fcntl
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SIOCETHTOOL = 0x8946
ETHTOOL_STXCSUM = 0x17


def plain_checksums(names):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ok = True
    for name in names:
        value = ctypes.create_string_buffer(struct.pack("II", ETHTOOL_STXCSUM, 0))
        request = struct.pack("16sP", name.encode(), ctypes.addressof(value)).ljust(40, b"\0")
        try:
            fcntl.ioctl(sock, SIOCETHTOOL, request)
        except OSError as e:
            print(f"wire: cannot turn off checksum offload on {name}: {e}", file=sys.stderr)
            ok = False
    return 0 if ok else 1


def open_port(name):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    s.bind((name, 0))
    s.setblocking(False)
    return s


def relay(name_a, name_b, delay_ms):
    delay = delay_ms / 1000.0
    a, b = open_port(name_a), open_port(name_b)
    other = {a: b, b: a}
    # Frames waiting to go out of each socket, with the time each is due; the delay is the same
    # for every frame, so each queue stays in order of arrival.
    waiting = {a: collections.deque(), b: collections.deque()}
    print("ready", flush=True)
    while True:
        heads = [q[0][0] for q in waiting.values() if q]
        timeout = max(0.0, min(heads) - time.monotonic()) if heads else None
        readable, _, _ = select.select([a, b], [], [], timeout)
        now = time.monotonic()
        for s in readable:
            out = waiting[other[s]]
            while True:
                try:
                    frame, address = s.recvfrom(65536)
                except BlockingIOError:
                    break
                # The socket also sees the frames this relay sends out of its interface.
                if address[2] == PACKET_OUTGOING:
                    continue
                out.append((now + delay, frame))
        for s, q in waiting.items():
            while q and q[0][0] <= now:
                frame = q.popleft()[1]
                try:
                    s.send(frame)
                except OSError:
                    pass  # a full queue or a frame too big drops it, as a wire would


def main(argv):
    if len(argv) >= 2 and argv[1] == "plain-checksums":
        return plain_checksums(argv[2:])
    if len(argv) == 5 and argv[1] == "relay":
        try:
            relay(argv[2], argv[3], float(argv[4]))
        except KeyboardInterrupt:
            pass
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
