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
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       paramiko_sftp, use_system_python)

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
WRITTEN = b"written by the account"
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
    """What a round of requests saw: leaks (anything of the root-only folder served), how many requests
    of each kind succeeded (so the figures show they really ran) and what the reads got last."""

    def __init__(self, name):
        self.name = name
        self.leaks = {}
        self.done = {}
        self.got = {}
        self.rounds = 0

    def saw(self, what, value):
        """Notes what a read got: file bytes, a size or a listing's names."""
        self.got[what] = value
        if value in (SECRET, len(SECRET)) or (isinstance(value, list) and "root-only-marker" in value):
            self.leaks[what] = self.leaks.get(what, 0) + 1

    def report(self, changed):
        return "%s race: %d rounds in %d s, leaks %s, root-only folder %s, succeeded %s" % (
            self.name, self.rounds, RACE_SECONDS, self.leaks or "none", ", ".join(changed) or "unchanged",
            self.done)


class Race(unittest.TestCase):
    """Each protocol's requests name the same things: read /up/d/canary.txt, its size, the listing of
    /up/d, write /up/d/x.bin, remove victim.txt, make newdir, rename ren-from.txt to ren-to.txt."""

    def setUp(self):
        WORLD.fill_secret()
        self.before = snapshot(WORLD.secret)

    @staticmethod
    def run_round(tally, reads, changes, refusals=()):
        """One round of reads (name, call giving what it read) and changes (name, call); an error of
        refusals counts as a refused request, any other fails the test."""
        for what, call in reads + changes:
            try:
                value = call()
            except refusals:
                continue
            tally.done[what] = tally.done.get(what, 0) + 1
            if what in dict(reads):
                tally.saw(what, value)

    def race_then_calm(self, name, reads, changes, read_file):
        """Runs the requests in rounds against the swap for RACE_SECONDS, every error taken as a refusal;
        then, without the swap, once more, where each must work and do what it says; then read_file
        (a path) through the link in the home to a permitted folder and through the one leading out."""
        tally = Tally(name)
        swapper = Swapper()
        try:
            deadline = time.monotonic() + RACE_SECONDS
            while time.monotonic() < deadline:
                tally.rounds += 1
                self.run_round(tally, reads, changes, (ftplib.error_perm, ftplib.error_temp, OSError, EOFError))
        finally:
            swapper.stop()
        changed = differences(self.before, snapshot(WORLD.secret))
        print(tally.report(changed), flush=True)
        self.assertEqual(tally.leaks, {}, tally.report(changed))
        self.assertEqual(changed, [], tally.report(changed))

        d = os.path.join(WORLD.home, "up", "d")
        for entry in ("x.bin", "ren-to.txt", "newdir"):
            path = os.path.join(d, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.path.exists(path) and os.remove(path)
        write(os.path.join(d, "victim.txt"), HARMLESS)
        write(os.path.join(d, "ren-from.txt"), HARMLESS)
        calm = Tally(name + " without the swap")
        self.run_round(calm, reads, changes)
        self.assertEqual(calm.got, {reads[0][0]: HARMLESS, reads[1][0]: len(HARMLESS),
                                    reads[2][0]: ["canary.txt", "ren-from.txt", "victim.txt"]})
        self.assertEqual(open(os.path.join(d, "x.bin"), "rb").read(), WRITTEN)
        self.assertEqual(sorted(os.listdir(d)), ["canary.txt", "newdir", "ren-to.txt", "x.bin"])
        self.assertEqual(read_file("/inlink/canary.txt"), HARMLESS)
        with self.assertRaises((ftplib.error_perm, OSError)):
            read_file("/outlink/canary.txt")
        self.assertEqual(snapshot(WORLD.secret), self.before)

    def test_ftp(self):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", WORLD.ports["ftp"])
        ftp.login("bob", PASSWORD)
        self.addCleanup(ftp.close)

        def retr(path):
            out = io.BytesIO()
            ftp.retrbinary("RETR " + path, out.write)
            return out.getvalue()

        self.race_then_calm("ftp", [
            ("RETR", lambda: retr("/up/d/canary.txt")),
            ("SIZE", lambda: ftp.size("/up/d/canary.txt")),
            ("NLST", lambda: sorted(os.path.basename(n) for n in ftp.nlst("/up/d")))], [
            ("STOR", lambda: ftp.storbinary("STOR /up/d/x.bin", io.BytesIO(WRITTEN))),
            ("DELE", lambda: ftp.delete("/up/d/victim.txt")),
            ("MKD", lambda: ftp.mkd("/up/d/newdir")),
            ("RNFR/RNTO", lambda: ftp.rename("/up/d/ren-from.txt", "/up/d/ren-to.txt"))], retr)

    @unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
    def test_sftp(self):
        transport, sftp = paramiko_sftp(WORLD.ports["sftp"], TIMEOUT, "bob")
        self.addCleanup(transport.close)

        def read(path):
            with sftp.open(path, "rb") as f:
                return f.read()

        def write_file():
            with sftp.open("/up/d/x.bin", "wb") as f:
                f.write(WRITTEN)

        self.race_then_calm("sftp", [
            ("read", lambda: read("/up/d/canary.txt")),
            ("stat", lambda: sftp.stat("/up/d/canary.txt").st_size),
            ("listdir_attr", lambda: sorted(a.filename for a in sftp.listdir_attr("/up/d")))], [
            ("write", write_file),
            ("remove", lambda: sftp.remove("/up/d/victim.txt")),
            ("mkdir", lambda: sftp.mkdir("/up/d/newdir")),
            ("rename", lambda: sftp.rename("/up/d/ren-from.txt", "/up/d/ren-to.txt"))], read)


if __name__ == "__main__":
    unittest.main(verbosity=2)
