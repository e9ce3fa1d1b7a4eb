#!/usr/bin/python3
"""Attacks on the camera's logins from the LAN, one per command (see
security_auth_board_test.sh). Each prints what went wrong and exits 1, or
exits 0 when the camera refused the attack."""
import base64
import hashlib
import socket
import ssl
import sys
import time

CAM = "192.0.2.10"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def fail(message):
    print(message)
    sys.exit(1)


def connect(port, source=None, timeout=15):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((CAM, port))
    return s


def head(s):
    """One reply head (up to the blank line), or what came before a close."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def exchange(port, text, source=None):
    s = connect(port, source)
    s.sendall(text.encode())
    reply = head(s)
    s.close()
    return reply


def tls_connect(source=None, timeout=15):
    """A TLS connection to the camera's HTTPS proxy (its certificate is
    self-signed), the handshake done."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(connect(443, source, timeout))


def https_get(path, authorization=None, source=None):
    extra = "Authorization: %s\r\n" % authorization if authorization else ""
    s = tls_connect(source)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, CAM, extra)).encode())
    reply = head(s)
    s.close()
    return reply


def whole_page(path, authorization):
    """A plain HTTP reply up to the close, without the lines that differ from
    one reply to the next (date, nonce)."""
    s = connect(80)
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % (path, authorization)).encode())
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    text = data.decode(errors="replace")
    return [line for line in text.split("\r\n") if not line.startswith(("Date:", "WWW-Authenticate:"))]


def nonce_of(reply):
    at = reply.find('nonce="')
    return reply[at + 7:reply.find('"', at + 7)] if at >= 0 else ""


def digest(user, password, realm, method, uri, nonce, nc=None):
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("%s:%s" % (method, uri))
    items = 'Digest username="%s", realm="%s", nonce="%s", uri="%s", ' % (user, realm, nonce, uri)
    if nc is None:
        return items + 'response="%s"' % md5("%s:%s:%s" % (ha1, nonce, ha2))
    return items + 'qop=auth, nc=%s, cnonce="c0ffee", response="%s"' % (
        nc, md5("%s:%s:%s:c0ffee:auth:%s" % (ha1, nonce, nc, ha2)))


def http_get(path, authorization=None, source=None):
    extra = "Authorization: %s\r\n" % authorization if authorization else ""
    return exchange(80, "GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, CAM, extra), source)


def rtsp(method, url, authorization=None, cseq=1, sock=None):
    extra = "Authorization: %s\r\n" % authorization if authorization else ""
    text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)
    if sock:
        sock.sendall(text.encode())
        return head(sock)
    return exchange(554, text)


def tunnel_get(cookie, authorization=None, source=None):
    extra = "Authorization: %s\r\n" % authorization if authorization else ""
    s = connect(80, source)
    s.sendall(("GET /stream0 HTTP/1.0\r\nx-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n"
               "%s\r\n" % (cookie, extra)).encode())
    return s, head(s)


def status(reply):
    return reply.split("\r\n", 1)[0]


# ---- commands ----

def cmd_lockout_everywhere(user, password):
    """Wrong guesses spread over RTSP, the tunnel and the web server lock the
    account on all three; the right password is then refused everywhere."""
    url = "rtsp://%s/stream0" % CAM
    guesses = [
        lambda i: rtsp("OPTIONS", url, "Basic " + b64("%s:guess%d" % (user, i))),
        lambda i: rtsp("OPTIONS", url, "Basic " + b64("%s:guess%d" % (user, i))),
        lambda i: tunnel_get("lock%d" % i, "Basic " + b64("%s:guess%d" % (user, i)))[1],
        lambda i: http_get("/system", "Basic " + b64("%s:guess%d" % (user, i))),
    ]
    for i, guess in enumerate(guesses):
        reply = guess(i)
        if " 401 " not in status(reply):
            fail("guess %d was not refused: %r" % (i, reply))
    right = "Basic " + b64("%s:%s" % (user, password))
    for name, reply in (("rtsp", rtsp("OPTIONS", url, right)),
                        ("tunnel", tunnel_get("lockright", right)[1]),
                        ("http", http_get("/system", right))):
        if " 401 " not in status(reply):
            fail("%s: right password accepted while locked: %r" % (name, reply))


def cmd_fast_guesses(user, password):
    """Different guesses sent back to back each count."""
    for i in range(4):
        reply = http_get("/system", "Basic " + b64("%s:fast%d" % (user, i)))
        if " 401 " not in status(reply):
            fail("fast guess %d not refused: %r" % (i, reply))
    reply = http_get("/system", "Basic " + b64("%s:%s" % (user, password)))
    if " 401 " not in status(reply):
        fail("fast guesses did not lock the account: %r" % reply)


def cmd_polling_guesses(user, password):
    """Wrong passwords on the page's two polling targets count: after 40 of
    them the right one is refused, there and on any other page, with the
    very 401 page a locked account gets everywhere (no other answer tells a
    right password from a wrong one)."""
    targets = ["/control?getcurpos=1", "/image?get=image.dn.luminosity"]
    right = "Basic " + b64("%s:%s" % (user, password))
    # Before: the right password passes the login there (what the target
    # answers past it is its own business).
    for path in targets:
        reply = http_get(path, right)
        if not reply.startswith("HTTP/1.1 ") or " 401 " in status(reply):
            fail("%s: right password refused before any guess: %r" % (path, reply))
    for i in range(40):
        reply = http_get(targets[i % 2], "Basic " + b64("%s:poll%d" % (user, i)))
        if " 401 " not in status(reply):
            fail("polling guess %d not refused: %r" % (i, reply))
    pages = [whole_page(path, right) for path in targets + ["/system?get=x"]]
    for page in pages:
        if not page or " 401 " not in page[0]:
            fail("right password after polling guesses not refused: %r" % page)
    if pages[0] != pages[2] or pages[1] != pages[2]:
        fail("a locked account's 401 differs on the polling targets:\n%r\n%r\n%r" % tuple(pages))


def cmd_https_guesses(user, password, source):
    """40 wrong passwords over HTTPS lock the account like plain HTTP: the
    proxy's connections carry the client's own address, not 127.0.0.1."""
    for i in range(40):
        reply = https_get("/system", "Basic " + b64("%s:tls%d" % (user, i)), source)
        if " 401 " not in status(reply):
            fail("HTTPS guess %d not refused: %r" % (i, reply))
    reply = https_get("/system", "Basic " + b64("%s:%s" % (user, password)), source)
    if " 401 " not in status(reply):
        fail("HTTPS: right password accepted after 40 wrong ones: %r" % reply)


def cmd_https_held(source):
    """One address holds 20 slow TLS connections (handshake done, one byte
    of a request); a client from another address is still answered over
    HTTPS while they are held: the per-address cap counts each client, not
    the proxy."""
    held = []
    for _ in range(20):
        try:
            held.append(tls_connect(source, timeout=15))
        except OSError:
            pass
    if len(held) < 16:
        fail("only %d TLS connections from %s" % (len(held), source))
    for s in held:
        try:
            s.sendall(b"G")
        except OSError:
            pass
    reply = https_get("/")
    if not reply.startswith("HTTP/1.1 200"):
        fail("HTTPS client not served while another address held 20 TLS connections: %r" % reply)
    # They were held while it was served: the camera had not closed them.
    still = 0
    for s in held:
        s.setblocking(False)
        try:
            still += 1 if s.recv(100) else 0
        except (ssl.SSLWantReadError, BlockingIOError):
            still += 1
        except OSError:
            pass
        s.close()
    if still < 16:
        fail("only %d of the slow TLS connections were held while the other client was served" % still)


def cmd_rtsp_flood(count):
    """Failed RTSP logins with changing user names, as fast as they go."""
    s = connect(554)
    url = "rtsp://%s/stream0" % CAM
    for i in range(int(count)):
        reply = rtsp("OPTIONS", url, "Basic " + b64("flood%d:x" % i), i + 1, sock=s)
        if " 401 " not in status(reply):
            fail("flood login %d: %r" % (i, reply))
    s.close()


def cmd_one_scheme(viewer, viewer_password):
    """A Basic credential with Digest items after it names nobody."""
    value = "Basic %s, username=\"admin\"" % b64("%s:%s" % (viewer, viewer_password))
    for name, reply in (("http", http_get("/system", value)),
                        ("rtsp", rtsp("OPTIONS", "rtsp://%s/stream0" % CAM, value))):
        if " 401 " not in status(reply):
            fail("%s: mixed schemes accepted: %r" % (name, reply))


def cmd_same_401(user):
    """The refusal of an existing account and of an unknown one look alike."""
    def body(reply_user):
        return whole_page("/system", "Basic " + b64("%s:wrong" % reply_user))
    known, unknown = body(user), body("no-such-account")
    if known != unknown:
        fail("the 401 pages differ:\n%r\n%r" % (known, unknown))
    if any("Login_Fail" in line for line in known):
        fail("the 401 page tells the lock-out state: %r" % known)


def cmd_digest_replay(user, password):
    """A Digest answer cannot be sent again, on the web server nor on RTSP,
    and an RTSP answer for one stream does not open another."""
    path = "/system?get=x"
    nonce = nonce_of(http_get(path))
    answer = digest(user, password, "IP DEVICE", "GET", path, nonce, "00000001")
    first = http_get(path, answer)
    if not status(first).endswith(" 200 OK"):
        fail("first Digest answer refused: %r" % first)
    if " 401 " not in status(http_get(path, answer)):
        fail("http: replayed Digest answer accepted")

    url1, url0 = "rtsp://%s/stream1" % CAM, "rtsp://%s/stream0" % CAM
    first = rtsp("OPTIONS", url1)
    nonce = nonce_of(first)
    if not nonce:
        fail("no RTSP challenge: %r" % first)
    s = connect(554)
    answer = digest(user, password, "RTSP", "OPTIONS", url1, nonce)
    if " 200 " not in status(rtsp("OPTIONS", url1, answer, sock=s)):
        fail("rtsp: first answer refused")
    s.close()
    # The same count-less answer from another connection.
    if " 401 " not in status(rtsp("OPTIONS", url1, answer)):
        fail("rtsp: answer replayed on another connection accepted")
    # An answer made for stream1, sent for stream0.
    nonce = nonce_of(rtsp("OPTIONS", url1))
    other = digest(user, password, "RTSP", "DESCRIBE", url1, nonce)
    if " 401 " not in status(rtsp("DESCRIBE", url0, other)):
        fail("rtsp: an answer for stream1 opened stream0")
    # Counted answers: each count once.
    nonce = nonce_of(rtsp("OPTIONS", url1))
    counted = digest(user, password, "RTSP", "OPTIONS", url1, nonce, "00000001")
    if " 200 " not in status(rtsp("OPTIONS", url1, counted)):
        fail("rtsp: counted answer refused")
    if " 401 " not in status(rtsp("OPTIONS", url1, counted)):
        fail("rtsp: repeated count accepted")


def cmd_tunnel_cookie(user, password, source):
    """A GET half without credentials gets nothing, even with the cookie of
    a tunnel another client opened; a POST half from another address is not
    joined to it."""
    s, reply = tunnel_get("victim-cookie", "Basic " + b64("%s:%s" % (user, password)))
    if " 200 " not in status(reply):
        fail("tunnel GET with credentials refused: %r" % reply)
    _, reply = tunnel_get("victim-cookie")
    if " 401 " not in status(reply):
        fail("tunnel GET without credentials answered: %r" % reply)
    post = connect(80, source=source)
    post.sendall(b"POST /stream0 HTTP/1.0\r\nx-sessioncookie: victim-cookie\r\n"
                 b"Content-Type: application/x-rtsp-tunnelled\r\n\r\n")
    req = "OPTIONS rtsp://%s/stream0 RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic %s\r\n\r\n" % (
        CAM, b64("%s:%s" % (user, password)))
    post.sendall(base64.b64encode(req.encode()))
    s.settimeout(3)
    try:
        data = s.recv(4096)
    except socket.timeout:
        data = b""
    if b"RTSP/1.0 200" in data:
        fail("a POST half from another address drove the tunnel: %r" % data)
    post.close()
    s.close()


def cmd_first_use_tunnel():
    """No account yet: the tunnel asks for a password as port 554 does."""
    r554 = rtsp("OPTIONS", "rtsp://%s/stream0" % CAM)
    _, tunnel = tunnel_get("first-use")
    if " 401 " not in status(r554):
        fail("port 554 without an account: %r" % r554)
    if " 401 " not in status(tunnel):
        fail("tunnel without an account answered: %r" % tunnel)


def cmd_held(port, source):
    """One address holds 200 slow connections (a byte now and then, never a
    whole request); a client from another address is still answered, and
    the held ones are closed by the head deadline."""
    port = int(port)
    held = []
    for _ in range(200):
        try:
            s = connect(port, source, timeout=5)
            s.sendall(b"G" if port == 80 else b"O")
            held.append(s)
        except OSError:
            pass
    started = time.monotonic()
    # A new client from the LAN's own address, while they are held.
    if port == 80:
        reply = http_get("/")
    else:
        reply = rtsp("OPTIONS", "rtsp://%s/stream0" % CAM)
    if not reply.startswith(("HTTP/1.1 200", "RTSP/1.0 401", "RTSP/1.0 200")):
        fail("port %d: new client not served while one address held 200 connections: %r" % (port, reply))
    # Trickle bytes; every held connection must be closed well before it
    # would have finished a request at this pace.
    open_ones = list(held)
    while open_ones and time.monotonic() - started < 60:
        still = []
        for s in open_ones:
            try:
                s.sendall(b"E")
                s.settimeout(0.01)
                data = s.recv(100)
                if data == b"":
                    continue
                still.append(s)
            except socket.timeout:
                still.append(s)
            except OSError:
                continue
        open_ones = still
        time.sleep(1)
    if open_ones:
        fail("port %d: %d slow connections still open after 60 s" % (port, len(open_ones)))


if __name__ == "__main__":
    globals()["cmd_" + sys.argv[1]](*sys.argv[2:])
