"""The relay's status endpoint, as a monitoring system and a person see it.

usage: status_page_test.py <ks_hl7socket program> [runner...]

Runs the relay in `debug` on two free ports with the fake central server behind it and the status
endpoint on a free loopback port, sends messages with mllp_send and lets the uploader deliver them.
Then /metrics is read by the Prometheus client library's own parser, /status.json is held against
`status --json`, and the page is opened in Debian's chromium through playwright-core
(tests/status_page_browser.mjs): every port shown, the chart drawn, the health right, no console
error, a refresh without a reload, no sideways scrolling on a phone. The screenshot goes to
$KS_STATUS_PAGE_SCREENSHOT when that is set (docs/status-page.png is made so).
"""

import json
import os
import shutil
import subprocess
import unittest
import urllib.request

import relayrun
from relayrun import MLLP_SEND, WAIT, Relay, free_port, main, wait_for
from upload_test import FakeServer, message

from prometheus_client.parser import text_string_to_metric_families

TICK_MS = 300
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CHROMIUM = "/usr/bin/chromium"
PLAYWRIGHT = os.path.join(REPO, "node_modules", "playwright-core")


def samples(text):
    """{(name, frozenset(labels)): value} of every sample in the exposition."""
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, frozenset(s.labels.items()))] = s.value
    return found


class StatusPageTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(MLLP_SEND):
            self.fail(MLLP_SEND + " is missing: install python3-hl7")
        self.base = relayrun.program_dir("ks_status_page_")
        self.root = os.path.join(self.base, "mllp")
        self.server = FakeServer()
        self.addCleanup(self.server.close)
        self.relay = Relay(self.base, env={"KS_HL7SOCKET_UPLOAD_TICK_MS": str(TICK_MS)})
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.addCleanup(self.relay.close)
        self.addCleanup(self.relay.kill)
        self.ports = [free_port(), free_port()]
        while self.ports[0] == self.ports[1]:
            self.ports[1] = free_port()
        self.status_port = free_port()
        settings = {"user": "relay", "pwd": "secret", "domain": "", "host": "127.0.0.1", "port": str(self.server.port),
                    "prefix": "kestrane", "useTls": False, "2faKey": "", "mllpStartBytes": [11],
                    "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13], "skipAck": False, "logAck": False,
                    "statusAddress": "127.0.0.1:%d" % self.status_port}
        os.makedirs(self.root)
        with open(os.path.join(self.root, "conninfo.json"), "w") as f:
            json.dump(settings, f, indent=2)
        for port in self.ports:
            os.makedirs(os.path.join(self.root, "port%d" % port))
        self.sent = {self.ports[0]: 5, self.ports[1]: 3}

    def get(self, path):
        url = "http://127.0.0.1:%d%s" % (self.status_port, path)
        with urllib.request.urlopen(url, timeout=30) as reply:
            return reply.headers.get("Content-Type"), reply.read().decode()

    def flow_and_deliver(self):
        self.relay.run(self.ports + [self.status_port])
        self.addCleanup(self.relay.stop)
        for port, n in self.sent.items():
            msgs = [message(b"S%d-%d" % (port, i)) for i in range(n)]
            out = relayrun.mllp_send(os.path.join(self.base, "to-%d.hl7" % port), port, msgs, WAIT)
            self.assertEqual(out.stdout.count(b"\nMSA|AA|"), n, out.stderr.decode(errors="replace"))
        total = sum(self.sent.values())
        wait_for(lambda: len(self.server.state()["hl7Docs"]) >= total, "the server to hold every message")

        # Deliveries are counted as each port's turn ends; the check's result only once it has
        # logged out, a moment later.
        def delivered_counted():
            found = samples(self.get("/metrics")[1])
            return found.get(("ks_hl7socket_upload_check_success", frozenset()), 0) == 1 and all(
                found.get(("ks_hl7socket_messages_delivered_total", frozenset({("port", str(p))})), 0) == n
                for p, n in self.sent.items())
        wait_for(delivered_counted, "the deliveries and the check's success to be counted")

    def test_metrics_status_and_page(self):
        self.flow_and_deliver()
        kind, text = self.get("/metrics")
        self.assertTrue(kind.startswith("text/plain; version=0.0.4"), kind)
        found = samples(text)
        for port, n in self.sent.items():
            label = frozenset({("port", str(port))})
            for name in ("messages_received_total", "messages_stored_total", "messages_acknowledged_total",
                         "messages_delivered_total", "ack_latency_seconds_count"):
                self.assertEqual(found[("ks_hl7socket_" + name, label)], n, name)
            self.assertGreater(found[("ks_hl7socket_received_bytes_total", label)], 100 * n)
            self.assertEqual(found[("ks_hl7socket_queue_messages", label)], 0)
            self.assertEqual(found[("ks_hl7socket_connections_open", label)], 0)
            self.assertEqual(found[("ks_hl7socket_ack_latency_seconds_bucket", label | {("le", "+Inf")})], n)
            self.assertEqual(found[("ks_hl7socket_messages_refused_total", label | {("reason", "malformed")})], 0)
        self.assertEqual(found[("ks_hl7socket_upload_check_success", frozenset())], 1)
        self.assertGreater(found[("ks_hl7socket_upload_last_success_timestamp_seconds", frozenset())], 1.7e9)
        self.assertEqual(sum(v for (name, _), v in found.items() if name == "ks_hl7socket_build_info"), 1)

        _, served = self.get("/status.json")
        served = json.loads(served)
        cmd = subprocess.run(relayrun.RUNNER + [os.path.join(self.base, os.path.basename(relayrun.PROGRAM)),
                                                "status", "--json"], cwd=self.base, capture_output=True, timeout=WAIT)
        command = json.loads(cmd.stdout.decode().replace("\r", ""))
        self.assertEqual(served.keys(), command.keys())
        self.assertEqual(served["health"], "healthy")
        self.assertEqual([p["name"] for p in served["ports"]], [p["name"] for p in command["ports"]])
        self.assertEqual(served["relay"]["pid"], command["relay"]["pid"])
        self.assertEqual(served["relay"]["received"], sum(self.sent.values()))

        self.check_page()

    def check_page(self):
        if not (os.path.exists(CHROMIUM) and os.path.isdir(PLAYWRIGHT) and shutil.which("node")):
            self.fail("the page test needs chromium, node and node_modules/playwright-core: run scripts/setup.sh")
        shot = os.environ.get("KS_STATUS_PAGE_SCREENSHOT") or os.path.join(self.base, "status-page.png")
        names = ["port%d" % p for p in self.ports]
        out = subprocess.run(["node", os.path.join(HERE, "status_page_browser.mjs"),
                              "http://127.0.0.1:%d/?refresh=1" % self.status_port, shot] + names,
                             capture_output=True, timeout=WAIT * 2)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        seen = json.loads(out.stdout)
        self.assertEqual(seen["consoleErrors"], [])
        self.assertTrue(all(u.startswith("http://127.0.0.1:%d/" % self.status_port) for u in seen["requests"]),
                        seen["requests"])
        for look in (seen["first"], seen["later"]):
            self.assertEqual(look["health"], "healthy")
            self.assertEqual(sorted(p["name"] for p in look["ports"]), sorted(names))
            self.assertEqual(look["navigations"], 1, "refreshed without reloading")
        for card in seen["later"]["ports"]:
            self.assertEqual(card["queued"], "0 messages in 0 batches")
            self.assertGreater(card["points"], 0)
            self.assertGreater(card["receivedHeight"], 20, "the minute with messages stands above zero")
        self.assertIn("8 messages received, 8 delivered", seen["later"]["totals"])
        self.assertRegex(seen["later"]["started"], r"(UTC|GMT|[A-Z]{3,4})", "times carry their zone")
        self.assertLessEqual(seen["phoneOverflow"], 0, "no sideways scrolling on a phone")
        self.assertTrue(os.path.getsize(shot) > 10000)


if __name__ == "__main__":
    main()
