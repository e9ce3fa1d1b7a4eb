#!/usr/bin/python3
"""LAN peers of the web CGI board tests.

    web_cgis_peers.py smtp FOLDER    plain mail server on 192.0.2.1:2525 that
                                     stores each mail as FOLDER/mailN.eml
    web_cgis_peers.py ws MODE URL ...
                                     a WebSocket client printing what it
                                     receives, one line each with its time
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


if __name__ == "__main__":
    if sys.argv[1] == "smtp":
        smtp(sys.argv[2])
    elif sys.argv[1] == "ws":
        ws_main(sys.argv[2:])
    else:
        sys.exit(f"unknown peer {sys.argv[1]}")
