#!/usr/bin/env python3
"""SSH sessions as real clients meet them: OpenSSH sftp and ssh in batch mode and paramiko
against ornixd started from a temporary program folder with RSA host keys in keys/."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ORNIXD = os.environ.get("ORNIXD") or os.path.join(os.environ.get("ORNIX_BINARY_DIR", "build"), "server", "ornixd")
ORNIXSHELL = os.environ.get("ORNIXSHELL") or os.path.join(os.environ.get("ORNIX_BINARY_DIR", "build"),
                                                          "ornixshell", "ornixshell")
TIMEOUT = 20          # seconds for any one client operation
PASSWORD = "s3cret-Pass"
EVERYTHING = 0xF7     # permission flags of the home folder
SFTP_ONLY, SSH_BOTH, SHELL_ONLY = 18, 12, 17

try:
    import paramiko
except ImportError:
    paramiko = None
    # The system interpreter carries the Debian paramiko package when another one is first on PATH.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_hash(password):
    salt = os.urandom(20)
    zeros = b"\0" * 44
    digest = hashlib.sha1(salt + zeros + password.encode() + salt + zeros).digest()
    return (salt + digest).hex()


def domain_record(name, port, protocol, host_key, home, public_key):
    lines = ["DOMOPT+!~*#$", name, "127.0.0.1", str(port), str(protocol), "1", "0", "1", "12", "",
             "DOMKEY+!~*#$", "21", host_key, "",
             "ANONACCT+!~*#$", "", "", "", "/nonexistent", "", "", "0", "0", "900", "20", "0", "",
             "REGACCT+!~*#$", "", "bob", password_hash(PASSWORD), home, "", "", "0", "0", "900", "20", "1",
             public_key,
             "ACCPATH+!~*#$", home, "%x" % EVERYTHING]
    return lines


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path],
                   check=True, capture_output=True, timeout=60)


class Server:
    """ornixd in a program folder; stopped by close()."""

    def __init__(self, fsi_lines, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
        self.exe = os.path.join(folder, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        if os.path.exists(ORNIXSHELL):
            shutil.copy2(ORNIXSHELL, os.path.join(folder, "ornixshell"))
        with open(os.path.join(folder, "ornixd.fsi"), "w", newline="") as f:
            f.write("\r\n".join(["INIVER+!~*#$", "4"] + fsi_lines) + "\r\n")
        env = dict(os.environ, ORNIX_SCM_DIR=os.path.join(folder, "services"))
        env.pop("ORNIX_PLATFORM", None)
        self.proc = subprocess.Popen([self.exe, "-debug"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while b"FTP server started" not in self.log():
            if self.proc.poll() is not None or time.time() > deadline:
                self.close()
                raise AssertionError("ornixd did not start: " + self.log().decode(errors="replace"))
            time.sleep(0.05)

    def log(self):
        try:
            with open(os.path.join(self.folder, "logs", "ornixd.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def close(self):
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


WORLD = None


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ornixd-ssh-")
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
        self.server = Server(lines, self.program)

    def close(self):
        self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)


def setUpModule():
    global WORLD
    WORLD = World()


def tearDownModule():
    if WORLD:
        WORLD.close()


def openssh_options(port):
    return ["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes",
            "-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
            "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa", "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1",
            "-o", "PreferredAuthentications=publickey", "-o", "ConnectTimeout=%d" % TIMEOUT,
            "-i", WORLD.client_key, "-P" if port < 0 else "-p", str(abs(port))]


def run_sftp(port, commands):
    return subprocess.run(["sftp", "-b", "-"] + openssh_options(-port) + ["bob@127.0.0.1"],
                          input=commands.encode(), capture_output=True, timeout=60)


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

    def test_sftp_refused_on_a_shell_only_domain(self):
        result = run_sftp(WORLD.ports["shell"], "ls\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn(b"Permission denied", result.stderr)  # logged in, then closed
        self.assertNotIn(b"hello.txt", result.stdout)

    def test_commands_are_refused(self):
        result = subprocess.run(["ssh"] + openssh_options(WORLD.ports["both"]) + ["bob@127.0.0.1", "true"],
                                capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"exec request failed", result.stderr)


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
