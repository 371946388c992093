#!/usr/bin/env python3
"""The demo of `make run`: tools/prepare-run.sh sets up a temporary program folder (on ports picked
now), ornixd -debug starts in it as `make run` starts it, and every command the set-up printed is run
as a user would run it: curl, lftp, sftp and ssh with the printed options, and the browser addresses
fetched and logged into."""
import base64
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

from ornix_e2e import (BUILD, SOURCE, free_port, read_log, server_env, stop_process, tls_context, use_system_python,
                       wait_logged)

try:
    import pexpect
except ImportError:
    pexpect = None
    use_system_python()

TIMEOUT = 30


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ornixd-demo-")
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
        cls.proc = subprocess.Popen(["./ornixd", "-debug"], cwd=cls.run_dir, env=cls.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_logged(cls.run_dir, cls.proc):
            log = cls.log().decode(errors="replace")
            cls.tearDownClass()
            raise AssertionError("ornixd did not start: " + log)
        cls.start_log = cls.log()

    @classmethod
    def tearDownClass(cls):
        if cls.proc:
            stop_process(cls.proc, signal.SIGINT)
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
        self.assertEqual(len(self.printed_commands(again.stdout)), 8)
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
        result = self.run_printed(ssh, stdin="exit\n", extra_env=env, client_options=options + ["-v"])
        # The login is what the printed options make possible; the shell itself is the shell's business.
        self.assertIn("Authenticated to 127.0.0.1", result.stderr)

    @unittest.skipUnless(pexpect and shutil.which("telnet"), "needs telnet and python3-pexpect")
    def test_telnet(self):
        (telnet,) = self.command("telnet")
        child = pexpect.spawn(telnet, cwd=self.root, timeout=TIMEOUT, encoding="latin-1")
        self.addCleanup(child.close, True)
        child.expect("login: ")
        child.sendline("demo")
        child.expect("Password: ")
        child.sendline(self.password())
        # The password is taken: no second login prompt.
        self.assertNotEqual(child.expect(["login: ", pexpect.EOF, pexpect.TIMEOUT, r"\$ "], timeout=5), 0)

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
