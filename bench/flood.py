"""The relay program under a connection flood and one large message, on loopback.

usage: flood.py <program dir holding ks_hl7socket and mllp/port<N>> <port> <pid of the running relay>

Prints the peak resident memory for one 64 MiB message above the idle size, then how a burst of
10,000 connect-and-close connections went: its rate, whether the relay survived, and how long a
fresh sender then waited for its ACK.
"""

import os
import socket
import sys
import time

SB, EB, CR = b"\x0b", b"\x1c", b"\r"
MSH = b"MSH|^~\\&|LAB|NORTH|RELAY|SOUTH|20240501120000||ADT^A01^ADT_A01|%s|P|2.5\r"
BURST = 10000
BIG = 64 << 20


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def send_and_ack(port, message, timeout=600):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(SB + message + EB + CR)
        got = b""
        while not got.endswith(EB + CR):
            chunk = s.recv(65536)
            if not chunk:
                return None
            got += chunk
    return time.monotonic() - start


def main():
    port, pid = int(sys.argv[2]), int(sys.argv[3])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    send_and_ack(port, MSH % b"WARM")
    time.sleep(1)
    idle = status_kb(pid, "VmRSS")
    head = MSH % b"BIG" + b"OBX|1|TX|||"
    took = send_and_ack(port, head + b"x" * (BIG - len(head)))
    peak = status_kb(pid, "VmHWM")
    print("one 64 MiB message: ACK after %.2f s; peak resident %d MiB above idle (%.2f x the message; target <= 1.3)"
          % (took or -1, (peak - idle) // 1024, (peak - idle) * 1024 / BIG))

    start = time.monotonic()
    opened = 0
    while opened < BURST:
        wave = []
        for _ in range(min(500, BURST - opened)):
            try:
                wave.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            except OSError:
                break
        opened += max(1, len(wave))
        for s in wave:
            s.close()
    burst = time.monotonic() - start
    wait = send_and_ack(port, MSH % b"FRESH", timeout=120)
    alive = os.path.exists("/proc/%d" % pid)
    print("connect-and-close burst of %d at an open-file limit of 1024: %.0f connections/s; relay %s; "
          "a fresh sender's ACK after %s (target: serving, no fatal exit)"
          % (BURST, BURST / burst, "still serving" if alive and wait else "DOWN",
             "%.2f s" % wait if wait else "none"))
    time.sleep(2)
    print("resident memory after the burst: %d MiB" % (status_kb(pid, "VmRSS") // 1024))


if __name__ == "__main__":
    main()
