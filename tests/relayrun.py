"""What the whole-program tests share: the relay program run in `debug` from a directory of its own,
the loopback helpers around it, mllp_send, and the command line every *_test.py takes:

    python3 <script> <ks_hl7socket program> [runner...]
"""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None  # set by main()
RUNNER = []  # what the program is run through (wine under the Windows build), or nothing
MLLP_SEND = "/usr/bin/mllp_send"
SB, EB, CR = b"\x0b", b"\x1c", b"\r"
# Under Wine every step is slower; waits are generous, and end as soon as their condition holds.
WAIT = 90


def main():
    global PROGRAM, RUNNER
    PROGRAM = os.path.abspath(sys.argv[1])
    RUNNER = sys.argv[2:]
    unittest.main(module="__main__", argv=sys.argv[:1], verbosity=2)


def wait_for(cond, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_dir(prefix):
    """A fresh directory holding a copy of the program; its relay root is <that dir>/mllp."""
    base = tempfile.mkdtemp(prefix=prefix)
    shutil.copy2(PROGRAM, base)
    return base


def mllp_send(path, port, messages, timeout):
    """Writes the messages to `path` and sends them with mllp_send, which waits for each
    acknowledgement; returns the finished process (output captured, exit status unchecked)."""
    with open(path, "wb") as f:
        # mllp_send splits its input at each end byte and strips start bytes and carriage returns
        for m in messages:
            f.write(SB + m + EB + CR)
    return subprocess.run([MLLP_SEND, "--file", path, "--port", str(port), "127.0.0.1"],
                          capture_output=True, timeout=timeout)


def recv_ack(sock, timeout):
    """One ACK frame, or None when none comes in time or the relay closes the connection."""
    sock.settimeout(timeout)
    got = b""
    try:
        while not got.endswith(EB + CR):
            chunk = sock.recv(65536)
            if not chunk:
                return None
            got += chunk
    except (socket.timeout, ConnectionResetError):
        return None
    return got


class Relay:
    """The program in `debug`, in the directory `base` that holds its copy."""

    def __init__(self, base, env=None, start_timeout=WAIT, stop_timeout=30, files_limit=None):
        self.base = base
        self.env = env  # added to our own environment
        self.files_limit = files_limit  # the open-file limit (soft and hard) of the program's process
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.proc = None
        self.out = None
        self.runs = 0

    def run(self, ports=()):
        """Starts the program and waits until each of `ports` takes connections."""
        exe = os.path.join(self.base, os.path.basename(PROGRAM))
        self.close()
        self.runs += 1
        self.out = open(os.path.join(self.base, "console-%d.txt" % self.runs), "w+b")
        env = dict(os.environ, **self.env) if self.env else None
        limit = None
        if self.files_limit:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.files_limit, self.files_limit))
        start = lambda: subprocess.Popen(RUNNER + [exe, "debug"], cwd=self.base, env=env, stdin=subprocess.DEVNULL,
                                         stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=limit)
        self.proc = start()
        if RUNNER and self.ended_silently():
            # Seen under Wine now and then: the process ends at once without having printed a thing,
            # not even the relay's first log line. Said on stderr so that it stays visible.
            print("relayrun: the program ended at once with no output (status %s); starting it again"
                  % self.proc.returncode, file=sys.stderr)
            self.proc = start()

        def listening(port):
            if self.proc.poll() is not None:
                raise AssertionError("relay ended early:\n" + self.console())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        for port in ports:
            wait_for(lambda: listening(port), "the relay's port %d" % port, self.start_timeout)

    def ended_silently(self):
        try:
            self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return False
        self.out.flush()
        return os.path.getsize(self.out.name) == 0

    def close(self):
        if self.out is not None:
            self.out.close()
            self.out = None

    def console(self):
        """What this run wrote to the console (log lines are echoed there), without carriage returns."""
        self.out.flush()
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")

    def stop(self):
        """Ctrl-C: SIGINT to its pid (under Wine that is a CTRL_C_EVENT)."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the relay did not stop on Ctrl-C")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
