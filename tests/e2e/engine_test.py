#!/usr/bin/env python3
"""ornixd serves the domains of its configuration file: it listens on each enabled
domain's address, filters clients, logs its start and stop, and raises its
open-file limit."""
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

ORNIXD = os.environ.get("ORNIXD") or os.path.join(os.environ.get("ORNIX_BINARY_DIR", "build"), "server", "ornixd")
_used_ports = set()


def free_port():
    """A loopback port nobody listens on, below the ephemeral range."""
    while True:
        port = random.randint(20000, 32000)
        if port in _used_ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _used_ports.add(port)
        return port


def domain(name, port, enabled=1, protocol=15, filter_on=0, filter_mode=1, blocked=()):
    lines = ["DOMOPT+!~*#$", name, "127.0.0.1", str(port), str(protocol), str(enabled), str(filter_on),
             str(filter_mode), "12", ""]
    for pattern in blocked:
        lines += ["BLKLIST+!~*#$", pattern]
    return lines


def config_text(*domains):
    lines = ["INIVER+!~*#$", "4"]
    for d in domains:
        lines += d
    return "\r\n".join(lines) + "\r\n"


def lower_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))


class ProgramFolder:
    def __init__(self, config):
        self.path = tempfile.mkdtemp(prefix="ornixd-engine-")
        self.exe = os.path.join(self.path, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        os.mkdir(os.path.join(self.path, "logs"))
        with open(os.path.join(self.path, "ornixd.fsi"), "w", newline="") as f:
            f.write(config)
        self.env = dict(os.environ, ORNIX_SCM_DIR=os.path.join(self.path, "services"))
        self.env.pop("ORNIX_PLATFORM", None)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.exe, "-debug"], cwd=self.path, env=self.env, stdin=subprocess.DEVNULL,
                                     preexec_fn=lower_open_file_limit)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
        return self.proc.returncode if self.proc else None

    def log(self):
        with open(os.path.join(self.path, "logs", "ornixd.log"), "rb") as f:
            return f.read()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.path, ignore_errors=True)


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
        folder = ProgramFolder(config_text(
            domain("off", first, enabled=0),
            domain("served", served),
            domain("blocking", blocking, filter_on=1, filter_mode=1, blocked=["127.0.0.*"])))
        self.addCleanup(folder.close)
        proc = folder.start()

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
        self.assertEqual(folder.stop(), 0)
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
        folder = ProgramFolder(config_text(domain("busy", port)))
        self.addCleanup(folder.close)
        proc = folder.start()
        self.assertEqual(proc.wait(timeout=20), 0, "a server that could not start ends by itself")
        log = folder.log()
        self.assertIn(f"ERROR:Could not listen on address: 127.0.0.1 and port: {port} because the combination is "
                      f"already in use\r\n".encode(), log)
        self.assertIn(f"ERROR:FTP server could not start - Check if another program is listening at port {port}"
                      f"\r\n".encode(), log)


if __name__ == "__main__":
    unittest.main()
