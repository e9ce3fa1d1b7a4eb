#!/usr/bin/python3
"""A small RTSP client for the board tests: the session endings that real
players do not make on demand.

rtsp_client.py URL USER PASSWORD MODE
  MODE teardown  TCP interleaved; after 2 s of media send TEARDOWN, expect
                 200 and the end of the media within 5 s.
  MODE close     TCP interleaved; after 2 s of media close the socket.
  MODE silent    UDP; never send RTCP; expect the media to stop within 20 s.
  MODE rr        UDP; send an RTCP receiver report every 2 s; expect the
                 media to keep flowing for 15 s.
  MODE bye       UDP; send RTCP BYE after 2 s; expect the media to stop.
rtsp_client.py URL USER PASSWORD onvif-replay START MAX_SECONDS
  ONVIF replay over TCP from START (YYYYMMDDThhmmssZ) with Immediate: yes
  and Rate-Control: no, until the media stops for 10 s or MAX_SECONDS
  pass. Prints the PLAY's CSeq ("cseq N"), a line "key NTP FLAGS CSEQ" for
  each video key frame (its replay extension's NTP seconds, flag byte and
  sequence byte), then "frames N ended yes|no".
Exit 0 when the expectation holds, 1 otherwise (reason on stderr).
"""
import base64
import hashlib
import os
import re
import socket
import struct
import sys
import time

HOST = "192.0.2.10"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Client:
    def __init__(self, url, user, password):
        self.url = url
        self.user = user
        self.password = password
        self.cseq = 0
        self.sock = socket.create_connection((HOST, 554), timeout=10)
        self.buf = b""
        self.nonce = None

    def auth(self, method, url):
        # The answer is for this request's own URL: the camera refuses one
        # made for another.
        if not self.nonce:
            return ""
        ha1 = md5("%s:RTSP:%s" % (self.user, self.password))
        ha2 = md5("%s:%s" % (method, url))
        resp = md5("%s:%s:%s" % (ha1, self.nonce, ha2))
        return ('Authorization: Digest username="%s", realm="RTSP", nonce="%s", uri="%s", response="%s"\r\n'
                % (self.user, self.nonce, url, resp))

    def read_reply(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed")
            self.buf += data
            # drop interleaved media in front of the reply
            while self.buf.startswith(b"$") and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        text = head.decode(errors="replace")
        m = re.search(r"Content-Length: (\d+)", text)
        self.body = b""
        if m:
            n = int(m.group(1))
            while len(self.buf) < n:
                self.buf += self.sock.recv(65536)
            self.body, self.buf = self.buf[:n], self.buf[n:]
        return text

    def request(self, method, url=None, extra=""):
        url = url or self.url
        for _ in range(2):
            self.cseq += 1
            msg = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n" % (method, url, self.cseq, self.auth(method, url), extra)
            self.sock.sendall(msg.encode())
            reply = self.read_reply()
            if " 401 " in reply.split("\r\n")[0]:
                self.nonce = re.search(r'nonce="([^"]+)"', reply).group(1)
                continue
            return reply
        return reply


def media_tcp(c, seconds):
    """Bytes of interleaved media read within seconds."""
    got = 0
    end = time.monotonic() + seconds
    c.sock.settimeout(0.5)
    while time.monotonic() < end:
        try:
            data = c.sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        got += len(data)
    return got


def media_udp(s, seconds, rr_sock=None, rr_to=None):
    got = 0
    end = time.monotonic() + seconds
    last_rr = 0
    s.settimeout(0.5)
    while time.monotonic() < end:
        if rr_sock and time.monotonic() - last_rr > 2:
            # RR: V=2, RC=0, PT=201, length 1, SSRC
            rr_sock.sendto(struct.pack(">BBHI", 0x80, 201, 1, 0x1234), rr_to)
            last_rr = time.monotonic()
        try:
            data, _ = s.recvfrom(65536)
            got += len(data)
        except socket.timeout:
            pass
    return got


def onvif_replay(c, start, max_seconds):
    """The video frames of an ONVIF replay from start, as described above."""
    if "200 OK" not in c.request("SETUP", c.url + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"):
        fail("SETUP refused")
    reply = c.request("PLAY", extra="Require: onvif-replay\r\nRange: clock=%s-\r\nImmediate: yes\r\n"
                      "Rate-Control: no\r\n" % start)
    if "200 OK" not in reply:
        fail("PLAY refused: " + reply)
    print("cseq %d" % c.cseq)
    frames = 0
    last_ts = None
    ended = False
    end = time.monotonic() + max_seconds
    last_media = time.monotonic()
    c.sock.settimeout(0.5)
    while time.monotonic() < end:
        if time.monotonic() - last_media > 10:
            ended = True
            break
        while len(c.buf) >= 4 and c.buf.startswith(b"$"):
            n = struct.unpack(">H", c.buf[2:4])[0]
            if len(c.buf) < 4 + n:
                break
            channel, packet, c.buf = c.buf[1], c.buf[4:4 + n], c.buf[4 + n:]
            last_media = time.monotonic()
            if channel != 0 or len(packet) < 12:
                continue
            ts = struct.unpack(">I", packet[4:8])[0]
            if ts == last_ts:
                continue
            last_ts = ts
            frames += 1
            at = 12 + 4 * (packet[0] & 0x0F)
            if not packet[0] & 0x10 or len(packet) < at + 16 or packet[at:at + 2] != b"\xab\xac":
                fail("video packet without the replay extension")
            ntp, flags, seq = struct.unpack(">I4xBB", packet[at + 4:at + 14])
            if flags & 0x80:
                print("key %d %d %d" % (ntp - 2208988800, flags, seq), flush=True)
        if c.buf and not c.buf.startswith(b"$"):
            # an RTSP message among the media: not expected here
            fail("unexpected bytes: %r" % c.buf[:40])
        try:
            data = c.sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            ended = True
            break
        c.buf += data
    print("frames %d ended %s" % (frames, "yes" if ended else "no"))
    return 0


def fail(why):
    print("rtsp_client: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    url, user, password, mode = sys.argv[1:5]
    c = Client(url, user, password)
    if "200 OK" not in c.request("DESCRIBE", extra="Accept: application/sdp\r\n"):
        fail("DESCRIBE refused")
    if mode == "onvif-replay":
        return onvif_replay(c, sys.argv[5], float(sys.argv[6]))
    if mode in ("teardown", "close"):
        r = c.request("SETUP", url + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        if "200 OK" not in r:
            fail("SETUP refused: " + r)
        c.sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 9\r\n%s\r\n" % (url, c.auth("PLAY", url))).encode())
        if media_tcp(c, 2) < 1000:
            fail("no media")
        if mode == "close":
            c.sock.close()
            return 0
        c.sock.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 10\r\n%s\r\n" % (url, c.auth("TEARDOWN", url))).encode())
        # the 200 arrives among the media, then the connection closes
        data = b""
        end = time.monotonic() + 5
        c.sock.settimeout(0.5)
        closed = False
        while time.monotonic() < end:
            try:
                d = c.sock.recv(65536)
            except socket.timeout:
                continue
            if not d:
                closed = True
                break
            data += d
        if b"RTSP/1.0 200 OK\r\nCSeq: 10" not in data:
            fail("no 200 for TEARDOWN")
        if not closed:
            fail("connection still open after TEARDOWN")
        return 0
    # UDP modes
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("0.0.0.0", 0))
    port = rtp.getsockname()[1]
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        rtcp.bind(("0.0.0.0", port + 1))
    except OSError:
        fail("rtcp port taken")
    r = c.request("SETUP", url + "/track1", "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1))
    if "200 OK" not in r:
        fail("SETUP refused: " + r)
    server_rtcp = (HOST, port + 1)
    c.request("PLAY")
    if mode == "silent":
        if media_udp(rtp, 3) < 1000:
            fail("no media")
        end = time.monotonic() + 25
        while time.monotonic() < end:
            if media_udp(rtp, 2) == 0:
                return 0
        fail("media still flowing without RTCP")
    if mode == "rr":
        got = media_udp(rtp, 16, rtcp, server_rtcp)
        if media_udp(rtp, 2, rtcp, server_rtcp) < 1000:
            fail("media stopped although RR came (%d bytes before)" % got)
        return 0
    if mode == "bye":
        if media_udp(rtp, 2, rtcp, server_rtcp) < 1000:
            fail("no media")
        # RR then BYE in one compound packet
        rtcp.sendto(struct.pack(">BBHIBBHI", 0x80, 201, 1, 0x1234, 0x81, 203, 1, 0x1234), server_rtcp)
        time.sleep(1)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if media_udp(rtp, 1) == 0:
                return 0
        fail("media still flowing after BYE")
    fail("unknown mode " + mode)


if __name__ == "__main__":
    sys.exit(main() or 0)
