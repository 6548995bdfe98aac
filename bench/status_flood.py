"""Floods the relay's status endpoint with requests for the page's data and the metrics, from a few
threads, until told to stop (SIGTERM) or a bound is reached; prints requests/s and how many failed.

usage: status_flood.py <status port> [threads] [max seconds]
"""

import signal
import sys
import threading
import time
import urllib.request

port = int(sys.argv[1])
threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
limit = float(sys.argv[3]) if len(sys.argv) > 3 else 120
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
counts = {"ok": 0, "failed": 0}
lock = threading.Lock()


def worker(i):
    paths = ["/metrics", "/page.json", "/status.json"]
    n = 0
    while not stop.is_set():
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, paths[n % 3]), timeout=10) as r:
                r.read()
            key = "ok"
        except OSError:
            key = "failed"
        with lock:
            counts[key] += 1
        n += 1


start = time.monotonic()
pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
for t in pool:
    t.start()
stop.wait(limit)
stop.set()
for t in pool:
    t.join()
took = time.monotonic() - start
print("status requests: %.0f/s over %.1f s (%d answered, %d failed)" % (counts["ok"] / took, took, counts["ok"],
                                                                          counts["failed"]))
