#!/usr/bin/python3
"""onvif_raw_post.py CONTENT-LENGTH BYTES: a POST to the camera's device
service that announces CONTENT-LENGTH and sends BYTES body bytes, then
waits for the reply. Prints the seconds until the reply ended, then the
reply."""
import socket
import sys
import time

length, sent = sys.argv[1], int(sys.argv[2])
s = socket.create_connection(("192.0.2.10", 80), timeout=60)
t0 = time.monotonic()
s.sendall(("POST /onvif/device_service HTTP/1.1\r\nHost: 192.0.2.10\r\n"
           "Content-Type: application/soap+xml\r\nContent-Length: %s\r\n\r\n" % length).encode() + b"<" * sent)
reply = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
print("%.1f" % (time.monotonic() - t0))
sys.stdout.write(reply.decode(errors="replace"))
