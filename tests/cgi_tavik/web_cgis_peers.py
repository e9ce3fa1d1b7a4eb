#!/usr/bin/python3
"""LAN peers of the web CGI board tests.

    web_cgis_peers.py smtp FOLDER    plain mail server on 192.0.2.1:2525 that
                                     stores each mail as FOLDER/mailN.eml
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


if __name__ == "__main__":
    if sys.argv[1] == "smtp":
        smtp(sys.argv[2])
    else:
        sys.exit(f"unknown peer {sys.argv[1]}")
