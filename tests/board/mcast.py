#!/usr/bin/python3
"""Multicast helper of the board tests.

mcast.py listen GROUP PORT IFACE OUT READY
    joins GROUP on the interface whose address is IFACE (0.0.0.0: the one
    the routes choose), creates READY once bound, and appends the sender
    address of every datagram to OUT until killed or 60 s pass.
mcast.py send GROUP PORT UNTIL
    sends a datagram to GROUP:PORT every 0.1 s until the file UNTIL is not
    empty (exit 0) or 20 s pass (exit 1).
"""
import os
import socket
import sys
import time


def listen(group, port, iface, out, ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(iface))
    open(ready, "w").close()
    s.settimeout(0.5)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            _, (addr, _) = s.recvfrom(2048)
        except socket.timeout:
            continue
        with open(out, "a") as f:
            f.write(addr + "\n")


def send(group, port, until):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        s.sendto(b"probe", (group, port))
        if os.path.exists(until) and os.path.getsize(until) > 0:
            return 0
        time.sleep(0.1)
    return 1


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) == 6 and a[0] == "listen":
        listen(a[1], int(a[2]), a[3], a[4], a[5])
    elif len(a) == 4 and a[0] == "send":
        sys.exit(send(a[1], int(a[2]), a[3]))
    else:
        sys.exit(__doc__)
