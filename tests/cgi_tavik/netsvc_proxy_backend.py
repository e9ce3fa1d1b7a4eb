#!/usr/bin/python3
"""Stand-in for the daemon's listener for the TLS proxy (127.0.0.1:79, see
HTTP_PROXY_PORT): each connection must open with a PROXY header of the text
form, else it is closed unanswered; files under /www are served, and every
reply names, in X-Proxied-Client, the client the header gave."""
import functools
import http.server
import socketserver


class Handler(http.server.SimpleHTTPRequestHandler):
    def setup(self):
        super().setup()
        line = self.rfile.readline(108)
        words = line.decode("ascii", "replace").split(" ")
        ok = line.endswith(b"\r\n") and len(words) == 6 and words[0] == "PROXY" and words[1] in ("TCP4", "TCP6")
        self.proxied = words[2] if ok else None

    def handle(self):
        if self.proxied is not None:
            super().handle()

    def end_headers(self):
        self.send_header("X-Proxied-Client", self.proxied)
        super().end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", 79), functools.partial(Handler, directory="/www")).serve_forever()
