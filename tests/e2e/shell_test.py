#!/usr/bin/env python3
"""Remote shells as real clients reach them: inetutils telnet driven through a pseudo-terminal,
OpenSSH ssh -tt and paramiko invoke_shell, against ornixd and ornixshell in a temporary program
folder; a custom account (whose shell runs as nobody) and a system account (pam_wrapper)."""
import os
import re
import socket
import subprocess
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       openssh_options, system_account_env, use_system_python, wait_until)

try:
    import paramiko
    import pexpect
except ImportError:
    paramiko = pexpect = None
    use_system_python()

TIMEOUT = 20
SYSTEM_UID = 2101
TELNET, SFTP_ONLY, SSH_BOTH, SHELL_ONLY = 16, 18, 12, 17
CUSTOM, SYSTEM = 12, 11


def domain_record(name, port, protocol, kind, host_key=None, home=None, public_key=""):
    lines = domain(name, port, protocol, kind=kind, keys=[(21, host_key)] if host_key else []) + anonymous_off()
    if home:
        lines += account("bob", home, [(home, EVERYTHING)], public_key=public_key)
    return lines


class ShellWorld(World):
    """One server with custom-account domains, and one with a system account when pam_wrapper is there."""

    def __init__(self):
        super().__init__("ornixd-shell-")
        os.chmod(self.root, 0o755)
        program = os.path.join(self.root, "program")
        os.makedirs(os.path.join(program, "keys"))
        self.host_key = os.path.join(program, "keys", "rsahostkey.pem")
        self.client_key = os.path.join(self.root, "client")
        for path in (self.host_key, self.client_key):
            keygen(path)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        os.chmod(self.home, 0o755)
        with open(os.path.join(self.home, "hello.txt"), "w") as f:
            f.write("hello\n")
        self.ports = {name: free_port() for name in ("telnet", "both", "sftp", "shell")}
        lines = domain_record("telnet", self.ports["telnet"], TELNET, CUSTOM, home=self.home)
        for name, protocol in (("both", SSH_BOTH), ("sftp", SFTP_ONLY), ("shell", SHELL_ONLY)):
            lines += domain_record(name, self.ports[name], protocol, CUSTOM, self.host_key, self.home,
                                   self.client_key + ".pub")
        self.server = self.serve(lines, program, shell=True)
        self.system = None
        self.system_home = os.path.join(self.root, "sysuser")
        self.system_ports = {"telnet": free_port(), "both": free_port()}
        self.start_system_server()

    def start_system_server(self):
        if os.geteuid() != 0:
            return
        env = system_account_env(self.root, "sysuser", SYSTEM_UID, self.system_home)
        if env is None:
            return
        os.makedirs(self.system_home)
        os.chown(self.system_home, SYSTEM_UID, SYSTEM_UID)
        lines = domain_record("systelnet", self.system_ports["telnet"], TELNET, SYSTEM)
        lines += domain_record("sysssh", self.system_ports["both"], SSH_BOTH, SYSTEM, self.host_key)
        self.system = self.serve(lines, os.path.join(self.root, "sysprogram"), env=env, shell=True)


WORLD = None


def setUpModule():
    global WORLD
    if pexpect is None or paramiko is None:
        raise unittest.SkipTest("python3-pexpect and python3-paramiko are needed")
    WORLD = ShellWorld()
    unittest.addModuleCleanup(WORLD.close)


def shell_processes(marker):
    """Processes whose command line holds marker (as a separate argument)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_until_gone(marker, seconds):
    deadline = time.time() + seconds
    while shell_processes(marker) and time.time() < deadline:
        time.sleep(0.1)
    return shell_processes(marker)


class Telnet(unittest.TestCase):
    def spawn(self, port):
        child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], timeout=TIMEOUT, encoding="latin-1")
        self.addCleanup(child.close, True)
        return child

    def login(self, port, user):
        child = self.spawn(port)
        child.expect("login: ")
        child.sendline(user)
        child.expect("Password: ")
        child.sendline(PASSWORD)
        return child

    def run_commands(self, child, home, identity, expected):
        child.sendline("echo mark-$((6*7))")
        child.expect("mark-42")
        child.sendline("pwd; echo pwd-done")
        child.expect(re.escape(home) + r"\r*\npwd-done")
        child.sendline(identity + "; echo id-done")
        child.expect(re.escape(expected) + r"\r*\nid-done")
        child.sendline("exit")
        child.expect("Connection closed by foreign host")
        child.expect(pexpect.EOF)

    def test_custom_account_runs_a_shell_as_nobody(self):
        child = self.login(WORLD.ports["telnet"], "bob")
        self.run_commands(child, WORLD.home, "id -un", "nobody")
        self.assertNotIn(PASSWORD.encode(), WORLD.server.log())

    def test_system_account_runs_a_shell_as_the_user(self):
        if WORLD.system is None:
            self.skipTest("needs root, pam_wrapper and nss_wrapper")
        child = self.login(WORLD.system_ports["telnet"], "sysuser")
        # The shell's environment holds no nss_wrapper: the user is known by its uid.
        self.run_commands(child, WORLD.system_home, "id -u", str(SYSTEM_UID))

    def test_three_wrong_passwords_close_the_connection(self):
        child = self.spawn(WORLD.ports["telnet"])
        child.expect("login: ")
        child.sendline("bob")
        seen = ""
        for attempt in ("wrong1", "", "wrong3"):  # Enter alone counts as an attempt
            child.expect("Password: ")
            seen += child.before + child.after
            child.sendline(attempt)
        child.expect(pexpect.EOF)
        seen += child.before
        self.assertEqual(seen.count("Login incorrect"), 2, seen)
        self.assertIn("Too many failed login attempts", seen)

    def test_option_answers_on_the_wire(self):
        with socket.create_connection(("127.0.0.1", WORLD.ports["telnet"]), timeout=TIMEOUT) as s:
            self.assertEqual(read_until(s, b"login: "), b"\xff\xfb\x01\xff\xfb\x03\r\nlogin: ")
            # Answered once the line is complete, in the order asked; unknown options refused with DONT.
            s.sendall(b"\xff\xfb\x18\xff\xfb\x1f\xff\xfd\x1f\xff\xfd\x01\xff\xfb\x20bob\r\n")
            self.assertEqual(read_until(s, b"Password: "),
                             b"bob\xff\xfe\x18\xff\xfe\x1f\xff\xfe\x1f\xff\xfb\x01\xff\xfe\x20\r\nPassword: ")
            # A row answers only once; answers made now wait for the shell's start.
            s.sendall(b"\xff\xfb\x18\xff\xfd\x03wrong\r\n")
            self.assertEqual(read_until(s, b"Password: "), b"\r\nLogin incorrect\r\n\r\nPassword: ")

    def test_overlong_login_line_closes(self):
        with socket.create_connection(("127.0.0.1", WORLD.ports["telnet"]), timeout=TIMEOUT) as s:
            read_until(s, b"login: ")
            s.sendall(b"x" * 400)
            self.assertTrue(closed_within(s, TIMEOUT))


def read_until(s, end):
    data = b""
    while not data.endswith(end):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        while s.recv(4096):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


def ssh_options(port):
    return openssh_options(WORLD.client_key, port)


class OpenSsh(unittest.TestCase):
    def test_ssh_tt_runs_commands_and_returns_the_shells_status(self):
        # The input stays open: the shell's own exit ends the session, not an end of input.
        proc = subprocess.Popen(["ssh", "-tt"] + ssh_options(WORLD.ports["both"]) + ["bob@127.0.0.1"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        proc.stdin.write(b"echo mark-$((6*7)); pwd; id -un; exit 7\n")
        proc.stdin.flush()
        try:
            status = proc.wait(timeout=60)
        finally:
            proc.stdin.close()
        with proc.stdout, proc.stderr:
            out, err = proc.stdout.read().decode(errors="replace"), proc.stderr.read().decode(errors="replace")
        self.assertIn("mark-42", out)
        self.assertIn(WORLD.home + "\r\n", out)
        self.assertIn("nobody\r\n", out)
        self.assertEqual(status, 7, out + err)


class Paramiko(unittest.TestCase):
    def transport(self, port, user="bob"):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        t = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
        t.start_client(timeout=TIMEOUT)
        self.addCleanup(t.close)
        t.auth_password(user, PASSWORD)
        return t

    def shell(self, port, user="bob"):
        channel = self.transport(port, user).open_session(timeout=TIMEOUT)
        channel.settimeout(TIMEOUT)
        channel.get_pty()
        channel.invoke_shell()
        return channel

    @staticmethod
    def read_until(channel, pattern=None, limit=None):
        """What the channel sends until pattern appears, or until it closes when pattern is None."""
        data = b""
        while pattern is None or not re.search(pattern, data[-200:] if limit else data):
            chunk = channel.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        return data

    def test_invoke_shell_commands_and_exit_status(self):
        channel = self.shell(WORLD.ports["both"])
        channel.sendall(b"echo mark-$((6*7)); pwd; id -un; exit 5\n")
        out = self.read_until(channel)  # until the channel closes
        self.assertIn(b"mark-42", out)
        self.assertIn(WORLD.home.encode() + b"\r\n", out)
        self.assertIn(b"nobody\r\n", out)
        self.assertEqual(channel.recv_exit_status(), 5)
        self.assertTrue(wait_until(lambda: not channel.get_transport().is_active(), TIMEOUT),
                        "the connection stayed open")

    def test_system_account_shell(self):
        if WORLD.system is None:
            self.skipTest("needs root, pam_wrapper and nss_wrapper")
        channel = self.shell(WORLD.system_ports["both"], "sysuser")
        channel.sendall(b"pwd; id -u; exit\n")
        out = self.read_until(channel)
        self.assertIn(WORLD.system_home.encode() + b"\r\n" + str(SYSTEM_UID).encode() + b"\r\n", out)

    def test_ten_mebibytes_of_output_arrive_in_order(self):
        channel = self.shell(WORLD.ports["both"])
        channel.sendall(b"head -c 10485760 /dev/zero | base64; echo END-$((1+1))\n")
        out = self.read_until(channel, rb"END-2\r\n", limit=True)
        start = out.index(b"AAAA")
        lines = out[start:out.rindex(b"END-2")].split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        body = lines[:-1]
        self.assertTrue(all(line == b"A" * 76 for line in body[:-1]), "a line was lost or changed")
        self.assertEqual(b"".join(body), b"A" * 13981014 + b"==")

    def test_disconnect_ends_the_shell(self):
        channel = self.shell(WORLD.ports["both"])
        channel.sendall(b"echo ready; sleep 4321\n")
        self.read_until(channel, rb"ready\r\n")
        self.assertTrue(wait_until(lambda: shell_processes("4321"), TIMEOUT))
        channel.get_transport().close()
        self.assertEqual(wait_until_gone("4321", 5), [])

    def test_pty_then_sftp_on_an_sftp_domain(self):
        channel = self.transport(WORLD.ports["sftp"]).open_session(timeout=TIMEOUT)
        channel.get_pty()
        channel.invoke_subsystem("sftp")
        sftp = paramiko.SFTPClient(channel)
        self.assertIn("hello.txt", sftp.listdir("."))

    def test_wrong_kind_of_channel_closes(self):
        for port, start in ((WORLD.ports["sftp"], lambda c: c.invoke_shell()),
                            (WORLD.ports["shell"], lambda c: c.invoke_subsystem("sftp"))):
            t = self.transport(port)
            channel = t.open_session(timeout=TIMEOUT)
            channel.settimeout(TIMEOUT)
            try:
                start(channel)
                self.assertEqual(channel.recv(100), b"")
            except (EOFError, paramiko.SSHException, OSError):
                pass
            self.assertTrue(wait_until(lambda: not t.is_active(), TIMEOUT))


if __name__ == "__main__":
    unittest.main(verbosity=2)
