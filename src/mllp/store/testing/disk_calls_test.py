"""The batch writer on the real disk, watched by strace: before a group is answered, every message
file was written, flushed (fsync of the file, or syncfs through the one handle opened before the
first write), renamed to its msg name, and the batch directory fsynced, in that order.

    python3 disk_calls_test.py <ks_disk_calls_probe>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROBE = None
CALL = re.compile(r"^(?:\[pid +\d+\] |\d+ +)?(\w+)\((.*)\) += (-?\d+)")
FD = re.compile(r"(\d+)<([^>]*)>")
MESSAGES = 3


def trace(mode):
    """Runs the probe under strace; answers its calls, each as (name, args, result), and its output."""
    strace = shutil.which("strace")
    if strace is None:
        raise AssertionError("strace is missing: scripts/setup.sh installs it")
    work = tempfile.mkdtemp(prefix="ks_disk_calls_")
    try:
        log = os.path.join(work, "strace.log")
        done = subprocess.run(
            [strace, "-f", "-y", "-qq", "-s", "40", "-o", log,
             "-e", "trace=openat,write,close,fsync,fdatasync,syncfs,rename,renameat,renameat2",
             PROBE, os.path.join(work, "port2575"), mode, str(MESSAGES)],
            # LeakSanitizer cannot run under ptrace; the other tests look for leaks
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
            capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("probe failed: %s%s" % (done.stdout, done.stderr))
        calls = []
        with open(log) as f:
            for line in f:
                m = CALL.match(line)
                if m:
                    calls.append((m.group(1), m.group(2), int(m.group(3))))
        return calls, done.stdout
    finally:
        shutil.rmtree(work)


def fd_path(args):
    """The path strace -y shows for the call's first argument, a descriptor."""
    m = FD.match(args)
    return m.group(2) if m else ""


def answers_at(calls):
    """Where each group's answers are printed."""
    return [i for i, (name, args, _) in enumerate(calls)
            if name == "write" and fd_path(args) != "" and '"answer ' in args]


RENAMES = ("rename", "renameat", "renameat2")


def index(calls, names, test, after=-1):
    """The first call named one of `names` after position `after` for which test(args) holds."""
    names = (names,) if isinstance(names, str) else names
    for i in range(after + 1, len(calls)):
        if calls[i][0] in names and test(calls[i][1]):
            return i
    raise AssertionError("no %s after call %d" % ("/".join(names), after))


def temp_name(group, n):
    """The temporary and final names of message n of a group (numbers run on across groups)."""
    number = (group - 1) * MESSAGES + n
    return "tmpmsg%09d" % number, "msg%09d" % number


class DiskCalls(unittest.TestCase):
    def check_group(self, calls, group, start, flush_each):
        """Checks the calls of one group between `start` and its answers; answers where they are."""
        answered = answers_at(calls)[group - 1]
        renamed = []
        for n in range(1, MESSAGES + 1):
            temp, final = temp_name(group, n)
            wrote = index(calls, "write", lambda a: fd_path(a).endswith("/" + temp), start)
            if flush_each:
                flushed = index(calls, "fsync", lambda a: fd_path(a).endswith("/" + temp), wrote)
            else:
                flushed = index(calls, "syncfs", lambda a: True, wrote)
            moved = index(calls, RENAMES, lambda a: temp in a and final in a, flushed)
            self.assertLess(moved, answered, final)
            renamed.append(moved)
        dir_flushed = index(calls, "fsync", lambda a: fd_path(a).endswith("/batch000000001"), max(renamed))
        self.assertLess(dir_flushed, answered, "the batch directory is flushed before the answers")
        return answered

    def test_each_file_flushed_through_its_own_descriptor(self):
        calls, out = trace("each")
        self.assertEqual(out.count("answer Okay\n"), 2 * MESSAGES, out)
        answered = self.check_group(calls, 1, -1, flush_each=True)
        self.check_group(calls, 2, answered, flush_each=True)
        self.assertFalse([c for c in calls if c[0] == "syncfs"])

    def test_whole_file_system_flushed_through_one_long_lived_descriptor(self):
        calls, out = trace("whole")
        self.assertEqual(out.count("answer Okay\n"), 2 * MESSAGES, out)
        answered = self.check_group(calls, 1, -1, flush_each=False)
        self.check_group(calls, 2, answered, flush_each=False)
        syncs = [i for i, c in enumerate(calls) if c[0] == "syncfs"]
        self.assertEqual(len(syncs), 2, "one syncfs per group")
        fd = calls[syncs[0]][1].split("<")[0]
        self.assertEqual({calls[i][1] for i in syncs}, {calls[syncs[0]][1]}, "the same descriptor each time")
        opened = max(i for i, c in enumerate(calls[:syncs[0]]) if c[0] == "openat" and str(c[2]) == fd)
        first_write = index(calls, "write", lambda a: "/tmpmsg" in fd_path(a))
        self.assertLess(opened, first_write, "opened before the first message file is written")
        self.assertFalse([c for c in calls[opened:syncs[1]] if c[0] == "close" and c[1].startswith(fd + "<")],
                         "kept open between the groups")


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
