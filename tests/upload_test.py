"""The whole relay, from a sender's connection to the central server (the uploader's issue).

usage: upload_test.py <ks_hl7socket program> [runner...]

Copies the program into a fresh directory (relay root <that dir>/mllp), points conninfo.json at the
fake central server (src/ks6api/testing/fake_server.py) through a TCP relay of our own that can be
taken down, serves two free ports in `debug` with a short upload period (KS_HL7SOCKET_UPLOAD_TICK_MS),
sends messages with python3-hl7's mllp_send and checks what the server ends up holding. Then the
faults: the server unreachable for a while, one save refused, and the relay killed hard right after
its acknowledgements and started again. Stops the relay it started with Ctrl-C (SIGINT to its pid;
under Wine that is a CTRL_C_EVENT) or SIGKILL, and ends the fake server it started.
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import fake_server
import relayrun
from relayrun import MLLP_SEND, WAIT, Relay, free_port, main, wait_for

TICK_MS = 300
SUFFIX = "$^!241KLMzxq"


def message(tag, size=0):
    """An HL7 message (segments ended by carriage returns, none at the end) named by `tag`, padded
    with an OBX segment to about `size` bytes. Never holds a line feed or an envelope byte."""
    msh = b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ORU^R01^ORU_R01|" + tag + b"|P|2.5"
    segments = [msh, b"PID|1||" + tag + b"^^^HOSP^MR||M\xc3\xbcller^Zo\xc3\xab"]
    body = b"\r".join(segments)
    if size > len(body):
        pad = size - len(body) - len(b"\rOBX|1|TX|||")
        text = (b"The quick brown fox " + tag + b" ") * (pad // (21 + len(tag)) + 1)
        body += b"\rOBX|1|TX|||" + text[:max(pad, 0)]
    return body


def stored(msg):
    """What the relay stores and uploads for `msg`: its lines ended by one line feed."""
    return msg + b"\n"


class FakeServer:
    """fake_server.py in a process of its own; it lives while our control connection is open."""

    def __init__(self, args=()):
        with socket.socket() as ls:
            ls.bind(("127.0.0.1", 0))
            ls.listen(1)
            ls.settimeout(30)
            self.proc = subprocess.Popen(["/usr/bin/python3", fake_server.__file__, "--control",
                                          str(ls.getsockname()[1]), *args], stdin=subprocess.DEVNULL)
            self.control, _ = ls.accept()
        got = b""
        self.control.settimeout(30)
        while b"ready\n" not in got:
            chunk = self.control.recv(1024)
            if not chunk:
                raise AssertionError("the fake server ended before it was ready")
            got += chunk
        self.port = int(re.search(rb"port (\d+)", got).group(1))

    def post(self, route, body=b"{}"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("POST", "/_fake/" + route, body=body, headers={"Content-Type": "application/json"})
            return conn.getresponse().read()
        finally:
            conn.close()

    def config(self, knobs):
        self.post("config", json.dumps(knobs).encode())

    def state(self):
        return json.loads(self.post("state"))

    def file(self, token):
        return self.post("file", json.dumps({"token": token}).encode())

    def docs(self):
        """The HL7 socket documents the server accepted, in order: (file name, uploaded bytes)."""
        return [(d["name"], self.file(d["token"])) for d in self.state()["hl7Docs"]]

    def close(self):
        self.control.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Gate:
    """A TCP relay on a fixed loopback port in front of the fake server. Down means the port
    refuses connections and every open connection is cut: the server is unreachable."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.port = 0
        self.lock = threading.Lock()
        self.listener = None
        self.socks = []
        self.up()

    def up(self):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.port))
        ls.listen(64)
        ls.settimeout(0.1)
        self.port = ls.getsockname()[1]
        with self.lock:
            self.listener = ls
        self.thread = threading.Thread(target=self._accept, args=(ls,), daemon=True)
        self.thread.start()

    def down(self):
        with self.lock:
            ls, self.listener = self.listener, None
            socks, self.socks = self.socks, []
        self.thread.join()
        ls.close()
        for s in socks:
            self._cut(s)

    def _accept(self, ls):
        while True:
            with self.lock:
                if self.listener is not ls:
                    return
            try:
                client, _ = ls.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.socks += [client, server]
            threading.Thread(target=self._pair, args=(client, server), daemon=True).start()

    def _pair(self, client, server):
        pumps = [threading.Thread(target=self._pump, args=ends, daemon=True)
                 for ends in ((client, server), (server, client))]
        for p in pumps:
            p.start()
        for p in pumps:
            p.join()
        with self.lock:
            self.socks = [s for s in self.socks if s not in (client, server)]
        client.close()
        server.close()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        self._cut(src)
        self._cut(dst)

    @staticmethod
    def _cut(s):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class UploadTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(MLLP_SEND):
            self.fail(MLLP_SEND + " is missing: install python3-hl7")
        # A directory name outside any ANSI code page: the relay finds itself, its settings, queue, logs
        # and upload files through wide paths on Windows.
        self.base = relayrun.program_dir("ks_upload_Кириллица_漢字_")
        self.root = os.path.join(self.base, "mllp")
        self.server = FakeServer()
        self.addCleanup(self.server.close)
        self.gate = Gate(self.server.port)
        self.addCleanup(self.gate.down)
        self.relay = Relay(self.base, env={"KS_HL7SOCKET_UPLOAD_TICK_MS": str(TICK_MS)})
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.addCleanup(self.relay.close)
        self.addCleanup(self.relay.kill)
        self.ports = sorted([free_port(), free_port()])
        while self.ports[0] == self.ports[1]:
            self.ports = sorted([free_port(), free_port()])
        # Every key the relay reads is present, so the receiving side saves nothing on its own and
        # the only writer of the file is the uploader (a save replaces the whole file).
        settings = {"user": "relay", "pwd": "secret", "domain": "", "host": "127.0.0.1", "port": str(self.gate.port),
                    "prefix": "kestrane", "useTls": False, "2faKey": "", "mllpStartBytes": [11],
                    "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13], "skipAck": False, "logAck": False}
        os.makedirs(self.root)
        with open(self.settings_file(), "w") as f:
            json.dump(settings, f, indent=2)
        self.dirs = {port: os.path.join(self.root, "port%d" % port) for port in self.ports}
        for d in self.dirs.values():
            os.makedirs(d)
        self.expected = {port: [] for port in self.ports}  # every acknowledged message, in order

    def settings_file(self):
        return os.path.join(self.root, "conninfo.json")

    def stored_pwd(self):
        for _ in range(100):  # the relay may be rewriting the file this very moment
            try:
                with open(self.settings_file()) as f:
                    return json.load(f)["pwd"]
            except ValueError:
                time.sleep(0.05)
        raise AssertionError("conninfo.json stays unreadable")

    def send(self, port, messages):
        """Sends with mllp_send, which waits for each acknowledgement; checks that all came."""
        out = relayrun.mllp_send(os.path.join(self.base, "to-%d.hl7" % port), port, messages, WAIT)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        self.assertEqual(out.stdout.count(b"\nMSA|AA|"), len(messages), out.stdout[-2000:])
        self.expected[port] += messages

    def send_both(self, by_port):
        """Sends to the ports at the same time."""
        errors = []

        def one(port, messages):
            try:
                self.send(port, messages)
            except BaseException as e:  # reported below, on the test's own thread
                errors.append(e)
        threads = [threading.Thread(target=one, args=item) for item in by_port.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]

    def queued(self):
        """The message files waiting on disk, over both ports."""
        found = []
        for d in self.dirs.values():
            for dirpath, _, files in os.walk(os.path.join(d, "files")):
                found += [os.path.join(dirpath, f) for f in files if f.lower().startswith("msg")]
        return found

    def all_arrived(self):
        want = sum(len(v) for v in self.expected.values())
        return len(self.server.state()["hl7Docs"]) >= want and not self.queued()

    def check_server_holds_everything(self, duplicates_allowed=0):
        """Every acknowledged message is on the server byte for byte, each port's in the order sent;
        each once, but for at most `duplicates_allowed` repeats. Returns the number of repeats."""
        docs = self.server.docs()
        where = {}
        for port, messages in self.expected.items():
            for i, m in enumerate(messages):
                where[stored(m)] = (port, i)
        seen = {port: [] for port in self.ports}
        repeats = 0
        for name, data in docs:
            self.assertIn(data, where, "the server holds bytes nobody sent (%d bytes named %s)" % (len(data), name))
            self.assertRegex(name, r"\Amsg\d{9}\Z")
            port, i = where[data]
            if i in seen[port]:
                repeats += 1
                self.assertEqual(seen[port][-1], i, "a repeat comes right after the first copy")
                continue
            seen[port].append(i)
        for port in self.ports:
            self.assertEqual(seen[port], list(range(len(self.expected[port]))),
                             "port %d: every message once, in order" % port)
        self.assertLessEqual(repeats, duplicates_allowed)
        return repeats

    def check_queue_empty_but_newest(self):
        """No message waits; each port keeps its newest batch directory only (pruned at each check)."""
        self.assertEqual(self.queued(), [])

        def pruned():
            for d in self.dirs.values():
                batches = sorted(os.listdir(os.path.join(d, "files")))
                if len(batches) != 1:
                    return False
            return True
        wait_for(pruned, "the emptied batch directories to be pruned")
        for d in self.dirs.values():
            files = os.path.join(d, "files")
            (newest,) = os.listdir(files)
            self.assertEqual(os.listdir(os.path.join(files, newest)), [], newest)

    def logged_in_sessions(self, exclude=()):
        return {sid: s for sid, s in self.server.state()["sessions"].items() if s["loggedIn"] and sid not in exclude}

    def check_every_check_logged_out(self, exclude=()):
        """The server saw a logout at the end of every check that logged in (waits for the last one)."""
        wait_for(lambda: all(s["loggedOut"] for s in self.logged_in_sessions(exclude).values()),
                 "a logout for every logged-in session")
        state = self.server.state()
        last = {}
        for r in state["requests"]:
            if r["session"] is not None:
                last[r["session"]] = r["docId"]
        for sid in self.logged_in_sessions(exclude):
            self.assertEqual(last[sid], "SS_Disconnect", sid)

    def test_relay_end_to_end_with_faults(self):
        a, b = self.ports
        # Left over from an earlier run: two messages in an older batch, and an empty newest batch,
        # where port a's batcher goes on writing.
        leftovers = [message(b"OLD%d" % i, 300) for i in (1, 2)]
        old = os.path.join(self.dirs[a], "files", "batch000000001")
        os.makedirs(old)
        os.makedirs(os.path.join(self.dirs[a], "files", "batch000000002"))
        for i, m in enumerate(leftovers, start=1):
            with open(os.path.join(old, "msg%09d" % i), "wb") as f:
                f.write(stored(m))
        self.expected[a] += leftovers
        # A temporary file of the batcher is never a message.
        with open(os.path.join(self.dirs[a], "files", "batch000000002", "tmpmsg000000099"), "wb") as f:
            f.write(b"half a message")

        self.relay.run(self.ports)

        # End to end: mixed sizes, one far above a 204,800-byte upload chunk, to two ports at once.
        self.send_both({
            a: [message(b"A1"), message(b"A2", 204_799), message(b"A3", 450_000), message(b"A4", 5_000),
                message(b"A5")],
            b: [message(b"B%d" % i, 97 * i) for i in range(1, 9)],
        })
        os.remove(os.path.join(self.dirs[a], "files", "batch000000002", "tmpmsg000000099"))
        wait_for(self.all_arrived, "every message on the server")
        self.check_server_holds_everything()
        self.check_every_check_logged_out()
        self.check_queue_empty_but_newest()
        self.assertFalse(os.path.exists(old), "the emptied older batch is pruned")
        pwd = self.stored_pwd()
        self.assertEqual(pwd, self.server.state()["users"]["relay"])
        self.assertNotEqual(pwd, "secret")
        self.assertEqual((len(pwd), pwd[8:]), (20, SUFFIX))
        ids = [r["docId"] for r in self.server.state()["requests"]]
        self.assertEqual(ids.count("ADM_PA_Change_Password"), 1, "one rotation per start")
        console = self.relay.console()
        self.assertIn("checking files\n", console)
        self.assertIn("has files\n", console)
        self.assertIn("KS_HL7SOCKET_UPLOAD_TICK_MS (for tests only) to %d ms" % TICK_MS, console)
        self.assertRegex(console, r"djgfjg Uploaded \d+ messages to kestrane")
        self.assertNotIn(pwd, console, "the password is never logged")
        # One large upload took several chunks, each at most 204,800 bytes.
        uploads = self.server.state()["uploads"].values()
        self.assertTrue(any(len(u["chunks"]) == 3 for u in uploads))
        self.assertTrue(all(c["size"] <= 204_800 for u in uploads for c in u["chunks"]))

        # The server unreachable for a while: messages stay queued, then all arrive.
        self.gate.down()
        failed_logins = self.relay.console().count("djfhkn")
        self.send(a, [message(b"DOWN%d" % i, 1000 * i) for i in range(1, 4)])
        wait_for(lambda: self.relay.console().count("djfhkn") >= failed_logins + 2, "failed logins while down")
        self.assertEqual(len(self.queued()), 3)
        self.gate.up()
        wait_for(self.all_arrived, "the queued messages after the server came back")
        self.check_server_holds_everything()

        # One save refused: nothing lost, the refused message arrives later, once.
        adds = lambda: [r for r in self.server.state()["requests"] if r["docId"] == "HL7_Socket_Document_Add"]
        before = len(adds())
        self.server.config({"refuse": {"hl7Add": "busy"}})
        self.send(b, [message(b"REFUSED1"), message(b"REFUSED2", 2000)])
        wait_for(lambda: len(adds()) > before, "a refused save")
        self.server.config({"refuse": {}})
        wait_for(self.all_arrived, "the refused message, later")
        self.check_server_holds_everything()
        self.assertIn("lsdkfj kjtde: unable to save doc: busy", self.relay.console())
        self.check_every_check_logged_out()
        self.check_queue_empty_but_newest()

        # Killed hard right after its acknowledgements, then started again: every acknowledged
        # message reaches the server; a repeat only where the kill fell between the server's
        # acceptance of a message and the deletion of its file (one message at most).
        self.send_both({a: [message(b"KA%d" % i, 150 * i) for i in range(1, 16)],
                        b: [message(b"KB%d" % i, 4000) for i in range(1, 11)] + [message(b"KB-big", 300_000)]})
        self.relay.kill()
        # At most the one check the kill cut short ends without a logout.
        cut_short = {sid for sid, s in self.server.state()["sessions"].items() if not s["loggedOut"]}
        self.assertLessEqual(len(self.logged_in_sessions().keys() & cut_short), 1)
        self.relay.run(self.ports)
        wait_for(self.all_arrived, "every acknowledged message after the restart")
        repeats = self.check_server_holds_everything(duplicates_allowed=1)
        print("messages repeated after the kill: %d" % repeats, file=sys.stderr)
        self.check_every_check_logged_out(exclude=cut_short)
        self.check_queue_empty_but_newest()
        self.relay.stop()
        # The restarted relay logged in with the password the first run saved, and rotated again.
        pwd2 = self.stored_pwd()
        self.assertNotEqual(pwd2, pwd)
        self.assertEqual(pwd2, self.server.state()["users"]["relay"])


if __name__ == "__main__":
    main()
