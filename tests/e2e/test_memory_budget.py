"""A false server that sends more than any tree needs: many large
properties, several large svndiff texts open at once, a gzip body that
inflates far past what it states.  Each run ends with the one-line error
that names the file and the memory limit, exit status 1 and no abort, and
trelk's peak memory stays far below what the server tried to make it take.
The servers here are scripted: they speak just enough svn or WebDAV to
bring trelk to the point, then send without end until trelk hangs up."""

import os
import re
import resource
import socket
import struct
import subprocess
import threading
import unittest
import zlib

import harness as h

UUID = "5f7d0d3e-0000-4000-8000-00000000abcd"
LIMIT_MB = 64
PEAK_KB = 256 * 1024


def svn_string(data):
    if isinstance(data, str):
        data = data.encode()
    return b"%d:%s" % (len(data), data)


def varint(n):
    out = [n & 0x7f]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7f))
        n >>= 7
    return bytes(reversed(out))


def svndiff_window(length):
    """A window of about a dozen bytes that builds length bytes: one byte
    of new data, then a copy of it from the target built so far."""
    instructions = bytes([0x81, 0x40]) + varint(length - 1) + varint(0)
    return varint(0) + varint(0) + varint(length) + varint(len(instructions)) + varint(1) + instructions + b"x"


class ScriptedServer:
    """Runs script(sock) on every connection to a free port, each in a
    thread of its own; a client that hangs up ends the script."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.script = script
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        try:
            self.script(sock)
        except OSError:
            pass
        finally:
            sock.close()

    def stop(self):
        self.listener.close()


class Reader:
    """What the client sent, read as far as a marker."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def until(self, marker):
        while marker not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("client gone")
            self.buffer += data
        at = self.buffer.index(marker) + len(marker)
        taken, self.buffer = self.buffer[:at], self.buffer[at:]
        return taken


AUTH = b"( success ( ( ) 0: ) ) "
DATE = svn_string("2024-05-01T10:00:00.000000Z")


def svn_opening(sock):
    """Greeting, login, the latest revision 1, the branch a directory with
    what identifies revision 1; then the update report of a first fetch."""
    r = Reader(sock)
    sock.sendall(b"( success ( 2 2 ( ) ( edit-pipeline svndiff1 absent-entries depth ) ) ) ")
    r.until(b"( ) )\n")
    sock.sendall(b"( success ( ( ANONYMOUS ) %s ) ) " % svn_string(UUID))
    r.until(b"ANONYMOUS ( 0: ) )\n")
    sock.sendall(b"( success ( ) ) ( success ( %s %s ( ) ) ) " % (svn_string(UUID), svn_string("svn://127.0.0.1/r")))
    r.until(b"get-latest-rev ( ) )\n")
    sock.sendall(AUTH + b"( success ( 1 ) ) ")
    r.until(b"svn:date ) )\n")
    sock.sendall(AUTH + b"( success ( dir ) ) " + AUTH +
                 b"( success ( ( ( dir 0 false 1 ( %s ) ( 3:dev ) ) ) ) ) " % DATE +
                 AUTH + b"( success ( ( %s ) ) ) " % DATE)
    r.until(b"finish-report ( ) )\n")
    sock.sendall(AUTH + AUTH + b"( target-rev ( 1 ) ) ( open-root ( ( 1 ) 2:d0 ) ) ")


def add_file(number):
    return b"( add-file ( %s 2:d0 %s ( ) ) ) " % (svn_string("f%d" % number), svn_string("c%d" % number))


def many_large_properties(sock):
    """Files added without end, each with a property of 8 MiB, none closed."""
    svn_opening(sock)
    value = svn_string(b"a" * (8 << 20))
    for number in range(1, 1000):
        sock.sendall(add_file(number) + b"( change-file-prop ( %s 21:svn:entry:last-author ( %s ) ) ) " % (
            svn_string("c%d" % number), value))


def open_svndiff_texts(sock):
    """Eight files whose texts grow together, 8 MiB a window."""
    svn_opening(sock)
    files = range(1, 9)
    for number in files:
        sock.sendall(add_file(number) + b"( apply-textdelta ( %s ( ) ) ) ( textdelta-chunk ( %s %s ) ) " % (
            svn_string("c%d" % number), svn_string("c%d" % number), svn_string(b"SVN\0")))
    window = svndiff_window(8 << 20)
    while True:
        for number in files:
            sock.sendall(b"( textdelta-chunk ( %s %s ) ) " % (svn_string("c%d" % number), svn_string(window)))


def http_answers(sock, answer):
    """Answers each request on the connection with answer(request line)."""
    r = Reader(sock)
    while True:
        head = r.until(b"\r\n\r\n")
        if b"Transfer-Encoding: chunked" in head:
            r.until(b"\r\n0\r\n\r\n")
        sock.sendall(answer(head.split(b"\r\n", 1)[0].decode()))


def http_answer(status, body, fields=""):
    if isinstance(body, str):
        body = body.encode()
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(body), fields)).encode() + body


IDENTITY = ('<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:"><D:response>'
            '<D:propstat><D:prop><lp1:version-name xmlns:lp1="DAV:">1</lp1:version-name>'
            '<lp1:creationdate xmlns:lp1="DAV:">2024-05-01T10:00:00.000000Z</lp1:creationdate></D:prop>'
            '<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n')

LISTING = ('<?xml version="1.0" encoding="utf-8"?>\n<S:update-report xmlns:S="svn:" '
           'xmlns:V="http://subversion.tigris.org/xmlns/dav/" xmlns:D="DAV:" inline-props="true">\n'
           '<S:target-revision rev="1"/>\n<S:open-directory rev="1">\n'
           '<D:checked-in><D:href>/r/!svn/rvr/1/head</D:href></D:checked-in>\n'
           '<S:add-file name="bomb.txt">\n<D:checked-in><D:href>/r/!svn/rvr/1/head/bomb.txt</D:href></D:checked-in>\n'
           '<S:prop><V:md5-checksum>c193497a1a06b2c72230e6146ff47080</V:md5-checksum></S:prop></S:add-file>\n'
           '</S:open-directory>\n</S:update-report>\n')


def gzip_of_zeros(size):
    """A gzip member of size zero bytes, made a MiB at a time."""
    squeeze = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = bytes(1 << 20)
    out = [squeeze.compress(block) for _ in range(size >> 20)]
    return b"".join(out) + squeeze.flush()


BOMB = gzip_of_zeros(1 << 30)
TRUE_BOMB = gzip_of_zeros(256 << 20)


def gzip_bomb(trailer_size):
    """A WebDAV server whose one file comes as a gzip body of zeros: 1 GiB
    with its trailer stating trailer_size, or (None) 256 MiB with the true
    size."""
    body = TRUE_BOMB if trailer_size is None else BOMB[:-4] + struct.pack("<I", trailer_size)

    def answer(line):
        if line.startswith("OPTIONS"):
            return http_answer("200 OK", "", "SVN-Youngest-Rev: 1\r\nSVN-Repository-Root: /r\r\n"
                               "SVN-Repository-UUID: %s\r\n" % UUID)
        if line.startswith("REPORT"):
            return http_answer("200 OK", LISTING, "Content-Type: text/xml\r\n")
        if line.startswith("PROPFIND"):
            return http_answer("207 Multi-Status", IDENTITY, "Content-Type: text/xml\r\n")
        return http_answer("200 OK", body, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n")
    return lambda sock: http_answers(sock, answer)


def too_much(target, name):
    return "^%s: %s/%s: needs more than the memory limit of %d MB \\(memory_limit=\\)\\.\n$" % (
        os.path.basename(h.TRELK), re.escape(target), name, LIMIT_MB)


def wrong_text(target, name):
    return "^%s: MD5 checksum mismatch: should be [0-9a-f]{32}, calculated [0-9a-f]{32}\n\n$" % (
        os.path.basename(h.TRELK))


def broken_text(target, name, reason):
    return "^%s: The server sent a broken text for %s/%s \\(%s\\)\\.  Quitting\\.\n$" % (
        os.path.basename(h.TRELK), re.escape(target), name, re.escape(reason))


# name, protocol, script, the stderr the run must end with
CASES = [
    ("many large properties", "svn", lambda t: many_large_properties, lambda t: too_much(t, r"f\d+")),
    ("svndiff texts open at once", "svn", lambda t: open_svndiff_texts, lambda t: too_much(t, r"f\d+")),
    # A body as large as its trailer says is a large file: it goes to disk
    # as it inflates, never into memory, and its MD5 is not the listing's.
    ("gzip bomb, true trailer", "http", lambda t: gzip_bomb(None), lambda t: wrong_text(t, "bomb.txt")),
    ("gzip bomb, trailer of 7 bytes", "http", lambda t: gzip_bomb(7),
     lambda t: broken_text(t, "bomb.txt", "gzip: the data inflates past the size it states")),
]


def sanitized():
    """True for a build with AddressSanitizer, whose shadow memory and
    quarantine of freed blocks are no part of trelk's own use."""
    with open(h.TRELK, "rb") as fh:
        return b"__asan_init" in fh.read()


class MemoryBudget(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ws = h.Workspace()
        cls.sanitized = sanitized()
        h.write_configuration()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    def run_measured(self, args, address_space=None):
        """Runs trelk, within address_space bytes when given; returns its
        status, stderr and peak RSS in KiB."""
        err_path = self.ws.fresh("stderr")

        def limit():
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        with open(err_path, "wb") as err, open(os.devnull, "wb") as out:
            proc = subprocess.Popen([h.TRELK, h.SECTION] + [str(a) for a in args], stdout=out, stderr=err,
                                    env=h.environment(), preexec_fn=limit)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        with open(err_path, "rb") as fh:
            return status, fh.read().decode(errors="replace"), usage.ru_maxrss

    def refused(self, protocol, script, expected, address_space=None):
        """A first fetch from the scripted server ends with status 1 and
        exactly the expected standard error, no abort, and no list or state
        written; returns the peak RSS."""
        target = self.ws.fresh("target")
        work = self.ws.fresh("work")
        os.makedirs(target)
        os.makedirs(work)
        server = ScriptedServer(script(target))
        try:
            status, stderr, peak = self.run_measured(
                ["-p", protocol, "-h", "127.0.0.1", "-o", server.port, "-b", "r/head", "-l", target,
                 "-k", work, "-v", 1], address_space)
        finally:
            server.stop()
        self.assertTrue(os.WIFEXITED(status), "ended by signal %d\n%s" % (os.WTERMSIG(status), stderr))
        self.assertEqual(os.WEXITSTATUS(status), 1, stderr)
        self.assertRegex(stderr, expected(target))
        self.assertEqual(os.listdir(work), [h.SECTION + ".lock"])
        return peak

    def test_a_server_that_sends_too_much_is_refused(self):
        for name, protocol, script, expected in CASES:
            with self.subTest(case=name):
                peak = self.refused(protocol, script, expected)
                if not self.sanitized:
                    self.assertLessEqual(peak, PEAK_KB, "peak RSS %d KiB" % peak)

    def test_memory_that_runs_out_below_the_budget_ends_the_run_cleanly(self):
        """With a budget larger than the memory the system allows, the
        allocation that fails ends the run with "out of memory" and the
        file in hand, never with an abort."""
        if self.sanitized:
            self.skipTest("AddressSanitizer reserves more address space than the limit")
        h.write_configuration("[defaults]\n\n[%s]\nmemory_limit=1048576\n" % h.SECTION)
        try:
            # Texts go to disk as they come; properties are what a file
            # holds in memory until it is written.
            self.refused("svn", lambda t: many_large_properties,
                         lambda t: "^%s: %s/f\\d+: out of memory\n$" % (os.path.basename(h.TRELK), re.escape(t)),
                         address_space=640 << 20)
        finally:
            h.write_configuration()


if __name__ == "__main__":
    unittest.main(verbosity=2)
