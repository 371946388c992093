"""What the end-to-end tests share: where the built programs are, free loopback ports, the records of
the configuration file (domains, accounts, salted password hashes), ornixd run from a temporary program
folder, its shells' uids recorded in a register of the test run's own, and a system account served
through pam_wrapper and nss_wrapper."""
import atexit
import fcntl
import hashlib
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import termios
import time

SOURCE = os.environ.get("ORNIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD = os.environ.get("ORNIX_BINARY_DIR") or os.path.join(SOURCE, "build")
ORNIXD = os.environ.get("ORNIXD") or os.path.join(BUILD, "server", "ornixd")
ORNIXSHELL = os.environ.get("ORNIXSHELL") or os.path.join(BUILD, "ornixshell", "ornixshell")
ORNIXPANEL = os.environ.get("ORNIXPANEL") or os.path.join(BUILD, "panel", "ornixpanel")

PASSWORD = "s3cret-Pass"      # the password of every test account unless a test names another
READ_ONLY = 0x44              # folder rights: file read, folder list
EVERYTHING = 0xF7
START_SECONDS = 20            # how long ornixd may take to start or to stop
STARTED = b"FTP server started"


def use_system_python():
    """Runs this script again under /usr/bin/python3, which carries the Debian packages (paramiko,
    pexpect, selenium), when another interpreter is first on PATH; returns when it already is that one."""
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)


_used_ports = set()


def free_port():
    """A loopback port nobody listens on now, below the ephemeral range: a port the kernel picks
    from that range may be taken by another test's outgoing connection before ornixd binds it."""
    while True:
        port = random.randint(20000, 32000)
        if port in _used_ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _used_ports.add(port)
        return port


def accepts(port):
    """Whether something accepts connections on the loopback port (within 1 s)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def tls_context():
    """A client context that takes the test servers' self-signed certificates."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def wait_until(ready, seconds, step=0.05):
    """Calls ready() until it gives a true value or seconds pass; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = ready()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def scratch_folder(test, prefix):
    """A temporary folder removed when the test (a unittest.TestCase) ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


# ---- records of the configuration file (ornixd.fsi) ----------------------------------------------

def password_hash(password):
    """The configuration file's salted password hash, in hexadecimal."""
    salt = os.urandom(20)
    zeros = b"\0" * 44
    digest = hashlib.sha1(salt + zeros + password.encode() + salt + zeros).digest()
    return (salt + digest).hex()


def domain(name, port, protocol, enabled=1, filter_on=0, filter_mode=1, kind=12, message="", keys=(),
           blocked=(), allowed=()):
    """One domain on 127.0.0.1: its DOMOPT record, its key files as (key type, path) and its client lists."""
    lines = ["DOMOPT+!~*#$", name, "127.0.0.1", str(port), str(protocol), str(enabled), str(filter_on),
             str(filter_mode), str(kind), message + ("\x1d" if message else "")]
    for key_type, path in keys:
        lines += ["DOMKEY+!~*#$", str(key_type), path, ""]
    for pattern in blocked:
        lines += ["BLKLIST+!~*#$", pattern]
    for pattern in allowed:
        lines += ["ALWLIST+!~*#$", pattern]
    return lines


def anonymous_off():
    """The domain's anonymous account, disabled."""
    return ["ANONACCT+!~*#$", "", "", "", "/nonexistent", "", "", "0", "0", "900", "20", "0", ""]


def account(user, home, paths=(), password=PASSWORD, public_key=""):
    """A custom account with its folder rights as (path, flags)."""
    lines = ["REGACCT+!~*#$", "", user, password_hash(password), home, "", "", "0", "0", "900", "20", "1",
             public_key]
    for path, flags in paths:
        lines += ["ACCPATH+!~*#$", path, "%x" % flags]
    return lines


def config_text(lines, version=4):
    """The whole configuration file: its version record, then the records' lines."""
    return "\r\n".join(["INIVER+!~*#$", str(version)] + list(lines)) + "\r\n"


def write_text(path, text):
    """Writes text as it is (CR LF stay CR LF)."""
    with open(path, "w", newline="") as f:
        f.write(text)


# ---- ornixd in a program folder -------------------------------------------------------------------

_uid_register = None


def uid_register():
    """The folder of the shell-uid register that every server of this run shares (made by ornixd on first
    use) instead of the machine's; its scratch folder is removed when the run ends."""
    global _uid_register
    if _uid_register is None:
        scratch = tempfile.mkdtemp(prefix="ornixd-uids-")
        atexit.register(shutil.rmtree, scratch, True)
        _uid_register = os.path.join(scratch, "register")
    return _uid_register


def server_env(folder, base=None):
    """The environment ornixd runs in: its service records in the folder, the Linux road, the run's
    shell-uid register unless base names one."""
    env = dict(base or os.environ, ORNIX_SCM_DIR=os.path.join(folder, "services"))
    env.pop("ORNIX_PLATFORM", None)
    env.setdefault("ORNIX_SHELL_UID_REGISTER", uid_register())
    return env


def read_log(folder):
    """The log ornixd writes into folder/logs, or b"" while there is none."""
    try:
        with open(os.path.join(folder, "logs", "ornixd.log"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def wait_logged(folder, proc, text=STARTED, seconds=START_SECONDS):
    """Waits until the log holds text; False when the process ended or the time ran out first."""
    deadline = time.time() + seconds
    while text not in read_log(folder):
        if proc.poll() is not None or time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def stop_process(proc, sig=signal.SIGTERM, seconds=START_SECONDS):
    """Sends sig and waits for the end; returns the exit code, or None when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            return proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None
    return proc.returncode


class Server:
    """ornixd -debug in a program folder holding a copy of it (and of ornixshell with shell=True) and the
    configuration of fsi_lines; started by the constructor, which waits for the start unless wait=False;
    close() stops it."""

    def __init__(self, fsi_lines, folder, env=None, preexec=None, shell=False, wait=True):
        self.folder = folder
        os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
        self.exe = os.path.join(folder, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        if shell:
            os.chmod(folder, 0o755)  # the shell's user runs ornixshell from here
            shutil.copy2(ORNIXSHELL, os.path.join(folder, "ornixshell"))
        write_text(os.path.join(folder, "ornixd.fsi"), config_text(fsi_lines))
        self.env = server_env(folder, env)
        if shell:
            self.env.pop("ORNIX_SHELL_USER", None)
        self.stopped = False
        self.proc = subprocess.Popen([self.exe, "-debug"], cwd=folder, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec)
        if wait and not wait_logged(folder, self.proc):
            self.close()
            raise AssertionError("ornixd did not start: " + self.log().decode(errors="replace"))

    def log(self):
        return read_log(self.folder)

    def resident_kib(self):
        """The server's resident memory in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def stop(self, sig=signal.SIGTERM):
        """Stops the server with sig; its exit code, or None when it had to be killed."""
        self.stopped = True
        return stop_process(self.proc, sig)

    def close(self):
        if self.proc.poll() not in (None, 0) and not self.stopped:
            # Failed on its own: show why, for the failures that follow.
            report = os.path.join(self.folder, "errorlog.txt")
            crash = open(report, "rb").read() if os.path.exists(report) else b""
            print("ornixd ended early with %s\n%s\n%s" % (self.proc.returncode, self.log().decode(errors="replace"),
                                                          crash.decode(errors="replace")))
        self.stop()


class ConsoleTerminal:
    """A pseudo-terminal for one server to take as its controlling terminal, as ornixd started from a console
    (make run) has one (a terminal belongs to one session only): pass preexec to Server; close() once the
    server has stopped, since closing the terminal hangs up its session."""

    def __init__(self):
        self.master, self.slave = os.openpty()

    def preexec(self):
        """In the child before the exec: a new session whose controlling terminal is this one."""
        os.setsid()
        fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)

    def close(self):
        for fd in (self.slave, self.master):
            os.close(fd)


class World:
    """What the tests of one module share: a temporary root folder and the servers started for them;
    close() stops the servers and removes the folder."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.servers = []

    def serve(self, fsi_lines, folder, **options):
        """Starts a Server (options as Server takes them) that close() stops."""
        try:
            server = Server(fsi_lines, folder, **options)
        except BaseException:
            self.close()
            raise
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.close()
        shutil.rmtree(self.root, ignore_errors=True)


# ---- a machine account through pam_wrapper and nss_wrapper ---------------------------------------

def library(name):
    """The path of a shared library in the usual library folders, or None."""
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


def system_account_env(root, user, uid, home, password=PASSWORD, others=(), check_seconds=0, origins=None):
    """An environment in which PAM service "ornixd" knows user (uid, home, /bin/sh) with password, and the
    users of others as (user, uid, home, password), its files kept in root; None when pam_wrapper or
    nss_wrapper is not installed. With check_seconds, PAM behaves like pam_unix: each check takes that
    long, and a failed one asks for a delay of 2 s (PAM_FAIL_DELAY). With origins, each check adds the
    line "PAM_RHOST PAM_TTY" to that file."""
    pam, nss, matrix = (library(n) for n in ("libpam_wrapper.so", "libnss_wrapper.so", "pam_wrapper/pam_matrix.so"))
    delay, run = library("security/pam_faildelay.so"), library("security/pam_exec.so")
    slow = ""
    if check_seconds:
        if None in (delay, run):
            return None
        slow = "auth optional %s delay=2000000\nauth optional %s quiet /bin/sleep %s\n" % (delay, run, check_seconds)
    if origins:
        if run is None:
            return None
        script = os.path.join(root, "origin.sh")
        write_text(script, "#!/bin/sh\nprintf '%%s %%s\\n' \"$PAM_RHOST\" \"$PAM_TTY\" >> %s\n" % origins)
        os.chmod(script, 0o755)
        slow += "auth optional %s quiet %s\n" % (run, script)
    if None in (pam, nss, matrix):
        return None
    passwd, group, passdb = (os.path.join(root, n) for n in ("passwd", "group", "passdb"))
    users = [(user, uid, home, password)] + list(others)
    write_text(passwd, "".join("%s:x:%d:%d:System user:%s:/bin/sh\n" % (u, i, i, h) for u, i, h, _ in users))
    write_text(group, "".join("%s:x:%d:\n" % (u, i) for u, i, _, _ in users))
    write_text(passdb, "".join("%s:%s:ornixd\n" % (u, p) for u, _, _, p in users))
    services = os.path.join(root, "pam")
    os.makedirs(services)
    write_text(os.path.join(services, "ornixd"),
               slow + "auth required %s passdb=%s\naccount required %s passdb=%s\n" % (matrix, passdb, matrix, passdb))
    return dict(os.environ, LD_PRELOAD=pam + ":" + nss, PAM_WRAPPER="1", PAM_WRAPPER_DISABLE_DEEPBIND="1",
                UID_WRAPPER_DISABLE_DEEPBIND="1", NSS_WRAPPER_DISABLE_DEEPBIND="1",
                PAM_WRAPPER_SERVICE_DIR=services, NSS_WRAPPER_PASSWD=passwd, NSS_WRAPPER_GROUP=group)


# ---- OpenSSH clients ------------------------------------------------------------------------------

# The key exchange, host key, cipher and MAC the server offers, which OpenSSH 9 no longer offers by default.
LEGACY_SSH = ["-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
              "-o", "PubkeyAcceptedAlgorithms=+ssh-rsa", "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1"]


def openssh_options(client_key, port, *extra):
    """Options for OpenSSH's ssh and sftp in batch mode with a key, in the algorithms the server offers:
    no configuration file, no host-key check; port negative gives sftp's -P."""
    return (["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes"] + LEGACY_SSH + list(extra) +
            ["-o", "PreferredAuthentications=publickey", "-i", client_key, "-P" if port < 0 else "-p", str(abs(port))])


def paramiko_sftp(port, timeout, user, password=PASSWORD):
    """paramiko's SFTP client logged in with a password over RSA keys signed with SHA-1 (what the server's SSH
    version speaks): (transport, client); the caller closes the transport."""
    import paramiko
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    transport = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
    try:
        transport.start_client(timeout=timeout)
        transport.auth_password(user, password)
        sftp = paramiko.SFTPClient.from_transport(transport)
    except BaseException:
        transport.close()
        raise
    sftp.get_channel().settimeout(timeout)
    return transport, sftp


def empty_files(test_class, folder, count):
    """Makes folder with count empty files, entry-00000 onwards (no data written, so many are made quickly),
    removed once test_class's tests have run; their names in order."""
    os.makedirs(folder)
    test_class.addClassCleanup(shutil.rmtree, folder, True)
    names = ["entry-%05d" % i for i in range(count)]
    for name in names:
        os.close(os.open(os.path.join(folder, name), os.O_CREAT | os.O_WRONLY, 0o644))
    return names


def keygen(path):
    """An RSA key pair in PEM without a passphrase: path and path.pub."""
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path],
                   check=True, capture_output=True, timeout=60)


def self_signed_certificate(folder):
    """A self-signed certificate for localhost and its key, unencrypted, in folder: the key records (22 and 23)
    of a domain that serves TLS."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                    "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                   cwd=folder, check=True, capture_output=True, timeout=60)
    return [(22, os.path.join(folder, "key.pem")), (23, os.path.join(folder, "cert.pem"))]
