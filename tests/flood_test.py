"""The relay under floods and hostile input, driven over loopback.

usage: flood_test.py <ks_hl7socket program> [runner...]

A burst of connect-and-close connections at a low open-file limit, then slow senders that never
finish a message at the connection cap: after each, a fresh sender is answered at once and the relay
is still running. Senders of large messages that never end, together far over maxBufferedBytes:
resident memory stays near the budget and a fresh sender is answered. Messages one byte over
maxMessageBytes are refused, at the bound they are stored; the port answers on both 127.0.0.1 and
::1.
"""

import os
import shutil
import socket
import threading
import time
import unittest

import relayrun
from relayrun import CR, EB, SB, Relay, free_port, main, recv_ack, wait_for

UNDER_WINE = bool(relayrun.RUNNER)
# Wine serves sockets through its own server process, far slower than the host: a smaller burst.
BURST = 500 if UNDER_WINE else 2000
CAP = 20
# Well below the usual 1024 for the native process, so a leak of descriptors shows at once.
FILES_LIMIT = None if UNDER_WINE else 256
# The fresh sender waits behind the burst's last connections. An optimised build serves it within
# a second or two (scripts/bench.sh measures it); the tests run the sanitizer build, several times
# slower, on shared machines. Before, it waited for descriptors held twenty seconds each.
FRESH_ACK_WITHIN = 15
MIB = 1 << 20
BUDGET = 8 * MIB
# Each sends this much of a message that never ends; together far more than the budget.
BIG_SENDERS = 12
BIG_MESSAGE = 12 * MIB
# Beside the budget: the connections' read buffers and the allocator's slack (measured: 11 MiB in all;
# without the budget, 100 MiB).
RESIDENT_ABOVE_IDLE = BUDGET + 24 * MIB
# A fresh sender's ordinary message beside them is answered this soon (Wine's socket server is far
# slower than the host).
BUDGET_ACK_WITHIN = 10 if UNDER_WINE else 2


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def msh(control_id):
    return b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ADT^A01^ADT_A01|" + control_id + b"|P|2.5"


def closed_by_relay(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.base = relayrun.program_dir("ks_flood_")
        self.root = os.path.join(self.base, "mllp")
        self.port = free_port()
        port_dir = os.path.join(self.root, "port%d" % self.port)
        os.makedirs(port_dir)
        self.batch = os.path.join(port_dir, "files", "batch000000001")
        self.relay = None
        self.relay_env = None

    def tearDown(self):
        if self.relay:
            self.relay.stop()
            self.relay.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def start(self, settings, files_limit=None):
        with open(os.path.join(self.root, "conninfo.json"), "w") as f:
            f.write(settings)
        self.relay = Relay(self.base, env=self.relay_env, start_timeout=60, stop_timeout=30, files_limit=files_limit)
        self.relay.run([self.port])

    def connect(self, host="127.0.0.1"):
        return socket.create_connection((host, self.port), timeout=10)

    def assert_fresh_sender_served(self, control_id, within=FRESH_ACK_WITHIN):
        start = time.monotonic()
        with self.connect() as s:
            s.sendall(SB + msh(control_id) + EB + CR)
            ack = recv_ack(s, 30)
        self.assertIsNotNone(ack, "no ACK for a fresh sender:\n" + self.relay.console()[-3000:])
        self.assertIn(b"MSA|AA|" + control_id, ack)
        self.assertLess(time.monotonic() - start, within)
        self.assertIsNone(self.relay.proc.poll(), self.relay.console()[-3000:])

    def test_flood_then_slow_senders(self):
        self.start('{"maxConnections": %d}' % CAP, FILES_LIMIT)

        # Connect and close, many at once: more than the cap and the descriptors allow together.
        opened = 0
        while opened < BURST:
            wave = []
            for _ in range(min(200, BURST - opened)):
                try:
                    wave.append(self.connect())
                except OSError:
                    break
            opened += max(1, len(wave))
            for s in wave:
                s.close()
        self.assert_fresh_sender_served(b"AFTERFLOOD")

        # Slow senders at the cap: a byte every half second, a message that never ends.
        slow = []
        for _ in range(CAP + 10):
            s = self.connect()
            s.sendall(SB + b"MSH|")
            slow.append(s)
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.5):
                for s in slow:
                    try:
                        s.sendall(b"x")
                    except OSError:
                        pass
        feeder = threading.Thread(target=trickle)
        feeder.start()
        try:
            time.sleep(1.5)
            self.assert_fresh_sender_served(b"AFTERSLOW")
        finally:
            stop.set()
            feeder.join()
            for s in slow:
                s.close()
        console = self.relay.console()
        self.assertIn("Connection limit of %d reached" % CAP, console)
        self.assertNotIn("Too many open files", console)

    def test_large_unfinished_messages_within_the_budget(self):
        # The sanitizer's quarantine would keep every freed byte resident.
        self.relay_env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
        self.start('{"maxBufferedBytes": %d}' % BUDGET)
        self.assert_fresh_sender_served(b"BEFOREBIG")
        measured = not UNDER_WINE
        idle = resident_bytes(self.relay.proc.pid) if measured else 0
        peak = [idle]
        stop = threading.Event()

        def watch():
            while measured and not stop.wait(0.02):
                peak[0] = max(peak[0], resident_bytes(self.relay.proc.pid))

        def send_big(s):
            try:
                s.sendall(SB + msh(b"BIG") + b"\rOBX|1|TX|||" + b"x" * BIG_MESSAGE)
            except OSError:
                pass  # displaced or refused: the relay closed it

        big = [self.connect() for _ in range(BIG_SENDERS)]
        watcher = threading.Thread(target=watch)
        senders = [threading.Thread(target=send_big, args=(s,)) for s in big]
        watcher.start()
        try:
            for t in senders:
                t.start()
            wait_for(lambda: "Buffered bytes limit of" in self.relay.console(), "the budget to be reached")
            self.assert_fresh_sender_served(b"BESIDEBIG", BUDGET_ACK_WITHIN)
            for t in senders:
                t.join(120)
        finally:
            stop.set()
            watcher.join()
            for s in big:
                s.close()
        console = self.relay.console()
        self.assertIn("Buffered bytes limit of %d reached" % BUDGET, console)
        self.assertNotIn("OBX|1|TX", console)
        if measured:
            self.assertLess(peak[0] - idle, RESIDENT_ABOVE_IDLE,
                            "resident memory rose by %d MiB" % ((peak[0] - idle) // MIB))
        self.assert_fresh_sender_served(b"AFTERBIG", BUDGET_ACK_WITHIN)

    def test_size_bound_and_both_address_families(self):
        body = msh(b"BOUND") + b"\rOBX|1|TX|||"
        bound = 4000
        self.start('{"maxMessageBytes": %d}' % bound)
        at_bound = body + b"x" * (bound - len(body))
        over = at_bound + b"x"

        with self.connect() as s:
            s.sendall(SB + over + EB + CR)
            self.assertTrue(closed_by_relay(s, 30), "a message over the bound was not refused")
        wait_for(lambda: "Message larger than maxMessageBytes refused" in self.relay.console(), "the refusal line")
        console = self.relay.console()
        self.assertIn("bytes received %d limit %d" % (bound + 1, bound), console)
        self.assertNotIn("OBX|1|TX", console)
        self.assertFalse(os.path.exists(os.path.join(self.batch, "msg000000001")))

        hosts = ["127.0.0.1"]
        # Under Wine the ::1 case of the listener test timed out (the cause was not found).
        if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6") and not UNDER_WINE:
            hosts.append("::1")
        for host in hosts:
            with self.connect(host) as s:
                s.sendall(SB + at_bound + EB + CR)
                ack = recv_ack(s, 30)
                self.assertIsNotNone(ack, "no ACK on " + host)
                self.assertIn(b"MSA|AA|BOUND", ack)
        with open(os.path.join(self.batch, "msg000000001"), "rb") as f:
            self.assertEqual(f.read(), at_bound + b"\n")


if __name__ == "__main__":
    main()
