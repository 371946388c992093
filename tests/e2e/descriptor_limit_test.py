#!/usr/bin/env python3
"""One account holding every handle it can get, with ornixd under a low descriptor limit: many paramiko
sessions that open folders and files and never close them, and FTP sessions that leave PASV ports open. The
account's part of each share runs out and is refused; beside them a new FTP client of another account is
still greeted, logs in, lists and downloads, and a new SFTP client logs in, lists and downloads; and the log
says once that descriptors ran out."""
import ftplib
import os
import resource
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, World, account, anonymous_off, domain, free_port, keygen,
                       paramiko_sftp, use_system_python)

try:
    import paramiko
except ImportError:
    paramiko = None
    use_system_python()

TIMEOUT = 10
LIMIT = 1024          # ornixd's descriptor limit here, soft and hard
HOLDER_SESSIONS = 2   # paramiko sessions of the holding account: one alone reaches its share
SMALL_HOLDERS = 64    # further paramiko sessions of the holding account, each holding a few handles
SMALL_HANDLES = 4
PASV_SESSIONS = 8     # FTP sessions of the holding account that leave a passive port open


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def start_world(cls, prefix):
    """A World for the test class, stopped with it: its root, its program folder and the program's SSH host key."""
    if paramiko is None:
        raise unittest.SkipTest("python3-paramiko is needed")
    cls.world = World(prefix)
    cls.addClassCleanup(cls.world.close)
    program = os.path.join(cls.world.root, "program")
    os.makedirs(os.path.join(program, "keys"))
    host_key = os.path.join(program, "keys", "rsahostkey.pem")
    keygen(host_key)
    return cls.world.root, program, host_key


class DescriptorLimit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root, program, host_key = start_world(cls, "ornixd-descriptors-")
        cls.holder_home, cls.other_home = os.path.join(root, "holder"), os.path.join(root, "other")
        os.makedirs(os.path.join(cls.holder_home, "sub"))
        os.makedirs(cls.other_home)
        for folder in (cls.holder_home, cls.other_home):
            with open(os.path.join(folder, "hello.txt"), "w") as f:
                f.write("hello\n")
        cls.ftp_port, cls.ssh_port = free_port(), free_port()
        users = (account("holder", cls.holder_home, [(cls.holder_home, EVERYTHING)]) +
                 account("other", cls.other_home, [(cls.other_home, EVERYTHING)]))
        lines = (domain("ftp", cls.ftp_port, 11) + anonymous_off() + users +
                 domain("sftp", cls.ssh_port, 18, keys=[(21, host_key)]) + anonymous_off() + users)
        cls.server = cls.world.serve(lines, program, preexec=low_limit)

    def hold_everything(self, sessions, most=LIMIT):
        """The holder's sessions, each opening folders and files until refused or most are open: the handles
        held and the refusals' texts."""
        held, refusals = 0, []
        files = []
        for _ in range(sessions):
            transport, sftp = paramiko_sftp(self.ssh_port, TIMEOUT, "holder")
            self.addCleanup(transport.close)
            for i in range(most):
                try:
                    if i % 2:
                        files.append(sftp.open("hello.txt", "r"))  # kept: a dropped file closes its handle
                    else:
                        sftp._request(paramiko.sftp.CMD_OPENDIR, "sub")
                except IOError as error:
                    refusals.append(str(error))
                    break
                held += 1
        self.addCleanup(files.clear)
        return held, refusals

    def leave_passive_ports(self, sessions):
        """Logs the holder in sessions times, each leaving a passive port open; the first refusal's reply, or
        None when every PASV was answered 227."""
        for _ in range(sessions):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", self.ftp_port, timeout=TIMEOUT)
            self.addCleanup(ftp.close)
            ftp.login("holder", PASSWORD)
            try:
                ftp.sendcmd("PASV")
            except ftplib.error_perm as error:
                return str(error)
        return None

    def assert_other_lists_and_downloads(self):
        """A new FTP and a new SFTP client of the other account: greeted, logged in, listing and downloading."""
        ftp = ftplib.FTP()
        self.assertTrue(ftp.connect("127.0.0.1", self.ftp_port, timeout=TIMEOUT).startswith("220"))
        try:
            self.assertTrue(ftp.login("other", PASSWORD).startswith("230"))
            self.assertEqual(ftp.nlst(), ["hello.txt"])
            self.assertIn("hello.txt", "\n".join(self.lines(ftp)))
            data = []
            ftp.retrbinary("RETR hello.txt", data.append)
            self.assertEqual(b"".join(data), b"hello\n")
        finally:
            ftp.close()
        transport, sftp = paramiko_sftp(self.ssh_port, TIMEOUT, "other")
        try:
            self.assertEqual(sftp.listdir("."), ["hello.txt"])
            with sftp.open("hello.txt", "r") as f:
                self.assertEqual(f.read(), b"hello\n")
        finally:
            transport.close()

    @staticmethod
    def lines(ftp):
        found = []
        ftp.retrlines("LIST", found.append)
        return found

    def test_a_holding_account_leaves_room_for_new_clients(self):
        self.assertIsNone(self.leave_passive_ports(PASV_SESSIONS))
        # Many sessions holding a few handles each, then sessions holding all they can get.
        small, refusals = self.hold_everything(SMALL_HOLDERS, SMALL_HANDLES)
        self.assertEqual((small, refusals), (SMALL_HOLDERS * SMALL_HANDLES, []))
        held, refusals = self.hold_everything(HOLDER_SESSIONS)
        self.assertEqual(refusals, ["Failure"] * HOLDER_SESSIONS, "every holding session was refused at last")
        self.assertLessEqual(small + held, LIMIT * 3 // 8, "one account holds at most half the handles' share")
        self.assert_other_lists_and_downloads()

        # The holder's passive ports until PASV is refused: its part of the requests' share, not all of it.
        self.assertEqual(self.leave_passive_ports(LIMIT // 8), "550 Requested action not taken")
        self.assert_other_lists_and_downloads()

        log = self.server.log()
        self.assertEqual(log.count(b"Too many open files"), 1, log.decode(errors="replace"))
        self.assertIn(b"Too many open files - an account holds its part of the handles accounts keep open", log)
        self.assertNotIn(b"socket error", log)


class OneNameInTwoDomains(unittest.TestCase):
    """Account u of domain one holds its part of each share; u of domain two, another account with its own
    password and home, still gets its data connections and handles."""

    @classmethod
    def setUpClass(cls):
        root, program, host_key = start_world(cls, "ornixd-descriptors-two-")
        lines = []
        cls.domains = []  # (FTP port, SSH port, password) of u in domain one and two
        for number in (1, 2):
            home = os.path.join(root, "u%d" % number)
            os.makedirs(os.path.join(home, "sub"))
            with open(os.path.join(home, "hello.txt"), "w") as f:
                f.write("hello %d\n" % number)
            password = "%s-%d" % (PASSWORD, number)
            users = account("u", home, [(home, EVERYTHING)], password=password)
            ftp_port, ssh_port = free_port(), free_port()
            lines += (domain("ftp%d" % number, ftp_port, 11) + anonymous_off() + users +
                      domain("sftp%d" % number, ssh_port, 18, keys=[(21, host_key)]) + anonymous_off() + users)
            cls.domains.append((ftp_port, ssh_port, password))
        cls.server = cls.world.serve(lines, program, preexec=low_limit)

    def ftp(self, number):
        ftp_port, _, password = self.domains[number - 1]
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ftp_port, timeout=TIMEOUT)
        self.addCleanup(ftp.close)
        ftp.login("u", password)
        return ftp

    def sftp(self, number):
        _, ssh_port, password = self.domains[number - 1]
        transport, sftp = paramiko_sftp(ssh_port, TIMEOUT, "u", password)
        self.addCleanup(transport.close)
        return sftp

    def test_data_connections_count_per_account(self):
        # Domain one's u: passive ports until refused, half the requests' share.
        passive = 0
        while passive <= LIMIT // 8:
            try:
                self.ftp(1).sendcmd("PASV")
            except ftplib.error_perm as error:
                self.assertEqual(str(error), "550 Requested action not taken")
                break
            passive += 1
        self.assertEqual(passive, LIMIT // 8 // 4, "domain one's u holds half the requests' share")
        # Domain two's u: a passive port, a listing and a download.
        ftp = self.ftp(2)
        self.assertTrue(ftp.sendcmd("PASV").startswith("227"))
        self.assertEqual(ftp.nlst(), ["hello.txt", "sub"])
        data = []
        ftp.retrbinary("RETR hello.txt", data.append)
        self.assertEqual(b"".join(data), b"hello 2\n")

    def test_handles_count_per_account(self):
        # Domain one's u: folder handles until refused, half the handles' share.
        sftp, handles = self.sftp(1), 0
        while handles <= LIMIT:
            try:
                sftp._request(paramiko.sftp.CMD_OPENDIR, "sub")
            except IOError:
                break
            handles += 1
        self.assertEqual(handles, LIMIT * 3 // 8, "domain one's u holds half the handles' share")
        # Domain two's u: a listing, a download and a handle of its own.
        sftp = self.sftp(2)
        self.assertEqual(sorted(sftp.listdir(".")), ["hello.txt", "sub"])
        with sftp.open("hello.txt", "r") as f:
            self.assertEqual(f.read(), b"hello 2\n")
        sftp._request(paramiko.sftp.CMD_OPENDIR, "sub")

if __name__ == "__main__":
    unittest.main()
