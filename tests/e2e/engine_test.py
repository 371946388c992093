#!/usr/bin/env python3
"""ornixd serves the domains of its configuration file: it listens on each enabled
domain's address, filters clients, logs its start and stop, and raises its
open-file limit. No client holds a worker: a steady upload leaves the other
sessions of its worker answered, and a stop ends whatever the clients do. A
request that is wholly in is answered at once, whatever its size."""
import ftplib
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import threading
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, STARTED, Server, account, anonymous_off, domain, free_port, keygen,
                       openssh_options, scratch_folder, wait_logged)

def lower_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))


def start_server(test, lines):
    """ornixd in a program folder of the test's, with a low open-file limit to raise; not waited for."""
    server = Server(lines, scratch_folder(test, "ornixd-engine-"), preexec=lower_open_file_limit, wait=False)
    test.addCleanup(server.close)
    return server


def connect_when_listening(port, proc, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"ornixd ended with {proc.returncode}")
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


def read_to_end(sock):
    data = b""
    sock.settimeout(10)
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class EngineTest(unittest.TestCase):
    def test_serves_configured_domains(self):
        first, served, blocking = free_port(), free_port(), free_port()
        folder = start_server(self, domain("off", first, 15, enabled=0) + domain("served", served, 15) +
                              domain("blocking", blocking, 15, filter_on=1, filter_mode=1, blocked=["127.0.0.*"]))
        proc = folder.proc

        connect_when_listening(served, proc).close()
        with connect_when_listening(blocking, proc) as s:
            self.assertEqual(read_to_end(s), b"", "a blocked client gets no byte")
        with self.assertRaises(OSError, msg="a disabled domain does not listen"):
            socket.create_connection(("127.0.0.1", first), timeout=5).close()

        with open(f"/proc/{proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        self.assertEqual(soft, hard, "the open-file soft limit is raised to the hard limit")

        # The served client's close is noted before the server stops.
        deadline = time.time() + 10
        while b"NOTE: Connection from 127.0.0.1 disconnected\r\n" not in folder.log() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(folder.stop(signal.SIGINT), 0)
        log = folder.log()
        self.assertIn(f"NOTE: FTP server started - listening on port {first}\r\n".encode(), log)
        self.assertEqual(log.count(b"WARN: Connection from 127.0.0.1 rejected - client IP address is not "
                                   b"permitted to connect\r\n"), 1)
        self.assertEqual(log.count(b"NOTE: Connection from 127.0.0.1 disconnected\r\n"), 1, log)
        self.assertTrue(log.endswith(b"NOTE: FTP server stopped\r\n"), log)

    def test_busy_port_stops_the_start(self):
        port = free_port()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port))
        holder.listen()
        self.addCleanup(holder.close)
        folder = start_server(self, domain("busy", port, 15))
        proc = folder.proc
        self.assertEqual(proc.wait(timeout=20), 1, "a server that could not start ends by itself, and says so")
        log = folder.log()
        self.assertIn(f"ERROR:Could not listen on address: 127.0.0.1 and port: {port} because the combination is "
                      f"already in use\r\n".encode(), log)
        self.assertIn(f"ERROR:FTP server could not start - Check if another program is listening at port {port}"
                      f"\r\n".encode(), log)


def login(port):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=15)
    ftp.login("bob", PASSWORD)
    return ftp


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


class Streamer(threading.Thread):
    """Sends 64 KiB every few milliseconds over a data socket until told to stop or the socket fails;
    gaps under the server's 20 ms probe, so the upload never pauses from the server's view."""

    def __init__(self, sock, seconds=None, pause=0.004):
        super().__init__(daemon=True)
        self.sock, self.seconds, self.pause = sock, seconds, pause
        self.sent = 0
        self.stop = threading.Event()

    def run(self):
        block = b"u" * 65536
        end = time.monotonic() + self.seconds if self.seconds else None
        try:
            while not self.stop.is_set() and (end is None or time.monotonic() < end):
                self.sock.sendall(block)
                self.sent += len(block)
                time.sleep(self.pause)
        except OSError:
            pass


class Drainer(threading.Thread):
    """Reads a download slowly until the socket ends or fails."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock

    def run(self):
        try:
            while self.sock.recv(65536):
                time.sleep(0.01)
        except OSError:
            pass


class BusyWorkerTest(unittest.TestCase):
    """Real sessions over real sockets: one worker shared by an uploading session and others."""

    def setUp(self):
        self.home = scratch_folder(self, "ornixd-busy-home-")
        with open(os.path.join(self.home, "small.bin"), "wb") as f:
            f.write(os.urandom(100000))
        with open(os.path.join(self.home, "large.bin"), "wb") as f:
            f.truncate(1 << 30)  # sparse: downloads read zeros without filling the disk
        self.port = free_port()
        lines = domain("Busy", self.port, 11) + anonymous_off() + account("bob", self.home, [(self.home, EVERYTHING)])
        self.folder = start_server(self, lines)
        self.assertTrue(wait_logged(self.folder.folder, self.folder.proc),
                        "not logged: %r\n%s" % (STARTED, self.folder.log().decode(errors="replace")))

    def test_other_sessions_of_the_worker_are_answered_during_a_steady_upload(self):
        # The first two sessions share the first worker, and so its data worker.
        uploader = login(self.port)
        neighbour = login(self.port)
        self.addCleanup(neighbour.close)
        self.addCleanup(uploader.close)
        uploader.voidcmd("TYPE I")
        neighbour.voidcmd("TYPE I")
        data = uploader.transfercmd("STOR upload.bin")
        streamer = Streamer(data, seconds=8)
        streamer.start()
        time.sleep(1)
        rounds = 0
        while streamer.is_alive() and rounds < 3:
            reply, seconds = timed(lambda: neighbour.sendcmd("PASV"))
            self.assertTrue(reply.startswith("227"), reply)
            self.assertLess(seconds, 1.0, "PASV beside the upload")
            reply, seconds = timed(lambda: neighbour.sendcmd("NOOP"))
            self.assertTrue(reply.startswith("200"), reply)
            self.assertLess(seconds, 1.0, "NOOP beside the upload")
            got = bytearray()
            _, seconds = timed(lambda: neighbour.retrbinary("RETR small.bin", got.extend))
            self.assertEqual(len(got), 100000)
            self.assertLess(seconds, 2.0, "a small download beside the upload")
            rounds += 1
            time.sleep(1)
        self.assertEqual(rounds, 3)
        streamer.join(30)
        self.assertGreater(streamer.sent, 0)
        data.close()
        self.assertTrue(uploader.voidresp().startswith("226"))
        self.assertEqual(os.path.getsize(os.path.join(self.home, "upload.bin")), streamer.sent)

    def test_stop_during_fifty_transfers_ends_in_bounded_time(self):
        sessions, threads = [], []
        try:
            for i in range(50):
                ftp = login(self.port)
                sessions.append(ftp)
                ftp.voidcmd("TYPE I")
                if i % 2 == 0:
                    thread = Streamer(ftp.transfercmd("STOR up%d.bin" % i))
                else:
                    thread = Drainer(ftp.transfercmd("RETR large.bin"))
                thread.start()
                threads.append(thread)
            time.sleep(1)
            self.assertIsNone(self.folder.proc.poll())
            start = time.monotonic()
            self.folder.proc.send_signal(signal.SIGINT)
            code = self.folder.proc.wait(timeout=10)
            self.assertLess(time.monotonic() - start, 10)
        finally:
            for thread in threads:
                if isinstance(thread, Streamer):
                    thread.stop.set()
                thread.sock.close()
            for ftp in sessions:
                ftp.close()
        self.assertEqual(code, 0)
        log = self.folder.log()
        self.assertTrue(log.endswith(b"NOTE: FTP server stopped\r\n"), log[-2000:])
        self.assertEqual(log.count(b"NOTE: Connection from 127.0.0.1 forcibly disconnected by server\r\n"), 50)


class RawSftp:
    """SFTP packets written straight into OpenSSH's "ssh -s ... sftp", each reply read before the next request."""

    def __init__(self, test, ssh_command):
        self.proc = subprocess.Popen(ssh_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        test.addCleanup(self.close)
        self.next_id = 1

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def read(self, count):
        data = b""
        while len(data) < count:
            piece = os.read(self.proc.stdout.fileno(), count - len(data))
            if not piece:
                raise AssertionError("the SFTP session ended")
            data += piece
        return data

    def exchange(self, kind, body, with_id=True):
        """Sends one packet and returns its reply's type and the bytes after the reply's id."""
        if with_id:
            body = struct.pack(">I", self.next_id) + body
            self.next_id += 1
        self.proc.stdin.write(struct.pack(">IB", len(body) + 1, kind) + body)
        length, = struct.unpack(">I", self.read(4))
        reply = self.read(length)
        return reply[0], reply[5:]


def sftp_text(value):
    return struct.pack(">I", len(value)) + value


class RequestWaitTest(unittest.TestCase):
    """Requests of 8 KiB and more wholly in: their answers do not wait for more bytes (20 ms each
    before, from the probe that follows a full receive). The bound is generous; bench/ measures."""

    BOUND = 0.010   # seconds, the median answer

    def setUp(self):
        self.home = scratch_folder(self, "ornixd-requests-home-")
        program = scratch_folder(self, "ornixd-requests-")
        self.key = os.path.join(program, "client")
        keygen(self.key)
        keygen(os.path.join(program, "host"))
        self.ports = {"sftp": free_port(), "ftp": free_port(), "http": free_port()}
        users = anonymous_off() + account("bob", self.home, [(self.home, EVERYTHING)], public_key=self.key + ".pub")
        lines = (domain("sftp", self.ports["sftp"], 18, keys=[(21, os.path.join(program, "host"))]) + users +
                 domain("ftp", self.ports["ftp"], 11) + users + domain("web", self.ports["http"], 19) + users)
        self.server = Server(lines, program)
        self.addCleanup(self.server.close)

    def test_sftp_writes_one_at_a_time(self):
        sftp = RawSftp(self, ["ssh"] + openssh_options(self.key, self.ports["sftp"], "-o", "ConnectTimeout=15") +
                       ["-s", "bob@127.0.0.1", "sftp"])
        kind, _ = sftp.exchange(1, struct.pack(">I", 3), with_id=False)
        self.assertEqual(kind, 2, "VERSION")
        kind, body = sftp.exchange(3, sftp_text(b"writes.bin") + struct.pack(">II", 0x1A, 0))  # WRITE|CREAT|TRUNC
        self.assertEqual(kind, 102, "HANDLE")
        handle = sftp_text(body[4:4 + struct.unpack(">I", body[:4])[0]])
        written, times = b"", []
        # One channel packet, then two and three (the client's packets hold 32 KiB).
        for size in (8200, 16384, 33000, 64000):
            for _ in range(6):
                data = os.urandom(size)
                start = time.monotonic()
                kind, body = sftp.exchange(6, handle + struct.pack(">QI", len(written), size) + data)
                times.append(time.monotonic() - start)
                self.assertEqual((kind, body[:4]), (101, bytes(4)), "STATUS OK")
                written += data
        sftp.exchange(4, handle)
        with open(os.path.join(self.home, "writes.bin"), "rb") as f:
            self.assertEqual(f.read(), written)
        self.assertLess(statistics.median(times), self.BOUND, ["%.1f ms" % (t * 1000) for t in times])

    def test_ftp_command_and_http_request_filling_a_whole_receive_buffer(self):
        def first_answer(sock, request, answer_start):
            start = time.monotonic()
            sock.sendall(request)
            got = b""
            while len(got) < len(answer_start):
                piece = sock.recv(65536)
                if not piece:
                    raise AssertionError("closed after %r" % got[:80])
                got += piece
            self.assertTrue(got.startswith(answer_start), got[:80])
            return time.monotonic() - start, got

        ftp_times = []
        line = b"NOOP" + b" " * 8186 + b"\r\n"   # a whole receive buffer, refused as too long
        for _ in range(5):
            ftp = login(self.ports["ftp"])
            self.addCleanup(ftp.close)
            seconds, _ = first_answer(ftp.sock, line, b"500")
            ftp_times.append(seconds)
        http_times = []
        head = b"GET /scgi? HTTP/1.1\r\nX-Pad: "
        request = head + b"p" * (8192 - len(head) - 4) + b"\r\n\r\n"
        self.assertEqual(len(request), 8192)
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=15) as sock:
                seconds, _ = first_answer(sock, request, b"HTTP/1.1 200 OK")
                http_times.append(seconds)
        for what, times in (("FTP", ftp_times), ("HTTP", http_times)):
            self.assertLess(statistics.median(times), self.BOUND, "%s %s" % (what, ["%.1f ms" % (t * 1000) for t in times]))


if __name__ == "__main__":
    unittest.main()
