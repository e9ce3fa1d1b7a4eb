#!/usr/bin/env python3
"""The LAN device search from the LAN: sends one datagram to UDP 4000 of the
camera and prints the answers that reach port 8864 (the one to this host and
the one to 224.0.0.1; it stops after ANSWERS of them, or after SECONDS), one
a line as
"FROM TO ITEM=HEX ITEM=HEX ...".
  lan_search_peer.py SECONDS[:ANSWERS] MAC-HEX|0 ITEM:HEX-OR-'TEXT' ...
(ANSWERS: stop after that many answers, 2 by default.)
MAC 0 is a query to every camera; an item value is hex, or 'text' for a
text ended by a zero byte.
"""
import socket
import sys
import time

limit, mac = sys.argv[1].split(':') + ['2'], sys.argv[2]
seconds, wanted = float(limit[0]), int(limit[1])
items = bytes([16, 6]) + (bytes(6) if mac == '0' else bytes.fromhex(mac))
for arg in sys.argv[3:]:
    kind, value = arg.split(':', 1)
    if value.startswith("'"):
        data = value.strip("'").encode() + b'\0'
    else:
        data = bytes.fromhex(value)
    items += bytes([int(kind), len(data)]) + data
datagram = b'KV274' + items + b'\0'

r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
r.setsockopt(socket.IPPROTO_IP, getattr(socket, 'IP_PKTINFO', 8), 1)
r.bind(('', 8864))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(('192.0.2.1', 0))
s.sendto(datagram, ('192.0.2.255', 4000))
end = time.time() + seconds
answers = 0
while answers < wanted:
    left = end - time.time()
    if left <= 0:
        break
    r.settimeout(left)
    try:
        data, ancillary, _, sender = r.recvmsg(4096, 256)
    except socket.timeout:
        break
    # The address the answer was sent to, from the packet's information.
    to = '?'
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == getattr(socket, 'IP_PKTINFO', 8):
            to = socket.inet_ntoa(value[8:12])
    out = [sender[0], to]
    at = 5
    while at + 2 <= len(data):
        out.append('%d=%s' % (data[at], data[at + 2:at + 2 + data[at + 1]].hex()))
        at += 2 + data[at + 1]
    print(' '.join(out), flush=True)
    answers += 1
