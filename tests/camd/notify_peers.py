#!/usr/bin/python3
"""Peers of the notification board test, run in the LAN namespace:

  receiver PORT LOG              HTTP server logging every request (request
                                 line, headers, body as hex); /fail answers 500
  push PORT CERT KEY LOG SEED AESKEY AESIV
                                 HTTPS push server mock: descrambles each
                                 request into LOG (one JSON line each) and
                                 answers check, list, remove and send
  meta PORT                      metadata server: /poll answers count=12,
                                 /stream sends multipart parts temp=21
  smtp PORT CERT KEY DIR USER PASS
                                 SMTP server with STARTTLS required and a
                                 login; each mail goes into DIR as a file

Each prints "ready" once it listens.
"""
import base64
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_to_bytes


def log_line(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def receiver(port, log):
    class H(BaseHTTPRequestHandler):
        def handle_one(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            entry = {"line": self.requestline, "headers": dict(self.headers.items()), "body": body.hex()}
            log_line(log, json.dumps(entry))
            self.send_response(500 if self.path.startswith("/fail") else 200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        do_GET = do_POST = handle_one

        def log_message(self, *a):
            pass

    serve(ThreadingHTTPServer(("192.0.2.1", port), H))


def scramble(text, key):
    raw = text.encode() if isinstance(text, str) else text
    return base64.b64encode(bytes((b + ord(key[i % 32])) % 256 for i, b in enumerate(raw))).decode()


def descramble(text, key):
    raw = base64.b64decode(text)
    return bytes((b - ord(key[i % len(key)])) % 256 for i, b in enumerate(raw)).decode("latin-1")


def login_blob(account, password, aes_key, aes_iv):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    clear = f"{account} {password}".encode()
    clear += b"\x02" * (-len(clear) % 16)
    enc = Cipher(algorithms.AES(aes_key), modes.CBC(aes_iv)).encryptor()
    return base64.b64encode(enc.update(clear) + enc.finalize()).decode()


def push(port, cert, keyfile, log, seed, aes_key, aes_iv):
    key = hashlib.md5(seed.encode()).hexdigest()
    aes_key, aes_iv = bytes.fromhex(aes_key), bytes.fromhex(aes_iv)
    # App 1 holds the camera's admin login, app 2 an account the camera lacks.
    apps = [
        {"id": "app1", "email": "one@example.org", "mac": "m1", "os": "android",
         "auth": login_blob("admin", os.environ.get("PUSH_ADMIN_PASSWORD", ""), aes_key, aes_iv)},
        {"id": "app2", "email": "two@example.org", "mac": "m2", "os": "ios",
         "auth": login_blob("ghost", "nothing", aes_key, aes_iv)},
    ]

    class H(BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode("latin-1")
            entry = {"raw": body}
            try:
                assert body.startswith("data=")
                req = json.loads(body[5:])
                for k, v in req.items():
                    if isinstance(v, str) and v:
                        entry[k] = descramble(v, key)
                    elif isinstance(v, list):
                        entry[k] = [{mk: descramble(mv, key) if mv else "" for mk, mv in m.items()} for m in v]
                    else:
                        entry[k] = v
            except Exception as e:  # noqa: BLE001 - logged for the test
                entry["error"] = repr(e)
            log_line(log, json.dumps(entry))
            act = entry.get("act")
            if act == "check":
                reply = {"err": scramble("0", key), "task": scramble("1", key)}
            elif act == "list":
                reply = {"err": scramble("0", key), "msg": scramble(json.dumps(apps), key)}
            else:
                reply = {"err": scramble("0", key), "act": scramble(act or "", key)}
            data = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("192.0.2.1", port), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, keyfile)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    serve(server)


def meta(port):
    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path.startswith("/poll"):
                data = b"count=12\r\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=part")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"--part\r\nContent-Type: text/plain\r\n\r\ntemp=21\r\n")
                    self.wfile.flush()
                    time.sleep(0.3)
            except OSError:
                pass

        def log_message(self, *a):
            pass

    serve(ThreadingHTTPServer(("192.0.2.1", port), H))


def smtp(port, cert, keyfile, folder, user, password):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            with open(os.path.join(folder, f"mail{Handler.count}.eml"), "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(os.path.join(folder, f"mail{Handler.count}.env"), "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "tls": session.ssl is not None, "auth": bool(session.authenticated)}, f)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
            auth_data.password.decode() == password
        return AuthResult(success=ok)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, keyfile)
    controller = Controller(Handler(), hostname="192.0.2.1", port=port, tls_context=ctx,
                            require_starttls=True, authenticator=authenticator, auth_required=True,
                            auth_require_tls=True)
    controller.start()
    print("ready", flush=True)
    threading.Event().wait()


def serve(server):
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "receiver":
        receiver(int(args[0]), args[1])
    elif cmd == "push":
        push(int(args[0]), *args[1:])
    elif cmd == "meta":
        meta(int(args[0]))
    elif cmd == "smtp":
        smtp(int(args[0]), *args[1:])
