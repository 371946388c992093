#!/usr/bin/env python3
"""SFTP as the clients people use meet it: OpenSSH sftp and scp, curl's sftp and paramiko, against ornixd
started from a temporary program folder: parent steps in paths, new folders sent whole, folders that are no
downloads, rmdir that keeps what a folder holds, names with dots, folders that stay enterable, mkdir that never
claims a file, folder handles that hold none of a big folder's entries, files that are no folders to list, and
opens refused at the handle cap that leave the file alone."""
import os
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

from ornix_e2e import (EVERYTHING, World, account, anonymous_off, domain, empty_files, free_port, keygen,
                       openssh_options, paramiko_sftp, use_system_python)

use_system_python()
try:
    import paramiko
except ImportError:  # the paramiko test is skipped
    paramiko = None

TIMEOUT = 20          # seconds for any one client operation
SFTP_ONLY = 18
DOTTED = "Wait... what.txt"
DOTTED_TEXT = b"a name with three dots\n"

WORLD = None


class SftpWorld(World):
    """One ornixd serving SFTP to bob, whose home is the whole EVERYTHING folder."""

    def __init__(self):
        super().__init__("ornixd-sftp-clients-")
        self.program = os.path.join(self.root, "program")
        keys = os.path.join(self.program, "keys")
        os.makedirs(keys)
        host_key = os.path.join(keys, "sftp_rsahostkey.pem")
        keygen(host_key)
        self.client_key = os.path.join(self.root, "client")
        keygen(self.client_key)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.port = free_port()
        lines = (domain("sftp", self.port, SFTP_ONLY, keys=[(21, host_key)]) + anonymous_off() +
                 account("bob", self.home, [(self.home, EVERYTHING)], public_key=self.client_key + ".pub"))
        self.server = self.serve(lines, self.program)


def setUpModule():
    global WORLD
    WORLD = SftpWorld()
    unittest.addModuleCleanup(WORLD.close)


def home_path(*parts):
    return os.path.join(WORLD.home, *parts)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def tree_of(folder):
    """Every file below folder as {relative path: content}, and every folder's relative path."""
    files, folders = {}, set()
    for top, dirs, names in os.walk(folder):
        for name in dirs:
            folders.add(os.path.relpath(os.path.join(top, name), folder))
        for name in names:
            path = os.path.join(top, name)
            files[os.path.relpath(path, folder)] = read_file(path)
    return files, folders


class Clients(unittest.TestCase):
    def setUp(self):
        self.local = tempfile.mkdtemp(prefix="ornixd-sftp-local-")
        self.addCleanup(shutil.rmtree, self.local, True)
        self.made = []  # what a test put in the home, removed at its end
        self.addCleanup(self.remove_made)

    def remove_made(self):
        for name in self.made:
            shutil.rmtree(home_path(name), True)

    def in_home(self, name):
        self.made.append(name)
        return home_path(name)

    @staticmethod
    def options():
        """OpenSSH's options for sftp and scp (both take the port as -P)."""
        return openssh_options(WORLD.client_key, -WORLD.port, "-o", "ConnectTimeout=%d" % TIMEOUT,
                               "-o", "LogLevel=ERROR")

    def sftp(self, commands):
        """OpenSSH sftp in batch mode, run in the local folder; (exit code, output)."""
        result = subprocess.run(["sftp", "-b", "-"] + self.options() + ["bob@127.0.0.1"], cwd=self.local,
                                input=commands.encode(), capture_output=True, timeout=60)
        return result.returncode, (result.stdout + result.stderr).decode(errors="replace")

    def test_cd_to_the_parent_then_put_lands_in_the_parent(self):
        os.makedirs(os.path.join(self.in_home("rp"), "a", "b"))
        write_file(os.path.join(self.local, "up.txt"), b"uploaded\n")
        code, output = self.sftp("cd /rp/a/b\ncd ..\npwd\nput up.txt\ncd ../../rp/./a/b/../../..\npwd\n")
        self.assertEqual(code, 0, output)
        self.assertIn("Remote working directory: /rp/a\n", output)
        self.assertIn("Remote working directory: /\n", output)
        self.assertEqual(read_file(home_path("rp", "a", "up.txt")), b"uploaded\n")
        self.assertFalse(os.path.exists(home_path("up.txt")))
        self.assertFalse(os.path.exists(home_path("rp", "a", "b", "up.txt")))

    def test_new_folders_go_whole_with_scp_r_and_put_r(self):
        source = os.path.join(self.local, "src")
        sent = {"top.bin": os.urandom(70000), os.path.join("in", "deeper", "x.txt"): b"x\n",
                os.path.join("in", DOTTED): DOTTED_TEXT}
        for name, data in sent.items():
            write_file(os.path.join(source, name), data)
        os.makedirs(os.path.join(source, "empty"))
        # OpenSSH 9's scp speaks SFTP and asks REALPATH for the folder it is about to make.
        result = subprocess.run(["scp", "-r"] + self.options() + [source, "bob@127.0.0.1:"], cwd=self.local,
                                capture_output=True, timeout=60)
        self.made.append("src")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(tree_of(home_path("src")), tree_of(source))
        code, output = self.sftp("mkdir put-r\nput -r src put-r/copy\n")
        self.made.append("put-r")
        self.assertEqual(code, 0, output)
        self.assertEqual(tree_of(home_path("put-r", "copy")), tree_of(source))

    def test_a_folder_is_no_download(self):
        os.makedirs(self.in_home("folder"))
        write_file(home_path("folder", DOTTED), DOTTED_TEXT)
        log_before = len(WORLD.server.log())
        base = "sftp://127.0.0.1:%d/" % WORLD.port
        curl = ["curl", "-sS", "-k", "--key", WORLD.client_key, "--pubkey", WORLD.client_key + ".pub", "-u", "bob:",
                "--connect-timeout", str(TIMEOUT)]
        out = os.path.join(self.local, "out")
        result = subprocess.run(curl + ["-o", out, base + "folder"], capture_output=True, timeout=60)
        self.assertNotEqual(result.returncode, 0, "a folder downloaded as an empty file")
        self.assertNotIn(b"begins downloading", WORLD.server.log()[log_before:])
        result = subprocess.run(curl + ["-o", out, base + "folder/Wait...%20what.txt"], capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_file(out), DOTTED_TEXT)
        code, output = self.sftp('get "/folder/%s" got.txt\nls -l folder\n' % DOTTED)
        self.assertEqual(code, 0, output)
        self.assertEqual(read_file(os.path.join(self.local, "got.txt")), DOTTED_TEXT)
        self.assertIn(DOTTED, output)

    def test_rmdir_of_a_folder_that_holds_files_fails_and_keeps_them(self):
        write_file(os.path.join(self.in_home("rmt"), "inner", "f1"), b"one")
        write_file(home_path("rmt", "inner", "deeper", "f2"), b"two")
        for folder in ("rmt/inner", "rmt", "rmt/inner/deeper"):
            with self.subTest(folder=folder):
                code, output = self.sftp("rmdir %s\n" % folder)
                self.assertNotEqual(code, 0, output)
        self.assertEqual(read_file(home_path("rmt", "inner", "f1")), b"one")
        self.assertEqual(read_file(home_path("rmt", "inner", "deeper", "f2")), b"two")
        # Emptied, they go as before.
        code, output = self.sftp("rm rmt/inner/deeper/f2\nrmdir rmt/inner/deeper\nrm rmt/inner/f1\n"
                                 "rmdir rmt/inner\nrmdir rmt\n")
        self.assertEqual(code, 0, output)
        self.assertFalse(os.path.exists(home_path("rmt")))

    def test_mkdir_of_a_file_fails_and_a_folder_still_counts_as_made(self):
        write_file(os.path.join(self.in_home("mkf"), "file.txt"), b"file\n")
        for name in ("mkf/file.txt", "/mkf/file.txt", "mkf/file.txt/sub"):
            with self.subTest(name=name):
                code, output = self.sftp("mkdir %s\n" % name)
                self.assertNotEqual(code, 0, output)
        self.assertEqual(read_file(home_path("mkf", "file.txt")), b"file\n")
        code, output = self.sftp("mkdir mkf\nmkdir mkf/new/deeper\n")
        self.assertEqual(code, 0, output)
        self.assertTrue(os.path.isdir(home_path("mkf", "new", "deeper")))

    def test_folders_fetched_with_their_modes_can_be_entered(self):
        write_file(os.path.join(self.in_home("modes"), "sub", "deeper", "f.txt"), b"f\n")
        code, output = self.sftp("get -rp modes copy\n")
        self.assertEqual(code, 0, output)
        copy = os.path.join(self.local, "copy")
        for folder in (copy, os.path.join(copy, "sub"), os.path.join(copy, "sub", "deeper")):
            with self.subTest(folder=folder):
                self.assertTrue(os.stat(folder).st_mode & stat.S_IXUSR, oct(os.stat(folder).st_mode))
        self.assertEqual(read_file(os.path.join(copy, "sub", "deeper", "f.txt")), b"f\n")


@unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
class BigFolderTest(unittest.TestCase):
    """A folder of 60,000 entries is read a READDIR reply at a time: open handles that have listed part of it
    hold none of its entries, and a whole listing still brings every name."""
    ENTRIES = 60000
    HANDLES = 10

    @classmethod
    def setUpClass(cls):
        cls.names = empty_files(cls, home_path("big"), cls.ENTRIES)

    def test_open_folder_handles_hold_none_of_its_entries(self):
        transport, sftp = paramiko_sftp(WORLD.port, TIMEOUT, "bob")
        self.addCleanup(transport.close)
        before = WORLD.server.resident_kib()
        handles = []
        for _ in range(self.HANDLES):
            t, msg = sftp._request(paramiko.sftp.CMD_OPENDIR, "/big")
            handles.append(msg.get_binary())
            t, msg = sftp._request(paramiko.sftp.CMD_READDIR, handles[-1])
            self.assertEqual(t, paramiko.sftp.CMD_NAME)
        grown = WORLD.server.resident_kib() - before
        for handle in handles:
            sftp._request(paramiko.sftp.CMD_CLOSE, handle)
        self.assertEqual(sorted(a.filename for a in sftp.listdir_attr("/big")), self.names)
        self.assertLess(grown, 40 * 1024, "%d folder handles grew ornixd by %d KiB" % (self.HANDLES, grown))


@unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
class ParamikoTest(unittest.TestCase):
    """What paramiko's calls meet: a file is no folder to list, and an open refused at the session's handle
    cap leaves the file as it was."""
    HANDLE_CAP = 1024

    def setUp(self):
        self.transport, self.sftp = paramiko_sftp(WORLD.port, TIMEOUT, "bob")
        self.addCleanup(self.transport.close)
        self.folder = home_path("pk")
        write_file(os.path.join(self.folder, "file.txt"), b"file\n")
        os.symlink("file.txt", os.path.join(self.folder, "to-file"))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_listing_a_file_raises(self):
        for path in ("/pk/file.txt", "pk/to-file"):
            for call in (self.sftp.listdir, self.sftp.listdir_attr):
                with self.subTest(path=path, call=call.__name__):
                    with self.assertRaises(FileNotFoundError):
                        call(path)
        self.assertEqual(sorted(self.sftp.listdir("/pk")), ["file.txt", "to-file"])

    def test_an_open_at_the_handle_cap_touches_no_file(self):
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4 * self.HANDLE_CAP:
            self.skipTest("the descriptor limit keeps an account below the handle cap")
        handles = [self.sftp._request(paramiko.sftp.CMD_OPENDIR, "/pk")[1].get_binary()
                   for _ in range(self.HANDLE_CAP)]
        kept, new = os.path.join(self.folder, "file.txt"), os.path.join(self.folder, "new.txt")
        for name, mode in (("file.txt", "w"), ("new.txt", "w"), ("new.txt", "x"), ("new.txt", "a")):
            with self.subTest(name=name, mode=mode):
                with self.assertRaises(IOError):
                    self.sftp.open("/pk/" + name, mode)
                self.assertEqual(read_file(kept), b"file\n")
                self.assertFalse(os.path.exists(new))
        self.sftp._request(paramiko.sftp.CMD_CLOSE, handles.pop())
        with self.sftp.open("/pk/new.txt", "w") as f:
            f.write(b"new\n")
        self.assertEqual(read_file(new), b"new\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
