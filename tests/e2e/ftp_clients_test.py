#!/usr/bin/env python3
"""FTP and FTPS as real clients meet them: python3 ftplib (plain and FTP_TLS), curl, lftp, ncftpget,
wget and openssl s_client against ornixd started from a temporary program folder."""
import calendar
import filecmp
import fcntl
import ftplib
import hashlib
import io
import os
import re
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, READ_ONLY, Server, World, account, anonymous_off, domain, empty_files,
                       free_port, scratch_folder, system_account_env, tls_context, wait_until)

TIMEOUT = 15          # seconds for any one client operation
GREETING_FIRST = b"220- Ornix Velmora Service (Version 4)\r\n"
SIZES = [0, 8192, 8193, 3 * 1024 * 1024 + 7]
FIVE_GIB = 5 * 1024 ** 3
PASSIVE_PORT_ATTEMPTS = 128                       # ports one PASV tries
FIRST_PASSIVE_PORT, LAST_PASSIVE_PORT = 10000, 32000
REFUSED_BEFORE_LOGIN_MAX = 20  # commands answered 530 before login; the last ends the connection
LIST_LINE = re.compile(
    r"^([dl-])((?:r[w-][x-]){3})   1 (\S+)    (\S+)     (\d+) "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ \d]\d) (\d\d:\d\d| \d{4}) (.+)$")


def domain_record(name, port, protocol, keys=(), block=(), message="", kind=12, accounts=()):
    """One domain with its key files, block list, disabled anonymous account and accounts."""
    lines = domain(name, port, protocol, filter_on=1 if block else 0, kind=kind, message=message, keys=keys,
                   blocked=block) + anonymous_off()
    for user, home, paths in accounts:
        lines += account(user, home, paths)
    return lines


def make_certificates(folder):
    """A CA and a server certificate it signed; the certificate file holds the chain."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Ornix Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=ornix-test-server")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2")
    with open(os.path.join(folder, "chain.pem"), "wb") as out:
        for name in ("server.pem", "ca.pem"):
            with open(os.path.join(folder, name), "rb") as f:
                out.write(f.read())
    return os.path.join(folder, "chain.pem"), os.path.join(folder, "server.key")


# ---- the shared server of most tests -------------------------------------------------------

WORLD = None


class FtpWorld(World):
    """Program folder, certificates, home folders and one ornixd serving six domains."""

    def __init__(self):
        super().__init__("ornixd-ftp-")
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, "program")
        certs = os.path.join(self.program, "certs")
        os.makedirs(certs)
        self.chain, self.key = make_certificates(certs)
        self.home = os.path.join(self.root, "home")
        self.outside = os.path.join(self.root, "outside")
        for folder in (self.home, self.outside, os.path.join(self.home, "readonly"),
                       os.path.join(self.home, "tree", "locked"), os.path.join(self.home, "sub", "inner")):
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(self.outside, "secret.txt"), "w") as f:
            f.write("outside the home\n")
        with open(os.path.join(self.home, "readonly", "r.txt"), "w") as f:
            f.write("read me\n")
        with open(os.path.join(self.home, "tree", "locked", "keep.txt"), "w") as f:
            f.write("keep\n")
        with open(os.path.join(self.home, "sub", "in-sub.txt"), "w") as f:
            f.write("in sub\n")
        with open(os.path.join(self.home, "huge.bin"), "wb") as f:
            f.truncate(FIVE_GIB)
        os.symlink("/etc", os.path.join(self.home, "etc-link"))
        paths = [(self.home, EVERYTHING), (os.path.join(self.home, "readonly"), READ_ONLY),
                 (os.path.join(self.home, "tree", "locked"), READ_ONLY)]
        accounts = [("bob", self.home, paths)]
        tls_keys = [(22, self.key), (23, self.chain)]
        self.ports = {name: free_port() for name in ("ftp", "implicit", "explicit", "notls", "nocert")}
        missing = os.path.join(certs, "missing.pem")
        lines = []
        lines += domain_record("Optional TLS", self.ports["ftp"], 15, tls_keys, block=["127.0.0.3"],
                               message="Welcome to the test server", accounts=accounts)
        lines += domain_record("Implicit", self.ports["implicit"], 13, tls_keys, accounts=accounts)
        lines += domain_record("Explicit", self.ports["explicit"], 14, tls_keys, accounts=accounts)
        lines += domain_record("No TLS", self.ports["notls"], 11, tls_keys, accounts=accounts)
        lines += domain_record("No certificate", self.ports["nocert"], 15, [(22, missing), (23, missing)],
                               accounts=accounts)
        self.server = self.serve(lines, self.program)


def setUpModule():
    global WORLD
    WORLD = FtpWorld()
    unittest.addModuleCleanup(WORLD.close)


def connect(port=None, login=True):
    ftp = ftplib.FTP(timeout=TIMEOUT)
    ftp.connect("127.0.0.1", port or WORLD.ports["ftp"])
    if login:
        ftp.login("bob", PASSWORD)
    return ftp


def connect_tls(port=None):
    ftp = ftplib.FTP_TLS(context=tls_context(), timeout=TIMEOUT)
    ftp.connect("127.0.0.1", port or WORLD.ports["ftp"])
    ftp.auth()
    ftp.login("bob", PASSWORD)
    ftp.prot_p()
    return ftp


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest()
    return (block * (size // len(block) + 1))[:size]


def download(ftp, name):
    out = io.BytesIO()
    ftp.retrbinary("RETR " + name, out.write)
    return out.getvalue()


def home_path(*parts):
    return os.path.join(WORLD.home, *parts)


def read_home(*parts):
    with open(home_path(*parts), "rb") as f:
        return f.read()


def raw_control(port=None, source=None):
    """A control connection on a plain socket: the greeting is read and returned."""
    sock = socket.create_connection(("127.0.0.1", port or WORLD.ports["ftp"]), timeout=TIMEOUT,
                                    source_address=(source, 0) if source else None)
    return sock, read_reply(sock)


def read_reply(sock):
    """Reads one whole reply (multi-line ones too)."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
        lines = data.split(b"\r\n")
        for line in lines[:-1]:
            if len(line) >= 4 and line[3:4] == b" " and line[:3].isdigit():
                return data


def pasv_port(reply):
    numbers = re.search(rb"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply).groups()
    return int(numbers[4]) * 256 + int(numbers[5])


def run_tool(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=60, stdin=subprocess.DEVNULL, **kwargs)


class GreetingAndLoginTest(unittest.TestCase):
    def test_exact_greeting_with_the_banner(self):
        sock, greeting = raw_control()
        with sock:
            self.assertEqual(greeting, GREETING_FIRST + b"220- Welcome to the test server\r\n220  \r\n")

    def test_greeting_without_a_banner_has_two_lines(self):
        sock, greeting = raw_control(WORLD.ports["notls"])
        with sock:
            self.assertEqual(greeting, GREETING_FIRST + b"220  \r\n")

    def test_wrong_password_is_refused_and_the_connection_closed(self):
        ftp = connect(login=False)
        with self.assertRaisesRegex(ftplib.error_perm, "^530 Not logged in"):
            ftp.login("bob", "wrong")
        ftp.sock.settimeout(TIMEOUT)
        self.assertEqual(ftp.sock.recv(100), b"", "the connection must close after a failed login")
        ftp.close()
        self.assertIn(b"rejected - bad password for account bob", WORLD.server.log())

    def test_a_command_before_login_is_refused_but_the_login_still_works(self):
        sock, _ = raw_control()
        with sock:
            sock.sendall(b"SYST\r\n")
            self.assertEqual(read_reply(sock), b"530 Not logged in\r\n")
            sock.sendall(b"USER bob\r\n")
            self.assertEqual(read_reply(sock), b"331 User name okay, need password\r\n")
            sock.sendall(b"PASS " + PASSWORD.encode() + b"\r\n")
            self.assertEqual(read_reply(sock), b"230 User logged in, proceed\r\n")

    def test_only_refused_commands_before_login_end_the_connection(self):
        sock, _ = raw_control()
        with sock:
            for _ in range(REFUSED_BEFORE_LOGIN_MAX):
                sock.sendall(b"PWD\r\n")
                self.assertEqual(read_reply(sock), b"530 Not logged in\r\n")
            self.assertEqual(sock.recv(100), b"")

    def test_pipelined_lines_are_each_answered(self):
        sock, _ = raw_control()
        with sock:
            # Both lines arrive in one piece: each is answered, in order.
            sock.sendall(b"USER bob\r\nPASS " + PASSWORD.encode() + b"\r\n")
            replies = b""
            while replies.count(b"\r\n") < 2:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, replies)
                replies += chunk
            self.assertEqual(replies, b"331 User name okay, need password\r\n230 User logged in, proceed\r\n")
            # A line that arrives in two pieces runs once its end is there.
            sock.sendall(b"NO")
            time.sleep(0.2)
            sock.sendall(b"OP\r\n")
            self.assertEqual(read_reply(sock), b"200 Command okay\r\n")
            sock.sendall(b"cwdx /\r\n")
            self.assertEqual(read_reply(sock), b"502 Command not implemented\r\n")
            sock.sendall(b"A" * 400 + b"\r\n")
            self.assertEqual(read_reply(sock), b"500 Syntax error, command unrecognized\r\n")
            self.assertEqual(sock.recv(100), b"")


    def test_a_nul_in_the_name_or_password_is_refused(self):
        # Cut at the NUL, each would be bob's own name or password.
        for lines in ([b"USER bob\0zz"], [b"USER bob", b"PASS " + PASSWORD.encode() + b"\0anything"]):
            with self.subTest(lines=lines):
                sock, _ = raw_control()
                with sock:
                    for line in lines:
                        sock.sendall(line + b"\r\n")
                        reply = read_reply(sock)
                    self.assertEqual(reply, b"530 Not logged in\r\n")
                    self.assertEqual(sock.recv(100), b"")

    def test_flood_without_line_end_is_refused(self):
        sock, _ = raw_control()
        with sock:
            try:
                sock.sendall(b"X" * (1024 * 1024))
            except ConnectionResetError:
                pass
            self.assertEqual(read_reply(sock), b"500 Syntax error, command unrecognized\r\n")


class LoggedInTest(unittest.TestCase):
    """Tests that start with a session of bob's on the shared server, as self.ftp."""

    def setUp(self):
        self.ftp = connect()
        self.addCleanup(self.ftp.close)


class FoldersAndFilesTest(LoggedInTest):
    def test_folders(self):
        ftp = self.ftp
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(ftp.mkd("made/deep"), "/made/deep")
        self.assertTrue(os.path.isdir(home_path("made", "deep")))
        self.assertEqual(ftp.cwd("made"), '250 Path changed to "/made"')
        self.assertEqual(ftp.pwd(), "/made")
        self.assertEqual(ftp.cwd("deep"), '250 Path changed to "/made/deep"')
        self.assertEqual(ftp.sendcmd("CDUP"), '250 Path changed to "/made"')
        self.assertEqual(ftp.sendcmd("XPWD"), '257 "/made" is current path')
        ftp.cwd("/")
        # RMD takes an empty folder only: one that holds anything is refused and stays whole.
        with open(home_path("made", "deep", "kept.txt"), "w") as f:
            f.write("kept")
        for folder in ("made", "made/deep"):
            with self.assertRaisesRegex(ftplib.error_perm, "^550 Permissions not sufficient for delete"):
                ftp.rmd(folder)
        self.assertEqual(read_home("made", "deep", "kept.txt"), b"kept")
        ftp.delete("made/deep/kept.txt")
        self.assertEqual(ftp.rmd("made/deep"), '250 Deleted "/made/deep"')
        self.assertEqual(ftp.rmd("made"), '250 Deleted "/made"')
        self.assertFalse(os.path.exists(home_path("made")))
        # The home's parent is the home itself.
        self.assertEqual(ftp.sendcmd("CDUP"), '250 Path changed to "/"')

    def test_mkd_of_a_file_is_refused(self):
        ftp = self.ftp
        for name in ("sub/in-sub.txt", "/sub/in-sub.txt", "sub/in-sub.txt/deeper", "huge.bin"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(ftplib.error_perm, "^550 Permissions not sufficient to create folder"):
                    ftp.mkd(name)
        self.assertEqual(read_home("sub", "in-sub.txt"), b"in sub\n")
        self.assertEqual(os.path.getsize(home_path("huge.bin")), FIVE_GIB)
        # An existing folder still counts as created; missing parents are made.
        self.assertEqual(ftp.mkd("sub/inner"), "/sub/inner")
        self.addCleanup(shutil.rmtree, home_path("mk"), True)
        self.assertEqual(ftp.mkd("/mk/a/b"), "/mk/a/b")
        self.assertTrue(os.path.isdir(home_path("mk", "a", "b")))

    def test_rename_delete_size_and_times(self):
        ftp = self.ftp
        with open(home_path("before.txt"), "wb") as f:
            f.write(b"12345")
        self.assertEqual(ftp.sendcmd("RNFR before.txt"), "350 Requested file action pending further information")
        self.assertEqual(ftp.sendcmd("RNTO after.txt"), '250 Renamed to "/after.txt"')
        self.assertEqual(read_home("after.txt"), b"12345")
        self.assertEqual(ftp.size("after.txt"), 5)
        self.assertEqual(ftp.sendcmd("MDTM 20040105090703 after.txt"), "200 File time set")
        self.assertEqual(ftp.sendcmd("MDTM after.txt"), "213 20040105090703")
        self.assertEqual(os.stat(home_path("after.txt")).st_mtime,
                         calendar.timegm((2004, 1, 5, 9, 7, 3, 0, 0, 0)))
        # A missing file is created by setting its time.
        self.assertEqual(ftp.sendcmd("MDTM 20100203040506 created.txt"), "200 File time set")
        self.assertEqual(read_home("created.txt"), b"")
        self.assertEqual(ftp.delete("created.txt"), '250 Deleted "/created.txt"')
        # Renaming never replaces an existing target.
        with open(home_path("other.txt"), "wb") as f:
            f.write(b"other")
        ftp.sendcmd("RNFR other.txt")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Permissions not sufficient for renaming"):
            ftp.sendcmd("RNTO after.txt")
        self.assertEqual(read_home("after.txt"), b"12345")
        self.assertEqual(ftp.delete("after.txt"), '250 Deleted "/after.txt"')
        ftp.delete("other.txt")
        self.assertFalse(os.path.exists(home_path("after.txt")))

    def test_rnto_moves_only_what_the_last_rnfr_named(self):
        ftp = self.ftp
        with open(home_path("named.txt"), "w") as f:
            f.write("named")
        for name in ("named.txt", "moved.txt"):
            self.addCleanup(lambda path=home_path(name): os.path.exists(path) and os.remove(path))
        self.assertEqual(ftp.sendcmd("RNFR named.txt"), "350 Requested file action pending further information")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Permissions not sufficient for renaming"):
            ftp.sendcmd("RNFR /")
        with self.assertRaisesRegex(ftplib.error_perm, "^503 Send RNFR first, before sending RNTO"):
            ftp.sendcmd("RNTO moved.txt")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 File does not exist or is inaccessible"):
            ftp.sendcmd("RNFR nosuch.txt")
        with self.assertRaisesRegex(ftplib.error_perm, "^503 Send RNFR first, before sending RNTO"):
            ftp.sendcmd("RNTO moved.txt")
        self.assertEqual(read_home("named.txt"), b"named")
        self.assertFalse(os.path.exists(home_path("moved.txt")))

    def test_wildcard_delete_stays_in_its_folder(self):
        os.makedirs(home_path("wild", "deeper"))
        for name in ("a.tmp", "b.tmp", "keep.txt", os.path.join("deeper", "c.tmp")):
            with open(home_path("wild", name), "w") as f:
                f.write("x")
        self.ftp.delete("wild/*.tmp")
        self.assertEqual(sorted(os.listdir(home_path("wild"))), ["deeper", "keep.txt"])
        self.assertEqual(os.listdir(home_path("wild", "deeper")), ["c.tmp"])
        shutil.rmtree(home_path("wild"))

    def test_pattern_listing_of_a_large_folder_runs_to_its_end(self):
        # The folder's names are read and matched a slice at a time, and most slices match
        # nothing: the listing still goes on to its end, in clear and under PROT P.
        folder = home_path("many")
        os.makedirs(folder)
        try:
            for i in range(3000):
                open(os.path.join(folder, "n%05d.dat" % i), "w").close()
            open(os.path.join(folder, "z-last.txt"), "w").close()
            tls = connect_tls()
            try:
                for client in (self.ftp, tls):
                    self.assertEqual(client.nlst("many/*.txt"), ["many/z-last.txt"])
                    self.assertEqual(len(client.nlst("many/n*.dat")), 3000)
            finally:
                tls.close()
        finally:
            shutil.rmtree(folder)

    def test_sizes_of_five_gib(self):
        self.assertEqual(self.ftp.sendcmd("SIZE huge.bin"), "213 %d" % FIVE_GIB)
        lines = []
        self.ftp.retrlines("LIST", lines.append)
        huge = [line for line in lines if line.endswith(" huge.bin")]
        self.assertEqual(len(huge), 1)
        self.assertEqual(LIST_LINE.match(huge[0]).group(5), str(FIVE_GIB))

    def test_listing_lines_and_names(self):
        ftp = self.ftp
        lines = []
        ftp.retrlines("LIST", lines.append)
        entries = {}
        for line in lines:
            match = LIST_LINE.match(line)
            self.assertIsNotNone(match, "not a listing line: %r" % line)
            self.assertEqual(match.group(3), "bob")
            self.assertEqual(match.group(4), "bob")
            entries[match.group(9)] = match
        self.assertNotIn(".", entries)
        self.assertNotIn("..", entries)
        self.assertEqual(entries["sub"].group(1) + entries["sub"].group(2), "drwxrwxrwx")
        self.assertEqual(entries["huge.bin"].group(1) + entries["huge.bin"].group(2), "-rw-rw-rw-")
        # A link to where the account has no right lists as the link, not as what it leads to.
        self.assertEqual(entries["etc-link"].group(1) + entries["etc-link"].group(2), "lrwxrwxrwx")
        self.assertEqual(int(entries["etc-link"].group(5)), len("/etc"))
        self.assertEqual(sorted(ftp.nlst()), sorted(os.listdir(WORLD.home)))
        # A path argument is listed with its own rights; options are skipped.
        lines = []
        ftp.retrlines("LIST -la readonly", lines.append)
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("-r--r--r--   1 bob    bob     8 "), lines[0])
        self.assertEqual(sorted(ftp.nlst("sub")), ["in-sub.txt", "inner"])
        self.assertEqual(ftp.cwd("sub"), '250 Path changed to "/sub"')
        self.assertEqual(sorted(ftp.nlst()), ["in-sub.txt", "inner"])
        # A file named alone is listed alone; NLST gives it back as it was named.
        lines = []
        ftp.retrlines("LIST in-sub.txt", lines.append)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(LIST_LINE.match(lines[0]).group(9), "in-sub.txt")
        self.assertEqual(ftp.nlst("../sub/in-sub.txt"), ["../sub/in-sub.txt"])

    def test_parent_steps_and_names_with_dots(self):
        ftp = self.ftp
        os.makedirs(home_path("dots"), exist_ok=True)
        self.addCleanup(shutil.rmtree, home_path("dots"), True)
        text = b"a name with three dots\n"
        with open(home_path("dots", "Wait... what.txt"), "wb") as f:
            f.write(text)
        ftp.cwd("/sub/inner")
        self.assertEqual(ftp.cwd("../.."), '250 Path changed to "/"')
        self.assertEqual(ftp.cwd("sub/inner/../inner/."), '250 Path changed to "/sub/inner"')
        self.assertEqual(ftp.cwd(".."), '250 Path changed to "/sub"')
        self.assertEqual(download(ftp, "../dots/Wait... what.txt"), text)
        self.assertEqual(ftp.size("/dots/Wait... what.txt"), len(text))
        self.assertEqual(ftp.size("inner/../in-sub.txt"), len(b"in sub\n"))
        lines = []
        ftp.retrlines("LIST /dots/Wait... what.txt", lines.append)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(LIST_LINE.match(lines[0]).group(9), "Wait... what.txt")
        ftp.storbinary("STOR ../dots/a..b", io.BytesIO(b"ab"))
        self.assertEqual(read_home("dots", "a..b"), b"ab")
        self.assertEqual(ftp.pwd(), "/sub")


class TransferTest(unittest.TestCase):
    def round_trips(self, ftp, tag):
        for size in SIZES:
            for passive in (True, False):
                with self.subTest(size=size, passive=passive):
                    ftp.set_pasv(passive)
                    name = "%s-%d-%s.bin" % (tag, size, "pasv" if passive else "port")
                    data = payload(size, name)
                    self.assertEqual(ftp.storbinary("STOR " + name, io.BytesIO(data)), "226 Closing data connection")
                    self.assertEqual(read_home(name), data)
                    self.assertEqual(download(ftp, name), data)
                    os.remove(home_path(name))

    def test_plain_round_trips(self):
        ftp = connect()
        self.addCleanup(ftp.close)
        self.round_trips(ftp, "plain")

    def test_protected_round_trips_and_listing(self):
        started = time.time()
        ftp = connect_tls()
        self.addCleanup(ftp.close)
        self.assertIn("sub", ftp.nlst())
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertTrue(all(LIST_LINE.match(line) for line in lines))
        self.round_trips(ftp, "tls")
        # Every transfer ends on the server's close_notify: nothing waits for a time-out.
        self.assertLess(time.time() - started, 60)
        with self.assertRaisesRegex(ftplib.error_perm, "^503"):
            ftp.sendcmd("AUTH TLS")

    def test_two_passive_commands_reuse_one_data_connection(self):
        ftp = connect()
        self.addCleanup(ftp.close)
        first = pasv_port(ftp.sendcmd("PASV").encode())
        second = pasv_port(ftp.sendcmd("PASV").encode())
        self.assertNotEqual(first, second)
        with socket.create_connection(("127.0.0.1", second), timeout=TIMEOUT) as data:
            ftp.sendcmd("TYPE I")
            self.assertTrue(ftp.sendcmd("RETR sub/in-sub.txt").startswith("150 "))
            received = b""
            while chunk := data.recv(4096):
                received += chunk
        self.assertEqual(received, b"in sub\n")
        self.assertEqual(ftp.voidresp(), "226 Closing data connection")

    def test_pasv_with_every_port_it_tries_taken_logs_one_line(self):
        """The ports one PASV tries, all held by another program: the client gets its 550 and the log one line
        with the last port's reason, not one line per port."""
        ftp = connect()
        self.addCleanup(ftp.close)
        port = pasv_port(ftp.sendcmd("PASV").encode())
        ftp.close()
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(PASSIVE_PORT_ATTEMPTS):
            port = port + 1 if port < LAST_PASSIVE_PORT else FIRST_PASSIVE_PORT
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT, as the server binds
            try:
                sock.bind(("127.0.0.1", port))
                sock.listen(1)
                held.append(sock)
            except OSError:
                sock.close()  # taken already, by someone else
        before = WORLD.server.log().count(b"Could not listen on address")
        ftp = connect()
        self.addCleanup(ftp.close)
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.sendcmd("PASV")
        self.assertTrue(str(refused.exception).startswith("550"), refused.exception)
        self.assertEqual(ftp.sendcmd("NOOP")[:3], "200")
        ftp.close()

        def failures():
            return [line for line in WORLD.server.log().split(b"\n") if b"Could not listen on address" in line]
        self.assertTrue(wait_until(lambda: len(failures()) > before, 10), "no line for the failed PASV")
        time.sleep(0.5)  # any further line would be written by now
        lines = failures()
        self.assertEqual(len(lines) - before, 1, lines[before:before + 3])
        self.assertIn(b"127.0.0.1 and port: %d because the combination is already in use" % port, lines[-1])

    def test_many_small_transfers_in_one_session_start_no_thread(self):
        ftp = connect()
        self.addCleanup(ftp.close)
        ftp.voidcmd("TYPE I")
        tasks = os.path.join("/proc", str(WORLD.server.proc.pid), "task")
        seen = []
        for i in range(30):
            with self.subTest(transfer=i):
                with ftp.transfercmd("RETR sub/in-sub.txt") as data:
                    seen.append(set(os.listdir(tasks)))  # while the data connection is served
                    received = b""
                    while chunk := data.recv(4096):
                        received += chunk
                self.assertEqual(received, b"in sub\n")
                self.assertEqual(ftp.voidresp(), "226 Closing data connection")
        # The data connections of a session are served by one kept thread, not one each.
        self.assertEqual(set().union(*seen), seen[0])

    def test_refused_transfers_answer_550_before_any_150(self):
        ftp = connect()
        self.addCleanup(ftp.close)
        cases = [("RETR sub", "550 File does not exist"), ("RETR missing.bin", "550 File does not exist"),
                 ("RETR sub/*.txt", "550 File does not exist"), ("RETR etc-link/passwd", "550 File does not exist"),
                 ("STOR no/such/folder/x.bin", "550 Permissions not sufficient to store"),
                 ("STOR readonly/new.bin", "550 Permissions not sufficient to store"),
                 ("STOR sub", "550 Permissions not sufficient to store"),
                 ("STOR a*.bin", "550 Permissions not sufficient to store")]
        for command, reply in cases:
            with self.subTest(command=command):
                ftp.sendcmd("PASV")
                with self.assertRaisesRegex(ftplib.error_perm, "^" + re.escape(reply)):
                    ftp.sendcmd(command)
        # The data connection left by those PASV commands still serves the next transfer.
        self.assertEqual(download(ftp, "sub/in-sub.txt"), b"in sub\n")

    def started_transfer(self, sock, command):
        """Logs in on a raw control connection, opens a passive data connection and starts command."""
        for line in (b"USER bob", b"PASS " + PASSWORD.encode(), b"TYPE I", b"PASV"):
            sock.sendall(line + b"\r\n")
            reply = read_reply(sock)
        data = socket.create_connection(("127.0.0.1", pasv_port(reply)), timeout=TIMEOUT)
        sock.sendall(command + b"\r\n")
        self.assertTrue(read_reply(sock).startswith(b"150 "))
        return data

    @staticmethod
    def reset(data):
        data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        data.close()

    def test_reset_data_connection_ends_with_426(self):
        sock, _ = raw_control()
        with sock:
            data = self.started_transfer(sock, b"RETR huge.bin")
            self.assertTrue(data.recv(65536))
            self.reset(data)
            self.assertEqual(read_reply(sock), b"426 Connection closed; transfer aborted\r\n")

    def test_reset_upload_keeps_every_byte_that_arrived(self):
        sent = payload(300000, "cut short")  # more than a file block, and not a multiple of one
        sock, _ = raw_control()
        with sock:
            data = self.started_transfer(sock, b"STOR cut.bin")
            data.sendall(sent)
            deadline = time.time() + TIMEOUT  # the server has every byte once the socket's queue is empty
            while time.time() < deadline and int.from_bytes(fcntl.ioctl(data, termios.TIOCOUTQ, b"\0" * 4),
                                                             "little") > 0:
                time.sleep(0.01)
            time.sleep(1)  # and reads what its socket holds well within this
            self.reset(data)
            self.assertEqual(read_reply(sock), b"426 Connection closed; transfer aborted\r\n")
            self.assertEqual(read_home("cut.bin"), sent)

    def test_an_upload_whose_data_connection_fails_leaves_the_file_as_it_was(self):
        kept = payload(100000, "kept whole")
        for name in ("keep.bin", "never.bin"):
            self.addCleanup(lambda path=home_path(name): os.path.exists(path) and os.remove(path))

        def reply_after(ftp):
            try:
                return ftp.getresp()
            except ftplib.Error as e:
                return str(e)

        def tls_data_without_tls(ftp, target):
            port = ftplib.parse227(ftp.sendcmd("PASV"))[1]
            ftp.putcmd("STOR " + target)
            self.assertTrue(reply_after(ftp).startswith("150 "))
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as data:
                data.sendall(b"plain bytes, no TLS handshake\r\n" * 100)
            return reply_after(ftp)

        def port_refused(ftp, target):
            port = free_port()
            ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
            ftp.putcmd("STOR " + target)
            self.assertTrue(reply_after(ftp).startswith("150 "))
            return reply_after(ftp)

        def never_connected(ftp, target):
            ftp.sendcmd("PASV")
            ftp.putcmd("STOR " + target)
            return reply_after(ftp)  # the client goes away without a data connection

        def empty(ftp, target):
            return ftp.storbinary("STOR " + target, io.BytesIO(b""))

        cases = [("PROT P, data without TLS", connect_tls, tls_data_without_tls, "keep.bin", "426 ", kept),
                 ("PORT that nobody accepts", connect, port_refused, "keep.bin", "426 ", kept),
                 ("PORT that nobody accepts, new file", connect, port_refused, "never.bin", "426 ", None),
                 ("PASV never connected", connect, never_connected, "keep.bin", "150 ", kept),
                 ("empty upload", connect, empty, "keep.bin", "226 ", b""),
                 ("empty upload under PROT P", connect_tls, empty, "keep.bin", "226 ", b"")]
        for name, connected, run, target, reply, content in cases:
            with self.subTest(name):
                with open(home_path("keep.bin"), "wb") as f:
                    f.write(kept)
                ftp = connected()
                try:
                    self.assertTrue(run(ftp, target).startswith(reply))
                    if content is None:
                        self.assertFalse(os.path.exists(home_path(target)))
                    else:
                        self.assertEqual(read_home(target), content)
                finally:
                    ftp.close()

    def test_downloads_are_byte_for_byte_from_the_first_byte(self):
        """REST is not served and TYPE A changes nothing: every RETR sends the whole file as stored."""
        text = b"line one\nline two\r\nbare cr\r" + payload(600000, "type a") + b"\n"
        with open(home_path("text.txt"), "wb") as f:
            f.write(text)
        self.addCleanup(os.remove, home_path("text.txt"))
        ftp = connect()
        self.addCleanup(ftp.close)
        with self.assertRaisesRegex(ftplib.error_perm, "^502 "):
            ftp.sendcmd("REST 100")
        self.assertEqual(download(ftp, "text.txt"), text)
        ftp.sendcmd("TYPE A")
        with self.assertRaisesRegex(ftplib.error_perm, "^502 "):
            ftp.sendcmd("REST 5")
        out = io.BytesIO()
        with ftp.transfercmd("RETR text.txt") as data:  # ftplib's retrlines would rewrite line ends
            while chunk := data.recv(65536):
                out.write(chunk)
        self.assertEqual(ftp.voidresp(), "226 Closing data connection")
        self.assertEqual(out.getvalue(), text)

    def test_download_cut_short_by_the_client_then_the_next_one_is_whole(self):
        """A client that closes the data connection mid-file and sends ABOR gets 426, then 502 for the
        ABOR; nothing of the cut download reaches the next transfer."""
        data_bytes = payload(5 * 1024 * 1024 + 3, "after abort")
        with open(home_path("after.bin"), "wb") as f:
            f.write(data_bytes)
        self.addCleanup(os.remove, home_path("after.bin"))
        sock, _ = raw_control()
        with sock:
            data = self.started_transfer(sock, b"RETR huge.bin")
            self.assertTrue(data.recv(65536))
            sock.sendall(b"ABOR\r\n")
            data.close()
            replies = b""
            while replies.count(b"\r\n") < 2:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, replies)
                replies += chunk
            self.assertTrue(replies.startswith(b"426 Connection closed; transfer aborted\r\n502 "), replies)
            sock.sendall(b"PASV\r\n")
            with socket.create_connection(("127.0.0.1", pasv_port(read_reply(sock))), timeout=TIMEOUT) as data:
                sock.sendall(b"RETR after.bin\r\n")
                self.assertTrue(read_reply(sock).startswith(b"150 "))
                received = bytearray()
                while chunk := data.recv(1 << 20):
                    received += chunk
            self.assertEqual(read_reply(sock), b"226 Closing data connection\r\n")
            self.assertTrue(bytes(received) == data_bytes, "the second download differs")

    def test_a_client_that_stops_reading_costs_no_memory(self):
        def stalled_growth(data):
            self.assertTrue(data.recv(65536))
            time.sleep(0.5)  # the socket buffers fill
            before = WORLD.server.resident_kib()
            time.sleep(2)
            return WORLD.server.resident_kib() - before

        sock, _ = raw_control()
        with sock:
            data = self.started_transfer(sock, b"RETR huge.bin")
            plain = stalled_growth(data)
            self.reset(data)
            self.assertEqual(read_reply(sock), b"426 Connection closed; transfer aborted\r\n")
        ftp = connect_tls()
        self.addCleanup(ftp.close)
        data = ftp.transfercmd("RETR huge.bin")
        protected = stalled_growth(data)
        self.reset(data)
        with self.assertRaisesRegex(ftplib.error_temp, "^426 "):
            ftp.voidresp()
        for grown in (plain, protected):
            self.assertLess(grown, 16 * 1024, "ornixd grew by %d KiB while its client read nothing" % grown)


class TlsTest(unittest.TestCase):
    def test_implicit_ftps_with_curl(self):
        url = "ftps://bob:%s@127.0.0.1:%d/" % (PASSWORD, WORLD.ports["implicit"])
        result = run_tool(["curl", "-sS", "--ssl-reqd", "-k", url])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("sub", [line.split(" ")[-1] for line in result.stdout.decode().splitlines()])
        result = run_tool(["curl", "-sS", "--ssl-reqd", "-k", url + "sub/in-sub.txt"])
        self.assertEqual(result.stdout, b"in sub\n")
        data = payload(200000, "implicit")
        result = subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", "-T", "-", url + "implicit-up.bin"],
                                input=data, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_home("implicit-up.bin"), data)
        os.remove(home_path("implicit-up.bin"))

    def test_protected_downloads_arrive_whole_with_curl(self):
        # Sizes around the server's 256 KiB file blocks and 16 KiB records.
        for size in (0, 16384, 262144, 262145, 5 * 1024 * 1024 + 12345):
            with self.subTest(size=size):
                name = "prot-p-%d.bin" % size
                data = payload(size, name)
                with open(home_path(name), "wb") as f:
                    f.write(data)
                url = "ftp://bob:%s@127.0.0.1:%d/%s" % (PASSWORD, WORLD.ports["ftp"], name)
                result = run_tool(["curl", "-sS", "--ssl-reqd", "-k", url])
                os.remove(home_path(name))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout == data, "%d of %d bytes came" % (len(result.stdout), size))

    def test_small_protected_uploads_cost_about_what_downloads_cost(self):
        # An upload under PROT P gets no answer until its end: nothing may leave its client waiting for an
        # ACK or the server waiting for more after the client's close_notify. Uploads and downloads take
        # turns in one session, so a busy machine slows both alike; medians are compared, not times.
        ftp = connect_tls()
        self.addCleanup(ftp.close)
        for size in (100, 10000):  # one short record; a record that fills a whole receive
            with self.subTest(size=size):
                name = "timed-%d.bin" % size
                data = payload(size, name)
                uploads, downloads = [], []
                for _ in range(20):
                    started = time.monotonic()
                    ftp.storbinary("STOR " + name, io.BytesIO(data))
                    uploads.append(time.monotonic() - started)
                    started = time.monotonic()
                    self.assertEqual(download(ftp, name), data)
                    downloads.append(time.monotonic() - started)
                os.remove(home_path(name))
                up, down = statistics.median(uploads), statistics.median(downloads)
                self.assertLessEqual(up, 3 * down, "median upload %.1f ms, download %.1f ms" % (1000 * up, 1000 * down))

    def test_explicit_ftps_with_curl(self):
        url = "ftp://bob:%s@127.0.0.1:%d/sub/in-sub.txt" % (PASSWORD, WORLD.ports["explicit"])
        result = run_tool(["curl", "-sS", "--ssl-reqd", "-k", url])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"in sub\n")

    def test_explicit_domain_wants_auth_before_user(self):
        ftp = connect(WORLD.ports["explicit"], login=False)
        self.addCleanup(ftp.close)
        with self.assertRaisesRegex(ftplib.error_perm, "^503 Send AUTH first"):
            ftp.sendcmd("USER bob")
        self.assertEqual(ftp.sendcmd("NOOP"), "200 Command okay")

    def test_s_client_shows_the_chain(self):
        result = run_tool(["openssl", "s_client", "-starttls", "ftp", "-showcerts",
                           "-connect", "127.0.0.1:%d" % WORLD.ports["ftp"]])
        text = result.stdout.decode(errors="replace")
        self.assertRegex(text, r" 0 s:\s*CN\s*=\s*ornix-test-server")
        self.assertRegex(text, r" 1 s:\s*CN\s*=\s*Ornix Test CA")

    def test_tls_refused_where_there_is_none(self):
        for port in (WORLD.ports["notls"], WORLD.ports["nocert"]):
            with self.subTest(port=port):
                ftp = connect(port)
                self.addCleanup(ftp.close)
                with self.assertRaisesRegex(ftplib.error_perm, "^534 AUTH command has been disabled"):
                    ftp.sendcmd("AUTH TLS")
                ftp.sendcmd("PBSZ 0")
                with self.assertRaisesRegex(ftplib.error_perm, "^534 PROT command has been disabled"):
                    ftp.sendcmd("PROT P")
                # The session goes on in the clear.
                self.assertEqual(download(ftp, "sub/in-sub.txt"), b"in sub\n")


class CurlAndLftpTest(unittest.TestCase):
    def url(self, path=""):
        return "ftp://bob:%s@127.0.0.1:%d/%s" % (PASSWORD, WORLD.ports["ftp"], path)

    def test_curl_list_download_upload_quote_and_time(self):
        work = tempfile.mkdtemp(dir=WORLD.root)
        result = run_tool(["curl", "-sS", self.url()])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(all(LIST_LINE.match(line) for line in result.stdout.decode().splitlines()))
        local = os.path.join(work, "up.bin")
        data = payload(100000, "curl")
        with open(local, "wb") as f:
            f.write(data)
        result = run_tool(["curl", "-sS", "--ssl-reqd", "-k", "--ftp-create-dirs", "-T", local, self.url("curl/")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_home("curl", "up.bin"), data)
        connect().sendcmd("MDTM 20040105090703 curl/up.bin")
        fetched = os.path.join(work, "fetched.bin")
        result = run_tool(["curl", "-sS", "-R", "-o", fetched, self.url("curl/up.bin")])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(fetched, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(fetched).st_mtime, calendar.timegm((2004, 1, 5, 9, 7, 3, 0, 0, 0)))
        with open(home_path("curl", "gone.bin"), "w") as f:
            f.write("x")
        result = run_tool(["curl", "-sS", "-o", os.devnull, self.url("curl/"),
                           "-Q", "RNFR curl/up.bin", "-Q", "RNTO curl/renamed.bin", "-Q", "DELE curl/gone.bin"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(home_path("curl"))), ["renamed.bin"])
        shutil.rmtree(home_path("curl"))

    def test_lftp_mirror_both_ways(self):
        source = os.path.join(WORLD.root, "mirror-source")
        os.makedirs(os.path.join(source, "a", "b"))
        for name, size in (("top.bin", 8193), ("a/mid.bin", 300000), ("a/b/empty.bin", 0), ("a/b/deep.txt", 12)):
            with open(os.path.join(source, name), "wb") as f:
                f.write(payload(size, name))
        back = os.path.join(WORLD.root, "mirror-back")
        script = ("set ssl:verify-certificate no; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                  "set net:max-retries 1; open -u bob,%s ftp://127.0.0.1:%d; mirror -R %s /mirrored; "
                  "mirror /mirrored %s" % (PASSWORD, WORLD.ports["ftp"], source, back))
        result = run_tool(["lftp", "-c", script])
        self.assertEqual(result.returncode, 0, result.stderr)
        for copy in (home_path("mirrored"), back):
            with self.subTest(copy=copy):
                self.assert_same_tree(source, copy)
        # lftp gives the folders it makes the modes the listing shows: they must stay enterable.
        for folder in (back, os.path.join(back, "a"), os.path.join(back, "a", "b")):
            self.assertTrue(os.stat(folder).st_mode & stat.S_IXUSR, oct(os.stat(folder).st_mode))
        # lftp's rmdir of a folder that holds files fails and removes nothing.
        result = run_tool(["lftp", "-c", "set net:max-retries 1; open -u bob,%s ftp://127.0.0.1:%d; rmdir mirrored/a"
                           % (PASSWORD, WORLD.ports["ftp"])])
        self.assertNotEqual(result.returncode, 0)
        self.assert_same_tree(source, home_path("mirrored"))
        shutil.rmtree(home_path("mirrored"))

    def test_lftp_mv_tells_why_it_fails(self):
        with open(home_path("mv-from.txt"), "w") as f:
            f.write("mv")
        for name in ("mv-from.txt", "mv-to.txt"):
            self.addCleanup(lambda path=home_path(name): os.path.exists(path) and os.remove(path))
        open_line = ("set ssl:verify-certificate no; set net:max-retries 1; open -u bob,%s ftp://127.0.0.1:%d; "
                     % (PASSWORD, WORLD.ports["ftp"]))
        result = run_tool(["lftp", "-c", open_line + "mv nosuch.txt mv-to.txt"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"550 File does not exist or is inaccessible", result.stderr)
        result = run_tool(["lftp", "-c", open_line + "mv mv-from.txt mv-to.txt"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_home("mv-to.txt"), b"mv")
        self.assertFalse(os.path.exists(home_path("mv-from.txt")))

    def test_ncftpget_and_wget_fetch_a_tree_with_its_times(self):
        """Both read the LIST lines to walk the tree; wget takes the times from them, ncftpget from MDTM."""
        tree = home_path("timed")
        self.addCleanup(shutil.rmtree, tree, True)
        recent = (int(time.time()) // 60 - 60) * 60  # an hour ago, on the minute
        old = calendar.timegm((2019, 3, 5, 9, 38, 0, 0, 0, 0))
        files = {"old.txt": (old, b"old"), os.path.join("sub", "recent.bin"): (recent, payload(9000, "recent")),
                 os.path.join("sub", "deeper", "Wait... what.txt"): (recent, b"dots")}
        for name, (stamp, data) in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(tree, name), (stamp, stamp))
        work = tempfile.mkdtemp(dir=WORLD.root)
        os.makedirs(os.path.join(work, "ncftp"))
        result = run_tool(["ncftpget", "-T", "-R", "-V", "-t", str(TIMEOUT), "-u", "bob", "-p", PASSWORD,
                           "-P", str(WORLD.ports["ftp"]), "127.0.0.1", os.path.join(work, "ncftp"), "/timed"])
        self.assertEqual(result.returncode, 0, result.stderr)
        wget_env = dict(os.environ, TZ="UTC")  # wget reads the listing's times as local times
        result = run_tool(["wget", "-q", "-r", "-nH", "-T", str(TIMEOUT), "-t", "1", "-P", os.path.join(work, "wget"),
                           "ftp://bob:%s@127.0.0.1:%d/timed/" % (PASSWORD, WORLD.ports["ftp"])], env=wget_env)
        self.assertEqual(result.returncode, 0, result.stderr)
        for client in ("ncftp", "wget"):
            for name, (stamp, data) in files.items():
                with self.subTest(client=client, name=name):
                    path = os.path.join(work, client, "timed", name)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data)
                    got = int(os.stat(path).st_mtime)
                    if client == "wget" and time.gmtime(stamp).tm_year != time.gmtime().tm_year:
                        stamp -= stamp % 86400  # a listing shows an earlier year's date only
                    self.assertEqual(got, stamp, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(got)))

    def test_inetutils_ftp_script_with_n_logs_in_lists_and_downloads(self):
        """`ftp -n` sends SYST before the script's USER; both plain FTP and optional TLS take the login."""
        with open(home_path("sub", "in-sub.txt"), "rb") as f:
            expected = f.read()
        for name in ("notls", "ftp"):
            with self.subTest(domain=name):
                work = tempfile.mkdtemp(dir=WORLD.root)
                script = "user bob %s\ncd sub\nls\nget in-sub.txt\nbye\n" % PASSWORD
                result = subprocess.run(["ftp", "-n", "-v", "127.0.0.1", str(WORLD.ports[name])], input=script.encode(),
                                        capture_output=True, timeout=60, cwd=work)
                output = result.stdout.decode(errors="replace")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("230 User logged in, proceed", output)
                self.assertTrue(any(LIST_LINE.match(line) and line.endswith(" in-sub.txt")
                                    for line in output.splitlines()), output)
                self.assertNotIn("Not connected", output + result.stderr.decode(errors="replace"))
                with open(os.path.join(work, "in-sub.txt"), "rb") as f:
                    self.assertEqual(f.read(), expected)

    def assert_same_tree(self, left, right):
        comparison = filecmp.dircmp(left, right)
        self.assertEqual((comparison.left_only, comparison.right_only), ([], []))
        _, mismatch, errors = filecmp.cmpfiles(left, right, comparison.common_files, shallow=False)
        self.assertEqual((mismatch, errors), ([], []))
        for sub in comparison.common_dirs:
            self.assert_same_tree(os.path.join(left, sub), os.path.join(right, sub))


class SecurityTest(LoggedInTest):
    def test_paths_stay_inside_what_the_account_may_use(self):
        ftp = self.ftp
        secret = "../outside/secret.txt"
        # Names that try to leave the home, or to reach a folder no right was given for.
        # ".." takes away the step before it and stops at the home.
        cases = [("CWD ..", "250"), ("CWD ../..", "250"), ("CWD /..", "250"), ("CWD ../x", "550"),
                 ("CWD ..\\..", "250"), ("CWD /C:/", "550"), ("CWD /C:/etc", "550"), ("CWD /etc-link", "550"),
                 ("CWD huge.bin", "550"), ("RETR " + secret, "550"), ("RETR ..\\outside\\secret.txt", "550"),
                 ("RETR /../outside/secret.txt", "550"), ("RETR /etc-link/passwd", "550"),
                 ("RETR /C:/etc/passwd", "550"), ("SIZE /etc-link/passwd", "550"), ("MDTM /C:/etc/passwd", "550"),
                 ("MKD /etc-link/new", "550"), ("DELE /etc-link/passwd", "550"), ("DELE /../" + secret, "550"),
                 ("RNFR /etc-link/passwd", "550"), ("STOR /etc-link/new.txt", "550")]
        for command, code in cases:
            with self.subTest(command=command):
                ftp.cwd("/sub")
                if command.startswith(("RETR", "STOR")):
                    ftp.sendcmd("PASV")
                try:
                    reply = ftp.sendcmd(command)
                except ftplib.error_perm as error:
                    reply = str(error)
                self.assertTrue(reply.startswith(code), reply)
                self.assertFalse(ftp.pwd().startswith("/.."), ftp.pwd())
        self.assertTrue(os.path.exists(os.path.join(WORLD.outside, "secret.txt")))
        self.assertTrue(os.path.exists("/etc/passwd"))
        self.assertEqual(ftp.nlst("etc-link"), [])

    def test_a_nul_in_an_argument_acts_on_nothing(self):
        # Cut at the NUL, each would act on another name than the one sent.
        ftp = self.ftp
        log_before = len(WORLD.server.log())
        for command in (b"SIZE /sub/in-sub.txt\0.x", b"CWD sub\0/../..", b"RETR sub/in-sub.txt\0.x",
                        b"STOR sub/nul-made.txt\0.x", b"MKD nul-made\0/x", b"DELE sub/in-sub.txt\0.x"):
            with self.subTest(command=command):
                if command.startswith((b"RETR", b"STOR")):
                    ftp.sendcmd("PASV")
                ftp.sock.sendall(command + b"\r\n")  # sendcmd would refuse the NUL itself
                with self.assertRaisesRegex(ftplib.error_perm, "^501 Syntax error in parameters or arguments"):
                    ftp.getresp()
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(read_home("sub", "in-sub.txt"), b"in sub\n")
        self.assertFalse(os.path.exists(home_path("sub", "nul-made.txt")))
        self.assertFalse(os.path.exists(home_path("nul-made")))
        self.assertNotIn(b"begins", WORLD.server.log()[log_before:])
        self.assertEqual(download(ftp, "sub/in-sub.txt"), b"in sub\n")

    def test_tree_rights_and_wildcards(self):
        ftp = self.ftp
        cases = ["RMD tree", "RNFR tree", "RMD *", "MKD new*", "RNFR s*", "CWD s*",
                 "MDTM 20040105090703 sub", "MDTM 2004 huge.bin", "STOR *", "STOR new?.txt"]
        for command in cases:
            with self.subTest(command=command):
                if command.startswith("STOR"):
                    ftp.sendcmd("PASV")
                with self.assertRaisesRegex(ftplib.error_perm, "^550"):
                    ftp.sendcmd(command)
        self.assertTrue(os.path.exists(home_path("tree", "locked", "keep.txt")))
        ftp.sendcmd("RNFR sub")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            ftp.sendcmd("RNTO tree/locked/sub")

    def test_port_must_name_the_client_itself(self):
        for argument in ("127,0,0,2,4,1", "10,0,0,1,4,1", "127,0,0,1,0,0", "127,0,0,1,4", "127,0,0,1,256,1",
                         "127.0.0.1,4,1", "0127,0,0,1,4,1", "127,0,0,1,4,1,9"):
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(ftplib.error_perm, "^501"):
                    self.ftp.sendcmd("PORT " + argument)

    def test_passive_data_only_from_the_control_peer(self):
        ftp = self.ftp
        ftp.sendcmd("TYPE I")
        port = pasv_port(ftp.sendcmd("PASV").encode())
        intruder = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
        time.sleep(0.2)
        data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.assertTrue(ftp.sendcmd("RETR readonly/r.txt").startswith("150"))
        received = b""
        while chunk := data.recv(4096):
            received += chunk
        data.close()
        self.assertEqual(received, b"read me\n")
        self.assertEqual(ftp.voidresp(), "226 Closing data connection")
        try:
            self.assertEqual(intruder.recv(100), b"")
        except ConnectionResetError:
            pass
        intruder.close()

    def test_block_listed_client_gets_nothing(self):
        sock = socket.create_connection(("127.0.0.1", WORLD.ports["ftp"]), timeout=TIMEOUT,
                                        source_address=("127.0.0.3", 0))
        with sock:
            try:
                self.assertEqual(sock.recv(100), b"")
            except ConnectionResetError:
                pass


class WriteFailureTest(unittest.TestCase):
    """An upload whose file cannot be written to the end fails with 426, never 226."""

    LIMIT = 1024 * 1024

    def setUp(self):
        self.root = scratch_folder(self, "ornixd-fsize-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.port = free_port()
        lines = domain_record("Small files", self.port, 15, accounts=[("bob", self.home, [(self.home, EVERYTHING)])])

        def limit_file_size():
            # Writes past the limit fail with EFBIG instead of ending the process.
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

        self.server = Server(lines, os.path.join(self.root, "program"), preexec=limit_file_size)
        self.addCleanup(self.server.close)

    def test_failed_write_ends_with_426(self):
        ftp = connect(self.port)
        self.addCleanup(ftp.close)
        conn = ftp.transfercmd("STOR big.bin")
        try:
            conn.sendall(payload(3 * self.LIMIT, "too big"))
        except OSError:
            pass  # the server may close the data connection before everything is sent
        conn.close()
        with self.assertRaisesRegex(ftplib.error_temp, "^426 Connection closed; transfer aborted"):
            ftp.voidresp()
        # The session goes on.
        self.assertEqual(ftp.storbinary("STOR small.bin", io.BytesIO(b"fits")), "226 Closing data connection")


class NoopTimer(threading.Thread):
    """A neighbour's session that sends NOOP after NOOP until stopped and keeps the longest wait for a reply."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ftp = connect()
        self.longest = 0.0
        self.answered = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            start = time.monotonic()
            try:
                self.ftp.voidcmd("NOOP")
            except (OSError, ftplib.Error):
                self.longest = float("inf")  # not answered at all
                return
            self.longest = max(self.longest, time.monotonic() - start)
            self.answered += 1
            time.sleep(0.005)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join(TIMEOUT)
        self.ftp.close()


class BigFolderTest(unittest.TestCase):
    """A folder of 60,000 entries: its listing is made only as a data connection takes it, so LISTs whose data
    connection never opens cost ornixd next to nothing, and a neighbour's NOOP is answered at once meanwhile."""
    ENTRIES = 60000
    SESSIONS = 20

    @classmethod
    def setUpClass(cls):
        cls.names = empty_files(cls, home_path("big"), cls.ENTRIES)

    def test_listings_cost_only_what_their_data_connection_takes(self):
        with NoopTimer() as neighbour:
            before = WORLD.server.resident_kib()
            sessions = []
            try:
                for _ in range(self.SESSIONS):
                    sock, _ = raw_control()
                    sessions.append(sock)
                    for line in (b"USER bob", b"PASS " + PASSWORD.encode(), b"PASV"):
                        sock.sendall(line + b"\r\n")
                        read_reply(sock)
                for sock in sessions:
                    sock.sendall(b"LIST big\r\n")
                for sock in sessions:
                    self.assertTrue(read_reply(sock).startswith(b"150 "))
                grown = WORLD.server.resident_kib() - before
            finally:
                for sock in sessions:
                    sock.close()
            # Whole listings, plain and under PROT P, with all their names in order.
            lines = []
            with connect() as ftp:
                ftp.retrlines("LIST big", lines.append)
            with connect_tls() as ftp:
                names = ftp.nlst("big")
        self.assertLess(grown, 40 * 1024, "%d LISTs without a data connection grew ornixd by %d KiB"
                        % (self.SESSIONS, grown))
        self.assertEqual([LIST_LINE.match(line).group(9) for line in lines], self.names)
        self.assertEqual(names, self.names)
        self.assertGreater(neighbour.answered, 0)
        self.assertLess(neighbour.longest, 1.0, "a neighbour's NOOP waited %.2f s" % neighbour.longest)


class SystemAccountTest(unittest.TestCase):
    """A system account logged on through PAM (pam_wrapper, nss_wrapper): what it uploads is its own."""

    UID = 2101

    def setUp(self):
        self.root = scratch_folder(self, "ornixd-pam-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home", "sysuser")
        os.makedirs(self.home)
        if os.geteuid() == 0:
            os.chown(self.home, self.UID, self.UID)
        else:
            os.chmod(self.home, 0o777)  # the server writes as itself; the user's rights come from the mode
        env = system_account_env(self.root, "sysuser", self.UID, self.home)
        if env is None:
            self.skipTest("pam_wrapper and nss_wrapper are not installed")
        self.port = free_port()
        lines = domain_record("System", self.port, 15, kind=11)
        self.server = Server(lines, os.path.join(self.root, "program"), env)
        self.addCleanup(self.server.close)

    def test_uploads_belong_to_the_user(self):
        ftp = connect(self.port, login=False)
        self.addCleanup(ftp.close)
        ftp.login("sysuser", PASSWORD)
        self.assertEqual(ftp.pwd(), "/")
        data = payload(50000, "system")
        ftp.mkd("made")
        ftp.storbinary("STOR made/up.bin", io.BytesIO(data))
        path = os.path.join(self.home, "made", "up.bin")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(download(ftp, "made/up.bin"), data)
        self.assertIn(b"logged into windows account sysuser", self.server.log())
        if os.geteuid() != 0:
            self.skipTest("only root can act as another user")
        self.assertEqual(os.stat(path).st_uid, self.UID)
        self.assertEqual(os.stat(os.path.dirname(path)).st_uid, self.UID)


if __name__ == "__main__":
    unittest.main(verbosity=2)
