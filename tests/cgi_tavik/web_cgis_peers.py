#!/usr/bin/python3
"""LAN peers of the web CGI board tests.

    web_cgis_peers.py smtp FOLDER    plain mail server on 192.0.2.1:2525 that
                                     stores each mail as FOLDER/mailN.eml
    web_cgis_peers.py ws MODE URL ...
                                     a WebSocket client printing what it
                                     receives, one line each with its time
    web_cgis_peers.py holds VIEWER_PW OPER_PW ADMIN_PW SOURCES
                                     every long-lived request at once, and
                                     an administrator's request meanwhile
    web_cgis_peers.py nokey VIEWER_PW
                                     an upgrade without a key: the status
"""
import os
import sys
import threading


def smtp(folder):
    from aiosmtpd.controller import Controller

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            with open(os.path.join(folder, f"mail{Handler.count}.eml"), "wb") as f:
                f.write(envelope.original_content or envelope.content)
            return "250 OK"

    Controller(Handler(), hostname="192.0.2.1", port=2525).start()
    print("ready", flush=True)
    threading.Event().wait()




# ---- WebSocket client (python3-websockets 10.4, Basic credentials) ----

def ws_main(args):
    import asyncio
    import time
    import websockets

    mode, url = args[0], args[1]
    t0 = time.monotonic()

    def say(*words):
        print(f"{time.monotonic() - t0:.3f}", *words, flush=True)

    async def listen(ws, seconds):
        # Prints every message until `seconds` passed; False when closed.
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            try:
                m = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                return True
            except websockets.ConnectionClosed as e:
                say("closed", e.code)
                return False
            if isinstance(m, bytes):
                say("binary", len(m), m[:24].hex())
            else:
                say("text", repr(m))

    async def run():
        if mode == "listen":
            # listen URL SECONDS: every message, then a normal close.
            async with websockets.connect(url) as ws:
                say("open")
                if await listen(ws, float(args[2])):
                    say("still-open")
        elif mode == "conninfo":
            # conninfo URL SECONDS: the reports come in pairs, the second
            # starting with the first, the pairs about a second apart.
            got = []
            async with websockets.connect(url) as ws:
                end = time.monotonic() + float(args[2])
                while time.monotonic() < end:
                    try:
                        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                    except asyncio.TimeoutError:
                        break
                    got.append((time.monotonic(), m))
            pairs = [(got[i], got[i + 1]) for i in range(0, len(got) - 1, 2)]
            ok = len(pairs) >= 2 and all(b[1].startswith(a[1]) and "ip:" in a[1] for a, b in pairs)
            gaps = [pairs[i + 1][0][0] - pairs[i][0][0] for i in range(len(pairs) - 1)]
            ok = ok and all(0.9 <= g <= 3.0 for g in gaps)
            say("conninfo", "ok" if ok else "bad", len(got), [round(g, 2) for g in gaps], repr(got[:2]))
        elif mode == "daynight":
            async with websockets.connect(url) as ws:
                say("first", repr(await ws.recv()))
                await ws.send("force.image.night")
                await ws.send("force.image.status")
                while True:
                    m = await ws.recv()
                    if m:
                        say("after-night", repr(m))
                        if m != "keepalived":
                            break
        elif mode == "mode":
            # mode URL: the first message (the current mode), then a close.
            async with websockets.connect(url) as ws:
                say("first", repr(await ws.recv()))
        elif mode == "silent":
            # silent URL: says nothing; reports when and how the server ends it.
            async with websockets.connect(url) as ws:
                say("open")
                await listen(ws, 60)
        elif mode == "oversized":
            async with websockets.connect(url, max_size=None) as ws:
                await ws.recv()
                await ws.send("x" * 5000)
                await listen(ws, 30)
        elif mode == "frames":
            # frames URL OUT COUNT: the binary records' frames into OUT.
            with open(args[2], "wb") as out:
                async with websockets.connect(url, max_size=None) as ws:
                    n = 0
                    while n < int(args[3]):
                        m = await ws.recv()
                        if isinstance(m, bytes):
                            length = int.from_bytes(m[4:8], "little")
                            say("record", m[:2].decode(), length == len(m), m[20], m[22])
                            out.write(m[24:])
                            n += 1
                        else:
                            say("text", m[:40])
        elif mode in ("audio", "burst"):
            # audio URL PCM: sends the file as binary messages at real time
            # (8 kHz 16-bit: 16000 bytes a second), then closes.
            # burst URL PCM: sends the whole file at once, then stays open
            # (until killed) so that the camera plays it to its end.
            data = open(args[2], "rb").read()
            burst = mode == "burst"
            step = 4000 if burst else 1600
            async with websockets.connect(url) as ws:
                say("open")
                for i in range(0, len(data), step):
                    await ws.send(data[i:i + step])
                    if not burst:
                        await asyncio.sleep(0.1)
                say("sent", len(data))
                if burst:
                    await listen(ws, 120)
        elif mode == "second":
            # second URL: the 101, then the server ends it at once.
            async with websockets.connect(url) as ws:
                say("open")
                await listen(ws, 20)

    if mode == "unmasked":
        unmasked(url, say)
    else:
        asyncio.run(run())


def unmasked(url, say):
    """unmasked URL: after the 101 and the first message, one text frame
    without a mask; prints the close code the server answers with."""
    import base64
    import socket
    import urllib.parse

    u = urllib.parse.urlsplit(url)
    s = socket.create_connection((u.hostname, u.port or 80), timeout=30)
    auth = base64.b64encode(f"{u.username}:{u.password}".encode()).decode()
    s.sendall((f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: {u.hostname}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\nAuthorization: Basic {auth}\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            say("no-101")
            return
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    say("reply", head.split(b"\r\n")[0].decode())

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(4096)
            if not chunk:
                raise EOFError
            buf += chunk

    sent = False
    try:
        while True:
            need(2)
            opcode, length = buf[0] & 0x0F, buf[1] & 0x7F
            at = 2
            if length == 126:
                need(4)
                length, at = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                need(10)
                length, at = int.from_bytes(buf[2:10], "big"), 10
            need(at + length)
            payload, buf = buf[at:at + length], buf[at + length:]
            if opcode == 8:
                say("closed", int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005)
                return
            if not sent:
                s.sendall(b"\x81\x11force.image.night")
                sent = True
    except (EOFError, socket.timeout):
        say("ended-without-close")


# ---- worker holds: every long-lived kind at once, then an administrator ----

def read_all(sock):
    """What the socket gives up to its close."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def holds(args):
    """holds VIEWER_PW OPER_PW ADMIN_PW SOURCE,SOURCE,...

    From each source address (the viewer's and the operator's in turn) come
    io.all and connection.info channels, /getyuv streams of an hour and
    PullMessages waits of ten minutes, together more than the web server
    has workers. While every admitted hold is still open, an
    administrator's request (from the LAN's own address) must be answered.
    Then each PullMessages must end long before its ten minutes. Prints
    one summary line; exits non-zero on a failure."""
    import base64
    import re
    import socket
    import threading
    import time

    viewer_pw, oper_pw, admin_pw, sources = args[0], args[1], args[2], args[3].split(",")
    cam = "192.0.2.10"

    def basic(user, pw):
        return "Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode()

    login = {src: basic("viewer", viewer_pw) if i % 2 == 0 else basic("oper", oper_pw)
             for i, src in enumerate(sources)}

    class hold:
        def __init__(self, kind, source, text):
            self.kind, self.status, self.ended = kind, 0, threading.Event()
            self.sock = socket.create_connection((cam, 80), timeout=60, source_address=(source, 0))
            self.sock.sendall(text.encode())

        def head(self):
            # The status of the reply (0: none before the close).
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            m = re.match(rb"HTTP/1\.[01] (\d+)", data)
            self.status = int(m.group(1)) if m else 0
            return self.status

        def drain(self):
            # Reads on (a stream that is not read stops), noting the end.
            def run():
                try:
                    while self.sock.recv(65536):
                        pass
                except OSError:
                    pass
                self.ended.set()
            threading.Thread(target=run, daemon=True).start()

    def get(src, path):
        return f"GET {path} HTTP/1.1\r\nHost: {cam}\r\nAuthorization: {login[src]}\r\n"

    def soap(src, path, action):
        body = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                ' xmlns:tev="http://www.onvif.org/ver10/events/wsdl"><s:Body>' + action + "</s:Body></s:Envelope>")
        return (f"POST {path} HTTP/1.1\r\nHost: {cam}\r\nAuthorization: {login[src]}\r\n"
                f"Content-Type: application/soap+xml\r\nContent-Length: {len(body)}\r\n\r\n{body}")

    def pull_point(source):
        h = hold("create", source, soap(source, "/onvif/event", "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
                                        "PT600S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>"))
        data = read_all(h.sock)
        m = re.search(rb"<wsa:Address>http://[^/<]*(/[^<]*)</wsa:Address>", data)
        if not m:
            sys.exit(f"no pull point: {data[:300]!r}")
        path = m.group(1).decode()
        # The first pull takes the initial state messages at once.
        first = hold("first", source, soap(source, path, "<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout>"
                                           "<tev:MessageLimit>100</tev:MessageLimit></tev:PullMessages>"))
        first.head()
        return path

    upgrade = ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    streams, pulls = [], []
    # Two pull points an address: eight of the camera's ten.
    paths = {src: [pull_point(src) for _ in range(2)] for src in sources}
    # Kinds in turn, so that each account's holds take every kind.
    for src in sources:
        for k in range(3):
            streams.append(hold("io.all", src, get(src, "/websocket?io.all=1000") + upgrade))
            streams.append(hold("connection.info", src, get(src, "/websocket?connection.info=1000") + upgrade))
            if k == 2:
                continue
            streams.append(hold("getyuv", src, get(src, "/getyuv?profileid=3&time_sec=3600") + "\r\n"))
            pulls.append(hold("pull", src, soap(src, paths[src][k], "<tev:PullMessages><tev:Timeout>PT600S"
                                                "</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>")))
    pull_sent = time.monotonic()
    for h in streams:
        h.head()
        h.drain()
    for h in pulls:
        h.drain()
    admitted = [h for h in streams if h.status in (101, 200)]
    refused = [h for h in streams if h.status == 503]
    # /getyuv closes without a reply when it has no frame to give.
    odd = [(h.kind, h.status) for h in streams
           if h not in admitted and h not in refused and (h.kind, h.status) != ("getyuv", 0)]
    if odd:
        sys.exit(f"unexpected answers: {odd}")
    kinds = {h.kind for h in admitted}
    if kinds != {"io.all", "connection.info", "getyuv"} or not refused:
        sys.exit(f"admitted {sorted(kinds)}, {len(refused)} refused: not every kind held, or no cap acted")

    # The administrator, while every admitted hold is open.
    t0 = time.monotonic()
    s = socket.create_connection((cam, 80), timeout=60)
    s.sendall(f"GET /system?get=device.name HTTP/1.1\r\nHost: {cam}\r\nAuthorization: {basic('admin', admin_pw)}"
              "\r\n\r\n".encode())
    reply = read_all(s)
    took = time.monotonic() - t0
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit(f"the administrator got {reply[:200]!r}")
    gone = [h.kind for h in admitted if h.ended.is_set()]
    if gone:
        sys.exit(f"holds ended before the administrator was answered: {gone}")
    held_pulls = sum(1 for h in pulls if not h.ended.is_set())

    # No PullMessages waits its ten minutes.
    for h in pulls:
        if not h.ended.wait(max(1.0, 300 - (time.monotonic() - pull_sent))):
            sys.exit("a PullMessages of PT600S still waits after 300 s")
    pull_took = time.monotonic() - pull_sent
    for h in streams:
        h.sock.close()
    by_kind = {}
    for h in admitted:
        by_kind[h.kind] = by_kind.get(h.kind, 0) + 1
    print(f"holds ok: admitted {sorted(by_kind.items())}, refused {len(refused)}, pulls held {held_pulls}, "
          f"administrator answered in {took:.2f} s, pulls ended within {pull_took:.0f} s", flush=True)


def no_key(args):
    """nokey VIEWER_PW: an upgrade without Sec-WebSocket-Key is no switch."""
    import base64
    import socket
    auth = base64.b64encode(f"viewer:{args[0]}".encode()).decode()
    s = socket.create_connection(("192.0.2.10", 80), timeout=30)
    s.sendall(("GET /websocket?io.all=1000 HTTP/1.1\r\nHost: 192.0.2.10\r\nAuthorization: Basic " + auth +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = read_all(s)
    print("nokey", data.split(b"\r\n", 1)[0].decode(errors="replace"), len(data), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "smtp":
        smtp(sys.argv[2])
    elif sys.argv[1] == "ws":
        ws_main(sys.argv[2:])
    elif sys.argv[1] == "holds":
        holds(sys.argv[2:])
    elif sys.argv[1] == "nokey":
        no_key(sys.argv[2:])
    else:
        sys.exit(f"unknown peer {sys.argv[1]}")
