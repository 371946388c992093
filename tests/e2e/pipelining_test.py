#!/usr/bin/env python3
"""Every command a client sends is answered, in order, as raw sockets send them: FTP commands that arrive
together, commands sent while a transfer runs, commands and web requests that come before the client's
half-close (plain and TLS), and a client that floods commands without reading its replies."""
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port,
                       self_signed_certificate, tls_context, use_system_python)

use_system_python()

TIMEOUT = 15           # seconds for any one client operation
QUIET = 3              # seconds a missing reply is waited for before the case counts as failed
BIG = 48 * 1024 * 1024
GREETING_END = b"220  \r\n"
LAST_LINE = re.compile(rb"^\d{3} ", re.M)

WORLD = None


class PipeliningWorld(World):
    """One ornixd serving FTP with AUTH TLS, implicit FTPS, HTTP and HTTPS to the account bob."""

    def __init__(self):
        super().__init__("ornixd-pipelining-")
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, "program")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.program)
        os.makedirs(self.home)
        with open(os.path.join(self.home, "big.bin"), "wb") as f:
            f.truncate(BIG)
        keys = self_signed_certificate(self.program)
        self.ports = {name: free_port() for name in ("ftp", "ftps", "web", "webs")}
        lines = []
        for name, protocol in (("ftp", 15), ("ftps", 13), ("web", 19), ("webs", 20)):
            lines += domain(name, self.ports[name], protocol, keys=keys) + anonymous_off()
            lines += account("bob", self.home, [(self.home, EVERYTHING)])
        self.server = self.serve(lines, self.program)


def setUpModule():
    global WORLD
    WORLD = PipeliningWorld()
    unittest.addModuleCleanup(WORLD.close)


# ---- a control connection, plain or TLS, on a raw socket ---------------------------------------------

class Channel:
    """A raw socket with an optional TLS layer of its own (a memory BIO), so the client decides every byte
    and when its side of the connection ends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.tls = None
        self.buffer = b""

    def start_tls(self):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = tls_context().wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed in the handshake")
                self.incoming.write(data)
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def send(self, data):
        if self.tls:
            self.tls.write(data)
            self._flush()
        else:
            self.sock.sendall(data)

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def recv(self):
        """The next bytes from the server; b"" at its close."""
        if not self.tls:
            return self.sock.recv(65536)
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    return b""
                self.incoming.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def replies(self, count, seconds=QUIET):
        """Up to count whole replies (multi-line ones as one), fewer when the server closes or stays quiet
        for seconds."""
        found = []
        self.sock.settimeout(seconds)
        try:
            while len(found) < count:
                match = LAST_LINE.search(self.buffer)
                end = self.buffer.find(b"\r\n", match.start()) + 2 if match else 1
                if end > 1:  # the reply's last line has come whole
                    found.append(self.buffer[:end].decode(errors="replace"))
                    self.buffer = self.buffer[end:]
                    continue
                data = self.recv()
                if not data:
                    break
                self.buffer += data
        except socket.timeout:
            pass
        finally:
            self.sock.settimeout(TIMEOUT)
        return found

    def closed(self, seconds=QUIET):
        """Whether the server closes within seconds with nothing more sent."""
        self.sock.settimeout(seconds)
        try:
            return self.buffer == b"" and self.recv() == b""
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(TIMEOUT)

    def close(self):
        self.sock.close()


def codes(replies):
    return [reply[:3] for reply in replies]


def control(kind="plain"):
    """A greeted control connection: plain, after AUTH TLS, or implicit FTPS."""
    channel = Channel(WORLD.ports["ftps" if kind == "implicit" else "ftp"])
    if kind == "implicit":
        channel.start_tls()
    assert codes(channel.replies(1)) == ["220"]
    if kind == "explicit":
        channel.send(b"AUTH TLS\r\n")
        assert codes(channel.replies(1)) == ["234"]
        channel.start_tls()
    return channel


def login(channel):
    channel.send(b"USER bob\r\n")
    assert codes(channel.replies(1)) == ["331"]
    channel.send(b"PASS " + PASSWORD.encode() + b"\r\n")
    assert codes(channel.replies(1)) == ["230"]


def data_port(reply):
    numbers = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply).groups()
    return int(numbers[4]) * 256 + int(numbers[5])


LOGIN = b"USER bob\r\nPASS " + PASSWORD.encode() + b"\r\n"


class PipelinedCommandsTest(unittest.TestCase):
    def test_every_command_is_answered_in_order(self):
        # (name, connection kind, log in first, bytes in one write, half-close after them, replies, closed after)
        cases = [
            ("three commands before login", "plain", False, LOGIN + b"PWD\r\n", False, ["331", "230", "257"], False),
            ("three commands after login", "plain", True, b"PWD\r\nNOOP\r\nPWD\r\n", False, ["257", "200", "257"],
             False),
            ("short lines between commands", "plain", True, b"NOOP\r\n\r\nx\r\nPWD\r\n", False, ["200", "257"],
             False),
            # The cap on refused commands before login counts the pipelined ones: the 20th ends the session.
            ("refused commands before login", "plain", False, b"PWD\r\n" * 25, False, ["530"] * 20, True),
            ("a failed login ends the session", "plain", False, b"USER bob\r\nPASS wrong\r\nNOOP\r\n", False,
             ["331", "530"], True),
            ("QUIT ends the session", "plain", True, b"NOOP\r\nQUIT\r\nNOOP\r\n", False, ["200", "221"], True),
            # A partial line before the half-close is dropped with the connection.
            ("commands then a half-close", "plain", False, LOGIN + b"PWD\r\nNOO", True, ["331", "230", "257"],
             True),
            ("commands then a half-close, AUTH TLS", "explicit", False, LOGIN + b"PWD\r\n", True,
             ["331", "230", "257"], True),
            ("commands then a half-close, implicit FTPS", "implicit", False, LOGIN + b"PWD\r\n", True,
             ["331", "230", "257"], True),
            # A client that leaves before making its data connection never makes it: the transfer is given up
            # at once (its port freed) and what came behind it answered.
            ("a transfer never connected, then a half-close", "plain", True, b"PASV\r\nRETR big.bin\r\nNOOP\r\n",
             True, ["227", "150", "426", "200"], True),
        ]
        for name, kind, logged_in, sent, half_close, expected, closed in cases:
            with self.subTest(name):
                channel = control(kind)
                try:
                    if logged_in:
                        login(channel)
                    channel.send(sent)
                    if half_close:
                        channel.half_close()
                    self.assertEqual(codes(channel.replies(len(expected) + 1)), expected)
                    if closed:
                        self.assertTrue(channel.closed(), "the server kept the connection")
                finally:
                    channel.close()

    def test_the_refusal_delay_holds_a_password_that_came_behind_its_user(self):
        channel = control()
        try:
            started = time.monotonic()
            channel.send(b"USER bob\r\nPASS wrong\r\n")
            self.assertEqual(codes(channel.replies(2)), ["331", "530"])
            self.assertGreaterEqual(time.monotonic() - started, 0.9)
        finally:
            channel.close()

    def test_commands_during_a_transfer_are_answered_after_it(self):
        # (name, connection kind, direction, half-close the control connection after the NOOPs)
        # A half-close while the data still flows lets the transfer end: its reply and each NOOP's come,
        # then the close.
        cases = [
            ("NOOPs during a RETR", "plain", "RETR", False),
            ("NOOPs during a STOR", "plain", "STOR", False),
            ("NOOPs during a RETR, then a half-close", "plain", "RETR", True),
            ("NOOPs during a STOR, then a half-close", "plain", "STOR", True),
            ("NOOPs during a RETR, then a half-close, AUTH TLS", "explicit", "RETR", True),
        ]
        for name, kind, direction, half_close in cases:
            with self.subTest(name):
                channel = control(kind)
                try:
                    login(channel)
                    channel.send(b"PASV\r\n")
                    with socket.create_connection(("127.0.0.1", data_port(channel.replies(1)[0])),
                                                  timeout=TIMEOUT) as data:
                        channel.send(b"RETR big.bin\r\n" if direction == "RETR" else b"STOR up.bin\r\n")
                        self.assertEqual(codes(channel.replies(1)), ["150"])
                        moved = 0
                        for step in range(1, 4):
                            # Each NOOP goes out as its own write while the data still flows.
                            if direction == "RETR":
                                while moved < step * 1024 * 1024:
                                    moved += len(data.recv(1 << 20))
                            else:
                                data.sendall(b"\0" * (1024 * 1024))
                                moved += 1024 * 1024
                            channel.send(b"NOOP\r\n")
                            time.sleep(0.05)
                        if half_close:
                            channel.half_close()
                            time.sleep(0.2)  # the server sees the close while the data still flows
                            if direction == "STOR":
                                data.sendall(b"\0" * (1024 * 1024))
                                moved += 1024 * 1024
                        if direction == "RETR":
                            while chunk := data.recv(1 << 20):
                                moved += len(chunk)
                    self.assertEqual(moved, BIG if direction == "RETR" else (3 + half_close) * 1024 * 1024)
                    self.assertEqual(codes(channel.replies(5)), ["226", "200", "200", "200"])
                    if half_close:
                        self.assertTrue(channel.closed(), "the server kept the connection")
                    if direction == "STOR":
                        self.assertEqual(os.path.getsize(os.path.join(WORLD.home, "up.bin")), moved)
                finally:
                    channel.close()

    def test_plaintext_behind_auth_tls_is_never_run(self):
        # A man in the middle could put a command behind the client's AUTH: it must not run in the
        # protected session.
        channel = Channel(WORLD.ports["ftp"])
        try:
            self.assertEqual(codes(channel.replies(1)), ["220"])
            channel.send(b"AUTH TLS\r\nUSER bob\r\n")
            self.assertEqual(codes(channel.replies(1)), ["234"])
            try:
                channel.start_tls()
            except (ssl.SSLError, ConnectionError):
                return  # closed: nothing ran
            channel.send(b"NOOP\r\n")
            self.assertEqual(codes(channel.replies(2, seconds=1)), ["200"])
        finally:
            channel.close()


class FloodTest(unittest.TestCase):
    # NOOPs: their 7.2 MB of replies are more than the server's socket may hold and the client's takes
    COMMANDS = 400000

    def test_a_client_that_floods_without_reading_is_held_back(self):
        flooder = control()
        neighbour = control()
        try:
            login(flooder)
            login(neighbour)
            flooder.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            before = WORLD.server.resident_kib()
            failure = []

            def flood():
                try:
                    flooder.sock.sendall(b"NOOP\r\n" * self.COMMANDS)
                except OSError as error:
                    failure.append(error)
            sender = threading.Thread(target=flood, daemon=True)
            sender.start()
            time.sleep(3)  # the replies fill the buffers; the server stops reading
            grown = WORLD.server.resident_kib() - before
            started = time.monotonic()
            neighbour.send(b"NOOP\r\n")
            self.assertEqual(codes(neighbour.replies(1)), ["200"])
            self.assertLess(time.monotonic() - started, 2, "the neighbour waited for the flooder")
            self.assertLess(grown, 32 * 1024, "the server's memory grew by %d KiB" % grown)
            # Once the client reads, every command has its answer.
            answered = 0
            deadline = time.monotonic() + 120
            pending = b""
            flooder.sock.settimeout(TIMEOUT)
            while answered < self.COMMANDS and time.monotonic() < deadline:
                try:
                    data = flooder.sock.recv(1 << 20)
                except socket.timeout:
                    break
                if not data:
                    break
                pending += data
                lines = pending.split(b"\r\n")
                pending = lines.pop()
                for line in lines:
                    self.assertEqual(line, b"200 Command okay")
                answered += len(lines)
            sender.join(TIMEOUT)
            self.assertEqual(failure, [])
            self.assertEqual(answered, self.COMMANDS)
            self.assertLess(WORLD.server.resident_kib() - before, 32 * 1024)
        finally:
            flooder.close()
            neighbour.close()


class LftpTest(unittest.TestCase):
    def test_lftp_without_sync_mode_sends_commands_together(self):
        # Out of sync mode lftp sends PASS and PWD, TYPE, PASV and RETR in one write each.
        with open(os.path.join(WORLD.home, "small.txt"), "wb") as f:
            f.write(b"small text\n")
        local = os.path.join(WORLD.root, "lftp-up.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(300000))
        for tls in ("set ftp:ssl-allow no", "set ssl:verify-certificate no; set ftp:ssl-force yes; "
                                           "set ftp:ssl-protect-data yes"):
            with self.subTest(tls):
                script = ("set ftp:sync-mode off; set net:max-retries 1; set net:timeout 10; %s; "
                          "open -u bob,%s ftp://127.0.0.1:%d; cls; cat small.txt; put %s -o up.bin; "
                          "get up.bin -o %s.back" % (tls, PASSWORD, WORLD.ports["ftp"], local, local))
                result = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=60,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"small.txt", result.stdout)
                self.assertIn(b"small text\n", result.stdout)
                with open(local, "rb") as a, open(local + ".back", "rb") as b:
                    self.assertTrue(a.read() == b.read(), "the file came back changed")
                os.remove(local + ".back")


class WebHalfCloseTest(unittest.TestCase):
    def test_a_request_before_the_half_close_is_answered(self):
        cases = [
            ("HTTP/1.0", "web", b"GET /scgi? HTTP/1.0\r\n\r\n"),
            ("HTTP/1.1", "web", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
            ("HTTPS", "webs", b"GET /scgi? HTTP/1.0\r\n\r\n"),
            # Bytes behind a request still get the first answer, then the close.
            ("a second request behind", "web", b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
        ]
        for name, port, request in cases:
            with self.subTest(name):
                channel = Channel(WORLD.ports[port])
                try:
                    if port == "webs":
                        channel.start_tls()
                    channel.send(request)
                    channel.half_close()
                    channel.sock.settimeout(QUIET)
                    response = b""
                    try:
                        while data := channel.recv():
                            response += data
                        ended = True
                    except socket.timeout:
                        ended = False
                    self.assertTrue(ended, "the server kept the connection")
                    self.assertEqual(response.count(b"HTTP/1."), 1, response)
                    self.assertRegex(response, rb"^HTTP/1\.[01] 200 OK\r\n")
                finally:
                    channel.close()


if __name__ == "__main__":
    unittest.main()
