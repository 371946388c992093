#!/usr/bin/env python3
"""The web login over HTTP and HTTPS as real clients meet it: curl and python3 http.client
(plain and TLS) against ornixd started from a temporary program folder, which is also the
folder its web files come from."""
import base64
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import sys

from ornix_e2e import (ORNIXD, PASSWORD, READ_ONLY, SOURCE, Server, account, accepts, anonymous_off, config_text,
                       domain, free_port, scratch_folder, self_signed_certificate, server_env, stop_process,
                       tls_context, use_system_python, write_text)

try:
    import selenium  # noqa: F401
except ImportError:
    use_system_python()

TIMEOUT = 15
LINK_PAGE = (b'<html><head></head><body><h1>FTP Service (Version 3.0)</h1>FTP server HTML interface<br><br>'
             b'<a href="scgi?">Click here</a> to login</body></html>')
PLACEHOLDER = b"<html><body>server ftp</body></html>"
SCRIPT = b"function encode(s) { return btoa(s); }\n"


def domain_record(name, port, protocol, home, keys=(), password=PASSWORD):
    return (domain(name, port, protocol, keys=keys) + anonymous_off() +
            account("bob", home, [(home, READ_ONLY)], password=password))


def login_body(user, password):
    encoded = base64.b64encode(("%s\n%s" % (user, password)).encode()).decode()
    return "fd=" + urllib.parse.quote(encoded, safe="")


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ornixd-web-")
        cls.program = os.path.join(cls.root, "program")
        home = os.path.join(cls.root, "home")
        os.makedirs(cls.program)
        os.makedirs(home)
        with open(os.path.join(cls.program, "base64.js"), "wb") as f:
            f.write(SCRIPT)
        cls.port, cls.tls_port = free_port(), free_port()
        cls.ftps_port, cls.auth_port, cls.plain_ftp_port = free_port(), free_port(), free_port()
        keys = self_signed_certificate(cls.program)
        lines = (domain_record("Web", cls.port, 19, home) + domain_record("Secure web", cls.tls_port, 20, home, keys)
                 + domain_record("FTPS", cls.ftps_port, 13, home, keys)
                 + domain_record("FTP with TLS", cls.auth_port, 15, home, keys)
                 + domain_record("FTP", cls.plain_ftp_port, 11, home))
        try:
            cls.server = Server(lines, cls.program)
        except AssertionError:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def log(cls):
        return cls.server.log()

    def connection(self, tls=False):
        if not tls:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=TIMEOUT, context=tls_context())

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
        self.assertEqual(self.curl("--data-binary", "x" * 20000, url + "/scgi?sid=0&pid=dologin"),
                         b"HTTP/1.1 413 Payload Too Large\r\nConnection: Close\r\n\r\n")
        out = self.curl("https://127.0.0.1:%d/scgi?pid=base64.js" % self.tls_port)
        self.assertTrue(out.endswith(b"Content-Length: %d\r\n\r\n" % len(SCRIPT) + SCRIPT), out)

    def raw(self, data, pause_after=None, tls=False):
        s = socket.create_connection(("127.0.0.1", self.tls_port if tls else self.port), timeout=TIMEOUT)
        if tls:
            s = tls_context().wrap_socket(s)
        with s:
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
        # Without it too: the second is not served, and the answer's close says so at once.
        for tls in (False, True):
            with self.subTest(tls=tls):
                self.assertEqual(self.raw(b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", tls=tls),
                                 (response11.replace(b"Keep-Alive", b"Close"), True))
        # Without a version: the page alone.
        self.assertEqual(self.raw(b"GET /\r\n\r\n"), (LINK_PAGE, True))
        # A request line of 390 characters: closed without a reply.
        self.assertEqual(self.raw(b"GET /" + b"a" * 376 + b" HTTP/1.1\r\n\r\n"), (b"", True))
        # Long header lines, as browsers send them, are skipped; so are empty lines before the request.
        cookie = b"Cookie: " + b"c" * 992
        for request in (b"GET / HTTP/1.1\r\n" + cookie + b"\r\nConnection: close\r\n\r\n",
                        b"\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"):
            with self.subTest(request=request[:30]):
                self.assertEqual(self.raw(request), (response11.replace(b"Keep-Alive", b"Close"), True))

    def test_bodies_of_lengths_not_honoured_are_answered_and_closed(self):
        login = b"POST /scgi?sid=0&pid=dologin HTTP/1.1\r\nHost: a\r\n"
        cases = [(b"Content-Length: 5\r\nContent-Length: 50\r\n\r\nfd=Ym", b"HTTP/1.1 400 Bad Request\r\n\r\n"),
                 (b"Content-Length: -1\r\n\r\nfd=Ym", b"HTTP/1.1 400 Bad Request\r\n\r\n"),
                 (b"Content-Length: 1000000000000\r\n\r\nfd=Ym",
                  b"HTTP/1.1 413 Payload Too Large\r\nConnection: Close\r\n\r\n"),
                 (b"Transfer-Encoding: chunked\r\n\r\n5\r\nfd=Ym\r\n0\r\n\r\n",
                  b"HTTP/1.1 501 Not Implemented\r\nConnection: Close\r\n\r\n")]
        for tls in (False, True):
            for tail, answer in cases:
                with self.subTest(tls=tls, request=tail[:30]):
                    self.assertEqual(self.raw(login + tail, tls=tls), (answer, True))

    def test_header_limits(self):
        url = "http://127.0.0.1:%d/" % self.port
        too_large = b"HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n\r\n"

        def headers(count):
            return [arg for i in range(count) for arg in ("-H", "X-Field-%d: v" % i)]
        # curl adds Host, User-Agent and Accept of its own.
        self.assertTrue(self.curl(*headers(90), url).startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(self.curl(*headers(120), url), too_large)
        self.assertEqual(self.curl("-H", "Cookie: " + "c" * 20000, url), too_large)

    def test_trickled_headers_are_answered_431_while_others_are_served(self):
        """Four clients send 12,000 header lines and then trickle a byte every 2 ms: each is answered 431
        and closed, and a second client is served meanwhile."""
        def trickle(results, i):
            received = b""
            with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
                sending = True
                try:
                    s.sendall(b"GET /scgi? HTTP/1.1\r\n" + b"X:b\r\n" * 12000)
                except OSError:
                    sending = False  # the answer came (and the close) before all of it went out
                s.setblocking(False)
                deadline = time.monotonic() + TIMEOUT
                while time.monotonic() < deadline:
                    try:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        received += chunk
                    except BlockingIOError:
                        pass
                    except OSError:
                        break
                    if sending:
                        try:
                            s.send(b"Y")
                        except BlockingIOError:
                            pass
                        except OSError:
                            sending = False  # closed by the server; its answer may still be there to read
                    time.sleep(0.002)
            results[i] = received

        results = {}
        threads = [threading.Thread(target=trickle, args=(results, i)) for i in range(4)]
        for t in threads:
            t.start()
        try:
            start = time.monotonic()
            c = self.connection()
            c.request("GET", "/")
            self.assertEqual(c.getresponse().read(), LINK_PAGE)
            c.close()
            self.assertLess(time.monotonic() - start, 5)
        finally:
            for t in threads:
                t.join(TIMEOUT + 5)
        self.assertEqual(results, {i: b"HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n\r\n"
                                   for i in range(4)})

    def test_listeners_without_tls_log_no_error(self):
        # Telnet, HTTP and FTP without TLS never use a certificate: the missing default one is no error.
        self.assertNotIn(b"ERROR", self.log())

    def closed_within(self, port, first_bytes, opening=b"", limit=1.0):
        """Sends what breaks the TLS handshake; True when the server closes within limit seconds."""
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            if opening:
                f = s.makefile("rb")
                while not f.readline().startswith(b"220 "):  # the banner
                    pass
                s.sendall(opening)
                reply = f.readline()
                self.assertTrue(reply.startswith(b"234"), reply)
            s.sendall(first_bytes)
            start = time.monotonic()
            try:
                while s.recv(4096):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
            return time.monotonic() - start < limit

    def test_failed_tls_handshakes_are_closed(self):
        bad_record = b"\x16\x03\x01\x00\x05" + b"\xff" * 5
        cases = [("HTTPS", self.tls_port, b"GET / HTTP/1.1\r\n\r\n", b""),
                 ("HTTPS", self.tls_port, bad_record, b""),
                 ("implicit FTPS", self.ftps_port, b"USER bob\r\n", b""),
                 ("implicit FTPS", self.ftps_port, bad_record, b""),
                 ("AUTH TLS", self.auth_port, bad_record, b"AUTH TLS\r\n")]
        for name, port, first_bytes, opening in cases:
            with self.subTest(name=name, first_bytes=first_bytes[:8]):
                self.assertTrue(self.closed_within(port, first_bytes, opening), "held open")
        self.assertIn(b"Connection from 127.0.0.1 disconnected", self.log())


BROWSER_PASSWORD = "Pässwörd-€-\U0001d11e"


def have_chromium():
    return "selenium" in sys.modules and bool(shutil.which("chromium") and shutil.which("chromedriver"))


@unittest.skipUnless(have_chromium(), "needs chromium, chromium-driver and python3-selenium")
class BrowserUnderServiceManagerTest(unittest.TestCase):
    """The login page in headless chromium, served by ornixd as the service manager starts it: in "/",
    with our own base64.js beside the program."""

    def setUp(self):
        self.root = scratch_folder(self, "ornixd-browser-")
        self.program = os.path.join(self.root, "program")
        home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.program, "logs"))
        os.makedirs(home)
        self.port = free_port()
        self.exe = os.path.join(self.program, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        shutil.copy2(os.path.join(SOURCE, "resources", "web", "base64.js"), self.program)
        lines = domain_record("Web", self.port, 19, home, password=BROWSER_PASSWORD)
        write_text(os.path.join(self.program, "ornixd.fsi"), config_text(lines))
        self.env = server_env(self.program)
        self.assertEqual(self.verb("-installman"), 0)
        # What the service manager hands the program it starts: the folder "/" and its marks.
        service_env = dict(self.env, ORNIX_SCM_SERVICE="OrnixVelmora", ORNIX_SCM_ARGC="0")
        self.proc = subprocess.Popen([self.exe], cwd="/", env=service_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, self.proc)
        self.addCleanup(self.verb, "-remove")  # stops the service through the manager, then removes it
        deadline = time.time() + 20
        while not accepts(self.port):
            self.assertIsNone(self.proc.poll(), "the service ended")
            self.assertLess(time.time(), deadline, "the service does not accept connections")
            time.sleep(0.05)

    def verb(self, word):
        return subprocess.run([self.exe, word], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60).returncode

    def browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(self.root, "profile")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.set_page_load_timeout(TIMEOUT)
        self.addCleanup(driver.quit)
        return driver

    def test_login_with_a_non_ascii_password(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.browser()
        driver.get("http://127.0.0.1:%d/scgi?" % self.port)
        self.assertEqual(driver.title, "FTP Server HTML interface login page")
        # Our encode gives standard base64 of the UTF-8 text, astral characters included.
        for text in ("", "a", "ab", "abc", "bob\n" + BROWSER_PASSWORD):
            self.assertEqual(driver.execute_script("return encode(arguments[0]);", text),
                             base64.b64encode(text.encode()).decode())
        driver.find_element(By.NAME, "login").send_keys("bob")
        driver.find_element(By.NAME, "pass").send_keys(BROWSER_PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        WebDriverWait(driver, TIMEOUT).until(lambda d: "server ftp" in d.page_source)
        # The form went by POST: nothing of the password in the address.
        self.assertTrue(driver.current_url.endswith("/scgi?sid=0&pid=dologin"), driver.current_url)
        with open(os.path.join(self.program, "logs", "ornixd.log"), "rb") as f:
            self.assertIn(b"logged into account bob", f.read())


if __name__ == "__main__":
    unittest.main()
