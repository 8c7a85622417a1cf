"""Ctrl-T: SIGINFO (SIGUSR1 on systems without it, as here) asks a run how
far it has come.  Each signal prints one status line on standard error at
any verbosity, and the run goes on unharmed: the tree is the export's."""

import os
import re
import signal
import subprocess
import time
import unittest

import harness as h

STATUS_SIGNAL = getattr(signal, "SIGINFO", signal.SIGUSR1)
LINE = re.compile(r"^trelk: %s: (no file yet|\d+ of \d+ files), \d+ bytes received in \d+\.\d s "
                  r"\(\d+ bytes/sec\)(, /.*)?$" % h.SECTION)


def handles_signal(pid, number):
    """True once the process has a handler for signal number (Linux)."""
    try:
        with open("/proc/%d/status" % pid) as fh:
            for line in fh:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (number - 1) & 1 == 1
    except FileNotFoundError:
        pass
    return False


class StatusSignal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workspace = h.Workspace("trelk-status-")
        cls.repository = h.Repository(cls.workspace)
        tree = {"head/d%02d/f%03d.c" % (i % 40, i): h.f(b"text %d\n" % i * 200) for i in range(1500)}
        cls.rev = cls.repository.commit(tree)
        cls.servers = h.Servers(cls.workspace, cls.repository, ("svn", "http"))
        h.write_configuration()

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        cls.workspace.cleanup()

    def signalled_run(self, client):
        """Runs the client's first fetch at verbosity 1, signalling it every
        20 ms from the moment it handles the signal until it ends."""
        args = ["-p", client.protocol, "-h", "127.0.0.1", "-o", self.servers.port(client.protocol),
                "-b", h.BRANCH, "-l", client.target, "-k", client.work, "-v", "1"]
        # LeakSanitizer stops the process's threads at exit with signals
        # blocked, and a signal that arrives then leaves it waiting for
        # ever: a sanitized build checks no leaks in this test.
        env = h.environment()
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        # Files, not pipes: nobody reads the output until the run ends.
        with open(client.work + ".out", "w+b") as out, open(client.work + ".err", "w+b") as err:
            proc = subprocess.Popen([h.TRELK, h.SECTION] + [str(a) for a in args], stdout=out,
                                    stderr=err, env=env)
            sent = 0
            deadline = time.monotonic() + 120
            while proc.poll() is None and time.monotonic() < deadline:
                if handles_signal(proc.pid, STATUS_SIGNAL):
                    proc.send_signal(STATUS_SIGNAL)
                    sent += 1
                time.sleep(0.02)
            proc.wait(timeout=120)
            out.seek(0)
            err.seek(0)
            return proc.returncode, out.read().decode(), err.read().decode(), sent

    def test_status_line_during_a_first_fetch(self):
        exported = h.export(self.workspace, self.servers.url("svn"), self.rev)
        for protocol in ("svn", "http"):
            with self.subTest(protocol=protocol):
                client = h.Client(self.workspace, self.servers, protocol)
                status, stdout, stderr, sent = self.signalled_run(client)
                self.assertEqual(status, 0, stderr)
                self.assertGreater(sent, 0)
                lines = stderr.splitlines()
                self.assertTrue(lines, "no status line for %d signals" % sent)
                for line in lines:
                    self.assertRegex(line, LINE)
                self.assertEqual(h.tree_differences(exported, client.target), [])
                self.assertEqual(len([l for l in stdout.splitlines() if l.startswith(" + ")]),
                                 1500 + (40 if protocol == "svn" else 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
