#!/usr/bin/python3
"""notify_consumer.py PORT OUT: an HTTP/1.1 consumer of pushed
notifications on 192.0.2.1:PORT. Each POST appends one line to OUT:
"<seconds since start> <path> <HTTP version> <SOAP Action> <topics and
states>", and is answered 200."""
import http.server
import re
import sys
import time

port, out = int(sys.argv[1]), sys.argv[2]
t0 = time.monotonic()


class Consumer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode(errors="replace")
        action = re.search(r"<wsa5:Action[^>]*>([^<]*)<", body)
        notes = re.findall(r'<wsnt:Topic[^>]*>([^<]*)</wsnt:Topic>|PropertyOperation="(\w+)"|'
                           r'Name="(\w+)" Value="([^"]*)"', body)
        words = [" ".join(x for x in n if x) for n in notes]
        well_formed = "<wsnt:Notify>" in body and body.rstrip().endswith("</SOAP-ENV:Envelope>")
        with open(out, "a") as f:
            f.write("%.2f %s %s %s %s %s\n" % (time.monotonic() - t0, self.path, self.request_version,
                                               action.group(1) if action else "-",
                                               "whole" if well_formed else "cut", " ".join(words)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("192.0.2.1", port), Consumer).serve_forever()
