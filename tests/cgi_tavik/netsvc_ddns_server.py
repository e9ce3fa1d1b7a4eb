"""A DDNS service for the board tests, run in the LAN namespace with
Debian's python3: HTTPS on port 443 with the certificate and key given,
Basic authentication (a request without credentials gets the 401
challenge). Every request is logged as one JSON line (path, user, password);
the reply body is the text of the reply file, with "#N" (the number of
authenticated requests in the log, this one included) put in place of "{n}".

usage: netsvc_ddns_server.py CERT KEY LOG REPLY_FILE
"""
import base64
import http.server
import json
import ssl
import sys

cert, key, log_path, reply_path = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        user = password = None
        if auth.startswith("Basic "):
            user, _, password = base64.b64decode(auth[6:]).decode("utf-8", "replace").partition(":")
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "user": user, "password": password}) + "\n")
        if user is None:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="ddns"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(log_path) as log:
            count = sum(1 for line in log if '"user": null' not in line)
        with open(reply_path) as f:
            body = f.read().replace("{n}", "#%d" % count).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("192.0.2.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
