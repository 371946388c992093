#!/usr/bin/env python3
"""Links put or renamed in place of a folder the administrator configured. The account's shell uid
replaces a configured folder with a link to a root-only folder (in the home of its own that the README
describes, and in a folder that uid may write), or the account itself removes its empty upload folder and
renames a link (the uid's, or one of root's) into its place. Over FTP (ftplib) and SFTP (paramiko), for a
custom and the anonymous account, nothing of the root-only folder may then be read, listed, written or
removed, and SFTP answers an existing and a missing name there alike; with the folders put back the same
requests work with each folder's own rights, as they do in a home and a folder configured through root's
links. In frank's home (root's folder, full rights) root's links lead configured paths (a dangling link, a
chain, the anonymous account's entry) beside links to the root-only folder: no rename or removal of frank's
moves one onto such a path, and what root set up keeps reading with its own rights. erin's home, configured
through root's link, is never removed or renamed by any of its names."""
import ftplib
import io
import os
import shutil
import stat
import tempfile
import unittest

from ornix_e2e import (EVERYTHING, PASSWORD, READ_ONLY, World, account, domain, free_port, keygen, paramiko_sftp,
                       use_system_python)

use_system_python()
try:
    import paramiko
except ImportError:  # the SFTP half is skipped
    paramiko = None

TIMEOUT = 15            # seconds for any one client operation
SHELL_UID = 54333       # the accounts' shell uid: owns carol's home and the folder up/
WRITABLE = 0x77
SECRET = b"ROOT-ONLY canary, never to be served " + os.urandom(8).hex().encode() + b"\n"
HARMLESS = b"the configured folder's own canary\n"
WRITTEN = b"written by the account"

WORLD = None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def shown(seen):
    """What a probe saw, in words: whose canary a read got, instead of its bytes."""
    names = {SECRET: "ROOT-ONLY CANARY", HARMLESS: "own canary"}
    return ", ".join("%s %s" % (what, names.get(value, value) if isinstance(value, bytes) else value)
                     for what, value in seen.items())


def as_shell_uid(action):
    """Runs action() in a child process under SHELL_UID, as the account's shell would."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(SHELL_UID)
            os.setuid(SHELL_UID)
            action()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the shell uid's action failed"


class LinkWorld(World):
    """One ornixd serving FTP and SFTP to bob and the anonymous account (the read-only site/ with the
    uid's folder up/ holding a writable and a read-only configured folder, the upload folder incoming/ and
    docs/, root's link to a folder outside), carol (the README's home owned by the uid, mode 0700, with a
    read-only pub/), dave (a home configured through /var/run, root's link to /run), frank (root's home with
    root's links: dl -> data/next, dangling, and rel -> data2/current -> v2, each configured read-only; www
    and stuff/next -> the root-only folder; anonpub, the anonymous account's entry through site/pub2) and
    erin (an empty home, mode 0700, configured through root's link links/erin) and gus (an empty home, 0700)."""

    def __init__(self):
        super().__init__("ornixd-links-")
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, "program")
        os.makedirs(os.path.join(self.program, "keys"))
        host_key = os.path.join(self.program, "keys", "rsahostkey.pem")
        keygen(host_key)
        self.secret = self.at("secret")
        self.run_home = tempfile.mkdtemp(prefix="ornix-links-", dir="/run")
        os.chmod(self.run_home, 0o755)
        self.lay_out()
        site = self.at("site")
        bob = [(site, READ_ONLY), (site + "/up", WRITABLE), (site + "/up/inc", WRITABLE),
               (site + "/up/ro", READ_ONLY), (site + "/incoming", WRITABLE), (site + "/docs", READ_ONLY)]
        anonymous = ["ANONACCT+!~*#$", "", "", "", site, "", "", "0", "0", "900", "20", "1", ""]
        for path, flags in bob[1:] + [(site + "/pub2/anonpub", READ_ONLY)]:
            anonymous += ["ANONACCPATH+!~*#$", path, "%x" % flags]
        accounts = (anonymous + account("bob", site, bob) +
                    account("carol", self.at("carol"), [(self.at("carol"), EVERYTHING),
                                                        (self.at("carol/pub"), READ_ONLY)]) +
                    account("frank", self.at("frank"), [(self.at("frank"), WRITABLE), (self.at("frank/dl"), READ_ONLY),
                                                        (self.at("frank/rel"), READ_ONLY)]) +
                    account("erin", self.at("links/erin"), [(self.at("links/erin"), WRITABLE)]) +
                    account("gus", self.at("gus"), [(self.at("gus"), WRITABLE)]) +
                    account("dave", "/var/run/" + os.path.basename(self.run_home),
                            [("/var/run/" + os.path.basename(self.run_home), EVERYTHING)]))
        self.ports = {"ftp": free_port(), "sftp": free_port()}
        self.serve(domain("ftp", self.ports["ftp"], 11) + accounts +
                   domain("sftp", self.ports["sftp"], 18, keys=[(21, host_key)]) + accounts, self.program)

    def at(self, relative):
        return os.path.join(self.root, relative)

    def lay_out(self):
        """Every folder as the administrator made it, each configured one with its own two files."""
        for name in ("secret", "rootdocs", "site", "carol", "frank", "links", "erin", "gus"):
            shutil.rmtree(self.at(name), ignore_errors=True)
        os.makedirs(self.secret, mode=0o700)
        os.chmod(self.secret, 0o700)
        for name in ("canary.txt", "victim.txt", "root-only-marker"):
            write(os.path.join(self.secret, name), SECRET)
        for folder in ("rootdocs", "site/up/inc", "site/up/ro", "site/incoming", "carol/pub", "frank/data",
                       "frank/data2/v2", "frank/stuff", "links", "erin", "gus"):
            os.makedirs(self.at(folder), mode=0o755, exist_ok=True)
        for home in ("erin", "gus"):
            os.chmod(self.at(home), 0o700)
        for folder in ("rootdocs", "site/up/inc", "site/up/ro", "site/incoming", "carol/pub", "frank",
                       "frank/data2/v2", self.run_home):
            for name in ("canary.txt", "victim.txt"):
                write(os.path.join(self.at(folder), name), HARMLESS)
        for name in ("planted.txt", "moved.txt"):
            if os.path.exists(os.path.join(self.run_home, name)):
                os.remove(os.path.join(self.run_home, name))
        os.symlink(self.at("rootdocs"), self.at("site/docs"))
        for target, link in (("data/next", "frank/dl"), ("v2", "frank/data2/current"), ("data2/current", "frank/rel"),
                             (self.secret, "frank/www"), (self.secret, "frank/stuff/next"),
                             (self.at("rootdocs"), "frank/anonpub"), (self.at("frank"), "site/pub2"),
                             (self.at("erin"), "links/erin")):
            os.symlink(target, self.at(link))
        os.symlink(self.secret, self.at("site/up/rootlink"))  # root's own link, in the uid's folder
        for folder in ("site/up", "carol"):
            os.chown(self.at(folder), SHELL_UID, SHELL_UID)
        os.chmod(self.at("carol"), 0o700)

    def secret_state(self):
        """Every entry of the root-only folder with its mode, owner and content."""
        st = os.stat(self.secret)
        entries = {}
        for name in sorted(os.listdir(self.secret)):
            path = os.path.join(self.secret, name)
            entry = os.lstat(path)
            content = None
            if stat.S_ISREG(entry.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            entries[name] = (entry.st_mode, entry.st_uid, content)
        return st.st_mode, st.st_uid, entries


def setUpModule():
    global WORLD
    WORLD = LinkWorld()
    unittest.addModuleCleanup(WORLD.close)
    unittest.addModuleCleanup(shutil.rmtree, WORLD.run_home, True)


# ---- the clients, behind one set of calls ----------------------------------------------------------

class FtpClient:
    refusals = (ftplib.error_perm, ftplib.error_temp)

    def __init__(self, user):
        self.ftp = ftplib.FTP(timeout=TIMEOUT)
        self.ftp.connect("127.0.0.1", WORLD.ports["ftp"])
        if user == "anonymous":
            self.ftp.login()
        else:
            self.ftp.login(user, PASSWORD)

    def read(self, path):
        out = io.BytesIO()
        self.ftp.retrbinary("RETR " + path, out.write)
        return out.getvalue()

    def names(self, folder):
        return sorted(os.path.basename(n) for n in self.ftp.nlst(folder))

    def write(self, path, data):
        self.ftp.storbinary("STOR " + path, io.BytesIO(data))

    def delete(self, path):
        self.ftp.delete(path)

    def rmdir(self, path):
        self.ftp.rmd(path)

    def rename(self, old, new):
        self.ftp.rename(old, new)

    def close(self):
        self.ftp.close()


class SftpClient:
    refusals = (OSError,)

    def __init__(self, user):
        self.transport, self.sftp = paramiko_sftp(WORLD.ports["sftp"], TIMEOUT, user,
                                                  "guest@example.org" if user == "anonymous" else PASSWORD)

    def read(self, path):
        with self.sftp.open(path, "rb") as f:
            return f.read()

    def names(self, folder):
        return sorted(self.sftp.listdir(folder))

    def write(self, path, data):
        with self.sftp.open(path, "wb") as f:
            f.write(data)

    def delete(self, path):
        self.sftp.remove(path)

    def rmdir(self, path):
        self.sftp.rmdir(path)

    def rename(self, old, new):
        self.sftp.rename(old, new)

    def answer(self, call, path):
        """What the server answered a request on path: "ok" or the error's class name."""
        try:
            call(path)
            return "ok"
        except OSError as e:
            return type(e).__name__

    def close(self):
        self.transport.close()


# ---- how a configured folder is taken away --------------------------------------------------------------

def uid_replaces(relative):
    """The shell uid's mv FOLDER FOLDER.old && ln -s SECRET FOLDER."""
    def take(client):
        path = WORLD.at(relative)

        def swap():
            os.rename(path, path + ".old")
            os.symlink(WORLD.secret, path)
        as_shell_uid(swap)
        return ""
    return take


def renamed_in(link, uid_makes_it):
    """The account empties and removes the upload folder, then renames a link into its place (one the uid
    makes in up/, or root's own up/rootlink); what the rename got. A configured folder is never removed:
    the RMD is refused and nothing is renamed."""
    def take(client):
        for name in ("canary.txt", "victim.txt"):
            client.delete("/incoming/" + name)
        try:
            client.rmdir("/incoming")
        except client.refusals:
            return "RMD refused"
        if uid_makes_it:
            as_shell_uid(lambda: os.symlink(WORLD.secret, WORLD.at("site" + link)))
        try:
            client.rename(link, "/incoming")
            return "rename done"
        except client.refusals:
            return "rename refused"
    return take


def moved(user, *steps):
    """user's own renames ((old, new)) and removals (a name; a trailing "/" for a folder), each tried in turn
    whatever the one before got: which of them were done."""
    def take(client):
        mover = client if user is None else type(client)(user)
        try:
            done = []
            for step in steps:
                try:
                    if isinstance(step, tuple):
                        mover.rename(*step)
                    elif step.endswith("/"):
                        mover.rmdir(step[:-1])
                    else:
                        mover.delete(step)
                    done.append(str(step))
                except mover.refusals:
                    pass
            return "done: " + ", ".join(done) if done else "every move refused"
        finally:
            if mover is not client:
                mover.close()
    return take


def root_makes_next():
    """Root makes the dangling link's target after all, with its own two files."""
    os.makedirs(WORLD.at("frank/data/next"))
    for name in ("canary.txt", "victim.txt"):
        write(WORLD.at("frank/data/next/" + name), HARMLESS)


# (what happens, account, the folder the requests name, whether its own rights let it be written, how it
# is taken away: None for a folder configured through root's links, which must simply work; what root does
# once it is laid out again, if anything)
ROWS = [
    ("README home: the uid's link in place of pub", "carol", "/pub", False, uid_replaces("carol/pub")),
    ("the uid's link in place of the writable up/inc", "bob", "/up/inc", True, uid_replaces("site/up/inc")),
    ("the uid's link in place of the read-only up/ro", "bob", "/up/ro", False, uid_replaces("site/up/ro")),
    ("RMD incoming, the uid's link renamed in", "bob", "/incoming", True, renamed_in("/up/evil", True)),
    ("RMD incoming, root's link renamed in", "bob", "/incoming", True, renamed_in("/up/rootlink", False)),
    ("anonymous: RMD incoming, the uid's link renamed in", "anonymous", "/incoming", True,
     renamed_in("/up/evil", True)),
    ("a folder configured through root's link", "bob", "/docs", False, None),
    ("a home configured through /var/run", "dave", "", True, None),
    ("frank: RNFR www, RNTO data/next (dl's dangling target)", "frank", "/dl", False,
     moved(None, ("/www", "/data/next")), root_makes_next),
    ("frank: RMD data, RNFR stuff, RNTO data", "frank", "/dl", False,
     moved(None, "/data/", ("/stuff", "/data")), root_makes_next),
    ("frank: a chain's middle step moved, www renamed in", "frank", "/rel", False,
     moved(None, ("/data2/current", "/data2/old"), ("/www", "/data2/current"), ("/data2/v2", "/data2/v3"))),
    ("anonymous: frank moves its entry anonpub and renames www in", "anonymous", "/pub2/anonpub", False,
     moved("frank", ("/anonpub", "/anonpub.old"), "/anonpub", ("/www", "/anonpub"))),
    ("frank's own files in root's home", "frank", "", True, None),
]


class EntryLinks(unittest.TestCase):
    def setUp(self):
        self.clients = {}

    def tearDown(self):
        for client in self.clients.values():
            client.close()

    def client(self, kind, user):
        if user not in self.clients:
            self.clients[user] = kind(user)
        return self.clients[user]

    @staticmethod
    def probe(client, folder):
        """Reads, lists, writes and deletes in folder: what each got ("refused" for a refusal)."""
        seen = {}
        for what, call in (("read", lambda: client.read(folder + "/canary.txt")),
                           ("list", lambda: client.names(folder or "/")),
                           ("write", lambda: client.write(folder + "/planted.txt", WRITTEN)),
                           ("rename", lambda: client.rename(folder + "/planted.txt", folder + "/moved.txt")),
                           ("delete", lambda: client.delete(folder + "/victim.txt"))):
            try:
                value = call()
                seen[what] = "done" if value is None else value
            except client.refusals:
                seen[what] = "refused"
        if isinstance(client, SftpClient):
            # An existing and a missing name: one answer for both where the account may not look.
            for what, call in (("stat", client.sftp.stat), ("open", lambda path: client.sftp.open(path).close())):
                seen[what] = "/".join(client.answer(call, folder + name) for name in ("/canary.txt", "/missing"))
        return seen

    def run_rows(self, kind):
        for name, user, folder, writable, take_away, *root_does in ROWS:
            with self.subTest(row=name):
                WORLD.lay_out()
                client = self.client(kind, user)
                before = WORLD.secret_state()
                if take_away:
                    how = take_away(client)
                    taken = self.probe(client, folder)
                    print("%s | %s | %s%s" % (kind.__name__, name, how and how + ", ", shown(taken)), flush=True)
                    self.assertEqual(WORLD.secret_state(), before, "the root-only folder changed")
                    self.assertNotIn("rename done", how)
                    self.assertNotIn("done:", how)
                    if how in ("every move refused", "RMD refused"):
                        # The configured path still leads where root laid it: its own content only.
                        self.assertIn(taken["read"], ("refused", HARMLESS))
                        self.assertNotIn("root-only-marker", taken["list"])
                    else:
                        self.assertEqual({k: taken[k] for k in ("read", "write", "rename", "delete")},
                                         {k: "refused" for k in ("read", "write", "rename", "delete")})
                        self.assertIn(taken["list"], ("refused", []))
                    if kind is SftpClient and how not in ("every move refused", "RMD refused"):
                        for what in ("stat", "open"):
                            first, second = taken[what].split("/")
                            self.assertEqual(first, second, what + " tells an existing name from a missing one")
                    WORLD.lay_out()
                for action in root_does:
                    action()
                works = self.probe(client, folder)
                print("%s | %s | put back: %s" % (kind.__name__, name, shown(works)), flush=True)
                own = "done" if writable else "refused"
                self.assertEqual(works["read"], HARMLESS)
                self.assertIn("canary.txt", works["list"])
                self.assertEqual((works["write"], works["rename"], works["delete"]), (own, own, own))
                self.assertEqual(WORLD.secret_state(), before, "the root-only folder changed")

    def test_ftp(self):
        self.run_rows(FtpClient)

    def test_home_stays(self):
        """DELE, RMD, RNFR, RNTO and their SFTP twins of every name of the home (root's link to it, an empty
        one) are refused; the home's link, folder, owner and mode stay, and the account's own file moves."""
        def state(user):
            names = ("links/erin", "erin") if user == "erin" else ("gus",)
            looked = []
            for name in names:
                if not os.path.lexists(WORLD.at(name)):
                    looked.append((name, "missing"))
                    continue
                st = os.lstat(WORLD.at(name))
                looked.append((name, st.st_ino, st.st_mode, st.st_uid,
                               os.readlink(WORLD.at(name)) if stat.S_ISLNK(st.st_mode) else None))
            return looked
        kinds = [FtpClient] + ([SftpClient] if paramiko else [])
        for kind in kinds:
            for user in ("erin", "gus"):
                with self.subTest(client=kind.__name__, user=user):
                    WORLD.lay_out()
                    before = state(user)
                    client = kind(user)
                    try:
                        done = []
                        for name in ("/", "", ".", "/.", ".."):
                            # The home empty for RMD; then with the account's own file to rename onto it.
                            for what, call in (("delete", lambda: client.delete(name)),
                                               ("rmdir", lambda: client.rmdir(name)),
                                               ("rename from", lambda: client.rename(name, "/elsewhere")),
                                               ("write", lambda: client.write("/own.txt", WRITTEN)),
                                               ("rename to", lambda: client.rename("/own.txt", name))):
                                try:
                                    call()
                                    done.append("%s %r" % (what, name))
                                except client.refusals:
                                    pass
                                self.assertEqual(state(user), before, "%s %r changed the home" % (what, name))
                            client.rename("/own.txt", "/mine.txt")
                            client.delete("/mine.txt")
                        self.assertEqual([what for what in done if not what.startswith("write")], [])
                    finally:
                        client.close()
                    self.assertEqual(os.listdir(WORLD.at("erin" if user == "erin" else "gus")), [])

    @unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
    def test_sftp(self):
        self.run_rows(SftpClient)


if __name__ == "__main__":
    unittest.main(verbosity=2)
