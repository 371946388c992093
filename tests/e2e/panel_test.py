#!/usr/bin/env python3
"""ornixpanel as a user meets it, on a private X display: one copy only, Start Server and Stop Server
driving the installed ornixd (checked with real connections), a start that fails, the options dialog,
a wizard-made SFTP configuration served to paramiko, a certificate made in a fresh program folder that the wizard
then configures for FTP and implicit FTPS served to curl, the wizard finished without a change on the demo's
configuration and on plain FTP with its filter off (the same listeners come back and serve, FTP to ftplib), and
both ways of closing. The buttons are reached with the keyboard, as their labels have no mnemonics. Screenshots go
to $ORNIX_BINARY_DIR/test-output/panel/; a failed test adds failed_*.png of every panel window there and prints
each panel's exit status and output."""
import ctypes
import ctypes.util
import ftplib
import functools
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from ornix_e2e import (BUILD, ORNIXD, ORNIXPANEL, SOURCE, EVERYTHING, PASSWORD, accepts, account, anonymous_off,
                       config_text, domain, free_port, use_system_python, wait_until)

try:
    import paramiko
except ImportError:
    paramiko = None
    use_system_python()

OUTPUT = os.path.join(BUILD, "test-output", "panel")
TITLE = "Ornix Velmora control panel"
OPTIONS_TITLE = "Configure server options"
UI_WAIT = 0.6  # time for the panel to draw after a key press
UI_LIMIT = 15.0  # how long the panel may take to show a window or the server to start or stop
SCREEN = (1024, 768)  # the private display


class Display:
    """A private Xvfb, and the few X calls the test needs (screenshots, the close box)."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self._declare()
        self.dpy = self.x11.XOpenDisplay(self.name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + self.name)

    def _declare(self):
        x = self.x11
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]

    def env(self, base):
        return dict(base, DISPLAY=self.name, GDK_BACKEND="x11", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")

    def pixels(self, x, y, width, height):
        """The screen rectangle as rows of RGB bytes; what lies off the screen is left out, as X refuses it."""
        right, bottom = min(x + width, SCREEN[0]), min(y + height, SCREEN[1])
        x, y = max(x, 0), max(y, 0)
        width, height = right - x, bottom - y
        if width <= 0 or height <= 0:
            raise RuntimeError("the rectangle is off the screen")
        root = self.x11.XDefaultRootWindow(self.dpy)
        image = self.x11.XGetImage(self.dpy, root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        img = image.contents
        raw = ctypes.string_at(img.data, img.bytes_per_line * height)
        rows = []
        for row in range(height):
            line = raw[row * img.bytes_per_line: row * img.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(rgb))
        # XDestroyImage is a macro: the image frees itself through its own function table.
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(img.destroy_image)(ctypes.cast(image, ctypes.c_void_p))
        return rows

    def screenshot(self, path, x, y, width, height):
        """Writes the screen rectangle to a PNG file."""
        rows = self.pixels(x, y, width, height)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        header = struct.pack(">IIBBBBB", len(rows[0]) // 3, len(rows), 8, 2, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                    chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows))) + chunk(b"IEND", b""))

    def close_box(self, window):
        """What a window manager sends when the user clicks the title bar's close box."""
        protocols = self.x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        delete = self.x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        event = _XClientMessageEvent(type=33, serial=0, send_event=1, display=self.dpy, window=window,
                                     message_type=protocols, format=32)
        event.data[0] = delete
        event.data[1] = 0  # CurrentTime
        self.x11.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.x11.XFlush(self.dpy)

    def close(self):
        if getattr(self, "dpy", None):
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None
        if self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


class ProgramFolder:
    """A temporary program folder as an installation holds it: ornixd, ornixpanel and the panel's files,
    with ornixd installed as a service started on demand and serving FTP on a loopback port."""

    def __init__(self, display):
        self.path = tempfile.mkdtemp(prefix="ornixpanel-e2e-")
        for program in (ORNIXD, ORNIXPANEL):
            shutil.copy2(program, self.path)
        resources = os.path.join(os.path.dirname(ORNIXPANEL), "resources")
        shutil.copytree(resources, self.path, dirs_exist_ok=True)
        for sub in ("logs", "services"):
            os.mkdir(os.path.join(self.path, sub))
        self.port = free_port()
        self.write("ornixd.fsi", config_text(domain("Panel test", self.port, 11, filter_mode=0)))
        base = {k: v for k, v in os.environ.items() if not k.startswith("ORNIX_SCM") and k != "ORNIX_PLATFORM"}
        # The panel keeps its single-instance lock in the home folder.
        self.env = display.env(dict(base, HOME=self.path))
        self.panels = []

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w", newline="") as f:
            f.write(text)

    def file(self, name):
        return os.path.join(self.path, name)

    def ornixd(self, *args):
        return subprocess.run([self.file("ornixd"), *args], cwd=self.path, env=self.env, timeout=60,
                              stdin=subprocess.DEVNULL, capture_output=True).returncode

    def server_processes(self):
        """Processes running this folder's ornixd."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/exe") == self.file("ornixd"):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def start_panel(self):
        log = open(self.file(f"panel-{len(self.panels)}.err"), "w+")
        proc = subprocess.Popen([self.file("ornixpanel")], cwd=self.path, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.panels.append((proc, log))
        return proc

    def panel_errors(self):
        """Toolkit complaints the panels printed: assertions and GTK criticals."""
        complaints = []
        for _, log in self.panels:
            log.seek(0)
            for line in log.read().splitlines():
                lowered = line.lower()
                if "critical" in lowered or "assert" in lowered or "gtk-warning" in lowered:
                    complaints.append(line)
        return complaints

    def close(self):
        for proc, log in self.panels:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
        if self.server_processes():
            self.ornixd("-remove")
        for pid in self.server_processes():
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.path, ignore_errors=True)


def row_bands(image):
    """The runs of an image's rows that hold more than the background (its top row), as [top, end] pairs."""
    bands = []
    for y, row in enumerate(image):
        if row == image[0]:
            continue
        if bands and bands[-1][1] == y:
            bands[-1][1] = y + 1
        else:
            bands.append([y, y + 1])
    return bands


def xdotool(env, *args):
    result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)
    return result.stdout.strip()


def reporting_failures(cls):
    """Makes each test of cls tell, when it fails, what the panel showed, while the panels are still there."""
    def reporting(test):
        @functools.wraps(test)
        def run(self):
            try:
                test(self)
            except unittest.SkipTest:
                raise
            except BaseException:
                try:
                    self.report_failure()
                except Exception as error:  # the report must not hide the failure
                    print(f"\nNo report of what the panel showed: {error!r}", file=sys.stderr, flush=True)
                raise
        return run
    for name in dir(cls):
        if name.startswith("test_"):
            setattr(cls, name, reporting(getattr(cls, name)))
    return cls


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
@reporting_failures
class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        os.makedirs(OUTPUT, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.folder = ProgramFolder(self.display)
        self.addCleanup(self.folder.close)
        self.assertEqual(self.folder.ornixd("-installman"), 0)

    def report_failure(self):
        """A screenshot of every window the panels show, and each panel's exit status and output."""
        lines = []
        for number, (proc, log) in enumerate(self.folder.panels):
            status = proc.poll()
            lines.append(f"panel {number} (pid {proc.pid}): " +
                         ("running" if status is None else f"ended with status {status}"))
            for window in xdotool(self.folder.env, "search", "--onlyvisible", "--pid", str(proc.pid)).split():
                name = f"failed_{self._testMethodName}_{number}_{window}.png"
                try:
                    self.screenshot(window, name)
                    shown = os.path.join(OUTPUT, name)
                except (KeyError, ValueError, RuntimeError) as error:  # the window went meanwhile
                    shown = f"no screenshot ({error!r})"
                lines.append(f"  window \"{xdotool(self.folder.env, 'getwindowname', window)}\": {shown}")
            log.seek(0)
            lines += ["  output: " + line for line in log.read().splitlines()] or ["  no output"]
        print("\n".join(["", "What the panel showed:"] + lines), file=sys.stderr, flush=True)

    def find_window(self, title, present=True, limit=UI_LIMIT):
        def look():
            ids = xdotool(self.folder.env, "search", "--onlyvisible", "--name", "^" + title + "$").split()
            return ids[0] if ids else None
        if present:
            found = wait_until(look, limit)
            self.assertTrue(found, f"no window \"{title}\"")
            return found
        self.assertTrue(wait_until(lambda: look() is None, limit), f"window \"{title}\" is still there")
        return None

    def keys(self, window, *keys):
        """Gives the window the keyboard and types the keys, one by one."""
        xdotool(self.folder.env, "windowfocus", "--sync", window)
        for key in keys:
            xdotool(self.folder.env, "key", key)
            time.sleep(0.15)
        time.sleep(UI_WAIT)

    def geometry(self, window):
        return dict(line.split("=") for line in
                    xdotool(self.folder.env, "getwindowgeometry", "--shell", window).splitlines())

    def screenshot(self, window, name):
        geometry = self.geometry(window)
        path = os.path.join(OUTPUT, name)
        self.display.screenshot(path, int(geometry["X"]), int(geometry["Y"]),
                                int(geometry["WIDTH"]), int(geometry["HEIGHT"]))
        return geometry

    def image(self, window):
        """What the window shows now, as rows of RGB bytes."""
        geometry = self.geometry(window)
        return self.display.pixels(int(geometry["X"]), int(geometry["Y"]),
                                   int(geometry["WIDTH"]), int(geometry["HEIGHT"]))

    def settled_image(self, window):
        """What the window shows once two looks UI_WAIT apart agree, i.e. once it is drawn."""
        looks = [None]

        def settled():
            looks.append(self.image(window))
            return looks[-1] == looks[-2]
        self.assertTrue(wait_until(settled, UI_LIMIT, UI_WAIT), "the window keeps changing")
        return looks[-1]

    def wait_for_status(self, window, idle, running):
        """Waits until the main window shows the server running, or stopped as in idle (its settled image before
        any start or stop), with its buttons enabled again: while the panel awaits the server they are disabled
        and Tab passes them by. Under the window's first line lie Manage Accounts... and then the status line."""
        bands = row_bands(idle)
        line = next(i for i, (top, end) in enumerate(bands) if end - top <= 3)
        (button_top, button_end), (status_top, status_end) = bands[line + 1:line + 3]

        def shown():
            image = self.image(window)
            return (image[button_top:button_end] == idle[button_top:button_end] and
                    (image[status_top:status_end] != idle[status_top:status_end]) == running)
        self.assertTrue(wait_until(shown, UI_LIMIT),
                        "the panel does not show the server " + ("running" if running else "stopped"))

    def test_start_and_stop_server_and_the_options_dialog(self):
        panel = self.folder.start_panel()
        window = self.find_window(TITLE)
        idle = self.settled_image(window)
        geometry = self.screenshot(window, "main_window_stopped.png")
        self.assertEqual((geometry["WIDTH"], geometry["HEIGHT"]), ("480", "480"))
        self.assertFalse(accepts(self.folder.port))

        # Focus starts on Manage Accounts; Stop Server is disabled, so Start Server is the third stop.
        self.keys(window, "Tab", "Tab", "space")
        self.assertTrue(wait_until(lambda: accepts(self.folder.port), UI_LIMIT),
                        "the server does not accept connections")
        self.assertEqual(len(self.folder.server_processes()), 1)
        # The panel sees the server running a little after its clients do.
        self.wait_for_status(window, idle, running=True)
        self.screenshot(window, "main_window_running.png")

        # Start Server is now disabled and has lost the focus: Tab begins again at Manage Accounts.
        self.keys(window, "Tab", "Tab", "Tab", "space")
        self.assertTrue(wait_until(lambda: not self.folder.server_processes(), UI_LIMIT),
                        "the server is still running")
        self.assertFalse(accepts(self.folder.port))
        with open(self.folder.file("logs/ornixd.log"), "rb") as f:
            log = f.read()
        self.assertIn(b"FTP server stopped", log)

        # Configure Server... opens the options dialog; Escape cancels it and nothing is written.
        self.wait_for_status(window, idle, running=False)
        self.keys(window, "Tab", "Tab", "space")
        options = self.find_window(OPTIONS_TITLE)
        time.sleep(UI_WAIT)
        self.screenshot(options, "options_dialog_startup.png")
        self.keys(options, "ctrl+Page_Down")
        self.screenshot(options, "options_dialog_log.png")
        self.keys(options, "Escape")
        self.find_window(OPTIONS_TITLE, present=False)
        self.assertFalse(os.path.exists(self.folder.file("ornixd.cfg")))

        self.display.close_box(int(window))
        self.assertEqual(panel.wait(timeout=15), 0)
        self.assertEqual(self.folder.panel_errors(), [])

    @unittest.skipIf(paramiko is None, "python3-paramiko is not installed")
    def test_failed_start_is_told_and_a_wizard_made_sftp_configuration_serves_paramiko(self):
        home = self.folder.file("home")
        os.mkdir(home)
        with open(os.path.join(home, "hello.txt"), "w") as f:
            f.write("hello")
        password = "wizard-pass-1"
        # An SFTP server for loopback clients only whose host key file is not there yet, with one account.
        self.folder.write("ornixd.fsi", config_text(
            domain("Panel SFTP", self.folder.port, 18, filter_on=1, filter_mode=0, allowed=["127.0.0.1"]) +
            account("bob", home, [(home, EVERYTHING)], password=password)))
        host_key = self.folder.file("keys/sftp_rsahostkey.pem")
        self.assertFalse(os.path.exists(host_key))

        # Start Server cannot start it: the panel says so at once and names the log file.
        panel = self.folder.start_panel()
        window = self.find_window(TITLE)
        self.keys(window, "Tab", "Tab", "space")
        message = self.find_window("Ornix Velmora", limit=20)
        time.sleep(UI_WAIT)
        self.screenshot(message, "start_failed_message.png")
        self.assertFalse(self.folder.server_processes())
        log = self.log()
        self.assertIn(b"SSH host key could not be loaded", log)
        # The listener names itself and the cause.
        self.assertRegex(log, rb"Could not listen on address: 127\.0\.0\.1 and port: %d because no SSH host key "
                              rb"could be loaded - \S*keys/sftp_rsahostkey\.pem: No such file or directory"
                         % self.folder.port)
        self.keys(message, "Return")
        self.find_window("Ornix Velmora", present=False)
        self.display.close_box(int(window))
        self.assertEqual(panel.wait(timeout=15), 0)

        # Return presses the default button: Next three times, then Finish, which writes the configuration
        # and makes the host key.
        panel = self.folder.start_panel()
        window = self.find_window(TITLE)
        self.keys(window, "space")
        wizard = self.find_window("Velmora Account Setup")
        time.sleep(UI_WAIT)
        self.screenshot(wizard, "wizard_protocols.png")
        for _ in range(4):
            self.keys(wizard, "Return")  # one at a time: each page takes the focus when it is shown
        self.find_window("Velmora Account Setup", present=False, limit=60)  # RSA 3072 takes a moment
        self.assertTrue(wait_until(lambda: os.path.exists(host_key), UI_LIMIT), "no host key was made")
        self.assertEqual(os.stat(host_key).st_mode & 0o777, 0o600)

        # Now the server starts and serves SFTP to paramiko.
        self.keys(window, "Tab", "Tab", "space")
        self.assertTrue(wait_until(lambda: accepts(self.folder.port), UI_LIMIT),
                        "the server does not accept connections")
        time.sleep(UI_WAIT)
        self.screenshot(window, "main_window_sftp_running.png")
        transport = paramiko.Transport(("127.0.0.1", self.folder.port))
        try:
            transport.banner_timeout = 15
            transport.connect(username="bob", password=password)
            sftp = paramiko.SFTPClient.from_transport(transport)
            self.assertIn("hello.txt", sftp.listdir("."))
            with sftp.open("hello.txt") as f:
                self.assertEqual(f.read(), b"hello")
            sftp.close()
        finally:
            transport.close()
        self.display.close_box(int(window))
        self.assertEqual(panel.wait(timeout=15), 0)
        self.assertEqual(self.folder.panel_errors(), [])

    def test_a_certificate_made_in_a_fresh_folder_serves_ftps_and_ftp_to_curl(self):
        # A fresh program folder: neither certs/ nor logs/ is there yet.
        os.rmdir(self.folder.file("logs"))
        home = self.folder.file("home")
        os.mkdir(home)
        with open(os.path.join(home, "hello.txt"), "w") as f:
            f.write("hello")
        implicit_port = free_port()
        # FTP with optional TLS, and implicit FTPS beside it, with no certificate configured.
        self.folder.write("ornixd.fsi", config_text(
            domain("Panel FTPS", self.folder.port, 15) +
            ["SLVDOMOPT+!~*#$", "slv", "127.0.0.1", str(implicit_port), "13", "1"] +
            anonymous_off() + account("bob", home, [(home, EVERYTHING)])))

        panel = self.folder.start_panel()
        window = self.find_window(TITLE)
        self.keys(window, "space")
        wizard = self.find_window("Velmora Account Setup")
        # Next to the certificate page (alt+N: the buttons' mnemonics reach them wherever the focus is),
        # then "Create certificate..." after the path field and Browse...
        self.keys(wizard, "alt+n")
        self.keys(wizard, "Tab", "Tab", "space")
        generator = self.find_window("Generate SSL certificate for server")
        time.sleep(UI_WAIT)
        self.screenshot(generator, "certificate_generator_fresh_folder.png")
        # Six fields, then "Create SSL certificate".
        self.keys(generator, *(["Tab"] * 6), "space")
        created = self.find_window("SSL Certificate created", limit=60)
        time.sleep(UI_WAIT)
        self.screenshot(created, "certificate_created.png")
        self.keys(created, "Return")
        self.find_window("SSL Certificate created", present=False)
        certs = self.folder.file("certs")
        made = [name for name in os.listdir(certs) if name.startswith("ftps_sslcert_")]
        self.assertEqual(len(made), 1, os.listdir(certs))
        certificate = os.path.join(certs, made[0])
        self.assertEqual(os.stat(certs).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(certificate).st_mode & 0o777, 0o600)
        time.sleep(UI_WAIT)
        self.screenshot(wizard, "wizard_certificate_made.png")
        for key in ("alt+n", "alt+n", "alt+f"):
            self.keys(wizard, key)
        self.find_window("Velmora Account Setup", present=False)
        # The wizard is hidden before Finish writes the file, and the write syncs to disk: on a busy disk
        # the old file is still there for a while.
        wanted = [["DOMKEY+!~*#$", key_type, certificate] for key_type in ("22", "23")]

        def written():
            lines = self.configuration()
            return all(record in [lines[i:i + 3] for i in range(len(lines))] for record in wanted)
        self.assertTrue(wait_until(written, UI_LIMIT),
                        f"Finish did not write {wanted} to the configuration: {self.configuration()}")

        # Start Server: both TLS listeners start, and the log is in the folder the server made.
        self.keys(window, "Tab", "Tab", "space")
        self.assertTrue(wait_until(lambda: accepts(implicit_port), UI_LIMIT),
                        "the server does not accept connections: " + repr(self.log()))
        # The server writes that line once its listeners are open, so a client may be first.
        self.assertTrue(wait_until(lambda: b"FTP server started" in self.log(), UI_LIMIT),
                        "the server did not log its start: " + repr(self.log()))
        for url, extra in ((f"ftps://127.0.0.1:{implicit_port}/hello.txt", []),
                           (f"ftp://127.0.0.1:{self.folder.port}/hello.txt", ["--ssl-reqd"])):
            result = subprocess.run(["curl", "-sS", "-k", "--max-time", "20", *extra, "--user",
                                     "bob:" + PASSWORD, url], capture_output=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, b"hello"), result.stderr)
        self.display.close_box(int(window))
        self.assertEqual(panel.wait(timeout=15), 0)
        self.assertEqual(self.folder.panel_errors(), [])

    def run_wizard_unchanged(self, window, shots):
        """Manage Accounts..., then Next three times and Finish without a change, with a screenshot of each page."""
        self.keys(window, "space")
        wizard = self.find_window("Velmora Account Setup")
        for shot in shots:
            time.sleep(UI_WAIT)
            self.screenshot(wizard, shot)
            self.keys(wizard, "Return")  # one at a time: each page takes the focus when it is shown
        self.find_window("Velmora Account Setup", present=False)

    def listeners(self):
        """Each domain of ornixd.fsi as (name, address, port, protocol, enabled), with the filter switch and mode
        of a master."""
        lines, found = self.configuration(), []
        for i, line in enumerate(lines):
            if line == "DOMOPT+!~*#$" and len(lines) > i + 7:
                found.append(tuple(lines[i + 1:i + 6]) + ("filter", lines[i + 6], lines[i + 7]))
            elif line == "SLVDOMOPT+!~*#$" and len(lines) > i + 5:
                found.append(tuple(lines[i + 1:i + 6]))
        return found

    def finish_unchanged_then_serve_ftp(self, name, user, password, ports):
        """Runs the wizard without a change on the folder's configuration and checks that the same listeners come
        back with a filter that admits every client; then Start Server, and every listener accepts connections
        and the FTP listener (the first port) logs the user in (ftplib) to a home that holds README.txt."""
        before = self.listeners()
        self.assertNotEqual(before[0][6], "1", "the test wants a filter that is off")
        panel = self.folder.start_panel()
        window = self.find_window(TITLE)
        idle = self.settled_image(window)
        self.run_wizard_unchanged(window, [f"wizard_unchanged_{name}_{page}.png"
                                           for page in ("protocols", "certificate", "restrictions", "accounts")])

        def kept():
            # Finish hides the wizard before it writes: the backup shows that the write has begun.
            after = self.listeners()
            return os.path.exists(self.folder.file("ornixd.fsi.bak")) and after[1:] == before[1:] and after[:1] and \
                after[0][:6] == before[0][:6] and after[0][6] != "1"
        self.assertTrue(wait_until(kept, UI_LIMIT), f"Finish changed the listeners or the filter: {before} became "
                                                    f"{self.listeners()}")

        self.keys(window, "Tab", "Tab", "space")
        for port in ports:
            self.assertTrue(wait_until(lambda: accepts(port), UI_LIMIT), f"nothing listens on port {port}: " +
                            repr(self.log()))
        self.wait_for_status(window, idle, running=True)
        self.screenshot(window, f"main_window_unchanged_{name}_running.png")
        ftp = ftplib.FTP()
        try:
            ftp.connect("127.0.0.1", ports[0], timeout=20)
            ftp.login(user, password)
            self.assertIn("README.txt", ftp.nlst())
        finally:
            ftp.close()
        self.assertNotIn(b"No SSL certificate", self.log())
        self.display.close_box(int(window))
        self.assertEqual(panel.wait(timeout=15), 0)
        self.assertEqual(self.folder.panel_errors(), [])

    def test_finish_without_a_change_keeps_the_demo_configuration(self):
        # The demo's set-up, on ports of this test's own.
        os.remove(self.folder.file("ornixd.fsi"))
        names = ("FTP", "FTPS", "SSH", "HTTP", "HTTPS", "TELNET")
        ports = {name: free_port() for name in names}
        made = subprocess.run([os.path.join(SOURCE, "tools", "demo-config.sh"), self.folder.path],
                              env=dict(os.environ, **{f"ORNIX_DEMO_{n}_PORT": str(p) for n, p in ports.items()}),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        password = re.search(r"account 'demo', password '([^']+)'", made.stdout).group(1)
        self.assertEqual([listener[2:4] for listener in self.listeners()],
                         [(str(ports[n]), code) for n, code in zip(("FTP", "FTPS", "SSH", "HTTP", "HTTPS", "TELNET"),
                                                                   ("15", "13", "12", "19", "20", "16"))])
        self.finish_unchanged_then_serve_ftp("demo", "demo", password, [ports[n] for n in names])

    def test_finish_without_a_change_keeps_plain_ftp_and_its_filter_off(self):
        # FTP without TLS, the filter off in allow mode: shown as the block choice, so everyone is still admitted.
        home = self.folder.file("home")
        os.mkdir(home)
        with open(os.path.join(home, "README.txt"), "w") as f:
            f.write("hello")
        self.folder.write("ornixd.fsi", config_text(
            domain("Panel test", self.folder.port, 11, filter_on=0, filter_mode=0, allowed=["10.9.8.7"]) +
            anonymous_off() + account("bob", home, [(home, EVERYTHING)])))
        self.finish_unchanged_then_serve_ftp("plain_ftp", "bob", PASSWORD, [self.folder.port])

    def configuration(self):
        """The lines of ornixd.fsi; none while the panel is replacing it."""
        try:
            with open(self.folder.file("ornixd.fsi"), newline="") as f:
                return f.read().split("\r\n")
        except FileNotFoundError:
            return []

    def log(self):
        try:
            with open(self.folder.file("logs/ornixd.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_second_copy_ends_at_once_and_close_box_ends_the_first(self):
        first = self.folder.start_panel()
        window = self.find_window(TITLE)
        second = self.folder.start_panel()
        second.wait(timeout=15)
        self.assertIsNone(first.poll(), "the first copy must keep running")
        self.assertEqual(len(xdotool(self.folder.env, "search", "--onlyvisible", "--name", TITLE).split()), 1)

        self.display.close_box(int(window))
        self.assertEqual(first.wait(timeout=15), 0, "the close box must end the program")
        # The single-instance lock went with it: a new copy starts, and its Close button ends it
        # (focus on Manage Accounts, then Configure Server..., Start Server, Close).
        third = self.folder.start_panel()
        window = self.find_window(TITLE)
        self.assertIsNone(third.poll())
        self.keys(window, "Tab", "Tab", "Tab", "space")
        self.assertEqual(third.wait(timeout=15), 0, "Close must end the program")
        self.assertEqual(self.folder.panel_errors(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
