"""The receiving side of the whole program, driven by a real MLLP client we did not write.

usage: receive_test.py <ks_hl7socket program> [runner...]

Copies the program into a fresh directory (its relay root is <that dir>/mllp), serves one free port
in `debug`, sends messages with python3-hl7's mllp_send and checks every acknowledgement and every
stored file byte for byte; then feeds it bad input and faults, restarts it at once on the same port
and checks that the numbering goes on. Stops the relay it started with Ctrl-C (SIGINT to its pid).
"""

import os
import re
import shutil
import socket
import struct
import time
import unittest

import relayrun
from relayrun import CR, EB, MLLP_SEND, SB, Relay, free_port, main, recv_ack, wait_for


def hl7(control_id, segments, sep=b"\r"):
    msh = b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ADT^A01^ADT_A01|" + control_id + b"|P|2.5"
    return sep.join([msh] + segments)


def normalised(text):
    """The stored form: lines ended by single line feeds, cut at the first empty line."""
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    lines = [l[:-1] if l.endswith(b"\r") else l for l in lines]
    out = []
    for i, line in enumerate(lines):
        if i > 0 and line == b"":
            break
        out.append(line + b"\n")
    return b"".join(out)


def recv_until_closed(sock, timeout):
    """Everything the relay sends until it closes the connection (b"" on a reset as well)."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got, True
            got += chunk
    except ConnectionResetError:
        return got, True
    except socket.timeout:
        return got, False


class ReceiveTest(unittest.TestCase):
    def setUp(self):
        self.base = relayrun.program_dir("ks_receive_")
        self.root = os.path.join(self.base, "mllp")
        self.port = free_port()
        self.port_dir = os.path.join(self.root, "port%d" % self.port)
        os.makedirs(self.port_dir)
        self.batch = os.path.join(self.port_dir, "files", "batch000000001")
        self.relay = Relay(self.base, start_timeout=30, stop_timeout=20)

    def tearDown(self):
        self.relay.stop()
        self.relay.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def stored(self, n):
        with open(os.path.join(self.batch, "msg%09d" % n), "rb") as f:
            return f.read()

    def check_ack(self, frame, control_id):
        self.assertRegex(frame, re.compile(
            rb"\A\x0bMSH\|\^~\\&\|RELAY\|NORTH\|LAB\|SOUTH\|\d{12}\|\|ACK\^A01\|[^|]{8}\|P\|2\.5\n"
            rb"MSA\|AA\|" + re.escape(control_id) + rb"\n\x1c\r\Z"))

    def send_with_mllp_send(self, messages):
        """Sends the messages with mllp_send; returns the ACK frames it printed."""
        done = relayrun.mllp_send(os.path.join(self.base, "messages.hl7"), self.port, messages, 60)
        done.check_returncode()
        return re.findall(rb"\x0b.*?\x1c\r", done.stdout, re.S)

    def test_receive_faults_and_restart(self):
        if not os.path.exists(MLLP_SEND):
            self.fail(MLLP_SEND + " is missing: install python3-hl7")

        # A settings file that is not JSON stops the program before anything is served.
        settings = os.path.join(self.root, "conninfo.json")
        with open(settings, "wb") as f:
            f.write(b"port=2575\n")
        self.relay.run()
        self.assertEqual(self.relay.proc.wait(timeout=30), 2, self.relay.console())
        self.assertIn("Invalid value", self.relay.console())
        self.assertFalse(os.path.exists(os.path.join(self.port_dir, "files")))
        os.remove(settings)

        self.relay.run([self.port])

        # A real client: every message acknowledged with its control id and stored as normalised.
        messages = [
            hl7(b"CR1", [b"PID|1||123^^^HOSP^MR||DOE^JOHN", b"PV1|1|I"]),
            hl7(b"LF2", [b"PID|2", b"PV1|2"], sep=b"\n"),
            hl7(b"CRLF3", [b"PID|3", b"", b"ZZZ|after an empty line"], sep=b"\r\n"),
            hl7(b"UTF4", ["PID|4||||Müller^Zoë".encode()]),
        ] + [hl7(b"N%d" % i, [b"PID|%d" % i, b"OBX|1|TX|||" + b"x" * (i * 97)]) for i in range(5, 21)]
        acks = self.send_with_mllp_send(messages)
        self.assertEqual(len(acks), len(messages))
        for i, (m, ack) in enumerate(zip(messages, acks), start=1):
            control_id = m.split(b"|")[9]
            self.check_ack(ack, control_id)
            self.assertEqual(self.stored(i), normalised(m), "msg%09d" % i)
        stored = len(messages)
        with open(settings, "rb") as f:
            saved = f.read()
        self.assertIn(b'"logAck": false', saved)
        self.assertIn(b'"skipAck": false', saved)
        if not relayrun.RUNNER:
            self.assertEqual(os.stat(settings).st_mode & 0o777, 0o600)

        # Bytes without the start byte, and random binary: refused, the connection is dropped.
        for garbage in (hl7(b"NOSB", []) + EB + CR, b"\x00" + os.urandom(4096)):
            with self.connect() as s:
                s.sendall(garbage)
                got, closed = recv_until_closed(s, 10)
                self.assertEqual((got, closed), (b"", True))

        # A pause of more than a second inside a message: it is dropped, and the rest is refused.
        with self.connect() as s:
            m = SB + hl7(b"PAUSE", [b"PID|1"]) + EB + CR
            s.sendall(m[:30])
            time.sleep(1.5)
            s.sendall(m[30:])
            got, closed = recv_until_closed(s, 10)
            self.assertEqual((got, closed), (b"", True))

        # Cut off mid-envelope, and reset mid-message: nothing stored, nothing answered.
        with self.connect() as s:
            s.sendall(SB + hl7(b"CUT", [b"PID|1"]))
        s = self.connect()
        s.sendall(SB + hl7(b"RESET", [b"PID|1"])[:40])
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close with a reset
        s.close()

        # 200 idle connections: a new sender is still answered, quickly.
        idle = [self.connect() for _ in range(200)]
        try:
            time.sleep(1)
            with self.connect() as s:
                big = hl7(b"BIG", [b"PID|1", b"OBX|1|TX|||" + b"y" * (20 * 1024 * 1024)])
                s.sendall(SB + big + EB + CR)
                ack = recv_ack(s, 60)
                self.assertIsNotNone(ack, "no ACK for the 20 MB message")
                self.check_ack(ack, b"BIG")
                stored += 1
                self.assertEqual(self.stored(stored), normalised(big))
        finally:
            for s in idle:
                s.close()

        # A queue that cannot be written: no ACK, "Reply not Okay", no temporary file; the connection
        # goes on, and the failed message's number is used up.
        aside = os.path.join(self.port_dir, "batch-aside")
        os.rename(self.batch, aside)
        with open(self.batch, "wb") as f:
            f.write(b"a file where the batch belongs")
        with self.connect() as s:
            s.sendall(SB + hl7(b"FAIL", [b"PID|1"]) + EB + CR)
            self.assertIsNone(recv_ack(s, 3))
            wait_for(lambda: "Reply not Okay" in self.relay.console(), '"Reply not Okay"', 10)
            self.assertEqual(os.listdir(os.path.join(self.port_dir, "files")), ["batch000000001"])
            os.remove(self.batch)
            os.rename(aside, self.batch)
            s.sendall(SB + hl7(b"AGAIN", [b"PID|1"]) + EB + CR)
            self.check_ack(recv_ack(s, 10), b"AGAIN")
        stored += 2
        self.assertEqual(self.stored(stored), normalised(hl7(b"AGAIN", [b"PID|1"])))
        self.assertEqual(sorted(os.listdir(self.batch)),
                         ["msg%09d" % n for n in range(1, stored + 1) if n != stored - 1])
        self.assertTrue(os.path.isdir(self.batch))

        # Restarted at once on the same port: it binds again and numbers on after the newest file.
        self.relay.stop()
        self.relay.run([self.port])
        acks = self.send_with_mllp_send([hl7(b"AFTER", [b"PID|1"])])
        self.assertEqual(len(acks), 1)
        self.check_ack(acks[0], b"AFTER")
        self.assertEqual(self.stored(stored + 1), normalised(hl7(b"AFTER", [b"PID|1"])))

    def test_port_taken_leaves_its_reason_in_the_log_file(self):
        # Still taken when the bind retries run out (half a second here, a minute by default), the
        # program ends (status 2); the lines before the end reach the log file, not only the
        # console, because the fatal exit flushes the log writer first.
        self.relay.env = {"KS_HL7SOCKET_BIND_PAUSE_MS": "50", "KS_HL7SOCKET_BIND_LIMIT_MS": "500"}
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            self.relay.run()
            self.assertEqual(self.relay.proc.wait(timeout=60), 2, self.relay.console())
        logs = os.path.join(self.root, "logs")
        text = ""
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        self.assertIn("uhjdjf listening on port %d" % self.port, text)
        self.assertEqual(text.count("bndwai port %d is in use" % self.port), 1, text)
        self.assertRegex(text, r"hendk: listen tcp :%d: " % self.port)


if __name__ == "__main__":
    main()
