#!/usr/bin/env python3
"""The demo of `make run`: tools/prepare-run.sh sets up a temporary program folder (on ports picked
now) inside a folder only root may enter, as a checkout in root's home is; tools/run-demo.sh starts
ornixd -debug in it as `make run` does and says where the log is; and every command the set-up printed
is run as a user would run it: curl, lftp, sftp, ssh and telnet with the printed options (the shells
run commands in the demo home), and the browser addresses fetched and logged into."""
import base64
import os
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from ornix_e2e import (BUILD, SOURCE, START_SECONDS, free_port, read_log, server_env, stop_process, tls_context,
                       use_system_python)

try:
    import pexpect
except ImportError:
    pexpect = None
    use_system_python()

TIMEOUT = 30
COMMANDS = "id; pwd; ls; echo ornix-$((6*7))"


def read_line(stream, seconds):
    """One line of a process's output, or what came before the time ran out or the output ended."""
    line = b""
    deadline = time.monotonic() + seconds
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        if not select.select([stream], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode(errors="replace")


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ornixd-demo-")
        os.chmod(cls.root, 0o700)  # only its owner may enter, as root's home
        cls.run_dir = os.path.join(cls.root, "run")
        cls.ports = {name: free_port() for name in ("FTP", "FTPS", "SSH", "HTTP", "HTTPS", "TELNET")}
        cls.env = server_env(cls.run_dir, dict(os.environ, **{"ORNIX_DEMO_%s_PORT" % k: str(v)
                                                              for k, v in cls.ports.items()}))
        cls.proc = None
        made = subprocess.run([os.path.join(SOURCE, "tools", "prepare-run.sh"), BUILD, cls.run_dir], env=cls.env,
                              capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            cls.tearDownClass()
            raise AssertionError("prepare-run.sh failed: " + made.stdout + made.stderr)
        cls.output = made.stdout
        cls.commands = cls.printed_commands(made.stdout)
        # The script becomes ornixd; its watcher prints the log's place once ornixd is up.
        cls.proc = subprocess.Popen([os.path.join(SOURCE, "tools", "run-demo.sh"), cls.run_dir], env=cls.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.up_line = read_line(cls.proc.stdout, START_SECONDS)
        if "ornixd is up" not in cls.up_line:
            log = cls.log().decode(errors="replace")
            cls.tearDownClass()
            raise AssertionError("ornixd did not start: " + cls.up_line + log)
        cls.start_log = cls.log()

    @classmethod
    def tearDownClass(cls):
        if cls.proc:
            stop_process(cls.proc, signal.SIGINT)
            cls.proc.stdout.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @staticmethod
    def printed_commands(output):
        lines = output.split("To try")[1].splitlines()[1:]
        return [line.strip() for line in lines if line.startswith("  ")]

    @classmethod
    def log(cls):
        return read_log(cls.run_dir)

    def command(self, program):
        found = [c for c in self.commands if c.split()[0] == program]
        self.assertTrue(found, "no %s command printed:\n%s" % (program, self.output))
        return found

    def password(self):
        return re.search(r"password '([^']+)'", self.output).group(1)

    def run_printed(self, line, stdin="", extra_env=None, client_options=()):
        """Runs a printed command line; client_options go right after the program name."""
        argv = shlex.split(line)
        argv[1:1] = list(client_options)
        work = os.path.join(self.root, "work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "somefile"), "w") as f:
            f.write("uploaded by the demo test\n")
        return subprocess.run(argv, cwd=work, input=stdin, capture_output=True, text=True, timeout=TIMEOUT,
                              env=dict(self.env, **(extra_env or {})), start_new_session=True)

    def ssh_client(self):
        """What lets OpenSSH run unattended: the password through SSH_ASKPASS, this run's host key trusted."""
        askpass = os.path.join(self.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\necho '%s'\n" % self.password())
        os.chmod(askpass, 0o700)
        env = {"SSH_ASKPASS": askpass, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"}
        options = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=" + os.path.join(self.root, "known_hosts"),
                   "-o", "ConnectTimeout=%d" % TIMEOUT]
        return env, options

    def test_the_configuration_and_its_files(self):
        self.assertEqual(len(self.commands), 8, self.output)
        host_key = os.path.join(self.run_dir, "keys", "sftp_rsahostkey.pem")
        self.assertEqual(stat.S_IMODE(os.stat(host_key).st_mode), 0o600)
        with open(host_key) as f:
            self.assertEqual(f.readline().strip(), "-----BEGIN RSA PRIVATE KEY-----")
        self.assertTrue(os.path.isfile(os.path.join(self.run_dir, "base64.js")))
        self.assertIn("Its log: %s/logs/ornixd.log" % self.run_dir, self.up_line)
        # The shell's home is open to list; the secrets stay their owner's.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.run_dir, "ftproot")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.run_dir, "ornixd.fsi")).st_mode), 0o600)
        # Every listener starts cleanly: no ERROR line at all.
        self.assertNotIn(b"ERROR", self.start_log)
        # A second run keeps the configuration and prints the commands without the password.
        with open(os.path.join(self.run_dir, "ornixd.fsi"), "rb") as f:
            before = f.read()
        again = subprocess.run([os.path.join(SOURCE, "tools", "demo-config.sh"), self.run_dir], env=self.env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("(kept)", again.stdout)
        self.assertNotIn(self.password(), again.stdout)
        kept = self.printed_commands(again.stdout)
        self.assertEqual(len(kept), 8)
        # Each command pastes into bash as it stands (the browser addresses aside); curl asks for the password.
        for line in kept:
            if not line.startswith("http"):
                syntax = subprocess.run(["bash", "-n", "-c", line], capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(syntax.returncode, 0, line + "\n" + syntax.stderr)
        listing = next(line for line in kept if line.startswith("curl") and " -T " not in line)
        result = self.run_printed(listing, stdin=self.password() + "\n")
        self.assertEqual(result.returncode, 0, listing + "\n" + result.stderr)
        self.assertIn("README.txt", result.stdout)
        with open(os.path.join(self.run_dir, "ornixd.fsi"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_curl_and_lftp(self):
        listing, upload = self.command("curl")
        result = self.run_printed(listing)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("README.txt", result.stdout)
        result = self.run_printed(upload)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.run_dir, "ftproot", "somefile")) as f:
            self.assertEqual(f.read(), "uploaded by the demo test\n")
        (lftp,) = self.command("lftp")
        result = self.run_printed(lftp, stdin="cls -1\nquit\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("README.txt", result.stdout)

    def test_sftp_and_ssh(self):
        env, options = self.ssh_client()
        (sftp,) = self.command("sftp")
        result = self.run_printed(sftp, stdin="ls -1\nget README.txt\n", extra_env=env, client_options=options)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("README.txt", result.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "work", "README.txt")))
        (ssh,) = self.command("ssh")
        result = self.run_printed(ssh, stdin=COMMANDS + "; exit 3\n", extra_env=env, client_options=options + ["-tt"])
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assert_ran_in_the_home(result.stdout)

    def assert_ran_in_the_home(self, out):
        self.assertIn("ornix-42", out)
        self.assertRegex(out, r"uid=\d+")
        self.assertRegex(out, re.escape(os.path.join(self.run_dir, "ftproot")) + r"\r?\n")
        self.assertIn("README.txt", out)

    @unittest.skipUnless(pexpect and shutil.which("telnet"), "needs telnet and python3-pexpect")
    def test_telnet(self):
        (telnet,) = self.command("telnet")
        child = pexpect.spawn(telnet, cwd=self.root, timeout=TIMEOUT, encoding="latin-1")
        self.addCleanup(child.close, True)
        child.expect("login: ")
        child.sendline("demo")
        child.expect("Password: ")
        child.sendline(self.password())
        child.sendline(COMMANDS + "; echo done-$((1+1))")
        child.expect("done-2")
        self.assert_ran_in_the_home(child.before)
        child.sendline("exit")
        child.expect(pexpect.EOF)

    def test_browser_addresses(self):
        addresses = [c for c in self.commands if c.startswith("http")]
        self.assertEqual(len(addresses), 2, self.commands)
        context = tls_context()
        form = base64.b64encode(("demo\n" + self.password()).encode()).decode()
        for address in addresses:
            with self.subTest(address=address):
                self.assertTrue(address.endswith("/scgi?"), address)
                with urllib.request.urlopen(address, timeout=TIMEOUT, context=context) as r:
                    page = r.read()
                self.assertEqual(len(page), 879)
                self.assertIn(b'src="scgi?pid=base64.js"', page)
                with urllib.request.urlopen(address + "pid=base64.js", timeout=TIMEOUT, context=context) as r:
                    self.assertIn(b"function encode(", r.read())
                login = urllib.request.Request(address + "sid=0&pid=dologin",
                                               data=("fd=" + urllib.parse.quote(form, safe="")).encode())
                with urllib.request.urlopen(login, timeout=TIMEOUT, context=context) as r:
                    self.assertEqual(r.read(), b"<html><body>server ftp</body></html>")


if __name__ == "__main__":
    unittest.main()
