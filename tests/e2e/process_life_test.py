#!/usr/bin/env python3
"""ornixd as a user meets it: the command line, console mode, settings file and log file."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ornix_e2e import ORNIXD, config_text, domain, free_port, server_env, write_text

STAMP = re.compile(rb"^\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{1,2}:\d{1,2} (NOTE: |WARN: |ERROR:)")
MARKER = "FTPSERVSCPCONF+!~*#$"


def settings_text(log_folder="", log_on=1, roll_on=1, roll_size="200000", marker=MARKER):
    lines = [marker, "0", "0", "", "", "", "", "80", "", "0", "", "0", "", "8080", "0", "",
             log_folder, str(log_on), str(roll_on), roll_size]
    return "\r\n".join(lines) + "\r\n"


def loopback_config(port, version=4):
    """One plain FTP domain on a loopback port, so no test listens beyond this machine."""
    return config_text(domain("Test", port, 11, filter_mode=0), version)


class ProgramFolder:
    """A temporary program folder holding a copy of ornixd and a loopback configuration."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="ornixd-e2e-")
        self.exe = os.path.join(self.path, "ornixd")
        shutil.copy2(ORNIXD, self.exe)
        self.port = free_port()
        self.write("ornixd.fsi", loopback_config(self.port))
        self.env = server_env(self.path)

    def write(self, name, text):
        write_text(os.path.join(self.path, name), text)

    def run(self, *args, timeout=20):
        return subprocess.run([self.exe, *args], cwd=self.path, env=self.env, timeout=timeout,
                              stdin=subprocess.DEVNULL, capture_output=True).returncode

    def console(self, stop_signal=signal.SIGINT, run_for=0.5):
        """Runs ornixd -debug, stops it with a console signal, returns the exit code."""
        proc = subprocess.Popen([self.exe, "-debug"], cwd=self.path, env=self.env, stdin=subprocess.DEVNULL)
        try:
            self.wait_for_console_signals_blocked(proc)
            time.sleep(run_for)
            self.assert_running(proc)
            proc.send_signal(stop_signal)
            return proc.wait(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    @staticmethod
    def wait_for_console_signals_blocked(proc, limit=15.0):
        """A signal sent before main has blocked them would end the program by default."""
        wanted = 1 << (signal.SIGINT - 1)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    blocked = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
                if blocked & wanted:
                    return
            except (OSError, StopIteration):
                pass
            time.sleep(0.01)

    @staticmethod
    def assert_running(proc):
        if proc.poll() is not None:
            raise AssertionError(f"ornixd -debug ended early with {proc.returncode}")

    def log(self, folder=None):
        path = os.path.join(folder or os.path.join(self.path, "logs"), "ornixd.log")
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.folder = ProgramFolder()
        self.addCleanup(self.folder.close)

    def test_exit_codes(self):
        # The configuration's only port is taken: console mode cannot start, and its exit code says so.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", self.folder.port))
        holder.listen()
        self.addCleanup(holder.close)
        cases = [(["debug"], 0), (["plain-word"], 0), (["-bogus"], 1), (["/nope"], 1), (["-"], 1), (["-debug"], 1)]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(self.folder.run(*args), code)

    def test_no_argument_outside_the_service_manager_fails(self):
        self.assertEqual(self.folder.run(), 1)

    def test_install_and_remove(self):
        scm = self.folder.env["ORNIX_SCM_DIR"]
        self.assertEqual(self.folder.run("-installman"), 0)
        self.assertTrue(os.listdir(scm), "no service record was written")
        self.assertEqual(self.folder.run("/INSTALLAUTO"), 1, "a second install must fail: the service exists")
        self.assertEqual(self.folder.run("-remove"), 0)
        self.assertEqual(self.folder.run("-Remove"), 1, "removing a missing service must fail")
        self.assertEqual(self.folder.run("-installauto"), 0)
        self.assertEqual(self.folder.run("-remove"), 0)

    def test_9x_road(self):
        self.folder.env["ORNIX_PLATFORM"] = "9x"
        self.assertEqual(self.folder.run("-installman"), 0, "installman does nothing on the 9x road")
        self.assertEqual(self.folder.run("-installauto"), 0)
        value = os.path.join(self.folder.env["ORNIX_SCM_DIR"], "RunServices", "OrnixVelmora")
        with open(value) as f:
            self.assertEqual(f.read().rstrip("\0\n"), self.folder.exe)
        self.assertEqual(self.folder.run("-remove"), 0)
        self.assertFalse(os.path.exists(value))


class ConsoleModeTest(unittest.TestCase):
    def setUp(self):
        self.folder = ProgramFolder()
        self.addCleanup(self.folder.close)
        os.mkdir(os.path.join(self.folder.path, "logs"))

    def test_console_signals_stop_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig):
                self.assertEqual(self.folder.console(sig), 0)
        log = self.folder.log()
        lines = log.split(b"\r\n")[:-1]
        self.assertTrue(lines, "nothing was logged")
        for line in lines:
            self.assertRegex(line, STAMP)
        self.assertEqual(log.count(b"NOTE: FTP server stopped\r\n"), 4)
        log_path = os.path.join(self.folder.path, "logs", "ornixd.log")
        self.assertEqual(os.stat(log_path).st_mode & 0o777, 0o600, "the log names accounts: owner only")

    def test_missing_settings_logs_to_the_default_folder(self):
        self.assertEqual(self.folder.console(), 0)
        self.assertIn(b"FTP server stopped", self.folder.log())

    def test_settings_are_read(self):
        other = os.path.join(self.folder.path, "elsewhere")
        os.mkdir(other)
        # Lowercase marker, text before it, log folder written with a backslash.
        self.folder.write("ornixd.cfg", "junk before the marker\r\n" +
                          settings_text(log_folder=self.folder.path + "\\elsewhere", marker=MARKER.lower()))
        self.assertEqual(self.folder.console(), 0)
        self.assertIn(b"FTP server stopped", self.folder.log(other))
        self.assertFalse(os.path.exists(os.path.join(self.folder.path, "logs", "ornixd.log")))

    def test_logging_off_writes_nothing(self):
        self.folder.write("ornixd.cfg", settings_text(log_on=0))
        self.assertEqual(self.folder.console(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.folder.path, "logs", "ornixd.log")))

    def test_missing_log_folder_still_runs(self):
        self.folder.write("ornixd.cfg", settings_text(log_folder=os.path.join(self.folder.path, "no", "such")))
        self.assertEqual(self.folder.console(), 0)

    def test_log_rolls_over_at_its_size(self):
        self.folder.write("ornixd.cfg", settings_text(roll_size="100"))
        for _ in range(6):
            self.assertEqual(self.folder.console(run_for=0.2), 0)
        log = self.folder.log()
        notice = b"Rolled file (rollover size was set to 256 bytes)\r\n"
        self.assertIn(notice, log)
        self.assertLessEqual(len(log), 256 + 200)
        for line in log[log.rindex(notice) + len(notice):].split(b"\r\n")[:-1]:
            self.assertRegex(line, STAMP, "a kept line starts inside a line")

    def test_old_configuration_replaces_the_current_one(self):
        # The old file's single server listens on every address: make it a loopback
        # domain in the old form so the moved file still serves only this machine.
        old = loopback_config(self.folder.port, version=1)
        self.folder.write("ornixold.bot", old)
        self.folder.write("ornixd.fsi", "")
        self.assertEqual(self.folder.console(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.folder.path, "ornixold.bot")))
        fsi = os.path.join(self.folder.path, "ornixd.fsi")
        with open(fsi) as f:
            self.assertIn(str(self.folder.port), f.read())
        self.assertEqual(os.stat(fsi).st_mode & 0o777, 0o600, "the configuration holds secrets: owner only")


if __name__ == "__main__":
    unittest.main(verbosity=2)
