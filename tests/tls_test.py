"""A port inside TLS, driven by Python's own TLS client, with certificates made here by `openssl`.

usage: tls_test.py <ks_hl7socket program> [runner...]

A port whose directory holds tls/server.p12 speaks MLLP inside TLS; tls/client-ca.pem adds client
certificates. Checks ACKs and stored bytes, mutual TLS, a plain client on a TLS port, files that
stop the start, and a renewed certificate. Under Wine, whose Schannel has no server side, only what
needs no finished handshake is checked.
"""

import os
import re
import shutil
import socket
import ssl
import subprocess
import unittest

import receive_test
import relayrun
from relayrun import CR, EB, SB, Relay, free_port, main, wait_for

NO_SERVER_TLS = "Wine's Schannel cannot accept a TLS connection"


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


class Certs:
    """Keys and certificates in one directory: CAs, and leaves signed by them."""

    def __init__(self, where):
        self.dir = where
        os.makedirs(where, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def ca(self, name):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".pem"), "-days", "30",
                "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE")
        return name

    def leaf(self, name, ca, usage, days="30"):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".csr"), "-subj", "/CN=" + name)
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("extendedKeyUsage=%s\nsubjectAltName=IP:127.0.0.1\n" % usage)
        openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(ca + ".pem"),
                "-CAkey", self.path(ca + ".key"), "-CAcreateserial", "-days", days, "-extfile", ext,
                "-out", self.path(name + ".pem"))
        return name

    def p12(self, name, out, password, extra=()):
        openssl("pkcs12", "-export", "-in", self.path(name + ".pem"), "-inkey", self.path(name + ".key"),
                "-out", out, "-passout", "pass:" + password, *extra)


class TlsTest(unittest.TestCase):
    def setUp(self):
        self.base = relayrun.program_dir("ks_tls_")
        self.port = free_port()
        self.port_dir = os.path.join(self.base, "mllp", "port%d" % self.port)
        self.tls = os.path.join(self.port_dir, "tls")
        os.makedirs(self.tls)
        self.batch = os.path.join(self.port_dir, "files", "batch000000001")
        self.certs = Certs(os.path.join(self.base, "certs"))
        self.certs.ca("Server CA")
        self.certs.ca("Client CA")
        self.certs.ca("Other CA")
        self.serve_as("relay-one")
        self.relay = Relay(self.base, start_timeout=30, stop_timeout=20)

    def tearDown(self):
        self.relay.stop()
        self.relay.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def serve_as(self, name, password="not a secret"):
        """A server identity for `name`, swapped in whole (as an administrator's rename would)."""
        self.certs.leaf(name, "Server CA", "serverAuth")
        fresh = os.path.join(self.tls, "new.p12")
        self.certs.p12(name, fresh, password)
        with open(os.path.join(self.tls, "server.pass"), "w") as f:
            f.write(password + "\n")
        os.replace(fresh, os.path.join(self.tls, "server.p12"))

    def client_context(self, cert=None, maximum=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.certs.path("Server CA.pem"))
        if cert:
            ctx.load_cert_chain(self.certs.path(cert + ".pem"), self.certs.path(cert + ".key"))
        if maximum:
            ctx.maximum_version = maximum
        return ctx

    def connect(self, ctx):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return ctx.wrap_socket(raw)

    def stored(self, n):
        with open(os.path.join(self.batch, "msg%09d" % n), "rb") as f:
            return f.read()

    def exchange(self, s, messages):
        """Sends the messages in one write and reads one ACK for each."""
        s.sendall(b"".join(SB + m + EB + CR for m in messages))
        got = b""
        while got.count(EB + CR) < len(messages):
            chunk = s.recv(65536)
            self.assertTrue(chunk, "closed after %r" % got)
            got += chunk
        return re.findall(rb"\x0b.*?\x1c\r", got, re.S)

    def refused(self, ctx):
        """Whether the relay ends a TLS connection from `ctx` without acknowledging a message."""
        try:
            with self.connect(ctx) as s:
                s.sendall(SB + receive_test.hl7(b"NO", [b"PID|1"]) + EB + CR)
                return s.recv(65536) == b""
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            return True

    def check_stored(self, messages, first=1):
        for i, m in enumerate(messages, start=first):
            self.assertEqual(self.stored(i), receive_test.normalised(m), "msg%09d" % i)

    def test_messages_inside_tls_and_a_plain_client(self):
        if relayrun.RUNNER:
            self.skipTest(NO_SERVER_TLS)
        self.relay.run([self.port])
        messages = [receive_test.hl7(b"T%d" % i, [b"PID|%d" % i, b"OBX|1|TX|||" + b"z" * (i * 4099)])
                    for i in range(1, 6)]
        with self.connect(self.client_context()) as s:
            self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))
            acks = self.exchange(s, messages[:3]) + self.exchange(s, messages[3:])
        for m, ack in zip(messages, acks):
            receive_test.ReceiveTest.check_ack(self, ack, m.split(b"|")[9])
        self.check_stored(messages)
        wait_for(lambda: re.search(r"TLS TLSv1\.3 \S+ socket id \w+", self.relay.console()), "the TLS line", 10)
        self.assertIn("TLS port port%d accepts any client: no client-ca.pem" % self.port, self.relay.console())

        # TLS 1.2 is served as well.
        with self.connect(self.client_context(maximum=ssl.TLSVersion.TLSv1_2)) as s:
            self.assertEqual(s.version(), "TLSv1.2")
            self.assertEqual(len(self.exchange(s, [receive_test.hl7(b"V12", [])])), 1)

        # MLLP without TLS: no ACK, the connection is closed, the reason logged, the port serves on.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(SB + receive_test.hl7(b"PLAIN", [b"PID|1"]) + EB + CR)
            got, closed = receive_test.recv_until_closed(s, 10)
            self.assertTrue(closed)
            self.assertNotIn(b"MSA", got)
        wait_for(lambda: "TLS handshake failed: wrong version number" in self.relay.console(),
                 "the failed handshake's line", 10)
        with self.connect(self.client_context()) as s:
            self.assertEqual(len(self.exchange(s, [receive_test.hl7(b"AFTER", [])])), 1)
        self.assertEqual(sorted(os.listdir(self.batch)), ["msg%09d" % i for i in range(1, 8)])

    def test_mutual_tls(self):
        if relayrun.RUNNER:
            self.skipTest(NO_SERVER_TLS)
        shutil.copy(self.certs.path("Client CA.pem"), os.path.join(self.tls, "client-ca.pem"))
        self.certs.leaf("good-sender", "Client CA", "clientAuth")
        self.certs.leaf("stranger", "Other CA", "clientAuth")
        self.relay.run([self.port])
        self.assertTrue(self.refused(self.client_context()), "a client without a certificate was served")
        self.assertTrue(self.refused(self.client_context("stranger")), "a client of another CA was served")
        wait_for(lambda: self.relay.console().count("TLS handshake failed:") >= 2, "two refusals", 10)
        self.assertFalse(os.path.exists(self.batch))

        m = receive_test.hl7(b"MUTUAL", [b"PID|1"])
        with self.connect(self.client_context("good-sender")) as s:
            self.assertEqual(len(self.exchange(s, [m])), 1)
        self.check_stored([m])
        wait_for(lambda: re.search(r"TLS TLSv1\.3 \S+ client CN=good-sender socket id", self.relay.console()),
                 "the client's subject", 10)
        self.assertNotIn("accepts any client", self.relay.console())

    def test_mutual_tls_outlives_a_renewal_that_finds_no_client_bundle(self):
        if relayrun.RUNNER:
            self.skipTest(NO_SERVER_TLS)
        bundle = os.path.join(self.tls, "client-ca.pem")
        shutil.copy(self.certs.path("Client CA.pem"), bundle)
        self.relay.run([self.port])
        self.assertTrue(self.refused(self.client_context()), "a client without a certificate was served")
        # An administrator renews the identity and moves the bundle away for a moment.
        os.remove(bundle)
        self.serve_as("relay-two", password="another")
        for _ in range(3):
            self.assertTrue(self.refused(self.client_context()), "served once the bundle was gone")
        console = self.relay.console()
        self.assertRegex(console, r"TLS files not taken, the ones in use stay: .*client-ca\.pem: missing")
        self.assertNotIn("TLS files taken for new connections", console)
        self.assertFalse(os.path.exists(self.batch))

    def test_renewed_certificate_for_the_next_connection(self):
        if relayrun.RUNNER:
            self.skipTest(NO_SERVER_TLS)
        self.relay.run([self.port])
        ctx = self.client_context()

        def served_name(s):
            return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]

        with self.connect(ctx) as old:
            self.assertEqual(served_name(old), "relay-one")
            self.serve_as("relay-two", password="another")
            with self.connect(ctx) as new:
                self.assertEqual(served_name(new), "relay-two")
                self.assertEqual(len(self.exchange(new, [receive_test.hl7(b"NEW", [])])), 1)
            # The connection made before the renewal goes on.
            self.assertEqual(len(self.exchange(old, [receive_test.hl7(b"OLD", [])])), 1)
        wait_for(lambda: "TLS files taken for new connections" in self.relay.console(), "the renewal line", 10)

        # A broken renewal keeps the identity in use.
        with open(os.path.join(self.tls, "server.p12"), "wb") as f:
            f.write(b"half a file")
        with self.connect(ctx) as s:
            self.assertEqual(served_name(s), "relay-two")
        self.assertIn("TLS files not taken, the ones in use stay:", self.relay.console())

    def test_files_that_stop_the_start(self):
        tls = self.tls
        identity = os.path.join(tls, "server.p12")

        def expired():
            self.certs.leaf("expired", "Server CA", "serverAuth", days="-1")
            self.certs.p12("expired", identity, "not a secret")

        def mismatched():
            openssl("pkcs12", "-export", "-nocerts", "-inkey", self.certs.path("Client CA.key"), "-certfile",
                    self.certs.path("relay-one.pem"), "-out", identity, "-passout", "pass:not a secret")

        def write(name, data):
            def spoil():
                with open(os.path.join(tls, name), "wb") as f:
                    f.write(data)
            return spoil

        def unreadable():
            os.remove(identity)
            os.mkdir(identity)

        cases = [
            ("expired", expired, r"server\.p12: certificate expired on "),
            ("wrong password", write("server.pass", b"guess\n"), r"server\.p12: cannot be opened: wrong password"),
            ("not PKCS#12", write("server.p12", b"-----BEGIN CERTIFICATE-----\n"), r"server\.p12: not a PKCS#12 file"),
            # Wine's import refuses such a file as a whole, where Windows and OpenSSL open it.
            ("mismatched", mismatched, r"server\.p12: cannot be opened" if relayrun.RUNNER
             else r"server\.p12: holds no certificate that matches its private key"),
            ("unreadable", unreadable, r"server\.p12: cannot be read"),
            ("missing", lambda: os.remove(identity), r"server\.p12: missing"),
            ("empty client bundle", write("client-ca.pem", b"\n"), r"client-ca\.pem: holds no PEM certificate"),
        ]
        for name, spoil, reason in cases:
            with self.subTest(name):
                shutil.rmtree(tls)
                os.makedirs(tls)
                self.serve_as("relay-one")
                spoil()
                self.relay.run()
                self.assertEqual(self.relay.proc.wait(timeout=60), 2, self.relay.console())
                console = self.relay.console()
                self.assertRegex(console, r"tlsfat: port %d: .*tls.%s" % (self.port, reason))
                self.assertNotIn("not a secret", console)

    def test_under_wine_a_tls_client_is_refused_and_the_port_serves_on(self):
        if not relayrun.RUNNER:
            self.skipTest("the other tests finish handshakes here")
        self.relay.run([self.port])
        wait_for(lambda: "accepts any client: no client-ca.pem" in self.relay.console(), "the start's line", 60)
        for _ in range(2):
            self.assertTrue(self.refused(self.client_context()))
        wait_for(lambda: self.relay.console().count("TLS handshake failed:") >= 3, "the refusals", 60)


if __name__ == "__main__":
    main()
