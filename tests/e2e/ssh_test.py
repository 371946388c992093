#!/usr/bin/env python3
"""SSH sessions as real clients meet them: OpenSSH sftp and ssh in batch mode and paramiko
against ornixd started from a temporary program folder with RSA host keys in keys/."""
import hashlib
import io
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       openssh_options, use_system_python, wait_until)

TIMEOUT = 20          # seconds for any one client operation
SFTP_ONLY, SSH_BOTH, SHELL_ONLY = 18, 12, 17

try:
    import paramiko
    import pexpect
except ImportError:
    paramiko = pexpect = None
    use_system_python()


def domain_record(name, port, protocol, host_key, home, public_key):
    return (domain(name, port, protocol, keys=[(21, host_key)]) + anonymous_off() +
            account("bob", home, [(home, EVERYTHING)], public_key=public_key))


WORLD = None


class SshWorld(World):
    def __init__(self):
        super().__init__("ornixd-ssh-")
        self.program = os.path.join(self.root, "program")
        keys = os.path.join(self.program, "keys")
        os.makedirs(keys)
        self.host_key = os.path.join(keys, "sftp_rsahostkey.pem")
        keygen(self.host_key)
        self.client_key = os.path.join(self.root, "client")
        keygen(self.client_key)
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.home, "sub"))
        with open(os.path.join(self.home, "hello.txt"), "w") as f:
            f.write("hello over sftp\n")
        self.ports = {name: free_port() for name in ("sftp", "both", "shell")}
        lines = []
        for name, protocol in (("sftp", SFTP_ONLY), ("both", SSH_BOTH), ("shell", SHELL_ONLY)):
            lines += domain_record(name, self.ports[name], protocol, self.host_key, self.home,
                                   self.client_key + ".pub")
        self.server = self.serve(lines, self.program, shell=True)


def setUpModule():
    global WORLD
    WORLD = SshWorld()
    unittest.addModuleCleanup(WORLD.close)


def client_options(port):
    """OpenSSH's options for the test account's key; port negative gives sftp's -P."""
    return openssh_options(WORLD.client_key, port, "-o", "ConnectTimeout=%d" % TIMEOUT)


def run_sftp(port, commands, *options):
    return subprocess.run(["sftp", "-b", "-"] + list(options) + client_options(-port) + ["bob@127.0.0.1"],
                          input=commands.encode(), capture_output=True, timeout=60)


def sha256_of(path):
    return hashlib.sha256(read_file(path)).hexdigest()


def home_file(name):
    return os.path.join(WORLD.home, name)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def log_lines_since(start):
    return WORLD.server.log()[start:].decode(errors="replace").splitlines()


def sftp_packet(kind, body):
    return (len(body) + 1).to_bytes(4, "big") + bytes([kind]) + body


def sftp_text(value):
    return len(value).to_bytes(4, "big") + value


class OpenSsh(unittest.TestCase):
    def test_sftp_batch_upload_download_and_listing(self):
        data = os.urandom(300000)  # several windows and packets each way
        with tempfile.TemporaryDirectory() as local:
            src = os.path.join(local, "up.bin")
            back = os.path.join(local, "back.bin")
            with open(src, "wb") as f:
                f.write(data)
            for name in ("sftp", "both"):
                with self.subTest(domain=name):
                    result = run_sftp(WORLD.ports[name], "put %s up-%s.bin\nget up-%s.bin %s\nls\n"
                                      % (src, name, name, back))
                    output = (result.stdout + result.stderr).decode(errors="replace")
                    self.assertEqual(result.returncode, 0, output)
                    with open(back, "rb") as f:
                        self.assertEqual(f.read(), data)
                    self.assertIn("hello.txt", output)
                    os.remove(back)

    def test_resumed_and_appended_uploads_keep_the_data(self):
        data = os.urandom(3 * 1024 * 1024 + 12345)
        with tempfile.TemporaryDirectory() as local:
            src = os.path.join(local, "whole.bin")
            write_file(src, data)
            cases = (("reput %s resumed.bin\n", "resumed.bin"), ("put -a %s appended.bin\n", "appended.bin"))
            for command, name in cases:
                with self.subTest(command=command):
                    write_file(home_file(name), data[:1000000])  # what an interrupted upload left
                    result = run_sftp(WORLD.ports["sftp"], command % src)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(sha256_of(home_file(name)), hashlib.sha256(data).hexdigest())

    def test_downloads_across_client_rekeys(self):
        data = os.urandom(6 * 1024 * 1024)
        write_file(home_file("rekey.bin"), data)
        with tempfile.TemporaryDirectory() as local:
            back = os.path.join(local, "back.bin")
            src = os.path.join(local, "up.bin")
            write_file(src, data[::-1])
            result = run_sftp(WORLD.ports["sftp"], "get rekey.bin %s\nput %s rekey-up.bin\n" % (back, src),
                              "-o", "RekeyLimit=1M", "-v")
            output = result.stderr.decode(errors="replace")
            self.assertEqual(result.returncode, 0, output)
            self.assertIn("rekeying", output.lower())
            self.assertEqual(sha256_of(back), hashlib.sha256(data).hexdigest())
            self.assertEqual(sha256_of(home_file("rekey-up.bin")), hashlib.sha256(data[::-1]).hexdigest())

    def test_keepalives_are_answered(self):
        proc = subprocess.Popen(["sftp", "-b", "-", "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"]
                                + client_options(-WORLD.ports["sftp"]) + ["bob@127.0.0.1"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"ls\n")
            proc.stdin.flush()
            time.sleep(3.5)  # several keepalives, each answered
            out, err = proc.communicate(b"ls -l hello.txt\n", timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"hello.txt", out)
        self.assertNotIn(b"Timeout", err)

    def test_normal_ends_exit_zero_without_errors(self):
        start = len(WORLD.server.log())
        with tempfile.TemporaryDirectory() as local:
            src = os.path.join(local, "copy.bin")
            back = os.path.join(local, "back.bin")
            write_file(src, os.urandom(100000))
            scp = ["scp"] + client_options(-WORLD.ports["sftp"])
            result = subprocess.run(scp + [src, "bob@127.0.0.1:scp.bin"], capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            result = subprocess.run(scp + ["bob@127.0.0.1:scp.bin", back], capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sha256_of(back), sha256_of(src))
            result = run_sftp(WORLD.ports["both"], "ls\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn(b"isconnect", result.stderr)
        # Three sessions, each ended by the client: the ordinary line, no error.
        self.assertTrue(wait_until(lambda: sum("disconnected" in line for line in log_lines_since(start)) >= 3, 5),
                        log_lines_since(start))
        self.assertFalse([line for line in log_lines_since(start) if "ERROR" in line])

    def test_sftp_refused_on_a_shell_only_domain(self):
        result = run_sftp(WORLD.ports["shell"], "ls\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn(b"Permission denied", result.stderr)  # logged in, then closed
        self.assertNotIn(b"hello.txt", result.stdout)

    def test_commands_are_refused(self):
        result = subprocess.run(["ssh"] + client_options(WORLD.ports["both"]) + ["bob@127.0.0.1", "true"],
                                capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"exec request failed", result.stderr)


class RawConnections(unittest.TestCase):
    def connect(self):
        sock = socket.create_connection(("127.0.0.1", WORLD.ports["sftp"]), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        self.assertTrue(sock.recv(100).startswith(b"SSH-2.0-OrnixSSH_1.0"))
        return sock

    def closed_within(self, sock, seconds):
        sock.settimeout(seconds)
        try:
            while sock.recv(4096):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            return False
        return True

    def test_refused_identification_closes_at_once(self):
        garbage = b"SSH-2.0-Test_1.0\r\n" + b"\xff" * 64  # answered with DISCONNECT, then closed
        for line in (b"SSH-1.5-Old_1.0\r\n", b"SSH-2.0-SSH_Version_Mapper\r\n", b"SSH-3.0-x\r\n", garbage):
            with self.subTest(line=line):
                sock = self.connect()
                sock.sendall(line)
                self.assertTrue(self.closed_within(sock, 1.0))

    def test_text_before_identification_is_bounded(self):
        start = len(WORLD.server.log())
        sock = self.connect()
        try:
            for i in range(20000):
                sock.sendall(b"chatter line %d\r\n" % i)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(self.closed_within(sock, 2.0))
        wait_until(lambda: "too long" in "\n".join(log_lines_since(start)), 2)
        chatter = [line for line in log_lines_since(start) if "chatter line" in line]
        self.assertEqual(len(chatter), 5, chatter)


@unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
class Paramiko(unittest.TestCase):
    def transport(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        t = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
        t.start_client(timeout=TIMEOUT)
        self.addCleanup(t.close)
        return t

    def test_password_login_channels_and_sftp(self):
        with self.assertRaises(paramiko.AuthenticationException):
            self.transport(WORLD.ports["sftp"]).auth_password("bob", "wrong")
        t = self.transport(WORLD.ports["sftp"])
        t.auth_password("bob", PASSWORD)
        self.assertTrue(t.is_authenticated())
        # Only "session" channels are opened; the connection goes on after a refusal.
        with self.assertRaises(paramiko.ChannelException) as refused:
            t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5000), timeout=TIMEOUT)
        self.assertEqual(refused.exception.code, 1)
        channel = t.open_session(timeout=TIMEOUT)
        channel.settimeout(TIMEOUT)
        channel.invoke_subsystem("sftp")
        sftp = paramiko.SFTPClient(channel)
        self.assertIn("hello.txt", sftp.listdir("."))
        with sftp.open("hello.txt", "rb") as f:
            self.assertEqual(f.read(), b"hello over sftp\n")
        payload = os.urandom(200000)
        with sftp.open("paramiko.bin", "wb") as f:
            f.write(payload)
        with open(os.path.join(WORLD.home, "paramiko.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        sftp.close()

    def test_login_retries_on_one_connection(self):
        # A wrong then the right password: paramiko asks for the service again before each.
        t = self.transport(WORLD.ports["sftp"])
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_password("bob", "wrong")
        t.auth_password("bob", PASSWORD)
        self.assertTrue(t.is_authenticated())
        # A key the account does not know, then the password, as SSHClient tries them.
        client = paramiko.SSHClient()
        self.addCleanup(client.close)
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", WORLD.ports["sftp"], username="bob", password=PASSWORD,
                       pkey=paramiko.RSAKey.generate(1024), look_for_keys=False, allow_agent=False,
                       timeout=TIMEOUT, auth_timeout=TIMEOUT,
                       disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
        sftp = client.open_sftp()
        sftp.get_channel().settimeout(TIMEOUT)
        self.assertIn("hello.txt", sftp.listdir("."))

    def sftp(self, port=None):
        t = self.transport(port or WORLD.ports["sftp"])
        t.auth_password("bob", PASSWORD)
        sftp = paramiko.SFTPClient.from_transport(t)
        sftp.get_channel().settimeout(TIMEOUT)
        self.addCleanup(sftp.close)
        return t, sftp

    def test_open_flags_append_update_and_truncate(self):
        _, sftp = self.sftp()
        write_file(home_file("flags.txt"), b"0123456789")
        with sftp.open("flags.txt", "a") as f:
            f.write(b"ABC")
        with sftp.open("flags.txt", "r+") as f:
            f.seek(2)
            f.write(b"xy")
            f.seek(0)
            self.assertEqual(f.read(5), b"01xy4")
        self.assertEqual(read_file(home_file("flags.txt")), b"01xy456789ABC")
        # Reading a missing file creates nothing; an exclusive create of an existing one fails.
        with self.assertRaises(IOError):
            sftp.open("missing.txt", "r")
        self.assertFalse(os.path.exists(home_file("missing.txt")))
        with self.assertRaises(IOError):
            sftp.open("flags.txt", "x")
        self.assertEqual(read_file(home_file("flags.txt")), b"01xy456789ABC")
        # The size of SETSTAT and FSETSTAT is applied.
        sftp.truncate("flags.txt", 4)
        self.assertEqual(read_file(home_file("flags.txt")), b"01xy")
        with sftp.open("flags.txt", "r+") as f:
            f.truncate(2)
        self.assertEqual(read_file(home_file("flags.txt")), b"01")
        with sftp.open("flags.txt", "w") as f:
            pass
        self.assertEqual(os.path.getsize(home_file("flags.txt")), 0)

    def test_a_file_renamed_over_an_unread_handle_is_not_read(self):
        _, sftp = self.sftp()
        write_file(home_file("r.txt"), b"A" * 100000)
        with sftp.open("r.txt", "rb") as f:
            self.assertEqual(f.read(), b"A" * 100000)
        start = len(WORLD.server.log())
        with sftp.open("r.txt", "rb") as f:
            write_file(home_file("r.new"), b"B" * 100000)
            os.rename(home_file("r.new"), home_file("r.txt"))  # a new file under the opened name
            with self.assertRaises(IOError):
                f.read()
        self.assertFalse([line for line in log_lines_since(start) if "begins downloading" in line])

    def test_mkdir_of_a_file_raises_and_keeps_the_file(self):
        _, sftp = self.sftp()
        write_file(home_file("mkdir-file.txt"), b"file\n")
        for name in ("mkdir-file.txt", "mkdir-file.txt/sub"):
            with self.subTest(name=name):
                with self.assertRaises(IOError):
                    sftp.mkdir(name)
        self.assertEqual(read_file(home_file("mkdir-file.txt")), b"file\n")
        sftp.mkdir("sub")  # an existing folder counts as made

    def test_transfer_across_a_forced_rekey_and_keepalives(self):
        t, sftp = self.sftp()
        t.set_keepalive(1)
        first, second = os.urandom(1500000), os.urandom(1500000)
        with sftp.open("rekeyed.bin", "wb") as f:
            f.write(first)
            t.renegotiate_keys()
            f.write(second)
        with sftp.open("rekeyed.bin", "rb") as f:
            f.prefetch()
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(first + second).hexdigest())
        self.assertIsNone(t.global_request("nothing@example.com", wait=True))  # refused, session goes on
        time.sleep(3)
        self.assertIn("rekeyed.bin", sftp.listdir("."))

    def raw_sftp_handle(self, name):
        """A raw sftp channel after INIT and an OPEN for reading of name: (transport, channel, handle)."""
        t = self.transport(WORLD.ports["sftp"])
        t.auth_password("bob", PASSWORD)
        channel = t.open_session(timeout=TIMEOUT)
        channel.invoke_subsystem("sftp")
        channel.sendall(sftp_packet(1, (3).to_bytes(4, "big")))
        channel.sendall(sftp_packet(3, (1).to_bytes(4, "big") + sftp_text(name) + (1).to_bytes(4, "big") + bytes(4)))
        channel.settimeout(TIMEOUT)
        replies = b""
        while len(replies) < 26:  # VERSION (9 bytes), then HANDLE (17 bytes)
            replies += channel.recv(26 - len(replies))
        self.assertEqual(replies[13], 102, replies)
        return t, channel, replies[22:26]

    def test_unread_replies_hold_server_memory_bounded(self):
        write_file(home_file("big.bin"), b"")
        os.truncate(home_file("big.bin"), 1 << 30)
        t, channel, handle = self.raw_sftp_handle(b"big.bin")
        channel.settimeout(0.2)
        deadline = time.time() + 3
        request, pending, sent = 10, b"", 0
        while time.time() < deadline:
            while len(pending) < 16384:  # READ requests of 64 KiB each, many per channel message
                offset = (request * 65536 % (1 << 30)).to_bytes(8, "big")
                pending += sftp_packet(5, request.to_bytes(4, "big") + sftp_text(handle) + offset
                                       + (65536).to_bytes(4, "big"))
                request += 1
            try:
                n = channel.send(pending)
                pending, sent = pending[n:], sent + n
            except socket.timeout:
                pass  # the server holds the client back
        with open("/proc/%d/status" % WORLD.server.proc.pid) as f:
            peak = [line for line in f if line.startswith("VmHWM")][0]
        self.assertLess(int(peak.split()[1]), 64 * 1024, peak)
        self.assertLess(sent, 4 << 20)  # the requests wait in the client, not in the server
        self.assertTrue(t.is_active())
        channel.close()

    def test_oversized_request_behind_reads_ends_the_session_logged_once(self):
        # Enough READs that their replies are still going out when the oversized length is reached.
        write_file(home_file("reads.bin"), os.urandom(1 << 20))
        start = len(WORLD.server.log())
        t, channel, handle = self.raw_sftp_handle(b"reads.bin")
        reads = b"".join(sftp_packet(5, (10 + i).to_bytes(4, "big") + sftp_text(handle) + (i << 15).to_bytes(8, "big")
                                     + (32768).to_bytes(4, "big")) for i in range(32))
        channel.sendall(reads + (0x40001).to_bytes(4, "big") + b"\x05")
        try:
            while channel.recv(65536):
                pass
        except (socket.timeout, EOFError):
            pass
        self.assertTrue(wait_until(lambda: not t.is_active(), TIMEOUT))
        wait_until(lambda: "too big" in "\n".join(log_lines_since(start)), 2)
        refusals = [line for line in log_lines_since(start) if "Received message packet is too big" in line]
        self.assertEqual(len(refusals), 1, log_lines_since(start))


def channel_message(kind, *fields):
    """A paramiko message of kind with fields: int, bool, str or bytes (bytes go in raw)."""
    m = paramiko.Message()
    m.add_byte(bytes([kind]))
    for field in fields:
        if isinstance(field, bool):
            m.add_boolean(field)
        elif isinstance(field, int):
            m.add_int(field)
        elif isinstance(field, str):
            m.add_string(field)
        else:
            m.add_bytes(field)
    return m


@unittest.skipIf(paramiko is None, "python3-paramiko and python3-pexpect are not installed")
class ChannelRequestsAndLimits(unittest.TestCase):
    """What everyday clients ask for and the server does not serve is refused and the session goes on;
    a connection holds at most ten channels."""
    transport = Paramiko.transport

    def logged_in(self, port):
        t = self.transport(port)
        t.auth_password("bob", PASSWORD)
        return t

    def shell(self, t):
        channel = t.open_session(timeout=TIMEOUT)
        channel.settimeout(TIMEOUT)
        channel.get_pty()
        channel.invoke_shell()
        return channel

    @staticmethod
    def answers(channel, command=b"echo mark-$((6*7))\n", mark=b"mark-42\r\n"):
        channel.sendall(command)
        data = b""
        while mark not in data:
            chunk = channel.recv(4096)
            if not chunk:
                return False
            data += chunk
        return True

    @staticmethod
    def record_replies(t):
        """From now on the channel requests' CHANNEL_SUCCESS and CHANNEL_FAILURE are listed, by type,
        instead of handled (paramiko closes a channel on any CHANNEL_FAILURE)."""
        replies = []
        table = dict(t._channel_handler_table)
        for kind in (paramiko.common.MSG_CHANNEL_SUCCESS, paramiko.common.MSG_CHANNEL_FAILURE):
            table[kind] = lambda channel, m, kind=kind: replies.append(kind)
        t._channel_handler_table = table
        return replies

    def test_unserved_channel_requests_are_refused_and_the_session_goes_on(self):
        requests = (("auth-agent-req@openssh.com", b""), ("break", (1000).to_bytes(4, "big")),
                    ("signal", b"\x00\x00\x00\x03INT"), ("subsystem", b"\x00\x00\x00\x04sftp"),
                    ("pty-req", b"\x00\x00\x00\x05xterm" + bytes(20)), ("no-such-request@example.com", b"\xff"))
        t = self.logged_in(WORLD.ports["both"])
        shell = self.shell(t)
        sftp_t = self.logged_in(WORLD.ports["sftp"])
        sftp_channel = sftp_t.open_session(timeout=TIMEOUT)
        sftp_channel.invoke_subsystem("sftp")
        sftp = paramiko.SFTPClient(sftp_channel)
        sftp_channel.settimeout(TIMEOUT)
        shell_replies, sftp_replies = self.record_replies(t), self.record_replies(sftp_t)
        for kind, fields in requests:
            for want_reply in (True, False):
                with self.subTest(kind=kind, want_reply=want_reply):
                    for session, channel, replies in ((t, shell, shell_replies), (sftp_t, sftp_channel, sftp_replies)):
                        del replies[:]
                        session._send_user_message(channel_message(98, channel.remote_chanid, kind, want_reply, fields))
                    # The server answers in order: a reply comes before the shell's or SFTP's answer.
                    self.assertTrue(self.answers(shell))
                    self.assertIn("hello.txt", sftp.listdir("."))
                    expected = [paramiko.common.MSG_CHANNEL_FAILURE] if want_reply else []
                    self.assertEqual(shell_replies, expected)
                    self.assertEqual(sftp_replies, expected)
        # Global requests as OpenSSH sends them are refused too.
        self.assertIsNone(t.global_request("keepalive@openssh.com", wait=True))
        t.global_request("hostkeys-00@openssh.com", wait=False)
        self.assertTrue(self.answers(shell, b"exit 6\n", b"exit"))
        self.assertEqual(shell.recv_exit_status(), 6)

    def openssh(self, options, env):
        child = pexpect.spawn("ssh", ["-tt"] + options + client_options(WORLD.ports["both"]) + ["bob@127.0.0.1"],
                              timeout=TIMEOUT, env=env)
        self.addCleanup(child.close, force=True)
        child.logfile_read = io.BytesIO()
        return child

    def test_openssh_agent_forwarding_and_break_keep_the_shell(self):
        agent_socket = os.path.join(WORLD.root, "agent-%d" % os.getpid())
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket], stdout=subprocess.DEVNULL)
        self.addCleanup(agent.wait, 10)
        self.addCleanup(agent.send_signal, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: os.path.exists(agent_socket), TIMEOUT), "no agent")
        env = dict(os.environ, SSH_AUTH_SOCK=agent_socket)
        # ~B sends "break" without asking for a reply; -A "auth-agent-req@openssh.com" likewise.
        for name, options, keys in (("-A", ["-A", "-v"], b""), ("~B", [], b"\r~B"),
                                    ("-A and ~B", ["-A", "-o", "SetEnv=ORNIX_E2E=1"], b"\r~B")):
            with self.subTest(name):
                child = self.openssh(options, env)
                child.sendline(b"echo first-$((6*7))")
                child.expect(rb"first-42\r\n")
                child.send(keys)
                child.sendline(b"echo after-$((6*7)); exit 7")
                child.expect(rb"after-42\r\n")
                child.expect(pexpect.EOF)
                child.close()
                self.assertEqual(child.exitstatus, 7, child.before)
                if "-v" in options:
                    self.assertIn(b"Requesting authentication agent forwarding", child.logfile_read.getvalue())

    def test_channel_opens_are_bounded_and_closed_channels_free_their_slots(self):
        t = self.logged_in(WORLD.ports["both"])
        confirmed, refused = [], []
        table = dict(t._handler_table)
        table[paramiko.common.MSG_CHANNEL_OPEN_SUCCESS] = lambda _, m: confirmed.append(m.get_int())
        table[paramiko.common.MSG_CHANNEL_OPEN_FAILURE] = lambda _, m: (m.get_int(), refused.append(m.get_int()))
        t._handler_table = table
        for sender in range(1000, 3000):
            t._send_user_message(channel_message(90, "session", sender, 1 << 20, 32768))
        self.assertTrue(wait_until(lambda: len(confirmed) + len(refused) == 2000, TIMEOUT),
                        (len(confirmed), len(refused)))
        self.assertEqual(confirmed, list(range(1000, 1010)))
        self.assertEqual(set(refused), {4})  # SSH_OPEN_RESOURCE_SHORTAGE
        self.assertTrue(t.is_active())
        # The next connection's shell answers at once.
        began = time.monotonic()
        self.assertTrue(self.answers(self.shell(self.logged_in(WORLD.ports["both"]))))
        self.assertLess(time.monotonic() - began, 5)
        # Channels opened and closed over time keep working: a closed one frees its slot.
        t = self.logged_in(WORLD.ports["both"])
        channels = [t.open_session(timeout=TIMEOUT) for _ in range(10)]
        with self.assertRaises(paramiko.ChannelException) as full:
            t.open_session(timeout=TIMEOUT)
        self.assertEqual(full.exception.code, 4)
        for _ in range(3):
            channels.pop(3).close()
            channels.append(t.open_session(timeout=TIMEOUT))
        channel = channels[-1]
        channel.settimeout(TIMEOUT)
        channel.get_pty()
        channel.invoke_shell()
        self.assertTrue(self.answers(channel))


if __name__ == "__main__":
    unittest.main(verbosity=2)
