"""A restart while senders are connected, driven from the outside.

usage: restart_test.py <ks_hl7socket program> [runner...]

Runs the program in `debug` from a fresh directory on one free port. A port held by another socket
when the relay starts is served once it is free (the relay waits with short bind pauses set for the
test); a stop (Ctrl-C) closes the relay's connections itself before the process ends, so a relay
started again at once finds its port free.
"""

import os
import shutil
import socket
import unittest

import relayrun
from relayrun import CR, EB, SB, Relay, free_port, main, recv_ack, wait_for

MSG = b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ADT^A01|RESTART1|P|2.5\rPID|1"
# Short bind pauses, so a port freed is served at once; a limit the test never reaches.
QUICK_BIND = {"KS_HL7SOCKET_BIND_PAUSE_MS": "50", "KS_HL7SOCKET_BIND_LIMIT_MS": "60000"}


def lines_with(text, tag):
    return [line for line in text.splitlines() if " " + tag + " " in line]


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.base = relayrun.program_dir("ks_restart_")
        self.port = free_port()
        os.makedirs(os.path.join(self.base, "mllp", "port%d" % self.port))
        self.relay = Relay(self.base, env=QUICK_BIND, start_timeout=60, stop_timeout=30)

    def tearDown(self):
        self.relay.stop()
        self.relay.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def exchange(self):
        with self.connect() as s:
            s.sendall(SB + MSG + EB + CR)
            ack = recv_ack(s, 30)
        self.assertIsNotNone(ack, self.relay.console())
        self.assertIn(b"MSA|AA|RESTART1", ack)

    def test_a_held_port_is_served_once_it_is_free(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", self.port))
            held.listen()
            self.relay.run()
            wait_for(lambda: "bndwai" in self.relay.console() or self.relay.proc.poll() is not None,
                     "the relay to find its port in use", 60)
            # Held for a few seconds more: many tries, one log line, and the relay stays up.
            try:
                self.relay.proc.wait(timeout=3)
            except relayrun.subprocess.TimeoutExpired:
                pass
            self.assertIsNone(self.relay.proc.poll(), "the relay exited:\n" + self.relay.console())
        wait_for(lambda: "bndfre" in self.relay.console(), "the relay to serve its port once free", 60)
        self.exchange()
        console = self.relay.console()
        self.assertEqual(len(lines_with(console, "bndwai")), 1, console)
        self.assertRegex(console, r"bndwai port %d is in use \(.+\): trying again for up to 60 seconds" % self.port)
        self.assertIn("bndfre port %d is free again: listening" % self.port, console)

    def test_a_stop_closes_the_connections_and_a_restart_binds_at_once(self):
        self.relay.run([self.port])
        self.exchange()
        idle = self.connect()
        half = self.connect()
        half.sendall(SB + MSG[:20])
        # Two more connections than the exchange's: the probe of run(), the exchange, and these two.
        wait_for(lambda: len(lines_with(self.relay.console(), "jlsfff")) >= 4, "the relay to take both connections")
        self.relay.stop()
        self.assertEqual(self.relay.proc.returncode, 0, self.relay.console())
        console = self.relay.console()
        stopping = console.find("stpcls Stopping: closing the ports and their connections")
        self.assertGreaterEqual(stopping, 0, console)
        # The relay closed both connections itself, before its process ended.
        closed_after = console[stopping:].count(" iresof Closing socket ")
        self.assertEqual(closed_after, 2, console)
        for s in (idle, half):
            s.settimeout(10)
            self.assertEqual(s.recv(100), b"")
            s.close()

        self.relay.run([self.port])
        self.exchange()
        self.assertNotIn("bndwai", self.relay.console(), "the port was free at the restart")


if __name__ == "__main__":
    main()
