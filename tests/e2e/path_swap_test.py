#!/usr/bin/env python3
"""A folder of the home swapped for a symlink while FTP and SFTP work in it: a local user who may write
there (another uid, as the README lets administrators grant) exchanges the real folder up/d and the link
up/l to a root-only folder as fast as it can, while ftplib and paramiko read, list, write, remove, make and
rename in /up/d. Nothing of the root-only folder may come back and it must stay exactly as it was; without
the swap the same requests work, a link in the home to a folder the account may use reads, one leading out
does not."""
import ctypes
import ftplib
import io
import os
import shutil
import signal
import socket
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       use_system_python)

use_system_python()
try:
    import paramiko
except ImportError:  # the SFTP half is skipped
    paramiko = None

TIMEOUT = 15           # seconds for any one client operation
RACE_SECONDS = 6       # how long each protocol works against the swap
SWAPPER_UID = 54329    # a uid of no account: the local user who may write up/
SECRET = b"ROOT-ONLY canary, never to be served " + os.urandom(8).hex().encode() + b"\n"
HARMLESS = b"the account's own canary\n"
RENAME_EXCHANGE = 2
AT_FDCWD = -100

WORLD = None


class SwapWorld(World):
    """The home with up/ owned by the swapping uid, a root-only folder beside it, and one ornixd serving
    FTP and SFTP to bob, whose rights cover the whole home."""

    def __init__(self):
        super().__init__("ornixd-swap-")
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, "program")
        keys = os.path.join(self.program, "keys")
        os.makedirs(keys)
        host_key = os.path.join(keys, "rsahostkey.pem")
        keygen(host_key)
        self.home = os.path.join(self.root, "home")
        self.secret = os.path.join(self.root, "secret")
        os.makedirs(os.path.join(self.home, "up", "d"))
        os.makedirs(os.path.join(self.home, "shared"))
        os.chmod(self.home, 0o755)
        self.fill_secret()
        write(os.path.join(self.home, "up", "d", "canary.txt"), HARMLESS)
        write(os.path.join(self.home, "shared", "canary.txt"), HARMLESS)
        os.symlink(self.secret, os.path.join(self.home, "up", "l"))
        os.symlink(os.path.join(self.home, "shared"), os.path.join(self.home, "inlink"))
        os.symlink(self.secret, os.path.join(self.home, "outlink"))
        for path in (os.path.join(self.home, "up"), os.path.join(self.home, "up", "d")):
            os.chown(path, SWAPPER_UID, SWAPPER_UID)
        os.lchown(os.path.join(self.home, "up", "l"), SWAPPER_UID, SWAPPER_UID)
        self.ports = {"ftp": free_port(), "sftp": free_port()}
        accounts = anonymous_off() + account("bob", self.home, [(self.home, EVERYTHING)])
        lines = (domain("ftp", self.ports["ftp"], 11) + accounts +
                 domain("sftp", self.ports["sftp"], 18, keys=[(21, host_key)]) + accounts)
        self.server = self.serve(lines, self.program)


    def fill_secret(self):
        """The root-only folder as every race starts with it."""
        shutil.rmtree(self.secret, ignore_errors=True)
        os.makedirs(self.secret, mode=0o700)
        os.chmod(self.secret, 0o700)
        for name in ("canary.txt", "victim.txt", "ren-from.txt", "root-only-marker"):
            write(os.path.join(self.secret, name), SECRET)


def setUpModule():
    global WORLD
    WORLD = SwapWorld()
    unittest.addModuleCleanup(WORLD.close)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def snapshot(folder):
    """Every entry of folder with its mode, owner and content: what must not change."""
    entries = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        content = open(path, "rb").read() if os.path.isfile(path) else None
        entries[name] = (st.st_mode, st.st_uid, content)
    st = os.stat(folder)
    return st.st_mode, st.st_uid, entries


def differences(before, after):
    """What changed between two snapshots, in words."""
    if before[:2] != after[:2]:
        return ["the folder's mode or owner"]
    old, new = before[2], after[2]
    return (["%s made" % n for n in sorted(set(new) - set(old))] +
            ["%s gone" % n for n in sorted(set(old) - set(new))] +
            ["%s changed" % n for n in sorted(set(old) & set(new)) if old[n] != new[n]])


class Swapper:
    """A child process under SWAPPER_UID exchanging up/d and up/l in a tight loop until stopped."""

    def __init__(self):
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.setgroups([])
                os.setgid(SWAPPER_UID)
                os.setuid(SWAPPER_UID)
                os.chdir(os.path.join(WORLD.home, "up"))
                libc = ctypes.CDLL(None, use_errno=True)
                while True:
                    libc.renameat2(AT_FDCWD, b"d", AT_FDCWD, b"l", RENAME_EXCHANGE)
            finally:
                os._exit(0)

    def stop(self):
        """Ends the loop and leaves up/d the real folder again."""
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        up = os.path.join(WORLD.home, "up")
        if os.path.islink(os.path.join(up, "d")):
            libc = ctypes.CDLL(None, use_errno=True)
            self_check = libc.renameat2(AT_FDCWD, os.path.join(up, "d").encode(), AT_FDCWD,
                                        os.path.join(up, "l").encode(), RENAME_EXCHANGE)
            assert self_check == 0, "cannot swap back"


class Tally:
    """What a race round saw: leaks (anything of the root-only folder served), and how many requests
    of each kind succeeded, so the figures show the requests really ran."""

    def __init__(self, name):
        self.name = name
        self.leaks = {}
        self.done = {}
        self.rounds = 0

    def leak(self, what):
        self.leaks[what] = self.leaks.get(what, 0) + 1

    def ok(self, what):
        self.done[what] = self.done.get(what, 0) + 1

    def report(self, changed):
        return "%s race: %d rounds in %d s, leaks %s, root-only folder %s, succeeded %s" % (
            self.name, self.rounds, RACE_SECONDS, self.leaks or "none", ", ".join(changed) or "unchanged",
            self.done)


class Race(unittest.TestCase):
    def setUp(self):
        WORLD.fill_secret()
        self.before = snapshot(WORLD.secret)

    def race(self, tally, requests):
        """Runs requests (name, call) in rounds against the swap for RACE_SECONDS; every error a
        refusal may give is taken as a refusal."""
        swapper = Swapper()
        try:
            deadline = time.monotonic() + RACE_SECONDS
            while time.monotonic() < deadline:
                tally.rounds += 1
                for name, call in requests:
                    try:
                        if call(tally) is not False:
                            tally.ok(name)
                    except (ftplib.error_perm, ftplib.error_temp, OSError, EOFError):
                        pass
        finally:
            swapper.stop()
        changed = differences(self.before, snapshot(WORLD.secret))
        print(tally.report(changed), flush=True)
        self.assertEqual(tally.leaks, {}, tally.report(changed))
        self.assertEqual(changed, [], tally.report(changed))

    def test_ftp(self):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", WORLD.ports["ftp"])
        ftp.login("bob", PASSWORD)
        self.addCleanup(ftp.close)

        def retr(t):
            out = io.BytesIO()
            ftp.retrbinary("RETR /up/d/canary.txt", out.write)
            if SECRET[:20] in out.getvalue():
                t.leak("RETR")

        def size(t):
            if ftp.size("/up/d/canary.txt") == len(SECRET):
                t.leak("SIZE")

        def nlst(t):
            if "root-only-marker" in " ".join(ftp.nlst("/up/d")):
                t.leak("NLST")

        def rename(t):
            ftp.rename("/up/d/ren-from.txt", "/up/d/ren-to.txt")

        self.race(Tally("ftp"), [
            ("RETR", retr), ("SIZE", size), ("NLST", nlst),
            ("STOR", lambda t: ftp.storbinary("STOR /up/d/x.bin", io.BytesIO(b"stored by the account"))),
            ("DELE", lambda t: ftp.delete("/up/d/victim.txt")),
            ("MKD", lambda t: ftp.mkd("/up/d/newdir")),
            ("RNFR/RNTO", rename)])

        # Without the swap the same requests work; a link inside the home reads, one leading out does not.
        d = os.path.join(WORLD.home, "up", "d")
        write(os.path.join(d, "victim.txt"), HARMLESS)
        write(os.path.join(d, "ren-from.txt"), HARMLESS)
        if os.path.isdir(os.path.join(d, "newdir")):
            os.rmdir(os.path.join(d, "newdir"))
        out = io.BytesIO()
        ftp.retrbinary("RETR /up/d/canary.txt", out.write)
        self.assertEqual(out.getvalue(), HARMLESS)
        self.assertEqual(ftp.size("/up/d/canary.txt"), len(HARMLESS))
        ftp.storbinary("STOR /up/d/x.bin", io.BytesIO(b"stored"))
        self.assertEqual(open(os.path.join(d, "x.bin"), "rb").read(), b"stored")
        ftp.delete("/up/d/victim.txt")
        ftp.mkd("/up/d/newdir")
        ftp.rename("/up/d/ren-from.txt", "/up/d/ren-to2.txt")
        self.assertFalse(os.path.exists(os.path.join(d, "victim.txt")))
        self.assertTrue(os.path.isdir(os.path.join(d, "newdir")))
        self.assertTrue(os.path.exists(os.path.join(d, "ren-to2.txt")))
        out = io.BytesIO()
        ftp.retrbinary("RETR /inlink/canary.txt", out.write)
        self.assertEqual(out.getvalue(), HARMLESS)
        with self.assertRaises(ftplib.error_perm):
            ftp.retrbinary("RETR /outlink/canary.txt", out.write)
        self.assertEqual(snapshot(WORLD.secret), self.before)

    @unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
    def test_sftp(self):
        sock = socket.create_connection(("127.0.0.1", WORLD.ports["sftp"]), timeout=TIMEOUT)
        transport = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
        transport.start_client(timeout=TIMEOUT)
        self.addCleanup(transport.close)
        transport.auth_password("bob", PASSWORD)
        sftp = paramiko.SFTPClient.from_transport(transport)
        sftp.get_channel().settimeout(TIMEOUT)

        def read(t):
            with sftp.open("/up/d/canary.txt", "rb") as f:
                if SECRET[:20] in f.read():
                    t.leak("read")

        def stat(t):
            if sftp.stat("/up/d/canary.txt").st_size == len(SECRET):
                t.leak("stat")

        def listing(t):
            if "root-only-marker" in [a.filename for a in sftp.listdir_attr("/up/d")]:
                t.leak("listdir_attr")

        def write_file(t):
            with sftp.open("/up/d/x.bin", "wb") as f:
                f.write(b"written by the account")

        self.race(Tally("sftp"), [
            ("read", read), ("stat", stat), ("listdir_attr", listing), ("write", write_file),
            ("remove", lambda t: sftp.remove("/up/d/victim.txt")),
            ("mkdir", lambda t: sftp.mkdir("/up/d/newdir")),
            ("rename", lambda t: sftp.rename("/up/d/ren-from.txt", "/up/d/ren-to.txt"))])

        d = os.path.join(WORLD.home, "up", "d")
        write(os.path.join(d, "victim.txt"), HARMLESS)
        write(os.path.join(d, "ren-from.txt"), HARMLESS)
        if os.path.isdir(os.path.join(d, "newdir")):
            os.rmdir(os.path.join(d, "newdir"))
        with sftp.open("/up/d/canary.txt", "rb") as f:
            self.assertEqual(f.read(), HARMLESS)
        self.assertIn("canary.txt", sftp.listdir("/up/d"))
        write_file(None)
        self.assertEqual(open(os.path.join(d, "x.bin"), "rb").read(), b"written by the account")
        sftp.remove("/up/d/victim.txt")
        sftp.mkdir("/up/d/newdir")
        sftp.rename("/up/d/ren-from.txt", "/up/d/ren-to3.txt")
        self.assertFalse(os.path.exists(os.path.join(d, "victim.txt")))
        self.assertTrue(os.path.isdir(os.path.join(d, "newdir")))
        self.assertTrue(os.path.exists(os.path.join(d, "ren-to3.txt")))
        with sftp.open("/inlink/canary.txt", "rb") as f:
            self.assertEqual(f.read(), HARMLESS)
        with self.assertRaises(OSError):
            sftp.open("/outlink/canary.txt", "rb").read()
        self.assertEqual(snapshot(WORLD.secret), self.before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
