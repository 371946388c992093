#!/usr/bin/env python3
"""Transfer throughput of ornixd beside its peers on this machine, measured as a user would.

FTP and FTPS (curl, lftp, python3 ftplib) against vsftpd, SFTP (OpenSSH sftp) against OpenSSH
sshd with sftp-server. All servers run from throw-away configurations on free loopback ports,
serve the same files on tmpfs, and are measured in the same rounds, alternating which goes first.
Each figure is the median over the rounds; ratio = ornixd / peer (above 1: ornixd is faster).
Three listing cases time a folder of BENCH_NAMES long names (default 20,000): NLST plain and
through a pattern every name matches, so the pattern's own cost shows, and LIST plain. LIST
counts the bytes each server sent; vsftpd's lines are a few bytes longer (wider owner and size
fields), which counts against ornixd. A second table gives SFTP request latency against sshd:
the median time of one WRITE request answered before the next is sent, for sizes of 8,000 to
64,000 B, and sshfs copying a tree of 1,000 small files (1 to 48 KiB) with cp -r
(bench/sftp_requests.py).

    bench/throughput.py [path of ornixd]

Environment: BENCH_ROUNDS (default 5), BENCH_SIZE (MiB of the large file, default 256; the
16 parallel transfers move a quarter of it each), BENCH_SMALL (small files, default 500), BENCH_NAMES,
BENCH_CASES (comma-separated words; only the cases whose name holds one, e.g. "sftp,small";
"write" and "sshfs" name the latency cases). Needs vsftpd, openssh-server, openssh-client,
curl, lftp, openssl and sshfs (where FUSE cannot mount, the sshfs case is left out and the
run says why); runs as root, since vsftpd serves its anonymous user from a chroot; sshd then
serves the system user "ornixbench" (made when missing, shell /bin/sh, no home).
"""
import ftplib
import hashlib
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import sftp_requests

ORNIXD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                         os.environ.get("ORNIXD", "build/server/ornixd"))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", "5")))
SIZE_MIB = max(4, int(os.environ.get("BENCH_SIZE", "256")))
SMALL_COUNT = max(1, int(os.environ.get("BENCH_SMALL", "500")))
SMALL_SIZE = 4096
NAME_COUNT = max(1, int(os.environ.get("BENCH_NAMES", "20000")))
LONG_NAME = "n%05d" + "a" * 200 + ".dat"  # the listed folder's names
NAME_PATTERN = "n*.dat"                   # matches every one of them (vsftpd bounds its matching work per name)
LIST_REPEAT = 5                           # listings per session
TREE_COUNT = 1000                # files of the tree sshfs copies, of 1 to 48 KiB
WRITE_SIZES = (8000, 8200, 12000, 16384, 24000, 32768, 40000, 48000, 56000, 64000)
WRITE_COUNT = 40                 # requests of each size per round
PARALLEL = 16
PART_MIB = SIZE_MIB // 4
CLIENT_TIMEOUT = 300             # seconds for any one client run
PASSWORD = "bench-" + os.urandom(6).hex()
SFTP_SSH_CIPHER = ["-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1"]
# What OpenSSH 9.2 needs to reach ornixd: a group-14 SHA-1 exchange and an ssh-rsa host key.
SFTP_LEGACY = ["-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
               "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa"]
SFTP_SERVER = next((p for p in ("/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server")
                    if os.path.exists(p)), "/usr/lib/openssh/sftp-server")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("%s ended at start (exit %s)" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s does not listen on port %d" % (what, port))


def run(args, **kw):
    kw.setdefault("timeout", CLIENT_TIMEOUT)
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kw)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (args[0], result.returncode,
                                                    (result.stderr or result.stdout).decode(errors="replace")[-800:]))
    return result


def tree_file_size(i):
    return 1024 * (1 + i % 48)


def password_hash(password):
    salt = os.urandom(20)
    zeros = b"\0" * 44
    return (salt + hashlib.sha1(salt + zeros + password.encode() + salt + zeros).digest()).hex()


class World:
    """The files, the keys and the three servers; close() stops what it started."""

    def __init__(self):
        self.procs = []
        self.root = tempfile.mkdtemp(prefix="ornix-bench.", dir="/dev/shm")
        os.chmod(self.root, 0o755)
        self.files = os.path.join(self.root, "files")        # every server's root
        self.up = os.path.join(self.files, "up")
        self.out = os.path.join(self.root, "out")            # where clients put what they fetch
        os.makedirs(os.path.join(self.files, "small"))
        os.makedirs(self.up)
        os.chmod(self.up, 0o777)
        os.makedirs(self.out)
        print("Making the files: %d MiB, %d MiB and %d x %d B of random bytes..."
              % (SIZE_MIB, PART_MIB, SMALL_COUNT, SMALL_SIZE), flush=True)
        self.big = os.path.join(self.files, "big.bin")
        self.part = os.path.join(self.files, "part.bin")
        for path, mib in ((self.big, SIZE_MIB), (self.part, PART_MIB)):
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        for i in range(1, SMALL_COUNT + 1):
            with open(os.path.join(self.files, "small", "f%d.bin" % i), "wb") as f:
                f.write(os.urandom(SMALL_SIZE))
        self.names = os.path.join(self.files, "names")
        os.makedirs(self.names)
        for i in range(NAME_COUNT):
            open(os.path.join(self.names, LONG_NAME % i), "wb").close()
        self.tree = os.path.join(self.root, "tree")           # what sshfs copies, served by neither
        os.makedirs(self.tree)
        for i in range(TREE_COUNT):
            with open(os.path.join(self.tree, "t%d.bin" % i), "wb") as f:
                f.write(os.urandom(tree_file_size(i)))
        self.cert = os.path.join(self.root, "cert.pem")
        self.key = os.path.join(self.root, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-keyout", self.key, "-out", self.cert])
        self.host_key = os.path.join(self.root, "host_rsa")
        self.client_key = os.path.join(self.root, "client_rsa")
        for path in (self.host_key, self.client_key):
            run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path])
        try:
            self.start_vsftpd()
            self.start_sshd()
            self.start_ornixd()
        except BaseException:
            self.close()
            raise

    def spawn(self, args, log, **kw):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def start_vsftpd(self):
        binary = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
        self.vs_port = free_port()
        conf = os.path.join(self.root, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.vs_port,
                "background=NO", "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + self.files,
                "local_enable=NO", "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
                "anon_umask=022", "pasv_enable=YES", "pasv_address=127.0.0.1", "max_clients=0", "max_per_ip=0",
                "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=NO", "force_anon_data_ssl=NO",
                "require_ssl_reuse=NO", "rsa_cert_file=" + self.cert, "rsa_private_key_file=" + self.key,
                "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO", "xferlog_enable=NO",
                "dirmessage_enable=NO", ""]))
        proc = self.spawn([binary, conf], os.path.join(self.root, "vsftpd.out"))
        wait_port(self.vs_port, proc, "vsftpd")

    def start_sshd(self):
        self.ssh_port = free_port()
        # sshd starts sftp-server through the user's login shell; a plain /bin/sh keeps the
        # user's shell start-up files (which may take seconds) out of the measurement.
        self.ssh_user = os.environ.get("USER") or "root"
        if os.geteuid() == 0:
            self.ssh_user = "ornixbench"
            if subprocess.run(["id", self.ssh_user], capture_output=True).returncode != 0:
                run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh",
                     "--password", "*", self.ssh_user])      # "*": no password, yet not locked for keys
        authorized = os.path.join(self.root, "authorized_keys")
        shutil.copy(self.client_key + ".pub", authorized)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)     # privilege separation folder
        conf = os.path.join(self.root, "sshd_config")
        with open(conf, "w") as f:
            f.write("\n".join([
                "Port %d" % self.ssh_port, "ListenAddress 127.0.0.1", "HostKey " + self.host_key,
                "PidFile " + os.path.join(self.root, "sshd.pid"), "AuthorizedKeysFile " + authorized,
                "StrictModes no", "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PubkeyAuthentication yes", "PermitRootLogin prohibit-password", "PrintMotd no", "PrintLastLog no",
                "HostKeyAlgorithms +ssh-rsa", "PubkeyAcceptedAlgorithms +ssh-rsa",
                "KexAlgorithms +diffie-hellman-group14-sha1", "Subsystem sftp " + SFTP_SERVER,
                "LogLevel ERROR", ""]))
        proc = self.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", conf], os.path.join(self.root, "sshd.out"))
        wait_port(self.ssh_port, proc, "sshd")

    def start_ornixd(self):
        self.or_port = free_port()
        self.or_ssh_port = free_port()
        program = os.path.join(self.root, "ornixd")
        os.makedirs(os.path.join(program, "logs"))
        shutil.copy2(ORNIXD, os.path.join(program, "ornixd"))

        def domain(name, port, protocol, keys):
            lines = ["DOMOPT+!~*#$", name, "127.0.0.1", str(port), str(protocol), "1", "0", "1", "12", ""]
            for kind, path in keys:
                lines += ["DOMKEY+!~*#$", str(kind), path, ""]
            return lines + ["REGACCT+!~*#$", "", "bench", password_hash(PASSWORD), self.files, "", "", "0", "0",
                            "900", "64", "1", self.client_key + ".pub",
                            "ACCPATH+!~*#$", self.files, "f7"]
        lines = ["INIVER+!~*#$", "4"]
        lines += domain("bench-ftp", self.or_port, 15, [(22, self.key), (23, self.cert)])
        lines += domain("bench-sftp", self.or_ssh_port, 18, [(21, self.host_key)])
        with open(os.path.join(program, "ornixd.fsi"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        env = dict(os.environ, ORNIX_SCM_DIR=os.path.join(program, "services"))
        env.pop("ORNIX_PLATFORM", None)
        proc = self.spawn([os.path.join(program, "ornixd"), "-debug"], os.path.join(self.root, "ornixd.out"),
                          cwd=program, env=env)
        wait_port(self.or_port, proc, "ornixd")
        wait_port(self.or_ssh_port, proc, "ornixd")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def clear(self):
        """Removes what the clients uploaded and fetched."""
        for folder in (self.up, self.out):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


class Side:
    """How one server is reached: its FTP URL, lftp login and SFTP target."""

    def __init__(self, name, world, ornixd):
        self.name = name
        self.world = world
        if ornixd:
            self.ftp_login = ("bench", PASSWORD, world.or_port)
            self.ftp = "ftp://bench:%s@127.0.0.1:%d" % (PASSWORD, world.or_port)
            self.lftp_login = ["-u", "bench," + PASSWORD, "ftp://127.0.0.1:%d" % world.or_port]
            self.ssh = ["-P", str(world.or_ssh_port), "bench@127.0.0.1"]
            self.sftp_root = ""                      # the account's home is the files folder
        else:
            self.ftp_login = ("anonymous", "x", world.vs_port)
            self.ftp = "ftp://anonymous:x@127.0.0.1:%d" % world.vs_port
            self.lftp_login = ["-u", "anonymous,x", "ftp://127.0.0.1:%d" % world.vs_port]
            self.ssh = ["-P", str(world.ssh_port), "%s@127.0.0.1" % world.ssh_user]
            self.sftp_root = world.files + "/"


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def curl(*args):
    return ["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT)] + list(args)


def ssh_options(side):
    """What OpenSSH's sftp and ssh take to log into a side with the client key, no questions asked."""
    return (["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i", side.world.client_key]
            + SFTP_SSH_CIPHER + SFTP_LEGACY)


def sftp_args(side, verbose=False):
    return ["sftp", "-q", "-b", "-"] + ssh_options(side) + (["-v"] if verbose else []) + side.ssh


def ssh_command(side):
    """OpenSSH's ssh to the side's port, without the user and host."""
    return ["ssh"] + ssh_options(side) + ["-p", side.ssh[1]]


def sftp(side, commands):
    result = subprocess.run(sftp_args(side), input=commands.encode(), capture_output=True, timeout=CLIENT_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("sftp failed: " + result.stderr.decode(errors="replace")[-800:])


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


# ---- the cases: each returns (bytes moved, seconds) --------------------------------------------------

def ftp_download(side, tls=()):
    w = side.world
    return os.path.getsize(w.big), timed(lambda: run(curl(*tls, "-o", "/dev/null", side.ftp + "/big.bin")))


def ftp_upload(side, tls=()):
    w = side.world
    seconds = timed(lambda: run(curl(*tls, "-T", w.big, side.ftp + "/up/big.bin")))
    if not same_file(w.big, os.path.join(w.up, "big.bin")):
        raise RuntimeError("%s stored a different upload" % side.name)
    return os.path.getsize(w.big), seconds


def parallel(side, upload):
    w = side.world
    commands = []
    for i in range(PARALLEL):
        if upload:
            commands.append(curl("-T", w.part, side.ftp + "/up/part%d.bin" % i))
        else:
            commands.append(curl("-o", "/dev/null", side.ftp + "/part.bin"))

    def go():
        procs = [subprocess.Popen(c, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for c in commands]
        failed = [p.stderr.read().decode(errors="replace") for p in procs if p.wait(CLIENT_TIMEOUT) != 0]
        if failed:
            raise RuntimeError("%d of %d transfers failed: %s" % (len(failed), len(procs), failed[0][-400:]))
    seconds = timed(go)
    if upload and not all(os.path.getsize(os.path.join(w.up, "part%d.bin" % i)) == os.path.getsize(w.part)
                          for i in range(PARALLEL)):
        raise RuntimeError("%s stored a short upload" % side.name)
    return PARALLEL * os.path.getsize(w.part), seconds


def small_curl(side):
    w = side.world
    url = side.ftp + "/small/f[1-%d].bin" % SMALL_COUNT
    seconds = timed(lambda: run(curl("-o", os.path.join(w.out, "f#1.bin"), url)))
    if len(os.listdir(w.out)) != SMALL_COUNT:
        raise RuntimeError("%s: curl fetched %d files" % (side.name, len(os.listdir(w.out))))
    return SMALL_COUNT * SMALL_SIZE, seconds


def small_lftp(side):
    w = side.world
    target = os.path.join(w.out, "small")
    script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; "
              "open %s %s; mirror small %s" % (" ".join(side.lftp_login[:2]), side.lftp_login[2], target))
    seconds = timed(lambda: run(["lftp", "-c", script]))
    if len(os.listdir(target)) != SMALL_COUNT:
        raise RuntimeError("%s: lftp mirrored %d files" % (side.name, len(os.listdir(target))))
    return SMALL_COUNT * SMALL_SIZE, seconds


def small_ftps(side, upload):
    """The small files one by one through python3 ftplib under PROT P, in one session. ftplib leaves
    Nagle on (curl and lftp turn it off), so it waits whenever a server holds back an ACK it needs."""
    w = side.world
    user, password, port = side.ftp_login
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    names = ["f%d.bin" % i for i in range(1, SMALL_COUNT + 1)]

    def go():
        ftp = ftplib.FTP_TLS(context=context, timeout=CLIENT_TIMEOUT)
        try:
            ftp.connect("127.0.0.1", port)
            ftp.auth()
            ftp.login(user, password)
            ftp.prot_p()
            for name in names:
                if upload:
                    with open(os.path.join(w.files, "small", name), "rb") as f:
                        ftp.storbinary("STOR up/" + name, f)
                else:
                    with open(os.path.join(w.out, name), "wb") as f:
                        ftp.retrbinary("RETR small/" + name, f.write)
            ftp.quit()
        finally:
            ftp.close()
    seconds = timed(go)
    folder = w.up if upload else w.out
    if sorted(os.listdir(folder)) != sorted(names) or not same_file(os.path.join(w.files, "small", names[-1]),
                                                                    os.path.join(folder, names[-1])):
        raise RuntimeError("%s: ftplib moved %d files" % (side.name, len(os.listdir(folder))))
    return SMALL_COUNT * SMALL_SIZE, seconds


def listing(side, command, argument):
    """LIST_REPEAT listings of command (NLST or LIST) argument in one ftplib session; the
    listing's bytes per second."""
    user, password, port = side.ftp_login
    lines = []

    def go():
        ftp = ftplib.FTP(timeout=CLIENT_TIMEOUT)
        try:
            ftp.connect("127.0.0.1", port)
            ftp.login(user, password)
            for _ in range(LIST_REPEAT):
                lines.clear()
                ftp.retrlines(command + " " + argument, lines.append)
            ftp.quit()
        finally:
            ftp.close()
    seconds = timed(go)
    if len(lines) != NAME_COUNT:
        raise RuntimeError("%s: %s %s gave %d lines" % (side.name, command, argument, len(lines)))
    return LIST_REPEAT * sum(len(line) + 2 for line in lines), seconds


def sftp_download(side):
    w = side.world
    target = os.path.join(w.out, "big.bin")
    seconds = timed(lambda: sftp(side, "get %sbig.bin %s\n" % (side.sftp_root, target)))
    if os.path.getsize(target) != os.path.getsize(w.big):
        raise RuntimeError("%s: short SFTP download" % side.name)
    return os.path.getsize(w.big), seconds


def sftp_upload(side):
    w = side.world
    seconds = timed(lambda: sftp(side, "put %s %sup/big.bin\n" % (w.big, side.sftp_root)))
    if not same_file(w.big, os.path.join(w.up, "big.bin")):
        raise RuntimeError("%s stored a different SFTP upload" % side.name)
    return os.path.getsize(w.big), seconds


TLS = ("--ssl-reqd", "-k")
CASES = [
    ("FTP download %d MiB" % SIZE_MIB, "ftp", ftp_download),
    ("FTP upload %d MiB" % SIZE_MIB, "ftp", ftp_upload),
    ("%d parallel uploads of %d MiB" % (PARALLEL, PART_MIB), "ftp", lambda s: parallel(s, True)),
    ("%d parallel downloads of %d MiB" % (PARALLEL, PART_MIB), "ftp", lambda s: parallel(s, False)),
    ("%d x 4 KiB in one session, curl" % SMALL_COUNT, "ftp", small_curl),
    ("%d x 4 KiB in one session, lftp mirror" % SMALL_COUNT, "ftp", small_lftp),
    ("FTPS (PROT P) download %d MiB" % SIZE_MIB, "ftp", lambda s: ftp_download(s, TLS)),
    ("FTPS (PROT P) upload %d MiB" % SIZE_MIB, "ftp", lambda s: ftp_upload(s, TLS)),
    ("FTPS (PROT P) %d x 4 KiB up, ftplib" % SMALL_COUNT, "ftp", lambda s: small_ftps(s, True)),
    ("FTPS (PROT P) %d x 4 KiB down, ftplib" % SMALL_COUNT, "ftp", lambda s: small_ftps(s, False)),
    ("NLST of %d long names" % NAME_COUNT, "ftp", lambda s: listing(s, "NLST", "names")),
    ("NLST of %d long names, pattern" % NAME_COUNT, "ftp", lambda s: listing(s, "NLST", "names/" + NAME_PATTERN)),
    ("LIST of %d long names" % NAME_COUNT, "ftp", lambda s: listing(s, "LIST", "names")),
    ("SFTP download %d MiB" % SIZE_MIB, "ssh", sftp_download),
    ("SFTP upload %d MiB" % SIZE_MIB, "ssh", sftp_upload),
]



# ---- the latency cases against sshd: each returns {row: milliseconds or seconds} ------------------

def write_sweep(side):
    medians = sftp_requests.write_latencies(side, ssh_command(side) + ["-s", side.ssh[-1], "sftp"],
                                            WRITE_SIZES, WRITE_COUNT)
    return {"SFTP WRITE of %d B, one at a time (ms)" % size: ms for size, ms in medians.items()}


def sshfs_tree(side):
    seconds = sftp_requests.sshfs_copy(side, ssh_command(side), side.world.tree, CLIENT_TIMEOUT)
    return {"sshfs cp -r of %d files, 1-48 KiB (s)" % TREE_COUNT: seconds}


LATENCY_CASES = [("SFTP WRITE one at a time", write_sweep), ("sshfs cp -r", sshfs_tree)]


ONLY = os.environ.get("BENCH_CASES", "")      # comma-separated words: run only the cases naming one
if ONLY:
    def chosen(name):
        return any(w.strip().lower() in name.lower() for w in ONLY.split(",") if w.strip())
    CASES = [c for c in CASES if chosen(c[0])]
    LATENCY_CASES = [c for c in LATENCY_CASES if chosen(c[0])]


def algorithms(world, ornixd, peers):
    """One line per server naming what the clients negotiated with it."""
    lines = []
    for side in (ornixd, peers["ftp"]):
        result = subprocess.run(curl("-v", *TLS, "-o", "/dev/null", side.ftp + "/small/f1.bin"),
                                capture_output=True, timeout=60)
        found = [l.split("SSL connection using", 1)[1].strip() for l in result.stderr.decode(errors="replace")
                 .splitlines() if "SSL connection using" in l]
        lines.append("FTPS with %-7s %s" % (side.name, found[0] if found else "(not reported)"))
    for side in (ornixd, peers["ssh"]):
        result = subprocess.run(sftp_args(side, verbose=True), input=b"bye\n", capture_output=True, timeout=60)
        text = result.stderr.decode(errors="replace")
        picked = []
        for key in ("kex: algorithm:", "kex: host key algorithm:", "kex: server->client cipher:"):
            picked += [l.split(key, 1)[1].strip() for l in text.splitlines() if key in l][:1]
        lines.append("SFTP with %-7s %s" % (side.name, " / ".join(picked) if picked else "(not reported)"))
    world.clear()
    return lines


def figure(rate):
    return "%.1f" % rate if rate >= 10 else "%.3f" % rate


def main():
    if not os.path.exists(ORNIXD):
        raise SystemExit("no ornixd at " + ORNIXD)
    world = World()
    try:
        ornixd = Side("ornixd", world, True)
        peers = {"ftp": Side("vsftpd", world, False), "ssh": Side("sshd", world, False)}
        print("\n".join(algorithms(world, ornixd, peers)))
        print("load average at the start: %.1f (%d cores)" % (os.getloadavg()[0], os.cpu_count()))
        rates = {name: {"ornixd": [], "peer": []} for name, _, _ in CASES}
        latency_cases = list(LATENCY_CASES)
        if any(name == "sshfs cp -r" for name, _ in latency_cases):
            why = sftp_requests.sshfs_unusable(peers["ssh"], ssh_command(peers["ssh"]))
            if why:
                print("sshfs case left out: " + why)
                latency_cases = [c for c in latency_cases if c[0] != "sshfs cp -r"]
        latencies = {}                                  # row: {"ornixd": [...], "peer": [...]}
        for round_ in range(ROUNDS):
            print("round %d of %d..." % (round_ + 1, ROUNDS), flush=True)
            for _, fn in latency_cases:
                sides = [("ornixd", ornixd), ("peer", peers["ssh"])]
                if round_ % 2:
                    sides.reverse()
                for key, side in sides:
                    for row, value in fn(side).items():
                        latencies.setdefault(row, {"ornixd": [], "peer": []})[key].append(value)
                    world.clear()
            for name, kind, fn in CASES:
                sides = [("ornixd", ornixd), ("peer", peers[kind])]
                if round_ % 2:
                    sides.reverse()
                for key, side in sides:
                    moved, seconds = fn(side)
                    rates[name][key].append(moved / seconds / 1e6)
                    world.clear()
        print()
        print("load average at the end: %.1f" % os.getloadavg()[0])
        if CASES:
            print("medians of %d interleaved rounds, MB/s = 10^6 bytes per second; ratio = ornixd / peer" % ROUNDS)
            print("%-42s %9s %9s %7s  %s" % ("case", "ornixd", "peer", "ratio", "ratio per round"))
        for name, kind, _ in CASES:
            o, p = rates[name]["ornixd"], rates[name]["peer"]
            per_round = [a / b for a, b in zip(o, p)]
            print("%-42s %9s %9s %7.2f  %.2f-%.2f  (vs %s)" % (
                name, figure(statistics.median(o)), figure(statistics.median(p)),
                statistics.median(o) / statistics.median(p), min(per_round), max(per_round), peers[kind].name))
        if latencies:
            print()
            print("request latency, medians of %d interleaved rounds; time ratio = ornixd / peer (below 1: ornixd "
                  "is faster)" % ROUNDS)
            print("%-42s %9s %9s %7s  %s" % ("case", "ornixd", "peer", "ratio", "ornixd per round"))
            for row, values in latencies.items():
                o, p = values["ornixd"], values["peer"]
                print("%-42s %9.3f %9.3f %7.2f  %s  (vs sshd)" % (
                    row, statistics.median(o), statistics.median(p), statistics.median(o) / statistics.median(p),
                    " ".join("%.3f" % v for v in o)))
    finally:
        world.close()


if __name__ == "__main__":
    main()
