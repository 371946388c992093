#!/usr/bin/env python3
"""Remote shells as real clients reach them: inetutils telnet driven through a pseudo-terminal or a
socket, OpenSSH ssh -tt and paramiko invoke_shell, against ornixd and ornixshell in a temporary program
folder inside a folder only root may enter; custom accounts (each shell under its own uid) and a system
account (pam_wrapper); own uids kept apart between installs and across restarts; registers and
configurations that would give two accounts one uid, or keep a worker waiting, refused; Ctrl-C in a shell of
an ornixd that ignores SIGINT; shells that cannot start, and shells ended beside a neighbour's FTP session."""
import ftplib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from ornix_e2e import (EVERYTHING, LEGACY_SSH, ORNIXSHELL, PASSWORD, ConsoleTerminal, Server, World, account,
                       anonymous_off, domain, free_port, keygen, library, openssh_options, scratch_folder,
                       server_env, system_account_env,
                       use_system_python, wait_until, write_text)

try:
    import paramiko
    import pexpect
except ImportError:
    paramiko = pexpect = None
    use_system_python()

TIMEOUT = 20
SYSTEM_UID = 2101
FTP, TELNET, SFTP_ONLY, SSH_BOTH, SHELL_ONLY = 11, 16, 18, 12, 17
CUSTOM, SYSTEM = 12, 11
OWN_UIDS = range(1879048192, 1879048192 + 0x01000000)  # where custom accounts' shells get their uids


def domain_record(name, port, protocol, kind, host_key=None, home=None, public_key=""):
    lines = domain(name, port, protocol, kind=kind, keys=[(21, host_key)] if host_key else []) + anonymous_off()
    if home:
        for user in ("bob", "carol"):
            lines += account(user, home, [(home, EVERYTHING)], public_key=public_key)
    return lines


class ShellWorld(World):
    """One server with custom-account domains, and one with a system account when pam_wrapper is there.
    The root folder stays as tempfile made it, open to its owner only, as a checkout in root's home is. Each
    server has a controlling terminal of its own, as when started from a console, and ignores SIGINT and
    SIGQUIT, as a script's `&` leaves a program it starts."""

    def __init__(self):
        super().__init__("ornixd-shell-")
        self.terminals = []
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
        self.ports = {name: free_port() for name in ("telnet", "both", "sftp", "shell", "ftp")}
        lines = domain_record("telnet", self.ports["telnet"], TELNET, CUSTOM, home=self.home)
        lines += domain_record("ftp", self.ports["ftp"], FTP, CUSTOM, home=self.home)
        for name, protocol in (("both", SSH_BOTH), ("sftp", SFTP_ONLY), ("shell", SHELL_ONLY)):
            lines += domain_record(name, self.ports[name], protocol, CUSTOM, self.host_key, self.home,
                                   self.client_key + ".pub")
        self.server = self.serve(lines, program, shell=True, preexec=self.console())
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
        self.system = self.serve(lines, os.path.join(self.root, "sysprogram"), env=env, shell=True,
                                 preexec=self.console())

    def console(self):
        """The preexec that gives a server a terminal of its own, with SIGINT and SIGQUIT ignored."""
        terminal = ConsoleTerminal()
        self.terminals.append(terminal)

        def preexec():
            terminal.preexec()
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)
        return preexec

    def close(self):
        super().close()
        for terminal in self.terminals:
            terminal.close()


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


def process_state(pid):
    """The state letter of a process (R, S, T, Z, ...), None when it is gone or reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def session_and_terminal(pid):
    """A process's session id and terminal number (tty_nr) from its stat line."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[3]), int(fields[4])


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

    def run_commands(self, child, home):
        """Runs a few commands in the shell, then exit; the uid the shell runs as."""
        child.sendline("echo mark-$((6*7))")
        child.expect("mark-42")
        child.sendline("pwd; ls; echo pwd-done")
        child.expect(re.escape(home) + r"\r*\nhello.txt\r*\npwd-done")
        child.sendline("echo uid=$(id -u)")
        child.expect(r"uid=(\d+)")
        uid = int(child.match.group(1))
        child.sendline("exit")
        child.expect("Connection closed by foreign host")
        child.expect(pexpect.EOF)
        return uid

    def test_custom_account_runs_a_shell_under_its_own_uid(self):
        child = self.login(WORLD.ports["telnet"], "bob")
        self.assertIn(self.run_commands(child, WORLD.home), OWN_UIDS)
        self.assertNotIn(PASSWORD.encode(), WORLD.server.log())

    def test_system_account_runs_a_shell_as_the_user(self):
        if WORLD.system is None:
            self.skipTest("needs root, pam_wrapper and nss_wrapper")
        child = self.login(WORLD.system_ports["telnet"], "sysuser")
        # The shell's environment holds no nss_wrapper: the user is known by its uid.
        with open(os.path.join(WORLD.system_home, "hello.txt"), "w") as f:
            f.write("hello\n")
        self.assertEqual(self.run_commands(child, WORLD.system_home), SYSTEM_UID)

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

    def test_a_zero_byte_in_the_name_or_password_is_refused(self):
        # The CR NUL line end is Telnet's own: it logs in; a 0 byte inside a line never does.
        cases = [(b"bob\r\n", PASSWORD.encode() + b"\0\r\n", False),
                 (b"bob\r\n", PASSWORD.encode() + b"\0zz\r\n", False),
                 (b"bob\0\r\n", PASSWORD.encode() + b"\r\n", False),
                 (b"bob\r\0", PASSWORD.encode() + b"\r\0", True)]
        for name, password, accepted in cases:
            with self.subTest(name=name, password=password), telnet_socket(WORLD.ports["telnet"]) as s:
                read_until(s, b"login: ")
                s.sendall(name)
                read_until(s, b"Password: ")
                s.sendall(password)
                if not accepted:
                    self.assertTrue(read_until(s, b"Password: ").endswith(b"Login incorrect\r\n\r\nPassword: "))
                    continue
                s.sendall(b"echo nul-$((2*3))\r\0exit\r\0")
                self.assertIn(b"nul-6\r\n", read_to_end(s))

    def test_output_larger_than_the_socket_buffers_arrives_whole_after_the_shell_ends(self):
        # Ten clients at once, each pausing before it reads slowly: 4.4 MB is more than both
        # sockets' buffers hold (4 MiB at most on the server's side), so the shell ends while
        # the rest of its output still waits in the server, and all of it must arrive.
        results = [None] * 10

        def run(index):
            try:
                with telnet_socket(WORLD.ports["telnet"]) as s:
                    log_in(s)
                    s.sendall(b"head -c 3300000 /dev/zero | base64 -w 0; echo; echo END-$((1+1)); exit\r\n")
                    time.sleep(1.5)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                        time.sleep(0.005)
                    results[index] = data
            except OSError as error:
                results[index] = repr(error).encode()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for index, data in enumerate(results):
            self.assertIsNotNone(data, "client %d did not finish" % index)
            self.assertTrue(data.endswith(b"\r\nEND-2\r\n"), "client %d: ...%r" % (index, data[-80:]))
            self.assertEqual(data.count(b"A"), 4400000, "client %d lost output" % index)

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


def read_to_end(s):
    """Everything until the server closes the connection."""
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


def telnet_socket(port):
    """A plain socket to the Telnet port."""
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def log_in(s, user=b"bob"):
    """Logs in over a Telnet socket; what came up to the shell's prompt."""
    read_until(s, b"login: ")
    s.sendall(user + b"\r\n")
    read_until(s, b"Password: ")
    s.sendall(PASSWORD.encode() + b"\r\n")
    return read_until(s, b"$ ")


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
        proc.stdin.write(b"echo mark-$((6*7)); pwd; echo uid=$(id -u); exit 7\n")
        proc.stdin.flush()
        try:
            status = proc.wait(timeout=60)
        finally:
            proc.stdin.close()
        with proc.stdout, proc.stderr:
            out, err = proc.stdout.read().decode(errors="replace"), proc.stderr.read().decode(errors="replace")
        self.assertIn("mark-42", out)
        self.assertIn(WORLD.home + "\r\n", out)
        self.assertIn(int(re.search(r"uid=(\d+)", out).group(1)), OWN_UIDS)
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
        channel.sendall(b"echo mark-$((6*7)); pwd; exit 5\n")
        out = self.read_until(channel)  # until the channel closes
        self.assertIn(b"mark-42", out)
        self.assertIn(WORLD.home.encode() + b"\r\n", out)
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

    def test_closing_the_channel_ends_the_shell_and_the_connection(self):
        for marker, eof_first in (("4322", False), ("4323", True)):
            with self.subTest(eof_first=eof_first):
                channel = self.shell(WORLD.ports["both"])
                channel.sendall(b"echo ready; sleep %s\n" % marker.encode())
                self.read_until(channel, rb"ready\r\n")
                self.assertTrue(wait_until(lambda: shell_processes(marker), TIMEOUT))
                if eof_first:
                    channel.shutdown_write()
                channel.close()  # CHANNEL_CLOSE; the TCP connection stays open
                self.assertEqual(wait_until_gone(marker, 5), [])
                # No later channel of this connection can be handed the old shell: the connection ends.
                self.assertTrue(wait_until(lambda: not channel.get_transport().is_active(), TIMEOUT))

    def test_accounts_run_apart_and_keep_their_uid(self):
        def facts(user):
            channel = self.shell(WORLD.ports["both"], user)
            channel.sendall(b"echo uid=$(id -u) tty=$(tty) mode=$(stat -c %a-%u $(tty))\n")
            out = self.read_until(channel, rb"mode=\d+-\d+").decode()
            uid, tty, mode = re.search(r"uid=(\d+) tty=(\S+) mode=(\d+-\d+)", out).groups()
            return channel, int(uid), tty, mode

        _, bob, bob_tty, bob_mode = facts("bob")
        self.assertIn(bob, OWN_UIDS)
        self.assertEqual(bob_mode, "600-%d" % bob)
        carol_channel, carol, _, _ = facts("carol")
        self.assertIn(carol, OWN_UIDS)
        self.assertNotEqual(bob, carol)
        carol_channel.sendall(b"cat %s; echo status=$?\n" % bob_tty.encode())
        out = self.read_until(carol_channel, rb"status=\d+")
        self.assertIn(b"Permission denied", out)
        self.assertIn(b"status=1", out)
        self.assertEqual(facts("bob")[1], bob, "a second session of the account under another uid")

    def test_a_neighbour_is_answered_while_a_stopped_shell_is_ended(self):
        # One worker serves both: ending the shell must not hold the FTP session up.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", WORLD.ports["ftp"], timeout=TIMEOUT)
        self.addCleanup(ftp.close)
        ftp.login("bob", PASSWORD)
        channel = self.shell(WORLD.ports["both"])
        channel.sendall(b"echo relay=$PPID\n")
        relay = int(re.search(rb"relay=(\d+)\r\n", self.read_until(channel, rb"relay=\d+\r\n")).group(1))
        channel.sendall(b"kill -STOP $PPID\n")
        self.assertTrue(wait_until(lambda: process_state(relay) == "T", TIMEOUT), "ornixshell was not stopped")
        channel.get_transport().close()
        slowest = 0.0
        deadline = time.monotonic() + 4.5  # past the grace periods, while the server ends the shell
        while time.monotonic() < deadline:
            began = time.monotonic()
            self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
            slowest = max(slowest, time.monotonic() - began)
            time.sleep(0.1)
        self.assertLess(slowest, 1.0, "a NOOP waited for the shell's end")  # blocked, it waits 3 s or more
        self.assertTrue(wait_until(lambda: process_state(relay) is None, 5), "the stopped shell was not ended")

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


class OneSessionPerConnection(unittest.TestCase):
    """Once a channel runs a shell or SFTP, a shell, terminal or subsystem on another channel of the same
    connection is refused, nothing sent on that channel reaches the running session, and closing it
    leaves that session going."""
    transport = Paramiko.transport
    shell = Paramiko.shell
    read_until = staticmethod(Paramiko.read_until)

    def refused(self, t, start):
        """Whether start (a paramiko request on a new channel of t) was refused while t stayed up. A
        refused request closes the channel (EOF and CLOSE); a server that never answers is given up on."""
        channel = t.open_session(timeout=TIMEOUT)
        watchdog = threading.Timer(TIMEOUT, t.close)
        watchdog.start()
        try:
            start(channel)
        except paramiko.SSHException:
            return t.is_active()
        finally:
            watchdog.cancel()
        return False

    @staticmethod
    def send_raw(t, kind, request=None, data=None):
        """Opens a channel and sends what a misbehaving client would: request without asking for a reply
        (kind "subsystem" carries request as its name), then data whether or not any window was granted."""
        channel = t.open_session(timeout=TIMEOUT)
        m = paramiko.Message()
        m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
        m.add_int(channel.remote_chanid)
        m.add_string(kind)
        m.add_boolean(False)
        if request is not None:
            m.add_string(request)
        t._send_user_message(m)
        if data is not None:
            m = paramiko.Message()
            m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
            m.add_int(channel.remote_chanid)
            m.add_string(data)
            t._send_user_message(m)
        return channel

    def test_a_shell_keeps_its_connection_to_itself(self):
        a = self.shell(WORLD.ports["both"])
        t = a.get_transport()
        a.sendall(b"echo pid=$$\n")
        pid = re.search(rb"pid=(\d+)\r\n", self.read_until(a, rb"pid=\d+\r\n")).group(1)
        for name, start in (("pty", lambda c: c.get_pty()), ("shell", lambda c: c.invoke_shell()),
                            ("sftp", lambda c: c.invoke_subsystem("sftp"))):
            with self.subTest(name):
                self.assertTrue(self.refused(t, start))
        with self.assertRaises(paramiko.SSHException):
            paramiko.SFTPClient.from_transport(t)
        shell = self.send_raw(t, "shell", data=b"echo SHELL-INTO-SHELL-$((6*7))\n")
        sftp = self.send_raw(t, "subsystem", "sftp", data=b"echo SFTP-INTO-SHELL-$((6*7))\n")
        shell.shutdown_write()
        shell.close()
        sftp.close()
        a.sendall(b"echo A-$((6*7)) pid=$$\n")
        out = self.read_until(a, rb"A-42 pid=\d+\r\n")
        self.assertIn(b"A-42 pid=" + pid + b"\r\n", out)
        self.assertNotIn(b"INTO-SHELL-42", out)
        a.sendall(b"exit 3\n")
        self.read_until(a)
        self.assertEqual(a.recv_exit_status(), 3)

    def test_sftp_keeps_its_connection_to_itself(self):
        t = self.transport(WORLD.ports["both"])
        sftp = paramiko.SFTPClient.from_transport(t)
        sftp.get_channel().settimeout(TIMEOUT)
        self.assertIn("hello.txt", sftp.listdir("."))
        self.assertTrue(self.refused(t, lambda c: (c.get_pty(), c.invoke_shell())))
        self.assertTrue(self.refused(t, lambda c: c.invoke_shell()))
        # Bytes that would break the SFTP stream's framing if they reached it.
        self.send_raw(t, "shell", data=b"\x00\x00\x00\x05\x01junk").close()
        self.send_raw(t, "subsystem", "sftp", data=b"\x00\x00\x00\x05\x01junk").close()
        with sftp.open("hello.txt") as f:
            self.assertEqual(f.read(), b"hello\n")
        self.assertIn("hello.txt", sftp.listdir("."))

    def test_openssh_second_session_over_a_control_master_is_refused(self):
        path = os.path.join(WORLD.root, "control-%d" % os.getpid())
        master = subprocess.Popen(["ssh", "-tt", "-o", "ControlMaster=yes", "-o", "ControlPath=" + path] +
                                  ssh_options(WORLD.ports["both"]) + ["bob@127.0.0.1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(master.wait, 10)
        self.addCleanup(master.kill)
        self.addCleanup(master.stdout.close)
        self.addCleanup(master.stdin.close)
        self.assertTrue(wait_until(lambda: os.path.exists(path), TIMEOUT), "no control socket")
        second = subprocess.run(["ssh", "-tt", "-o", "ControlMaster=no", "-o", "ControlPath=" + path] +
                                ssh_options(WORLD.ports["both"]) + ["bob@127.0.0.1"],
                                input=b"echo B-$((6*7))\n", capture_output=True, timeout=60)
        # The master puts "shell request failed" on the client's standard error but closes the channel
        # before it is written; the client exits 255, having had no exit status.
        self.assertEqual(second.returncode, 255, second.stderr)
        self.assertNotIn(b"B-42", second.stdout)
        master.stdin.write(b"echo A-$((6*7)); exit 4\n")
        master.stdin.flush()
        self.assertEqual(master.wait(timeout=60), 4)
        out = master.stdout.read()
        self.assertIn(b"A-42", out)
        self.assertNotIn(b"B-42", out)


class OwnUidsAcrossInstalls(unittest.TestCase):
    """Two program folders serving the same domain and account, as two clones' `make run` do: their
    shells get different uids, kept across restarts, also when an account that sorts first and hashes
    to the same place is added."""

    def serve(self, folder, users, port):
        """A Telnet domain "Demo FTP" with users, served from folder (a fresh log, so the start is awaited)."""
        os.makedirs(folder, exist_ok=True)
        if os.path.exists(os.path.join(folder, "logs", "ornixd.log")):
            os.remove(os.path.join(folder, "logs", "ornixd.log"))
        lines = domain("Demo FTP", port, TELNET, kind=CUSTOM) + anonymous_off()
        for user in users:
            lines += account(user, WORLD.home, [(WORLD.home, EVERYTHING)])
        server = Server(lines, folder, shell=True)
        self.addCleanup(server.close)
        return server

    @staticmethod
    def shell_uid(port, user):
        with telnet_socket(port) as s:
            log_in(s, user.encode())
            s.sendall(b"echo uid=$(id -u); exit\r\n")
            return int(re.search(rb"uid=(\d+)", read_to_end(s)).group(1))

    def test_installs_keep_apart_and_keep_their_uids(self):
        if os.geteuid() != 0:
            self.skipTest("own uids need root")
        installs = {name: (os.path.join(WORLD.root, "install-" + name), free_port()) for name in ("one", "two")}
        servers = {name: self.serve(folder, ["demo"], port) for name, (folder, port) in installs.items()}
        first = {name: self.shell_uid(port, "demo") for name, (_, port) in installs.items()}
        self.assertNotEqual(first["one"], first["two"])
        self.assertTrue(all(uid in OWN_UIDS for uid in first.values()), first)
        # Restarted the other way round, with "a113a18e", whose place is demo's, asking first.
        for server in servers.values():
            server.stop()
        for name in ("two", "one"):
            folder, port = installs[name]
            self.serve(folder, ["a113a18e", "demo"], port)
        newcomers = {name: self.shell_uid(port, "a113a18e") for name, (_, port) in installs.items()}
        self.assertEqual({name: self.shell_uid(port, "demo") for name, (_, port) in installs.items()}, first)
        self.assertEqual(len(set(newcomers.values()) | set(first.values())), 4, (first, newcomers))
        with open(os.path.join(server_env(WORLD.root)["ORNIX_SHELL_UID_REGISTER"], "shell-uids")) as f:
            records = f.read().splitlines()
        for name, (folder, _) in installs.items():
            self.assertIn("%d\t%s/\tDemo FTP\taccount\tdemo" % (first[name], os.path.realpath(folder)), records)


class RegisterRefusals(unittest.TestCase):
    """One server whose register's place the rows fill in turn: a register someone could swap, a FIFO (refused at
    once, while the worker goes on serving FTP), a uid that a hand edit put on two accounts' records, and twin
    master domains holding one account name each refuse the shell with one ERROR line; other accounts go on."""
    DUPLICATE = 1879048192 + 4242

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("own uids need root")
        scratch = scratch_folder(self, "ornixd-uids-refused-")
        self.register = os.path.join(scratch, "register")
        self.elsewhere = os.path.join(scratch, "elsewhere")
        self.folder = os.path.join(WORLD.root, "install-refusals")
        self.ports = {name: free_port() for name in ("demo", "ftp", "twin1", "twin2")}
        lines = domain("Demo FTP", self.ports["demo"], TELNET, kind=CUSTOM) + anonymous_off()
        for user in ("demo", "carol"):
            lines += account(user, WORLD.home, [(WORLD.home, EVERYTHING)])
        lines += domain("NOOP", self.ports["ftp"], FTP, kind=CUSTOM) + anonymous_off()
        lines += account("demo", WORLD.home, [(WORLD.home, EVERYTHING)])
        for twin in ("twin1", "twin2"):
            lines += domain("Twin", self.ports[twin], TELNET, kind=CUSTOM) + anonymous_off()
            lines += account("bob", WORLD.home, [(WORLD.home, EVERYTHING)])
        self.server = Server(lines, self.folder, env=dict(os.environ, ORNIX_SHELL_UID_REGISTER=self.register),
                             shell=True)
        self.addCleanup(self.server.close)
        self.addCleanup(self.release_fifo)

    def release_fifo(self):
        """Lets an open that waits for a writer of the FIFO go on, so that a server that waits is stopped."""
        try:
            os.close(os.open(os.path.join(self.register, "shell-uids"), os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    def errors(self):
        return [line for line in self.server.log().splitlines() if b"ERROR" in line]

    def check_refused(self, port, user, cause):
        """Logs user in over Telnet: the shell is refused, and the log has one ERROR line more, saying cause."""
        before = len(self.errors())
        with telnet_socket(port) as s:
            self.assertTrue(log_in(s, user.encode()).endswith(b"\r\nUnable to start ornixshell\r\n"))
        self.check_logged(before, user, cause)

    def check_logged(self, before, user, cause):
        errors = self.errors()[before:]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].endswith(b"ERROR:Unable to start ornixshell for account %s, shell user an own uid: "
                                           % user.encode() + cause.encode()), errors)

    def check_refused_at_once(self, port, user, cause):
        """As check_refused, within 5 s, while an FTP session of the same worker has NOOP answered within 1 s."""
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ports["ftp"], timeout=5)  # the first connection: the Telnet one joins its worker
        self.addCleanup(ftp.close)
        ftp.login("demo", PASSWORD)
        before = len(self.errors())
        with telnet_socket(port) as s:
            read_until(s, b"login: ")
            s.sendall(user.encode() + b"\r\n")
            read_until(s, b"Password: ")
            began = time.monotonic()
            s.sendall(PASSWORD.encode() + b"\r\n")
            while time.monotonic() - began < 1.5:  # past the start, which a waiting worker never ends
                sent = time.monotonic()
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                self.assertLess(time.monotonic() - sent, 1.0, "NOOP waited for the shell's start")
                time.sleep(0.1)
            s.settimeout(5)
            self.assertTrue(read_to_end(s).endswith(b"\r\nUnable to start ornixshell\r\n"))
            self.assertLess(time.monotonic() - began, 5.0)
        self.check_logged(before, user, cause)

    def symlink(self):
        os.makedirs(self.elsewhere)
        os.symlink(self.elsewhere, self.register)
        return "uid register %s refused: a symlink" % self.register

    def fifo(self):
        os.makedirs(self.register, 0o700)
        os.mkfifo(os.path.join(self.register, "shell-uids"), 0o600)
        return "uid register %s/shell-uids refused: not a regular file" % self.register

    def duplicate(self):
        os.makedirs(self.register, 0o700)
        path = os.path.join(self.register, "shell-uids")
        write_text(path, "%d\t%s/\tDemo FTP\taccount\tdemo\n%d\t/srv/elsewhere/\tDemo FTP\taccount\tdemo\n"
                   % (self.DUPLICATE, os.path.realpath(self.folder), self.DUPLICATE))
        os.chmod(path, 0o600)
        return ("uid register %s: uid %d stands on the records of more than one account; none of them gets it"
                % (path, self.DUPLICATE))

    def test_refused_registers_and_twin_domains(self):
        twins = "two domains named Twin hold account bob, which would share a uid"
        demo = self.ports["demo"]
        rows = [  # name, preparation (gives the cause), the refused logins as (port, user), check, others go on
            ("register folder is a symlink", self.symlink, [(demo, "demo")], self.check_refused, False),
            ("register is a FIFO", self.fifo, [(demo, "demo")], self.check_refused_at_once, False),
            ("one uid on two accounts' records", self.duplicate, [(demo, "demo")], self.check_refused, True),
            ("twin master domains", lambda: twins, [(self.ports["twin1"], "bob"), (self.ports["twin2"], "bob")],
             self.check_refused, True),
        ]
        for name, prepare, logins, check, others_go_on in rows:
            with self.subTest(name):
                self.release_fifo()
                if os.path.islink(self.register):
                    os.remove(self.register)
                for path in (self.register, self.elsewhere):
                    shutil.rmtree(path, ignore_errors=True)
                cause = prepare()
                for port, user in logins:
                    check(port, user, cause)
                self.assertFalse(os.path.exists(self.elsewhere) and os.listdir(self.elsewhere))
                if others_go_on:
                    uid = OwnUidsAcrossInstalls.shell_uid(demo, "carol")
                    self.assertIn(uid, OWN_UIDS)
                    self.assertNotEqual(uid, self.DUPLICATE)


class CtrlC(unittest.TestCase):
    """The world's servers ignore SIGINT and SIGQUIT; the login shell does not: Ctrl-C ends its foreground
    command, over Telnet and ssh -tt, for a custom and a system account."""

    def test_ctrl_c_ends_a_foreground_command(self):
        cases = [("telnet", WORLD.ports["telnet"], "bob", False), ("ssh", WORLD.ports["both"], "bob", False)]
        if WORLD.system is not None:
            cases += [("telnet", WORLD.system_ports["telnet"], "sysuser", True),
                      ("ssh", WORLD.system_ports["both"], "sysuser", True)]
        for index, (kind, port, user, system) in enumerate(cases):
            with self.subTest(client=kind, user=user):
                marker = "30.%d%d" % (os.getpid() % 1000, index)  # sleep's argument, found among the processes
                child = shell_client(self, kind, port, user, system)
                child.sendline("sleep " + marker)
                self.assertTrue(wait_until(lambda: shell_processes(marker), TIMEOUT), "sleep did not start")
                child.send("\x03")
                self.assertEqual(wait_until_gone(marker, 5), [], "Ctrl-C left sleep running")
                child.sendline("echo after-$((2+3))")
                child.expect("after-5")
                child.sendline("exit")
                child.expect(pexpect.EOF)


# Run by the account in its shell with the shell program's pid and the shell's own: tries to trace the
# program and to read its descriptors and environment, and prints one line of what came of it.
RELAY_PROBE = r"""
import ctypes, errno, os, sys
relay, shell = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = (ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p)
stat = open("/proc/%d/stat" % relay).read().rsplit(")", 1)[1].split()
facts = {"relay": relay, "session": stat[3], "tty": stat[4]}
if libc.ptrace(16, relay, None, None) == 0:  # PTRACE_ATTACH; a success is undone at once
    os.waitpid(relay, 0x40000000)
    libc.ptrace(17, relay, None, None)
    facts["attach"] = "attached"
else:
    facts["attach"] = errno.errorcode[ctypes.get_errno()]
for name, read in (("fd", os.listdir), ("environ", lambda path: open(path, "rb").read())):
    try:
        read("/proc/%d/%s" % (relay, name))
        facts[name] = "readable"
    except OSError as error:
        facts[name] = errno.errorcode[error.errno]
folder = "/proc/%d/fd/" % shell
facts["shellfds"] = ",".join(sorted(set(os.readlink(folder + fd) for fd in os.listdir(folder))))
print("relay-facts", " ".join("%s=%s" % item for item in facts.items()))
"""


def shell_client(test, kind, port, user, system):
    """A logged-in shell through telnet or ssh -tt (the system account by password), closed when test ends."""
    if kind == "telnet":
        child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], timeout=TIMEOUT, encoding="latin-1")
        test.addCleanup(child.close, True)
        child.expect("login: ")
        child.sendline(user)
        child.expect("Password: ")
        child.sendline(PASSWORD)
        return child
    if system:
        options = (["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"] + LEGACY_SSH +
                   ["-p", str(port)])
    else:
        options = ssh_options(port)
    child = pexpect.spawn("ssh", ["-tt"] + options + ["%s@127.0.0.1" % user], timeout=TIMEOUT, encoding="latin-1")
    test.addCleanup(child.close, True)
    if system:
        child.expect("password: ")
        child.sendline(PASSWORD)
    return child


class ShellProgramOutOfReach(unittest.TestCase):
    """With ornixd on a console's terminal, an account's shell can neither trace nor read the program that
    relays it (its parent), which runs in a session of its own without a terminal, and holds only its
    terminal itself: over Telnet and ssh -tt, for a custom account and a system account."""

    def test_the_shell_program_is_out_of_the_shells_reach(self):
        cases = [("telnet", WORLD.server, WORLD.ports["telnet"], "bob"),
                 ("ssh", WORLD.server, WORLD.ports["both"], "bob")]
        if WORLD.system is not None:
            cases += [("telnet", WORLD.system, WORLD.system_ports["telnet"], "sysuser"),
                      ("ssh", WORLD.system, WORLD.system_ports["both"], "sysuser")]
        for kind, server, port, user in cases:
            with self.subTest(client=kind, user=user):
                ornixd_session, ornixd_terminal = session_and_terminal(server.proc.pid)
                self.assertNotEqual(ornixd_terminal, 0, "ornixd has no terminal: the test proves nothing")
                child = shell_client(self, kind, port, user, server is WORLD.system)
                child.sendline("python3 -c \"exec(bytes.fromhex('%s').decode())\" $PPID $$"
                               % RELAY_PROBE.encode().hex())
                child.expect(r"relay-facts ([^\r\n]*)")
                facts = dict(item.split("=", 1) for item in child.match.group(1).split())
                child.sendline("exit")
                child.expect(pexpect.EOF)
                self.assertEqual(facts["attach"], "EPERM", facts)
                self.assertEqual(facts["tty"], "0", facts)
                # A session of its own, which is ornixd's no more.
                self.assertEqual(facts["session"], facts["relay"], facts)
                self.assertNotEqual(int(facts["session"]), ornixd_session, facts)
                self.assertEqual((facts["fd"], facts["environ"]), ("EACCES", "EACCES"), facts)
                # Every descriptor of the shell is its terminal (which it may also open as /dev/tty).
                self.assertRegex(facts["shellfds"], r"^/dev/pts/\d+(,/dev/tty)?$")


class StartFailures(unittest.TestCase):
    """ornixshell missing or refused: the client is told, ssh exits 1, the log says why."""

    def serve(self, name, prepare, env=None, shell_user=None):
        folder = os.path.join(WORLD.root, name)
        os.makedirs(folder)
        ports = {"telnet": free_port(), "ssh": free_port()}
        lines = domain_record("telnet", ports["telnet"], TELNET, CUSTOM, home=WORLD.home)
        lines += domain_record("ssh", ports["ssh"], SSH_BOTH, CUSTOM, WORLD.host_key, WORLD.home,
                               WORLD.client_key + ".pub")
        shutil.copy2(ORNIXSHELL, os.path.join(folder, "ornixshell"))
        prepare(folder)
        env = dict(env or os.environ)
        if shell_user:
            env["ORNIX_SHELL_USER"] = shell_user
        else:
            env.pop("ORNIX_SHELL_USER", None)
        server = Server(lines, folder, env=env)
        self.addCleanup(server.close)
        return server, ports

    def check(self, server, ports, cause):
        proc = subprocess.run(["ssh", "-tt"] + ssh_options(ports["ssh"]) + ["bob@127.0.0.1"], input=b"",
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"Unable to start ornixshell", proc.stdout + proc.stderr)
        with telnet_socket(ports["telnet"]) as s:
            read_until(s, b"login: ")
            s.sendall(b"bob\r\n")
            read_until(s, b"Password: ")
            s.sendall(PASSWORD.encode() + b"\r\n")
            self.assertTrue(read_to_end(s).endswith(b"\r\nUnable to start ornixshell\r\n"))
        errors = [line for line in server.log().splitlines() if b"ERROR" in line]
        self.assertEqual(len(errors), 2, errors)  # one for each start
        for line in errors:
            self.assertIn(b"Unable to start ornixshell for account bob, shell user ", line)
            self.assertIn(cause.encode(), line)

    def test_missing_program(self):
        server, ports = self.serve("missing", lambda folder: os.remove(os.path.join(folder, "ornixshell")))
        self.check(server, ports, "ornixshell not found")

    def test_program_in_a_folder_others_may_write(self):
        server, ports = self.serve("open", lambda folder: os.chmod(folder, 0o777))
        self.check(server, ports, "is writable by others than its owner")

    def test_shell_user_in_roots_group(self):
        nss = library("libnss_wrapper.so")
        if os.geteuid() != 0 or nss is None:
            self.skipTest("needs root and nss_wrapper")
        folder = os.path.join(WORLD.root, "rootgroup-users")
        os.makedirs(folder)
        passwd, group = os.path.join(folder, "passwd"), os.path.join(folder, "group")
        with open(passwd, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\nwheeler:x:2300:0:Root's group:/:/bin/sh\n")
        with open(group, "w") as f:
            f.write("root:x:0:\n")
        env = dict(os.environ, LD_PRELOAD=nss, NSS_WRAPPER_PASSWD=passwd, NSS_WRAPPER_GROUP=group,
                   NSS_WRAPPER_DISABLE_DEEPBIND="1")
        server, ports = self.serve("rootgroup", lambda folder: None, env=env, shell_user="wheeler")
        self.check(server, ports, "shell user wheeler (uid 2300): shell user refused: primary group 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
