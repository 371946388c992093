"""SFTP request latency as clients meet it, for bench/throughput.py: WRITE requests of one size sent one at
a time (each waits for its STATUS) by a raw SFTP client speaking through OpenSSH's `ssh -s ... sftp`, and
sshfs copying a tree of small files with `cp -r`. Both are run against each server of a Side the same way.

Each function takes a Side (bench/throughput.py) and the options that log OpenSSH into it.
"""
import os
import select
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_WRITE, FXP_STATUS, FXP_HANDLE = 1, 2, 3, 4, 6, 101, 102
FXF_WRITE, FXF_CREAT, FXF_TRUNC = 0x02, 0x08, 0x10
REPLY_TIMEOUT = 30            # seconds one reply may take before the client gives up


class RawSftp:
    """An SFTP version 3 client that sends one packet and reads its reply, nothing in between."""

    def __init__(self, ssh_command):
        self.proc = subprocess.Popen(ssh_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.next_id = 1
        self.send(struct.pack(">BI", FXP_INIT, 3))
        kind, _ = self.reply()
        if kind != FXP_VERSION:
            raise RuntimeError("no SFTP version reply (type %d)" % kind)

    def send(self, packet):
        self.proc.stdin.write(struct.pack(">I", len(packet)) + packet)

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            if not select.select([self.proc.stdout], [], [], REPLY_TIMEOUT)[0]:
                raise RuntimeError("no SFTP reply within %d s" % REPLY_TIMEOUT)
            piece = os.read(self.proc.stdout.fileno(), count - len(data))
            if not piece:
                raise RuntimeError("the SFTP session ended: " + self.proc.stderr.read().decode(errors="replace")[-400:])
            data += piece
        return data

    def reply(self):
        length, = struct.unpack(">I", self.read_exactly(4))
        body = self.read_exactly(length)
        return body[0], body[1:]

    def request(self, kind, payload):
        """Sends one request and returns its reply's type and body (after the id)."""
        request_id = self.next_id
        self.next_id += 1
        self.send(struct.pack(">BI", kind, request_id) + payload)
        reply_kind, body = self.reply()
        if struct.unpack(">I", body[:4])[0] != request_id:
            raise RuntimeError("reply to another request")
        return reply_kind, body[4:]

    def open_for_write(self, path):
        name = path.encode()
        kind, body = self.request(FXP_OPEN, struct.pack(">I", len(name)) + name +
                                  struct.pack(">II", FXF_WRITE | FXF_CREAT | FXF_TRUNC, 0))
        if kind != FXP_HANDLE:
            raise RuntimeError("OPEN %s refused" % path)
        length, = struct.unpack(">I", body[:4])
        return body[4:4 + length]

    def write(self, handle, offset, data):
        kind, body = self.request(FXP_WRITE, struct.pack(">I", len(handle)) + handle + struct.pack(">QI", offset, len(data))
                                  + data)
        if kind != FXP_STATUS or struct.unpack(">I", body[:4])[0] != 0:
            raise RuntimeError("WRITE failed")

    def close_handle(self, handle):
        self.request(FXP_CLOSE, struct.pack(">I", len(handle)) + handle)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def write_latencies(side, ssh_command, sizes, count):
    """{size: median milliseconds} of count WRITE requests of each size, one at a time, into one file."""
    client = RawSftp(ssh_command)
    try:
        handle = client.open_for_write(side.sftp_root + "up/requests.bin")
        medians = {}
        offset = 0
        for size in sizes:
            data = os.urandom(size)
            client.write(handle, offset, data)     # the first of a size is not counted
            offset += size
            times = []
            for _ in range(count):
                start = time.perf_counter()
                client.write(handle, offset, data)
                times.append(time.perf_counter() - start)
                offset += size
            medians[size] = statistics.median(times) * 1000
        client.close_handle(handle)
        return medians
    finally:
        client.close()


class MountFailed(RuntimeError):
    pass


def mount_sshfs(side, ssh_command):
    """A new folder with the side's SFTP root mounted on it by sshfs."""
    mount = tempfile.mkdtemp(prefix="sshfs.", dir=side.world.root)
    remote = "%s:%s" % (side.ssh[-1], side.sftp_root or ".")
    # sshfs runs ssh_command with its own options and the host after it.
    result = subprocess.run(["sshfs", remote, mount, "-o", "ssh_command=" + " ".join(ssh_command)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if result.returncode != 0:
        os.rmdir(mount)
        raise MountFailed("sshfs could not mount (%d): %s" % (result.returncode,
                                                              result.stderr.decode(errors="replace").strip()[-400:]))
    return mount


def unmount(mount):
    subprocess.run(["fusermount3", "-u", "-z", mount], capture_output=True, timeout=60)
    shutil.rmtree(mount, ignore_errors=True)


def sshfs_unusable(side, ssh_command):
    """Why sshfs cannot be measured here (not installed, no FUSE, a mount that fails), or None."""
    if shutil.which("sshfs") is None or shutil.which("fusermount3") is None:
        return "sshfs (fuse3) is not installed"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be opened"
    try:
        unmount(mount_sshfs(side, ssh_command))
    except MountFailed as failure:
        return str(failure)
    return None


def sshfs_copy(side, ssh_command, tree, timeout):
    """Seconds that `cp -r` of the folder tree into the server's "up" folder takes through an sshfs mount."""
    mount = mount_sshfs(side, ssh_command)
    try:
        start = time.monotonic()
        subprocess.run(["cp", "-r", tree, os.path.join(mount, "up", "tree")], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, check=True)
        seconds = time.monotonic() - start
    finally:
        unmount(mount)
    if subprocess.run(["diff", "-rq", tree, os.path.join(side.world.up, "tree")], capture_output=True).returncode:
        raise RuntimeError("%s: the tree sshfs copied differs" % side.name)
    return seconds
