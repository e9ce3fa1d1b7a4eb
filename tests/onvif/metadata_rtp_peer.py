#!/usr/bin/python3
"""metadata_rtp_peer.py URL USER PASSWORD COUNT: plays only the metadata
track (track3) of an RTSP stream over TCP, interleaved on channels 4-5,
with Digest authentication, and reads COUNT metadata packets. Prints one
line a packet: "<first byte> <second byte> <sequence> <timestamp>
<document length> <document starts as a tt:MetadataStream: 1|0>", in hex
for the two bytes."""
import hashlib
import re
import socket
import sys

url, user, password, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
host = re.match(r"rtsp://([^:/]+)", url).group(1)
s = socket.create_connection((host, 554), timeout=30)
buf = b""
cseq = 0
auth = None
session = None


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_reply():
    global buf
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    head = head.decode(errors="replace")
    length = re.search(r"(?i)content-length:\s*(\d+)", head)
    n = int(length.group(1)) if length else 0
    while len(buf) < n:
        buf += s.recv(65536)
    body, buf = buf[:n], buf[n:]
    return head + "\r\n\r\n" + body.decode(errors="replace")


def request(method, target, extra=""):
    global cseq, auth
    for _ in range(2):
        cseq += 1
        lines = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, target, cseq, extra)
        if session:
            lines += "Session: %s\r\n" % session
        if auth:
            realm, nonce = auth
            response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, password)), nonce,
                                         md5("%s:%s" % (method, target))))
            lines += ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                      'response="%s"\r\n' % (user, realm, nonce, target, response))
        s.sendall((lines + "\r\n").encode())
        head = read_reply()
        if " 401 " in head.split("\r\n")[0]:
            realm = re.search(r'realm="([^"]*)"', head).group(1)
            nonce = re.search(r'nonce="([^"]*)"', head).group(1)
            auth = (realm, nonce)
            continue
        return head
    sys.exit("%s refused: %s" % (method, head))


head = request("DESCRIBE", url, "Accept: application/sdp\r\n")
if " 200 " not in head.split("\r\n")[0] or "vnd.onvif.metadata" not in head:
    sys.exit("DESCRIBE: " + head)
head = request("SETUP", url + "/track3", "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n")
session = re.search(r"(?i)session:\s*([^;\r\n]+)", head).group(1).strip()
request("PLAY", url, "Range: npt=0.000-\r\n")
got = 0
while got < count:
    while len(buf) < 4:
        buf += s.recv(65536)
    if buf[0] != 0x24:
        # An RTSP message between packets: skip to the end of its head.
        if b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
            continue
        read_reply()
        continue
    channel, length = buf[1], int.from_bytes(buf[2:4], "big")
    while len(buf) < 4 + length:
        buf += s.recv(65536)
    packet, buf = buf[4:4 + length], buf[4 + length:]
    if channel != 4:
        continue
    doc = packet[12:]
    print("%02x %02x %d %d %d %d" % (packet[0], packet[1], int.from_bytes(packet[2:4], "big"),
                                     int.from_bytes(packet[4:8], "big"), len(doc),
                                     1 if doc.startswith(b'<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream') else 0),
          flush=True)
    got += 1
