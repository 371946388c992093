#!/usr/bin/env python3
"""What a client cannot do, tried with real clients (ftplib, telnet through pexpect, paramiko and OpenSSH,
http.client): guess passwords quickly (a refused password is answered late over FTP, Telnet, SSH and the web
login, without holding up another client, also while a machine account's slow PAM check runs, while key
logins are not slowed), log in as a machine account of uid 0 (pam_wrapper) over any of them, hide its address
and protocol from PAM, or leave its FTP control connection behind once it has closed it."""
import base64
import ftplib
import http.client
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       openssh_options, system_account_env, use_system_python, wait_until)

try:
    import paramiko
    import pexpect
except ImportError:
    paramiko = pexpect = None
    use_system_python()

TIMEOUT = 20
DELAYED = 0.5  # a refused password is answered no sooner than this
PROMPT = 0.5   # an accepted one, a key login and a neighbour's NOOP no later
CHECK = 1.0    # what each machine account's PAM check takes (it asks for a 2 s delay on failure): longer
               # than the neighbour's NOOP may wait
ANSWERED = 2.5  # a refused machine password is answered sooner: PAM's own delay is not slept
FTP, TELNET, SFTP, WEB = 11, 16, 18, 19
CUSTOM, SYSTEM = 12, 11
SYSTEM_UID = 2102
PROTOCOLS = (("ftp", FTP), ("telnet", TELNET), ("ssh", SFTP), ("web", WEB))


class LimitsWorld(World):
    """One server: each protocol once for a custom account (bob) and once for machine accounts, root
    (uid 0) and sysuser, when pam_wrapper and nss_wrapper are there."""

    def __init__(self):
        super().__init__("ornixd-limits-")
        program = os.path.join(self.root, "program")
        os.makedirs(os.path.join(program, "keys"))
        self.host_key = os.path.join(program, "keys", "rsahostkey.pem")
        self.client_key = os.path.join(self.root, "client")
        self.other_key = os.path.join(self.root, "other")
        for path in (self.host_key, self.client_key, self.other_key):
            keygen(path)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "small.txt"), "w") as f:
            f.write("small\n")
        root_home, user_home = (os.path.join(self.root, name) for name in ("roothome", "sysuser"))
        os.makedirs(root_home)
        os.makedirs(user_home)
        self.origins = os.path.join(self.root, "pam-origins")
        env = system_account_env(self.root, "sysuser", SYSTEM_UID, user_home,
                                 others=[("root", 0, root_home, "root-" + PASSWORD)], check_seconds=CHECK,
                                 origins=self.origins)
        self.custom, self.system = {}, {} if env else None
        lines = []
        for kinds, (ports, kind) in (("custom", (self.custom, CUSTOM)), ("system", (self.system, SYSTEM))):
            if ports is None:
                continue
            for name, protocol in PROTOCOLS:
                ports[name] = free_port()
                keys = [(21, self.host_key)] if protocol == SFTP else []
                lines += domain(kinds + name, ports[name], protocol, kind=kind, keys=keys) + anonymous_off()
                lines += account("bob", self.home, [(self.home, EVERYTHING)], public_key=self.client_key + ".pub")
        self.server = self.serve(lines, program, env=env)


WORLD = None


def setUpModule():
    global WORLD
    if pexpect is None or paramiko is None:
        raise unittest.SkipTest("python3-pexpect and python3-paramiko are needed")
    WORLD = LimitsWorld()
    unittest.addModuleCleanup(WORLD.close)


# ---- one login per protocol: (accepted, seconds from the password to its answer) ----------------------

def timed(ask, neighbour):
    """Runs ask (which sends the password and reads the answer), with the neighbour started beside it."""
    if neighbour:
        neighbour.start()
    start = time.monotonic()
    accepted = ask()
    return accepted, time.monotonic() - start


def ftp_login(port, user, password, neighbour=None):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
    try:
        ftp.sendcmd("USER " + user)

        def ask():
            try:
                return ftp.sendcmd("PASS " + password).startswith("230")
            except ftplib.error_perm:
                return False
        return timed(ask, neighbour)
    finally:
        ftp.close()


def telnet_login(port, user, password, neighbour=None):
    child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], timeout=TIMEOUT, encoding="latin-1")
    try:
        child.expect("login: ")
        child.sendline(user)
        child.expect("Password: ")

        def ask():
            child.sendline(password)
            # No ornixshell lies beside this server: a login ends in the shell's start failing.
            return child.expect(["Login incorrect", "Unable to start ornixshell"]) == 1
        return timed(ask, neighbour)
    finally:
        child.close(True)


def ssh_transport(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    t = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
    t.start_client(timeout=TIMEOUT)
    return t


def ssh_login(port, user, password=None, neighbour=None, key=None):
    t = ssh_transport(port)
    try:
        def ask():
            try:
                if key:
                    t.auth_publickey(user, paramiko.RSAKey.from_private_key_file(key))
                else:
                    t.auth_password(user, password)
            except paramiko.AuthenticationException:
                return False
            return t.is_authenticated()
        return timed(ask, neighbour)
    finally:
        t.close()


def web_login(port, user, password, neighbour=None):
    encoded = base64.b64encode(("%s\n%s" % (user, password)).encode()).decode()
    body = "fd=" + urllib.parse.quote(encoded, safe="")
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        def ask():
            c.request("POST", "/scgi?sid=0&pid=dologin", body=body)
            response = c.getresponse()
            response.read()
            return response.status == 200
        return timed(ask, neighbour)
    finally:
        c.close()


LOGINS = {"ftp": ftp_login, "telnet": telnet_login, "ssh": ssh_login, "web": web_login}


class NeighbourNoop(threading.Thread):
    """A logged-in FTP client that sends NOOP a moment after it starts; seconds is how long the answer took."""

    def __init__(self):
        super().__init__()
        self.ftp = ftplib.FTP()
        self.ftp.connect("127.0.0.1", WORLD.custom["ftp"], timeout=TIMEOUT)
        self.ftp.login("bob", PASSWORD)
        self.seconds = None

    def run(self):
        time.sleep(0.2)
        start = time.monotonic()
        self.ftp.voidcmd("NOOP")
        self.seconds = time.monotonic() - start
        self.ftp.close()


class FailedLogins(unittest.TestCase):
    def test_refused_passwords_are_answered_late_and_hold_no_one_up(self):
        # (accounts, user, unknown name, what an accepted login may take)
        kinds = [("custom", WORLD.custom, "bob", None, PROMPT)]
        if WORLD.system is not None:
            kinds.append(("system", WORLD.system, "sysuser", "nobody-here", 2 * CHECK))
        for kind, ports, user, unknown, accepting in kinds:
            for name, login in LOGINS.items():
                with self.subTest(kind + " " + name):
                    for refused in filter(None, (user, unknown)):
                        neighbour = NeighbourNoop()
                        accepted, seconds = login(ports[name], refused, "wrong-" + PASSWORD, neighbour)
                        neighbour.join(TIMEOUT)
                        self.assertFalse(accepted)
                        self.assertGreaterEqual(seconds, DELAYED)
                        self.assertLess(seconds, ANSWERED)
                        self.assertLess(neighbour.seconds, PROMPT, "the NOOP waited for the check or the delay")
                    accepted, seconds = login(ports[name], user, PASSWORD)
                    self.assertTrue(accepted)
                    self.assertLess(seconds, accepting)

    def test_commands_behind_a_password_wait_for_its_check(self):
        # USER, PASS and more in one write: the PASS is checked as if it came alone (the machine account's
        # check off the worker, the refusal's delay), and what follows it is answered after it, in order.
        cases = [("custom", WORLD.custom, "bob")]
        if WORLD.system is not None:
            cases.append(("system", WORLD.system, "sysuser"))
        for kind, ports, user in cases:
            for password, expected, least in ((PASSWORD, [b"331", b"230", b"257", b"200"], 0),
                                              ("wrong-" + PASSWORD, [b"331", b"530"], DELAYED)):
                with self.subTest(kind=kind, accepted=password == PASSWORD):
                    with socket.create_connection(("127.0.0.1", ports["ftp"]), timeout=TIMEOUT) as s:
                        replies = s.makefile("rb")
                        while not replies.readline().startswith(b"220 "):
                            pass
                        start = time.monotonic()
                        s.sendall(b"USER %s\r\nPASS %s\r\nPWD\r\nNOOP\r\n" % (user.encode(), password.encode()))
                        answered = []
                        while len(answered) < len(expected) and (line := replies.readline()):
                            if line[3:4] == b" ":
                                answered.append(line[:3])
                        self.assertEqual(answered, expected)
                        self.assertGreaterEqual(time.monotonic() - start, least)
                        if password != PASSWORD:
                            self.assertEqual(replies.readline(), b"", "a refused login ends the session")
                        replies.close()

    def test_key_logins_are_not_slowed(self):
        port = WORLD.custom["ssh"]
        for key, expected in ((WORLD.other_key, False), (WORLD.client_key, True)):
            accepted, seconds = ssh_login(port, "bob", key=key)
            self.assertEqual(accepted, expected)
            self.assertLess(seconds, PROMPT)
        # OpenSSH offers the key that is not accepted first, then the one that is.
        start = time.monotonic()
        result = subprocess.run(["sftp", "-b", "-"] + openssh_options(WORLD.client_key, -port, "-i", WORLD.other_key) +
                                ["bob@127.0.0.1"], input=b"ls\n", capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"small.txt", result.stdout)
        self.assertLess(time.monotonic() - start, 1.0, "a key was answered after the delay")


@unittest.skipIf(os.geteuid() != 0, "machine accounts are served to root only")
class RootNeverLogsIn(unittest.TestCase):
    def setUp(self):
        if WORLD.system is None:
            self.skipTest("pam_wrapper and nss_wrapper are not installed")

    def test_uid_0_is_refused_like_a_wrong_password_everywhere(self):
        before = WORLD.server.log().count(b"refused: uid 0")
        for name, login in LOGINS.items():
            with self.subTest(name):
                port = WORLD.system[name]
                for password in ("root-" + PASSWORD, "wrong"):
                    accepted, seconds = login(port, "root", password)
                    self.assertFalse(accepted)
                    self.assertGreaterEqual(seconds, DELAYED)
                accepted, _ = login(port, "sysuser", PASSWORD)
                self.assertTrue(accepted)
        self.assertFalse(ssh_login(WORLD.system["ssh"], "root", key=WORLD.client_key)[0])
        lines = re.findall(rb"WARN: (.*refused: uid 0)", WORLD.server.log())
        self.assertEqual(len(lines) - before, 2 * len(LOGINS) + 1, lines)
        self.assertEqual(set(lines), {b"Connection from 127.0.0.1 rejected - login of root refused: uid 0"})
        self.assertNotIn(b"root-" + PASSWORD.encode(), WORLD.server.log())


@unittest.skipIf(os.geteuid() != 0, "machine accounts are served to root only")
class PamLearnsTheClient(unittest.TestCase):
    def test_each_front_end_names_the_client_and_its_protocol(self):
        if WORLD.system is None:
            self.skipTest("pam_wrapper and nss_wrapper are not installed")
        terminals = {"ftp": "ftp", "telnet": "telnet", "ssh": "ssh", "web": "http"}
        for name, login in LOGINS.items():
            with self.subTest(name):
                if os.path.exists(WORLD.origins):
                    os.remove(WORLD.origins)
                self.assertTrue(login(WORLD.system[name], "sysuser", PASSWORD)[0])
                with open(WORLD.origins) as f:
                    self.assertEqual(f.read().splitlines(), ["127.0.0.1 " + terminals[name]])


def server_sockets(port):
    """The sockets of the server's process on the local port (other servers of the test run share the passive
    ports): (remote port, state), state as /proc/net/tcp writes it."""
    fd_folder = "/proc/%d/fd" % WORLD.server.proc.pid
    inodes = set()
    for fd in os.listdir(fd_folder):
        try:
            target = os.readlink(os.path.join(fd_folder, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            if int(local.split(":")[1], 16) == port and inode in inodes:
                found.append((int(remote.split(":")[1], 16), state))
    return found


class ClosedClients(unittest.TestCase):
    def test_control_connection_closed_during_a_transfer_is_released_at_once(self):
        port = WORLD.custom["ftp"]
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        replies = s.makefile("rb")

        def command(text):
            s.sendall(text.encode() + b"\r\n")
            return replies.readline()
        replies.readline(), replies.readline()
        command("USER bob")
        self.assertTrue(command("PASS " + PASSWORD).startswith(b"230"))
        numbers = re.search(rb"\((.*)\)", command("PASV")).group(1).split(b",")
        data_port = int(numbers[4]) * 256 + int(numbers[5])
        self.assertTrue(command("RETR small.txt").startswith(b"150"))
        s.sendall(b"NOOP\r\n")
        time.sleep(0.5)  # the NOOP is there before the close
        client_port = s.getsockname()[1]
        replies.close()
        s.close()
        self.assertTrue(wait_until(lambda: not any(remote == client_port for remote, _ in server_sockets(port)), 10),
                        server_sockets(port))
        self.assertTrue(wait_until(lambda: not server_sockets(data_port), 10), "the passive port still listens")

    def test_checks_of_clients_that_left_are_skipped(self):
        # Each sends its password and closes before the answer: their checks, 24 of 1 s on 4 threads, would
        # hold a client that stays for 6 s.
        if WORLD.system is None:
            self.skipTest("pam_wrapper and nss_wrapper are not installed")
        port = WORLD.system["ftp"]
        failed = b"windows authentication failed for user leaver"
        before = WORLD.server.log().count(failed)
        leavers = []
        for _ in range(24):
            s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            replies = s.makefile("rb")
            while not replies.readline().startswith(b"220 "):
                pass
            s.sendall(b"USER leaver\r\n")
            replies.readline()
            s.sendall(b"PASS wrong\r\n")
            leavers.append((s, replies))
        time.sleep(0.3)
        for s, replies in leavers:
            replies.close()
            s.close()
        accepted, seconds = ftp_login(port, "sysuser", PASSWORD)
        self.assertTrue(accepted)
        self.assertLess(seconds, 4 * CHECK, "the checks of clients that had left ran")
        # Only those already running when their clients left may have ended in a failure line.
        self.assertLessEqual(WORLD.server.log().count(failed) - before, 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
