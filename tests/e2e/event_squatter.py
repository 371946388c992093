"""A hostile account's background process for the stop-event tests: it binds every stop-event name it can
read or predict, wherever it can, until its standard input closes, then prints what it managed as JSON.

It reads the Unix socket names from /proc/net/unix (what ss -xl lists), the relays' /evname, descriptors
and uids from their public command lines and status, and predicts the names a relay gets from the
millisecond clock and descriptors it has seen, and the server's own stop-event name from its scope. Each
name it tries in three places: its path in root's event folder, the same file name in a folder it makes
first under a shell user's name (/tmp/ornixd-UID), and the abstract socket name of the same scope.

usage: event_squatter.py SCOPE   (the 16 hexadecimal digits of the state folder's scope)"""
import json
import os
import select
import socket
import sys
import time

ROOT_FOLDER = "/run/ornixd"
USER_FOLDER = "/tmp/ornixd-%d"
SERVER_EVENT = "OrnixVelmora_event_"
AHEAD_MS = 100   # how far ahead of the clock relay names are bound
KEPT_MS = 50     # how long a predicted name is held once its tick has passed
NEAR = 2         # predicted descriptors lie this far from those seen
READ_EVERY = 0.01  # seconds between two readings of /proc


def tick():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) & 0xFFFFFFFF


def passed(at, now):
    """Whether a predicted name's tick lies more than KEPT_MS behind now (never for a name read)."""
    return at is not None and KEPT_MS < (now - at) & 0xFFFFFFFF < 0x80000000


class Squatter:
    def __init__(self, scope):
        self.scope = scope
        self.held = {}          # place -> (socket, tick or None)
        self.refused = {}       # place in root's folder that could not be bound -> tick or None
        self.refusals = 0       # binds root's folder refused
        self.taken_in_root = set()
        self.pairs = set()      # (input, output) descriptors relays were started with
        self.uids = set()       # uids relays run as
        self.seen = set()       # names read from sockets and command lines
        self.next_read = 0.0

    def places(self, name, decoys):
        yield ROOT_FOLDER + "/" + self.scope + "-" + name
        yield "\0OrnixVelmora/" + self.scope + "/" + name
        for uid in self.uids if decoys else ():
            yield USER_FOLDER % uid + "/" + self.scope + "-" + name

    def bind(self, name, at=None):
        """Binds name in every place it is free; a predicted name (with its tick) not in the decoy folders."""
        for place in self.places(name, at is None):
            if place in self.held or place in self.refused:
                continue
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            except OSError:
                return  # out of descriptors: the held names stay
            try:
                s.bind(place)
                s.listen(16)
            except OSError:
                s.close()
                if place.startswith(ROOT_FOLDER):
                    self.refused[place] = at
                    self.refusals += 1
                continue
            self.held[place] = (s, at)
            if place.startswith(ROOT_FOLDER):
                self.taken_in_root.add(place)

    def read_sockets(self):
        with open("/proc/net/unix") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) < 8:
                    continue
                path = fields[7]
                if "\0" + path[1:] in self.held:
                    continue  # its own
                for prefix in (ROOT_FOLDER + "/" + self.scope + "-", "@OrnixVelmora/" + self.scope + "/"):
                    if path.startswith(prefix):
                        self.seen.add(path[len(prefix):])

    def read_relays(self):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
                if "/evname" not in args:
                    continue
                switches = dict(zip(args[1::2], args[2::2]))
                self.seen.add(switches["/evname"])
                self.pairs.add((int(switches["/pread"], 16), int(switches["/pwrite"], 16)))
                with open("/proc/%s/status" % pid) as f:
                    uid = int(next(line for line in f if line.startswith("Uid:")).split()[1])
            except (OSError, KeyError, ValueError, StopIteration):
                continue
            if uid not in self.uids:
                self.uids.add(uid)
                try:
                    os.mkdir(USER_FOLDER % uid, 0o755)  # first to come: the shell user's own folder
                except OSError:
                    pass

    def round(self):
        if time.monotonic() >= self.next_read:
            self.read_sockets()
            self.read_relays()
            self.next_read = time.monotonic() + READ_EVERY
        self.bind(SERVER_EVENT)
        for name in self.seen:
            self.bind(name)
        now = tick()
        # Descriptors near those seen: the next relays' pipes land close by.
        pairs = {(a + d, b + d) for a, b in self.pairs for d in range(-NEAR, NEAR + 1) if min(a, b) + d > 2}
        for at in range(now, now + AHEAD_MS):
            for pair in pairs:
                self.bind("_%x_%x_%x_" % ((at,) + pair), at)
        for place, (s, at) in list(self.held.items()):
            if passed(at, now):
                s.close()
                del self.held[place]
        self.refused = {place: at for place, at in self.refused.items() if not passed(at, now)}

    def report(self):
        return {"uids": sorted(self.uids), "pairs": sorted(self.pairs), "seen": len(self.seen),
                "refused_in_root": self.refusals, "taken_in_root": sorted(self.taken_in_root),
                "held": len(self.held)}


def main():
    squatter = Squatter(sys.argv[1])
    print("ready", flush=True)
    while True:
        squatter.round()
        if select.select([sys.stdin], [], [], 0.002)[0]:
            break
    print(json.dumps(squatter.report()), flush=True)


if __name__ == "__main__":
    main()
