#!/usr/bin/env python3
"""The web login over HTTP and HTTPS as real clients meet it: curl and python3 http.client
(plain and TLS) against ornixd started from a temporary program folder, which is also the
folder its web files come from."""
import base64
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

ORNIXD = os.environ.get("ORNIXD") or os.path.join(os.environ.get("ORNIX_BINARY_DIR", "build"), "server", "ornixd")
TIMEOUT = 15
PASSWORD = "s3cret-Pass"
LINK_PAGE = (b'<html><head></head><body><h1>FTP Service (Version 3.0)</h1>FTP server HTML interface<br><br>'
             b'<a href="scgi?">Click here</a> to login</body></html>')
PLACEHOLDER = b"<html><body>server ftp</body></html>"
SCRIPT = b"function encode(s) { return btoa(s); }\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_hash(password):
    import hashlib
    salt = os.urandom(20)
    zeros = b"\0" * 44
    return (salt + hashlib.sha1(salt + zeros + password.encode() + salt + zeros).digest()).hex()


def domain_record(name, port, protocol, home, keys=()):
    lines = ["DOMOPT+!~*#$", name, "127.0.0.1", str(port), str(protocol), "1", "0", "1", "12", ""]
    for key_type, path in keys:
        lines += ["DOMKEY+!~*#$", str(key_type), path, ""]
    lines += ["ANONACCT+!~*#$", "", "", "", "/nonexistent", "", "", "0", "0", "900", "20", "0", ""]
    lines += ["REGACCT+!~*#$", "", "bob", password_hash(PASSWORD), home, "", "", "0", "0", "900", "20", "1", ""]
    lines += ["ACCPATH+!~*#$", home, "%x" % 0x44]
    return lines


def login_body(user, password):
    encoded = base64.b64encode(("%s\n%s" % (user, password)).encode()).decode()
    return "fd=" + urllib.parse.quote(encoded, safe="")


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ornixd-web-")
        cls.program = os.path.join(cls.root, "program")
        home = os.path.join(cls.root, "home")
        os.makedirs(os.path.join(cls.program, "logs"))
        os.makedirs(home)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                        "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                       cwd=cls.program, check=True, capture_output=True, timeout=60)
        with open(os.path.join(cls.program, "base64.js"), "wb") as f:
            f.write(SCRIPT)
        cls.port, cls.tls_port = free_port(), free_port()
        keys = [(22, os.path.join(cls.program, "key.pem")), (23, os.path.join(cls.program, "cert.pem"))]
        lines = domain_record("Web", cls.port, 19, home) + domain_record("Secure web", cls.tls_port, 20, home, keys)
        exe = os.path.join(cls.program, "ornixd")
        shutil.copy2(ORNIXD, exe)
        with open(os.path.join(cls.program, "ornixd.fsi"), "w", newline="") as f:
            f.write("\r\n".join(["INIVER+!~*#$", "4"] + lines) + "\r\n")
        env = dict(os.environ, ORNIX_SCM_DIR=os.path.join(cls.program, "services"))
        env.pop("ORNIX_PLATFORM", None)
        cls.proc = subprocess.Popen([exe, "-debug"], cwd=cls.program, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while b"FTP server started" not in cls.log():
            if cls.proc.poll() is not None or time.time() > deadline:
                cls.tearDownClass()
                raise AssertionError("ornixd did not start: " + cls.log().decode(errors="replace"))
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def log(cls):
        try:
            with open(os.path.join(cls.program, "logs", "ornixd.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def connection(self, tls=False):
        if not tls:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=TIMEOUT, context=context)

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-k", "-m", str(TIMEOUT), "-D", "-", *args],
                              capture_output=True, timeout=TIMEOUT + 5).stdout

    def test_pages_login_and_script_over_http_and_https(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                c = self.connection(tls)
                c.request("GET", "/")
                r = c.getresponse()
                self.assertEqual((r.status, r.getheader("Content-Type"), r.read()), (200, "text/html", LINK_PAGE))
                sock = c.sock
                c.request("GET", "/scgi?")
                r = c.getresponse()
                page = r.read()
                self.assertEqual((r.status, len(page), r.getheader("Connection")), (200, 879, "Keep-Alive"))
                self.assertIn(b'action="scgi?sid=0&pid=dologin"', page)
                c.request("GET", "/scgi?pid=base64.js")
                r = c.getresponse()
                self.assertEqual((r.getheader("Content-Type"), r.read()), ("application/x-javascript", SCRIPT))
                c.request("POST", "/scgi?sid=0&pid=dologin", body=login_body("bob", PASSWORD))
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (200, PLACEHOLDER))
                self.assertIs(c.sock, sock, "keep-alive connection was reopened")
                # A wrong password: 404 with an empty body, then the server closes.
                c.request("POST", "/scgi?sid=0&pid=dologin", body=login_body("bob", "wrong-Pass"))
                r = c.getresponse()
                self.assertEqual((r.status, r.getheader("Connection"), r.read()), (404, "Close", b""))
                c.close()
        log = self.log()
        self.assertIn(b"Connection from 127.0.0.1 logged into account bob", log)
        self.assertIn(b"Connection from 127.0.0.1 rejected - bad password for account bob", log)
        self.assertNotIn(PASSWORD.encode(), log)
        self.assertNotIn(b"wrong-Pass", log)

    def test_curl(self):
        url = "http://127.0.0.1:%d" % self.port
        self.assertEqual(self.curl(url + "/"), b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"
                         b"Content-Type: text/html\r\nContent-Length: 145\r\n\r\n" + LINK_PAGE)
        out = self.curl("--data", login_body("bob", PASSWORD), url + "/scgi?sid=0&pid=dologin")
        self.assertTrue(out.endswith(b"Content-Length: 36\r\n\r\n" + PLACEHOLDER), out)
        self.assertEqual(self.curl("-X", "PUT", url + "/"), b"HTTP/1.1 400 Bad Request\r\n\r\n")
        self.assertEqual(self.curl("-0", "-X", "DELETE", url + "/"), b"HTTP/1.0 400 Bad Request\r\n\r\n")
        out = self.curl("https://127.0.0.1:%d/scgi?pid=base64.js" % self.tls_port)
        self.assertTrue(out.endswith(b"Content-Length: %d\r\n\r\n" % len(SCRIPT) + SCRIPT), out)

    def raw(self, data, pause_after=None):
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            if pause_after is None:
                s.sendall(data)
            else:
                s.sendall(data[:pause_after])
                time.sleep(0.3)
                s.sendall(data[pause_after:])
            received = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return received, False
                if not chunk:
                    return received, True
                received += chunk

    def test_raw_requests(self):
        response11 = (b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/html\r\n"
                      b"Content-Length: 145\r\n\r\n" + LINK_PAGE)
        # HTTP/1.0 is answered and closed, also when the request came in two pieces.
        out, closed = self.raw(b"GET / HTTP/1.0\r\n\r\n", pause_after=7)
        self.assertTrue(closed)
        self.assertEqual(out, response11.replace(b"HTTP/1.1", b"HTTP/1.0").replace(b"Keep-Alive", b"Close"))
        # Two requests in one packet: one response; Connection: close ends it.
        out, closed = self.raw(b"GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n")
        self.assertTrue(closed)
        self.assertEqual(out, response11.replace(b"Keep-Alive", b"Close"))
        # Without a version: the page alone.
        self.assertEqual(self.raw(b"GET /\r\n\r\n"), (LINK_PAGE, True))
        # A request line of 390 characters: closed without a reply.
        self.assertEqual(self.raw(b"GET /" + b"a" * 376 + b" HTTP/1.1\r\n\r\n"), (b"", True))
        self.assertIn(b"Connection from 127.0.0.1 disconnected", self.log())


if __name__ == "__main__":
    unittest.main()
