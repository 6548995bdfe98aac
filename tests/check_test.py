"""`ks_hl7socket check` on whole set-ups: a relay directory of its own, the fake central server, and
TLS files made here by `openssl`.

usage: check_test.py <ks_hl7socket program> [runner...]

One good set-up passes with no warning; each broken one fails on its own line with exit status 1.
The check changes nothing: the settings file's bytes, the queue and the server's account stay as
they were, also when the server asks to enrol a second factor. Under Wine the rows that need
another account (an unreadable settings file, a read-only relay root) are skipped: Wine runs as
this account only, and root may write anywhere.
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import relayrun
from relayrun import main
from tls_test import Certs
from upload_test import FakeServer

PASSWORD = "secret"
ENROL_KEY = "JBSWY3DPEHPK3PXP"
ANOTHER_ACCOUNT = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class Site:
    """A program directory with its relay root: settings, one port with its queue directory."""

    def __init__(self, server_port, tls=False):
        self.base = relayrun.program_dir("ks_check_")
        os.chmod(self.base, 0o755)  # another account runs the copy in some rows
        self.root = os.path.join(self.base, "mllp")
        self.port = relayrun.free_port()
        self.port_dir = os.path.join(self.root, "port%d" % self.port)
        os.makedirs(os.path.join(self.port_dir, "files"))
        self.settings = {"user": "relay", "pwd": PASSWORD, "domain": "", "host": "127.0.0.1", "useTls": tls,
                         "port": str(server_port), "prefix": "", "2faKey": ""}
        self.write_settings()

    def write_settings(self):
        path = os.path.join(self.root, "conninfo.json")
        with open(path, "w") as f:
            json.dump(self.settings, f)
        os.chmod(path, 0o600)

    def settings_path(self):
        return os.path.join(self.root, "conninfo.json")

    def check(self, as_account=()):
        exe = os.path.join(self.base, os.path.basename(relayrun.PROGRAM))
        proc = subprocess.run(list(as_account) + relayrun.RUNNER + [exe, "check", "--json"], capture_output=True,
                              timeout=relayrun.WAIT * 2)
        out = proc.stdout.decode(errors="replace")
        try:
            lines = json.loads(out)["checks"]
        except ValueError:
            raise AssertionError("not one JSON object: " + out + proc.stderr.decode(errors="replace"))
        return proc.returncode, {line["name"]: line for line in lines}, out + proc.stderr.decode(errors="replace")

    def files(self):
        """Every file under the relay root but the logs, with its bytes."""
        found = {}
        for top, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.root)] = f.read()
        return found

    def close(self):
        shutil.rmtree(self.base, ignore_errors=True)


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.server = FakeServer()
        self.tls_server = None
        self.certs = Certs(tempfile.mkdtemp(prefix="ks_check_certs_"))
        self.certs.ca("Server CA")

    def tearDown(self):
        self.server.close()
        if self.tls_server:
            self.tls_server.close()
        shutil.rmtree(self.certs.dir, ignore_errors=True)

    def site(self, **kwargs):
        site = Site(self.server.port, **kwargs)
        self.addCleanup(site.close)
        return site

    def tls_identity(self, site, name, days):
        tls = os.path.join(site.port_dir, "tls")
        os.makedirs(tls, exist_ok=True)
        self.certs.leaf(name, "Server CA", "serverAuth", days=days)
        self.certs.p12(name, os.path.join(tls, "server.p12"), "not a secret")
        with open(os.path.join(tls, "server.pass"), "w") as f:
            f.write("not a secret\n")

    def test_a_good_site_passes_without_a_warning(self):
        site = self.site()
        self.tls_identity(site, "relay.example", "400")
        status, lines, out = site.check()
        self.assertEqual(status, 0, out)
        self.assertEqual([n for n, l in lines.items() if l["result"] != "ok"], [], out)
        self.assertIn("port %d" % site.port, lines)
        self.assertRegex(lines["tls %d" % site.port]["text"], r"subject CN=relay\.example.*names 127\.0\.0\.1.*"
                         r"issuer CN=Server CA.*mutual TLS off")
        self.assertIn("logged in as relay", lines["login"]["text"])
        sessions = self.server.state()["sessions"].values()
        self.assertTrue(any(s["loggedIn"] and s["loggedOut"] for s in sessions), sessions)
        self.assertNotIn(PASSWORD, out)

    def test_each_broken_site_fails_on_its_own_line(self):
        def placeholder(site):
            site.settings["user"] = "user name goes here"
            site.write_settings()

        def wrong_password(site):
            site.settings["pwd"] = "guessed"
            site.write_settings()

        def html_reply(site):
            self.server.config({"replyShape": "html"})

        def untrusted_certificate(site):
            self.tls_server = FakeServer(["--tls"])
            site.settings.update({"useTls": True, "port": str(self.tls_server.port)})
            site.write_settings()

        def clock_off(site):
            self.server.config({"dateOffsetSeconds": 120})

        def taken_port(site):
            holder = socket.socket()
            holder.bind(("", site.port))
            holder.listen(1)
            self.addCleanup(holder.close)

        def expired_tls_file(site):
            self.tls_identity(site, "expired", "-1")

        def no_files_directory(site):
            os.rmdir(os.path.join(site.port_dir, "files"))

        # (name, how the site is broken, the failing line, what its text says, natively only)
        cases = [
            ("placeholder account", placeholder, "settings file", r"placeholder: user", None),
            ("wrong password", wrong_password, "login", r"skjdfh: Invalid username or password", None),
            ("wrong prefix", html_reply, "server api", r"HTML page", None),
            ("untrusted certificate", untrusted_certificate, "server api",
             r"not from an issuer this machine trusts", "Wine's WinHTTP words a refused certificate its own way"),
            ("clock 120 s off", clock_off, "clock", r"2 min behind the server's: one-time codes", None),
            ("taken port", taken_port, "port", r"held by process %d" % os.getpid(),
             "Wine's table of listening sockets names no process"),
            ("expired TLS file", expired_tls_file, "tls", r"server\.p12: certificate expired on", None),
            ("missing files directory", no_files_directory, "files", r"no .*files", None),
        ]
        for name, spoil, line, text, native_only in cases:
            with self.subTest(name):
                self.server.config({"replyShape": "normal", "dateOffsetSeconds": 0})
                site = self.site()
                spoil(site)
                status, lines, out = site.check()
                self.assertEqual(status, 1, out)
                if line in ("port", "tls"):
                    line = "%s %d" % (line, site.port)
                elif line == "files":
                    line = "files port%d" % site.port
                self.assertEqual(lines[line]["result"], "fail", out)
                self.assertNotEqual(lines[line]["advice"], "", out)
                if not (native_only and relayrun.RUNNER):
                    self.assertRegex(lines[line]["text"], text, out)
                self.assertEqual([n for n, l in lines.items() if l["result"] == "fail"], [line], out)
                self.assertNotIn(PASSWORD, out)
                self.assertNotIn("not a secret", out)

    def test_each_doubtful_site_warns_on_its_own_line_and_passes(self):
        def clock_ahead(site):
            self.server.config({"dateOffsetSeconds": -60})

        def certificate_near_its_end(site):
            self.tls_identity(site, "ending", "10")

        def unusable_option(site):
            site.settings["uploadWindow"] = 99
            site.write_settings()

        def readable_settings(site):
            os.chmod(site.settings_path(), 0o644)

        # (name, how the site is spoilt, the warning line, what its text says)
        cases = [
            ("clock 60 s ahead", clock_ahead, "clock", r"60 s ahead of the server's"),
            ("certificate near its end", certificate_near_its_end, "tls", r"CN=ending.*\(in \d+ days\)"),
            ("unusable option", unusable_option, "settings options", r"uploadWindow"),
            ("settings readable by others", readable_settings, "settings access", r"other accounts may read it"),
        ]
        for name, spoil, line, text in cases:
            with self.subTest(name):
                self.server.config({"dateOffsetSeconds": 0})
                site = self.site()
                spoil(site)
                status, lines, out = site.check()
                self.assertEqual(status, 0, out)
                line = "tls %d" % site.port if line == "tls" else line
                self.assertEqual([n for n, l in lines.items() if l["result"] != "ok"], [line], out)
                self.assertRegex(lines[line]["text"], text)
                self.assertNotEqual(lines[line]["advice"], "")

    def test_another_account_is_told_what_it_cannot_read_or_write(self):
        if relayrun.RUNNER or os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to run the check as another account, natively")
        site = self.site()
        status, lines, out = site.check(ANOTHER_ACCOUNT)
        self.assertEqual(status, 1, out)
        self.assertEqual(lines["settings file"]["result"], "fail", out)
        self.assertIn("relay's account", lines["settings file"]["advice"])
        os.chmod(site.settings_path(), 0o644)
        status, lines, out = site.check(ANOTHER_ACCOUNT)
        self.assertEqual(status, 1, out)
        self.assertEqual(lines["relay root"]["result"], "fail", out)
        self.assertIn("not writable", lines["relay root"]["text"])
        self.assertEqual(lines["settings access"]["result"], "warn", out)

    def test_the_check_changes_nothing_even_when_the_server_asks_to_enrol(self):
        self.server.config({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "setup", "key": ENROL_KEY}})
        site = self.site()
        batch = os.path.join(site.port_dir, "files", "batch000000001")
        os.makedirs(batch)
        with open(os.path.join(batch, "msg000000001"), "wb") as f:
            f.write(b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ORU^R01|MSG1|P|2.5\nPID|1||4711\n")
        before = site.files()
        stamp = os.stat(site.settings_path())
        status, lines, out = site.check()
        self.assertEqual(site.files(), before)
        self.assertEqual(os.stat(site.settings_path()).st_mtime_ns, stamp.st_mtime_ns)
        self.assertEqual(stat.S_IMODE(os.stat(site.settings_path()).st_mode), 0o600)
        self.assertEqual(status, 0, out)
        self.assertEqual(lines["login"]["result"], "warn", out)
        self.assertIn("relay enrols at its first upload check", lines["login"]["advice"])
        self.assertEqual(lines["queue port%d" % site.port]["text"].split(",")[0], "1 messages waiting")
        state = self.server.state()
        self.assertEqual(state["twoFactor"]["mode"], "setup", "the check enrolled the second factor")
        self.assertEqual(state["uploads"], {})
        self.assertEqual(state["users"]["relay"], PASSWORD)
        self.assertNotIn(ENROL_KEY, out)
        self.assertNotIn("PID|1", out)


if __name__ == "__main__":
    main()
