"""Time limits: a server that accepts and never answers ends the run within
a few seconds of the limit, with a message naming the server and the limit.
timeout= sets the limit for any protocol; HTTP_TIMEOUT, as fetch(1) reads
it, for http and https when the section names none."""

import os
import socket
import threading
import time
import unittest

import harness as h


class SilentServer:
    """Accepts connections on a loopback port and never sends a byte."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def stop(self):
        self.listener.close()
        for conn in self.accepted:
            conn.close()


class TimeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workspace = h.Workspace("trelk-time-")
        cls.server = SilentServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workspace.cleanup()

    def run_trelk(self, protocol, section_limit, variable, *extra, known=None):
        """One run against the silent server, known the text of the
        section's known-files list (None: none); returns the result and the
        seconds it took."""
        text = "[defaults]\n\n[%s]\n" % h.SECTION
        if section_limit:
            text += "timeout=%s\n" % section_limit
        h.write_configuration(text)
        self.target = self.workspace.fresh("target")
        self.work = self.workspace.fresh("work")
        os.makedirs(self.target)
        os.makedirs(self.work)
        if known is not None:
            with open(os.path.join(self.work, h.SECTION), "wb") as out:
                out.write(known)
        saved = os.environ.pop("HTTP_TIMEOUT", None)
        if variable is not None:
            os.environ["HTTP_TIMEOUT"] = variable
        try:
            start = time.monotonic()
            result = h.trelk("-p", protocol, "-h", "127.0.0.1", "-o", self.server.port, "-b", h.BRANCH,
                             "-l", self.target, "-k", self.work, "-v", "0", *extra)
            return result, time.monotonic() - start
        finally:
            os.environ.pop("HTTP_TIMEOUT", None)
            if saved is not None:
                os.environ["HTTP_TIMEOUT"] = saved

    def test_silent_server(self):
        cases = [
            # (protocol, timeout= of the section, HTTP_TIMEOUT, the limit in force)
            ("http", None, "2", 2),
            ("https", None, "2", 2),
            ("svn", "2", None, 2),
            # The section's limit wins over the environment's.
            ("http", "3", "1", 3),
        ]
        for protocol, section_limit, variable, limit in cases:
            with self.subTest(protocol=protocol, section=section_limit, variable=variable):
                result, took = self.run_trelk(protocol, section_limit, variable)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, "", "trelk: No answer from 127.0.0.1 in %d seconds.  Quitting.\n" % limit))
                self.assertGreaterEqual(took, limit - 0.1)
                self.assertLess(took, limit + 5)
                self.assertEqual(os.listdir(self.target), [])

    def test_a_variable_that_is_no_number_is_passed_over(self):
        # -n ends the run before any connection, after the settings.
        for variable in ("soon", "0", "-5", "2x", "86401"):
            with self.subTest(variable=variable):
                result, _ = self.run_trelk("http", None, variable, "-n", known=b"42\r\n")
                self.assertEqual((result.status, result.stdout), (0, "42\n"))
                self.assertEqual(result.stderr, "trelk: HTTP_TIMEOUT (%s) is not a number of seconds from 1 "
                                 "to 86400; passed over.\n" % variable)


if __name__ == "__main__":
    unittest.main(verbosity=2)
