#!/usr/bin/python3
"""One viewer of the RTSP soak: plays one stream for a given time and tells
what it got.

rtsp_soak_viewer.py NAME STREAM TRANSPORT SECONDS USER PASSWORD [HOST]
  TRANSPORT  tcp (interleaved on port 554), udp (unicast, with an RTCP
             receiver report every 2 s), http (RTSP tunnelled in HTTP on
             port 80) or multicast (SETUP multicast, group joined here).
Sets up the video track only, sends GET_PARAMETER as keep-alive every 20 s,
and after SECONDS sends TEARDOWN. SIGTERM ends the run early, as the time
would. Prints "playing NAME" once PLAY is answered, and at the end one line:
  viewer NAME STREAM TRANSPORT port P frames R gaps G lost L end REASON secs T
  P: the local port of the RTSP (or tunnel GET) connection, by which the
  camera's log tells this session; R: video frames received (distinct RTP
  timestamps); G: RTP sequence gaps, L: packets missing in them; REASON:
  teardown (the run's own end, answered 200 and closed), or why the session
  ended before.
SOAK_VIEWER_RCVBUF=BYTES in the environment makes the receive buffer of the
RTSP connection that small (a viewer that is slow to drain its socket).
SOAK_VIEWER_SOURCE=ADDRESS makes every socket of the viewer leave from that
address of the client's side (one address plays only so many sessions).
Exit status 0 when the session lasted until its own TEARDOWN.
"""
import base64
import hashlib
import os
import random
import re
import select
import signal
import socket
import struct
import sys
import time

KEEPALIVE = 20
MEDIA_SILENCE = 6  # seconds without video that count as a stalled session
# A new reader starts at the stream's next key frame, which a loaded board's
# encoder may take a good while to reach.
FIRST_FRAME_WAIT = 30
SOURCE = os.environ.get("SOAK_VIEWER_SOURCE", "")


def readable(socks, seconds):
    """The sockets of socks with data (or an error) within seconds; poll
    takes descriptors of any number."""
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    ready = {fd for fd, _ in poller.poll(int(seconds * 1000))}
    return [s for s in socks if s.fileno() in ready]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class VideoCounter:
    """Frames and sequence gaps of one RTP stream."""

    def __init__(self):
        self.packets = 0
        self.frames = 0
        self.gaps = 0
        self.lost = 0
        self.seq = None
        self.ts = None
        self.last = time.monotonic()

    def packet(self, data):
        if len(data) < 12 or data[0] >> 6 != 2:
            return
        seq, ts = struct.unpack(">HI", data[2:8])
        self.packets += 1
        self.last = time.monotonic()
        if self.seq is not None:
            step = (seq - self.seq) & 0xFFFF
            if step == 0 or step > 0x8000:
                return  # a duplicate or a late packet
            if step != 1:
                self.gaps += 1
                self.lost += step - 1
        self.seq = seq
        if self.ts is None:
            self.ts = ts
            self.frames = 1
        elif ts != self.ts:
            d = (ts - self.ts) & 0xFFFFFFFF
            if d < 0x80000000:
                self.frames += 1
                self.ts = ts


class Session:
    def __init__(self, host, stream, transport, user, password):
        self.host = host
        self.transport = transport
        self.user = user
        self.password = password
        self.url = "rtsp://%s/%s" % (host, stream)
        self.cseq = 0
        self.nonce = None
        self.buf = b""
        self.video = VideoCounter()
        self.replies = []
        self.closed = False
        self.port = 0
        source = (SOURCE, 0) if SOURCE else None
        if transport == "http":
            cookie = "%032x" % random.getrandbits(128)
            self.sock = socket.create_connection((host, 80), timeout=10, source_address=source)
            # The GET half carries the credentials: it is served like any
            # RTSP request.
            basic = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            self.sock.sendall(("GET /%s HTTP/1.0\r\nx-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n"
                               "Authorization: Basic %s\r\n"
                               "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n" % (stream, cookie, basic)).encode())
            self.post = socket.create_connection((host, 80), timeout=10, source_address=source)
            self.post.sendall(("POST /%s HTTP/1.0\r\nx-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                               "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 32767\r\n"
                               "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n" % (stream, cookie)).encode())
            head = self.read_until(b"\r\n\r\n")
            if b" 200 " not in head.split(b"\r\n")[0]:
                raise RuntimeError("tunnel GET refused: %r" % head[:80])
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            room = int(os.environ.get("SOAK_VIEWER_RCVBUF", "0"))
            if room > 0:
                # Set before connecting, so that the window stays that small.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, room)
            self.sock.settimeout(10)
            if source:
                self.sock.bind(source)
            self.sock.connect((host, 554))
            self.post = None
        self.port = self.sock.getsockname()[1]

    # ---- RTSP messages ----
    def auth(self, method, url):
        # Made for this request's own URL: the camera refuses an answer
        # made for another.
        if not self.nonce:
            return ""
        ha1 = md5("%s:RTSP:%s" % (self.user, self.password))
        ha2 = md5("%s:%s" % (method, url))
        return ('Authorization: Digest username="%s", realm="RTSP", nonce="%s", uri="%s", response="%s"\r\n'
                % (self.user, self.nonce, url, md5("%s:%s:%s" % (ha1, self.nonce, ha2))))

    def send_request(self, method, url, extra=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n" % (method, url, self.cseq, self.auth(method, url), extra)
        if self.post:
            self.post.sendall(base64.b64encode(text.encode()))
        else:
            self.sock.sendall(text.encode())
        return self.cseq

    def read_more(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(262144)
        except (socket.timeout, BlockingIOError):
            return False
        if not data:
            self.closed = True
            raise EOFError("camera closed the connection")
        self.buf += data
        return True

    def read_until(self, mark):
        while mark not in self.buf:
            self.read_more(10)
        head, self.buf = self.buf.split(mark, 1)
        return head

    def parse(self):
        """Takes interleaved packets and whole replies off the buffer."""
        while self.buf:
            if self.buf[:1] == b"$":
                if len(self.buf) < 4:
                    return
                channel, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    return
                if channel == 0:
                    self.video.packet(self.buf[4:4 + n])
                self.buf = self.buf[4 + n:]
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > 65536:
                    raise RuntimeError("unreadable bytes from the camera")
                return
            head = self.buf[:end].decode(errors="replace")
            rest = self.buf[end + 4:]
            m = re.search(r"(?im)^Content-Length:\s*(\d+)", head)
            n = int(m.group(1)) if m else 0
            if len(rest) < n:
                return
            self.replies.append(head + "\r\n\r\n" + rest[:n].decode(errors="replace"))
            self.buf = rest[n:]

    def reply(self, cseq, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for r in self.replies:
                if re.search(r"(?im)^CSeq:\s*%d\s*$" % cseq, r):
                    self.replies.remove(r)
                    return r
            self.read_more(0.5)
            self.parse()
        raise RuntimeError("no reply to CSeq %d" % cseq)

    def request(self, method, url=None, extra=""):
        url = url or self.url
        for _ in range(2):
            r = self.reply(self.send_request(method, url, extra))
            if " 401 " in r.split("\r\n")[0]:
                self.nonce = re.search(r'nonce="([^"]+)"', r).group(1)
                continue
            return r
        return r


def run(name, stream, transport, seconds, user, password, host):
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    started = time.monotonic()
    s = None
    reason = "error"
    rtp = rtcp = None
    try:
        s = Session(host, stream, transport, user, password)
        if "200 OK" not in s.request("DESCRIBE", extra="Accept: application/sdp\r\n"):
            raise RuntimeError("DESCRIBE refused")
        track = s.url + "/track1"
        if transport in ("tcp", "http"):
            r = s.request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        elif transport == "udp":
            # The camera binds its own sockets to the client's port numbers:
            # viewers in one namespace take different pairs.
            for _ in range(50):
                port = random.randrange(20000, 60000, 2)
                rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    rtp.bind((SOURCE or "0.0.0.0", port))
                    rtcp.bind((SOURCE or "0.0.0.0", port + 1))
                    break
                except OSError:
                    rtp.close()
                    rtcp.close()
                    rtp = rtcp = None
            if not rtp:
                raise RuntimeError("no free port pair")
            r = s.request("SETUP", track, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1))
        else:
            r = s.request("SETUP", track, "Transport: RTP/AVP;multicast\r\n")
        if "200 OK" not in r:
            raise RuntimeError("SETUP refused: " + r.split("\r\n")[0])
        if transport == "udp":
            m = re.search(r"server_port=(\d+)-(\d+)", r)
            rtcp_to = (host, int(m.group(2)) if m else port + 1)
        if transport == "multicast":
            m = re.search(r"destination=([\d.]+);port=(\d+)-(\d+)", r)
            if not m:
                raise RuntimeError("no multicast group in " + r)
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            rtp.bind((m.group(1), int(m.group(2))))
            rtp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                           socket.inet_aton(m.group(1)) + socket.inet_aton("0.0.0.0"))
        if rtp:
            try:
                rtp.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE: room for key frames
            except OSError:
                rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            rtp.setblocking(False)
        play = s.send_request("PLAY", s.url, "Range: npt=0.000-\r\n")
        played = False
        last_keepalive = last_rr = time.monotonic()
        keepalive = None
        end = started + seconds
        while not stop["now"] and time.monotonic() < end:
            ready = readable([s.sock] + ([rtp] if rtp else []), 0.5)
            if s.sock in ready:
                s.read_more(0)
                s.parse()
            if rtp and rtp in ready:
                for _ in range(256):
                    try:
                        s.video.packet(rtp.recv(65536))
                    except BlockingIOError:
                        break
            for r in list(s.replies):
                c = int(re.search(r"(?im)^CSeq:\s*(\d+)", r).group(1))
                if c == play:
                    if "200 OK" not in r:
                        raise RuntimeError("PLAY refused: " + r.split("\r\n")[0])
                    played = True
                    print("playing %s" % name, flush=True)
                elif c == keepalive and "200 OK" not in r:
                    raise RuntimeError("keep-alive refused: " + r.split("\r\n")[0])
                s.replies.remove(r)
            now = time.monotonic()
            if transport == "udp" and now - last_rr >= 2:
                # RR (no report block) and SDES, as a compound packet.
                rr = struct.pack(">BBHI", 0x80, 201, 1, 0x5157A000)
                sdes = struct.pack(">BBHIBB6sH", 0x81, 202, 3, 0x5157A000, 1, 6, b"viewer", 0)
                rtcp.sendto(rr + sdes, rtcp_to)
                last_rr = now
            if now - last_keepalive >= KEEPALIVE:
                keepalive = s.send_request("GET_PARAMETER", s.url)
                last_keepalive = now
            silence = MEDIA_SILENCE if s.video.frames else FIRST_FRAME_WAIT
            if played and now - s.video.last > silence and now - started > silence:
                raise RuntimeError("media stopped")
        # The run's own end.
        if not played:
            raise RuntimeError("PLAY not answered")
        s.replies.clear()
        bye = s.send_request("TEARDOWN", s.url)
        r = s.reply(bye, 10)
        if "200 OK" not in r:
            raise RuntimeError("TEARDOWN refused: " + r.split("\r\n")[0])
        reason = "teardown"
        # The camera closes the connection after the reply.
        limit = time.monotonic() + 10
        while time.monotonic() < limit:
            s.read_more(0.5)
            s.buf = b""
        reason = "teardown-left-open"
    except EOFError as e:
        if reason != "teardown":
            reason = "closed-by-camera"
    except (OSError, RuntimeError, AttributeError, ValueError) as e:
        reason = str(e).replace(" ", "-")[:60] or e.__class__.__name__
    v = s.video if s else VideoCounter()
    print("viewer %s %s %s port %d frames %d gaps %d lost %d end %s secs %d" %
          (name, stream, transport, s.port if s else 0, v.frames, v.gaps, v.lost, reason, time.monotonic() - started),
          flush=True)
    return 0 if reason == "teardown" else 1


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) < 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(run(a[0], a[1], a[2], float(a[3]), a[4], a[5], a[6] if len(a) > 6 else "192.0.2.10"))
