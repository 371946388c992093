#!/usr/bin/env python3
"""Stop events against another account: a process of another uid that binds every stop-event name it can
read or predict (event_squatter.py) keeps no Telnet shell from starting and no console server from its
9x stop; a server stop event held by another process makes ornixd's start and its 9x remove fail with a
non-zero status and one ERROR line naming the holder. Needs root, to run the squatter as another user."""
import json
import os
import resource
import shutil
import socket
import subprocess
import time
import unittest

from ornix_e2e import (EVERYTHING, ORNIXD, PASSWORD, START_SECONDS, STARTED, World, account, anonymous_off,
                       config_text, domain, free_port, read_log, scratch_folder, server_env, stop_process,
                       use_system_python, wait_until, write_text)

try:
    import pexpect
except ImportError:
    pexpect = None
    use_system_python()

SQUATTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "event_squatter.py")
SQUATTER_UID = 0x5EE20000 + (os.getpid() & 0xFFFF)  # nobody else's, and apart for runs side by side
TELNET, CUSTOM = 16, 12
TIMEOUT = 20
REMOVE_SECONDS = 10  # how long -remove waits for a console server to let go of its event


def scope_of(state_folder):
    """The 16 hexadecimal digits that scope the event names of a state folder: FNV-1a of its path."""
    value = 1469598103934665603
    for byte in state_folder.encode():
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % value


def stop_event_path(env):
    """Where a root ornixd of this environment holds its stop event."""
    return "/run/ornixd/%s-OrnixVelmora_event_" % scope_of(env["ORNIX_SCM_DIR"])


class Squatter:
    """event_squatter.py running as SQUATTER_UID until finish(), which returns its report."""

    def __init__(self, test, scope):
        def become_squatter():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # it holds thousands of names
            os.setgroups([])
            os.setgid(SQUATTER_UID)
            os.setuid(SQUATTER_UID)

        with open(SQUATTER) as f:
            script = f.read()
        # The system's interpreter: one under root's home is out of the squatter's reach.
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", script, scope], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, preexec_fn=become_squatter)
        test.addCleanup(self.close)
        if self.proc.stdout.readline() != b"ready\n":
            raise AssertionError("the squatter did not start")

    def finish(self):
        self.proc.stdin.close()
        report = self.proc.stdout.read()
        self.proc.wait(timeout=TIMEOUT)
        return json.loads(report)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            stream.close()
        # The folders it made under the shell users' names.
        for name in os.listdir("/tmp"):
            path = os.path.join("/tmp", name)
            if name.startswith("ornixd-") and os.lstat(path).st_uid == SQUATTER_UID:
                shutil.rmtree(path, ignore_errors=True)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to run the squatter as another user")
    if pexpect is None:
        raise unittest.SkipTest("python3-pexpect is needed")


class SquattedShells(unittest.TestCase):
    def telnet_shell(self, port):
        """A logged-in Telnet session of bob, through the telnet client."""
        child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], timeout=TIMEOUT, encoding="latin-1")
        self.addCleanup(child.close, True)
        child.expect("login: ")
        child.sendline("bob")
        child.expect("Password: ")
        child.sendline(PASSWORD)
        return child

    def test_six_shells_of_an_account_start_beside_the_squatter(self):
        world = World("ornixd-squat-")
        self.addCleanup(world.close)
        home = os.path.join(world.root, "home")
        os.makedirs(home)
        os.chmod(home, 0o755)
        port = free_port()
        lines = domain("telnet", port, TELNET, kind=CUSTOM) + anonymous_off() + account("bob", home, [(home, EVERYTHING)])
        server = world.serve(lines, os.path.join(world.root, "program"), shell=True)
        squatter = Squatter(self, scope_of(server.env["ORNIX_SCM_DIR"]))

        # A first shell shows the squatter a relay's command line: its descriptors, event name and uid.
        first = self.telnet_shell(port)
        first.sendline("echo first-$((40+2))")
        first.expect("first-42")
        time.sleep(0.5)
        first.sendline("exit")
        first.expect(pexpect.EOF)

        shells = [self.telnet_shell(port) for _ in range(6)]
        started = 0
        for index, child in enumerate(shells):
            child.sendline("echo shell-%d-$((6*7))" % index)
            started += child.expect(["shell-%d-42" % index, "Unable to start", pexpect.EOF]) == 0
        report = squatter.finish()
        log = server.log()
        self.assertEqual(started, 6, log.decode(errors="replace"))
        self.assertNotIn(b"Unable to start", log)
        # It did try: it saw the relays and was refused every name in root's folder.
        self.assertTrue(report["uids"] and report["pairs"], report)
        self.assertGreater(report["refused_in_root"], 0, report)
        self.assertEqual(report["taken_in_root"], [], report)


class HeldServerEvent(unittest.TestCase):
    def setUp(self):
        """A program folder with ornixd and a loopback FTP domain, on the 9x road for the verbs."""
        self.folder = scratch_folder(self, "ornixd-held-")
        os.makedirs(os.path.join(self.folder, "logs"))
        self.exe = os.path.join(self.folder, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        write_text(os.path.join(self.folder, "ornixd.fsi"), config_text(domain("held", free_port(), 11, filter_mode=0)))
        self.env = server_env(self.folder)
        self.env_9x = dict(self.env, ORNIX_PLATFORM="9x")

    def start(self):
        proc = subprocess.Popen([self.exe, "-debug"], cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, proc)
        return proc

    def verb(self, *args):
        """Runs ornixd with a verb on the 9x road: its exit code and how long it took."""
        begun = time.monotonic()
        code = subprocess.run([self.exe, *args], cwd=self.folder, env=self.env_9x, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=REMOVE_SECONDS + TIMEOUT).returncode
        return code, time.monotonic() - begun

    def log(self):
        return read_log(self.folder).decode(errors="replace")

    def test_the_squatter_cannot_take_the_server_event_across_a_restart(self):
        squatter = Squatter(self, scope_of(self.env["ORNIX_SCM_DIR"]))
        for run in range(2):
            with self.subTest(run=run):
                proc = self.start()
                self.assertTrue(wait_until(lambda: read_log(self.folder).count(STARTED) == run + 1, START_SECONDS),
                                self.log())
                self.assertEqual(self.verb("-installauto")[0], 0)
                code, seconds = self.verb("-remove")
                self.assertEqual(code, 0, self.log())
                self.assertLess(seconds, 5)
                self.assertEqual(proc.wait(timeout=TIMEOUT), 0, "the server stopped by its event")
        report = squatter.finish()
        self.assertGreater(report["refused_in_root"], 0, report)
        self.assertEqual(report["taken_in_root"], [], report)

    def test_a_held_event_stops_the_start_and_the_remove_with_its_holder_named(self):
        path = stop_event_path(self.env)
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        os.makedirs("/run/ornixd", 0o711, exist_ok=True)
        holder.bind(path)
        self.addCleanup(os.unlink, path)
        holder.listen()
        held_by = "%s is held by process %d (uid 0)" % (path, os.getpid())

        proc = self.start()
        self.assertEqual(proc.wait(timeout=5), 1, "a server that cannot hold its stop event does not start")
        self.assertIn("ERROR:FTP server could not start - stop event " + held_by + "\r\n", self.log())
        self.assertNotIn(STARTED.decode(), self.log())

        self.assertEqual(self.verb("-installauto")[0], 0)
        code, seconds = self.verb("-remove")
        self.assertEqual(code, 1, "a holder that does not let go is a failed stop")
        self.assertGreaterEqual(seconds, REMOVE_SECONDS - 1)
        self.assertIn("ERROR:FTP server could not be stopped - stop event %s is still held by process %d (uid 0) "
                      "after %d s\r\n" % (path, os.getpid(), REMOVE_SECONDS), self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
