#!/usr/bin/env python3
"""The worked example of README.md, run as a reader would run it: its blocks marked
`<!-- worked-example: NAME -->` are read out of the README, the install and configure blocks are run with bash,
ornixd -debug is started in the program folder they made, and the README's own client commands log in: every
`curl` line of the try block (FTP with TLS, implicit FTPS, plain FTP as the anonymous account, the web login) and
its `sftp` line (a password login over the options it gives).

Substitutions, the only ones, so that the example runs beside other tests and outside /srv:
- `/srv/` becomes a folder of this test's own (inside a folder only its owner may enter, as a clone in root's
  home is), so the program folder /srv/ornix and the served folders /srv/ornix-data move with it;
- each port that a DOMOPT or SLVDOMOPT record names becomes a free loopback port, wherever it stands;
- `build/` at the start of a path becomes the build folder (the install block runs in the source folder)."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from ornix_e2e import BUILD, SOURCE, free_port, read_log, server_env, stop_process, wait_logged

TIMEOUT = 30
MARKER = re.compile(r"<!-- worked-example: (\w+) -->\n```bash\n(.*?)\n```", re.S)
LISTENER = re.compile(r"'(?:SLV)?DOMOPT\+!~\*#\$' '[^']*' [0-9.]* (\d+) ")
ACCOUNT = re.compile(r"'REGACCT\+!~\*#\$' '' (\w+) \"\$\(hash '([^']*)'\)\"")


def example_blocks():
    with open(os.path.join(SOURCE, "README.md")) as f:
        return dict(MARKER.findall(f.read()))


class ReadmeExampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = example_blocks()
        cls.root = tempfile.mkdtemp(prefix="ornixd-readme-")
        os.chmod(cls.root, 0o700)
        cls.proc = None
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        ports = sorted(set(LISTENER.findall(cls.blocks.get("configure", ""))))
        cls.ports = {port: str(free_port()) for port in ports}
        cls.program = cls.root + "/srv/ornix"
        cls.data = cls.root + "/srv/ornix-data"
        cls.env = server_env(cls.program)
        for name in ("install", "configure"):
            made = subprocess.run(["bash", "-e", "-c", cls.text(name)], cwd=SOURCE, env=cls.env, capture_output=True,
                                  text=True, timeout=120)
            if made.returncode != 0:
                raise AssertionError("the %s block failed: %s%s" % (name, made.stdout, made.stderr))
        cls.terminal = open(os.path.join(cls.root, "terminal"), "w+b")
        cls.proc = subprocess.Popen([os.path.join(cls.program, "ornixd"), "-debug"], cwd=cls.program, env=cls.env,
                                    stdin=subprocess.DEVNULL, stdout=cls.terminal, stderr=cls.terminal)
        cls.addClassCleanup(cls.stop)
        if not wait_logged(cls.program, cls.proc):
            raise AssertionError("ornixd did not start: " + read_log(cls.program).decode(errors="replace"))
        cls.start_log = read_log(cls.program)
        cls.work = os.path.join(cls.root, "work")
        os.makedirs(cls.work)
        with open(os.path.join(cls.work, "notes.txt"), "w") as f:
            f.write("a note\n")

    @classmethod
    def stop(cls):
        if cls.proc:
            stop_process(cls.proc)
        cls.terminal.close()

    @classmethod
    def text(cls, name):
        """A marked block with the substitutions of this test."""
        text = cls.blocks[name].replace("/srv/", cls.root + "/srv/")
        text = re.sub(r"(?<![\w/.-])build/", BUILD + "/", text)
        for port, free in cls.ports.items():
            text = re.sub(r"(?<!\d)%s(?!\d)" % port, free, text)
        return text

    def lines(self, program):
        return [line for line in self.text("try").splitlines() if line.split()[:1] == [program]]

    def run_line(self, line, **options):
        return subprocess.run(["bash", "-c", line], cwd=self.work, capture_output=True, text=True, timeout=TIMEOUT,
                              start_new_session=True, **options)

    def test_the_blocks_are_there(self):
        self.assertEqual(set(self.blocks), {"install", "configure", "try"})
        self.assertGreaterEqual(len(self.ports), 5, self.ports)
        self.assertEqual(self.proc.poll(), None)
        self.assertNotIn(b"ERROR", self.start_log)  # every listener, certificate and host key

    def test_ftp_ftps_and_the_web_login(self):
        lines = self.lines("curl")
        self.assertGreaterEqual(len(lines), 5)
        out = ""
        for line in lines:
            result = self.run_line(line, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 0, line + "\n" + result.stderr)
            out += result.stdout
        self.assertIn("shared", out)                  # alice's home lists the link
        self.assertIn("read by alice", out)           # read through it
        self.assertIn("for everyone", out)            # the anonymous account
        self.assertIn("<html><body>server ftp</body></html>", out)
        for upload in ("alice/notes.txt", "bob/upload/notes.txt"):
            with open(os.path.join(self.data, upload)) as f:
                self.assertEqual(f.read(), "a note\n")
        log = read_log(self.program)
        for account in (b"alice", b"bob"):
            self.assertIn(b"logged into account " + account, log)
        self.assertIn(b"logged into anonymous account", log)

    def test_sftp_with_the_readme_options(self):
        (line,) = self.lines("sftp")
        user = line.split()[-1].split("@")[0]
        password = dict(ACCOUNT.findall(self.blocks["configure"]))[user]
        askpass = os.path.join(self.root, "askpass")
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\necho %s\n" % shlex.quote(password))
        os.chmod(askpass, 0o700)
        argv = shlex.split(line)
        argv[1:1] = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                     "-o", "UserKnownHostsFile=" + os.path.join(self.root, "known_hosts"),
                     "-o", "ConnectTimeout=%d" % TIMEOUT]
        env = dict(self.env, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
        result = subprocess.run(argv, cwd=self.work, input="ls -1\nput notes.txt upload/from-sftp.txt\n",
                                capture_output=True, text=True, timeout=TIMEOUT, env=env, start_new_session=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("upload", result.stdout)
        with open(os.path.join(self.data, user, "upload", "from-sftp.txt")) as f:
            self.assertEqual(f.read(), "a note\n")
        self.assertIn(b"logged into account " + user.encode(), read_log(self.program))

    def test_writes_nothing_to_its_terminal(self):
        # Named to run after the logins, so their lines would be in it.
        self.terminal.seek(0)
        self.assertEqual(self.terminal.read(), b"")


if __name__ == "__main__":
    unittest.main()
