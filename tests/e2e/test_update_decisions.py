"""What an update from the recorded state decides for each file, over svn://
and http://: what a deletion takes with it, what drifted locally, which
branch the state belongs to, and which texts it takes from the local copy
instead of the server.  Every tree is compared with `svn export`, and where
a wrong decision would only cost a read or a download, the files the run
opened (strace) or the texts it asked the server for (a relaying proxy)
are counted."""

import os
import random
import re
import subprocess
import time
import unittest

import faultserver
import harness as h

STABLE = "stable"  # a second branch of the same repository
STABLE_BRANCH = "base/" + STABLE


def neighbour_trees():
    """A directory /x and a file /y, each with neighbours whose names begin
    with theirs; the next revision deletes /x and /y alone."""
    r1 = {
        "head/x/a": h.f("x/a\n"),
        "head/x/sub/b": h.f("x/sub/b\n"),
        "head/x.c": h.f("x.c\n"),
        "head/x-y/d": h.f("x-y/d\n"),
        "head/x2/c": h.f("x2/c\n"),
        "head/xa": h.f("xa\n"),
        "head/y": h.f("y\n"),
        "head/y.c": h.f("y.c\n"),
        "head/y2/e": h.f("y2/e\n"),
    }
    r2 = {p: n for p, n in r1.items() if not p.startswith("head/x/") and p != "head/y"}
    return [r1, r2]


def edit(path):
    """A local edit: a line appended."""
    with open(path, "ab") as out:
        out.write(b"edited here\n")


def drift_trees():
    """The files a drift case touches, and the next revision, which deletes
    some of them."""
    r1 = {"head/src/%s.c" % name: h.f("/* %s */\n" % name) for name in
          ("edited", "edited-gone", "removed-gone", "mode-gone", "setuid", "setgid", "sticky", "setuid-exec")}
    r1["head/src/setuid-exec.c"] = h.f("#!/bin/sh\n", executable=True)
    r1["head/src/kept.c"] = h.f("/* kept */\n")
    r2 = {p: n for p, n in r1.items() if not p.endswith("-gone.c")}
    return [r1, r2]


# The local change of each drift case; the next revision deletes the
# files whose names end in "-gone.c".
DRIFTS = {
    "/src/edited.c": edit,
    "/src/edited-gone.c": edit,
    "/src/removed-gone.c": os.unlink,
    "/src/mode-gone.c": lambda p: os.chmod(p, 0o600),
    "/src/setuid.c": lambda p: os.chmod(p, 0o4644),
    "/src/setgid.c": lambda p: os.chmod(p, 0o2644),
    "/src/sticky.c": lambda p: os.chmod(p, 0o1644),
    "/src/setuid-exec.c": lambda p: os.chmod(p, 0o4755),
}


def same_text_trees():
    """Files whose text stays while what is written from it changes: the
    expansion of "$FreeBSD$" (its revision, or the keyword set), and the
    form (a file that becomes a link with the same text, and back)."""
    keyword = "/* $FreeBSD$ */\nint x;\n"
    r1 = {
        "head/kw/bumped.c": h.f(keyword, keywords="FreeBSD=%H"),
        "head/kw/set.c": h.f(keyword),
        "head/kw/unset.c": h.f(keyword, keywords="FreeBSD=%H"),
        "head/form/to-link": h.f("link ../kw/set.c"),
        "head/form/to-file": h.link("../kw/set.c"),
        "head/untouched.c": h.f(keyword, keywords="FreeBSD=%H"),
    }
    r2 = dict(r1)
    # Another property changes: the keyword's revision moves on.
    r2["head/kw/bumped.c"] = h.Node("file", keyword.encode(), {"svn:keywords": "FreeBSD=%H", "local:p": "1"})
    r2["head/kw/set.c"] = h.f(keyword, keywords="FreeBSD=%H")
    r2["head/kw/unset.c"] = h.f(keyword)
    r2["head/form/to-link"] = h.link("../kw/set.c")
    r2["head/form/to-file"] = h.f("link ../kw/set.c")
    return [r1, r2]


def mode_trees():
    r1 = {"head/bin/gains.sh": h.f("#!/bin/sh\necho gains\n"),
          "head/bin/loses.sh": h.f("#!/bin/sh\necho loses\n", executable=True),
          "head/bin/same.sh": h.f("#!/bin/sh\necho same\n")}
    r2 = dict(r1)
    r2["head/bin/gains.sh"] = h.f("#!/bin/sh\necho gains\n", executable=True)
    r2["head/bin/loses.sh"] = h.f("#!/bin/sh\necho loses\n")
    return [r1, r2]


def branch_trees():
    """head and stable: the same paths with other texts, and a path each
    of them alone holds."""
    return [{
        "head/README": h.f("head\n"),
        "head/Makefile": h.f("SUBDIR=head\n"),
        "head/only-head": h.f("head alone\n"),
        STABLE + "/README": h.f("stable\n"),
        STABLE + "/Makefile": h.f("SUBDIR=stable\n"),
        STABLE + "/only-stable/file": h.f("stable alone\n"),
    }]


def texts_asked(requests, protocol):
    """The files (relative to the branch) whose texts a run asked for after
    its delta: over svn the files an update report after the first one
    lacks, and get-file; over http every GET."""
    asked = []
    if protocol == "svn":
        reports = 0
        for request in requests:
            if request.lstrip().startswith(b"( finish-report "):
                reports += 1
            m = re.match(rb"\s*\( (?:delete-path|get-file) \( (\d+):", request)
            if m and reports >= 1:
                start = m.end()
                asked.append("/" + request[start:start + int(m.group(1))].decode())
    else:
        for request in requests:
            m = re.match(rb"GET (\S+) ", request)
            if m:
                asked.append("/" + m.group(1).decode().split("/" + h.HEAD + "/", 1)[1])
    return sorted(asked)


class Decisions:
    protocol = None

    @classmethod
    def setUpClass(cls):
        cls.ws = h.Workspace()
        h.write_configuration()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    # ------------------------------------------------------------ fixture

    def serve(self, trees):
        """A repository of the trees, served over the class's protocol; the
        servers stop when the test ends."""
        repo = h.Repository(self.ws, os.path.basename(self.ws.fresh("repo")))
        revs = [repo.commit(t) for t in trees]
        servers = h.Servers(self.ws, repo, (self.protocol,))
        self.addCleanup(servers.stop)
        return repo, revs, servers

    def settled(self, client, rev):
        """A first fetch, then a run a tick later that leaves every copy
        trusted: the first one's writes were too recent to prove anything."""
        self.assert_run(client.update(rev=rev))
        time.sleep(1.2)
        self.assert_run(client.update(rev=rev))
        time.sleep(1.2)

    def arguments(self, client, port, rev, extra):
        return ["-p", self.protocol, "-h", "127.0.0.1", "-o", port, "-b", h.BRANCH, "-l", client.target,
                "-k", client.work, "-v", 1, "-r", rev] + list(extra)

    def traced(self, client, rev, *extra, port=None, held=None):
        """Runs an update under strace, with each call of the system call
        held (if any) held back 1.2 seconds on its way out.  Returns the
        result, the files under the target it opened other than as a
        directory or the stamp, and those of them it opened to write."""
        log = self.ws.fresh("strace")
        env = h.environment()
        # LeakSanitizer cannot run under a tracer.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        port = port or client.servers.port(self.protocol)
        held = ["-e", "trace=open,openat,%s" % held, "-e", "inject=%s:delay_exit=1200000" % held] if held else []
        proc = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat"] + held
                              + [h.TRELK, h.SECTION] + [str(a) for a in self.arguments(client, port, rev, extra)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
        opened, wrote = set(), set()
        with open(log, errors="surrogateescape") as fh:
            for line in fh:
                m = re.search(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([^)]*)\)', line)
                if (m and m.group(1).startswith(client.target + "/") and "O_DIRECTORY" not in m.group(2)
                        and not m.group(1).startswith(client.target + "/.svnversion")):
                    opened.add(m.group(1)[len(client.target):])
                    if re.search(r"O_WRONLY|O_RDWR|O_CREAT", m.group(2)):
                        wrote.add(m.group(1)[len(client.target):])
        return h.Result(proc), sorted(opened), sorted(wrote)

    def proxied(self, client, rev, *extra, held=None):
        """Runs an update through a proxy that relays every request to the
        real server (under strace when a system call is held, see traced);
        returns the result, the texts the run asked for after its delta,
        and the files it opened to write (None without strace)."""
        proxy = faultserver.FaultServer(self.protocol, client.servers.port(self.protocol))
        wrote = None
        try:
            if held is None:
                result = h.trelk(*self.arguments(client, proxy.port, rev, extra))
            else:
                result, _, wrote = self.traced(client, rev, *extra, port=proxy.port, held=held)
        finally:
            proxy.stop()
        return result, texts_asked([request for request, _ in proxy.log], self.protocol), wrote

    # ------------------------------------------------------------ checks

    def assert_run(self, result):
        self.assertEqual(result.status, 0, str(result))
        for line in result.stderr.splitlines():
            self.assertTrue(line.startswith((" = ", " * ")), "unexpected stderr line %r\n%s" % (line, result))

    def assert_tree(self, client, repo, rev, branch=h.HEAD):
        """The target is `svn export` of the branch at rev, and the
        known-files list names each of its files once; a next run finds
        nothing to do."""
        url = client.servers.url(self.protocol).rsplit("/", 1)[0] + "/" + branch
        exported = h.export(self.ws, url, rev)
        self.assertEqual(h.tree_differences(exported, client.target), [], "tree at r%d" % rev)
        text = client.known_files().decode("utf-8", "surrogateescape")
        first, lines = repo.known_files(rev, branch)
        self.assertTrue(text.startswith(first))
        got = [l + "\n" for l in text[len(first):].split("\n")[:-1]]
        self.assertEqual(sorted(got), sorted(lines))

    def assert_quiet_again(self, client, rev, *extra):
        again = client.update(*extra, rev=rev)
        self.assertEqual((again.status, again.stdout, again.stderr), (0, "# Revision: %d\n" % rev, ""))

    # --------------------------------------------------------- scenarios

    def test_deletion_takes_only_what_lies_below(self):
        """The repository deletes directory /x and file /y: /x.c, /x-y,
        /x2, /xa, /y.c and /y2, whose names begin alike, stay in the tree,
        the list and the state."""
        repo, (r1, r2), servers = self.serve(neighbour_trees())
        client = h.Client(self.ws, servers, self.protocol, "neighbours")
        self.assert_run(client.update(rev=r1))
        result = client.update(rev=r2)
        self.assert_run(result)
        t = client.target
        self.assertEqual(result.removed, {t + "/x/a", t + "/x/sub/b", t + "/y"})
        self.assert_tree(client, repo, r2)
        self.assert_quiet_again(client, r2)
        # The state still holds the neighbours: the way back restores
        # just what went.
        back = client.update(rev=r1)
        self.assert_run(back)
        self.assertEqual({p for p in back.written if not os.path.isdir(p)}, {t + "/x/a", t + "/x/sub/b", t + "/y"})
        self.assert_tree(client, repo, r1)

    def test_local_drift_is_repaired_or_removed(self):
        """Files edited, removed or given another mode (setuid, setgid and
        sticky bits too) here, then left alone or deleted by the
        repository: what the repository keeps comes back as it holds it,
        what it deleted is removed and leaves the list."""
        repo, (r1, r2), servers = self.serve(drift_trees())
        client = h.Client(self.ws, servers, self.protocol, "drift")
        self.settled(client, r1)
        t = client.target
        for path, change in DRIFTS.items():
            change(t + path)
        result = client.update(rev=r2)
        self.assert_run(result)
        self.assert_tree(client, repo, r2)
        kept = {t + p for p in DRIFTS if not p.endswith("-gone.c")}
        self.assertEqual(result.written, kept)
        self.assertEqual(result.removed, {t + p for p in DRIFTS if p.endswith("-gone.c") and p != "/src/removed-gone.c"})
        self.assert_quiet_again(client, r2)

    def test_another_branch_of_the_same_repository(self):
        """A section moved to another branch of the same repository, at the
        same revision: the state of the first branch is not used, and the
        tree becomes the other branch's."""
        repo, (r1,), servers = self.serve(branch_trees())
        client = h.Client(self.ws, servers, self.protocol, "branch")
        self.settled(client, r1)
        self.assert_run(client.update("-b", STABLE_BRANCH, rev=r1))
        self.assert_tree(client, repo, r1, STABLE)
        self.assert_quiet_again(client, r1, "-b", STABLE_BRANCH)

    def test_same_text_is_written_from_the_local_copy(self):
        """A changed "$FreeBSD$" expansion, a keyword set or unset, a file
        that becomes a link and a link that becomes a file, each with its
        text as it was: all are written again from the local copies, and
        no text is asked of the server."""
        repo, (r1, r2), servers = self.serve(same_text_trees())
        client = h.Client(self.ws, servers, self.protocol, "same-text")
        self.settled(client, r1)
        result, asked, _ = self.proxied(client, r2)
        self.assert_run(result)
        self.assert_tree(client, repo, r2)
        t = client.target
        self.assertEqual(result.written, {t + "/kw/bumped.c", t + "/kw/set.c", t + "/kw/unset.c", t + "/form/to-file"})
        self.assertEqual(asked, [])
        self.assert_quiet_again(client, r2)

    def test_mode_change_alone(self):
        """An executable bit gained and one lost, the text as it was: the
        mode changes in place, no file is written, no text is asked of the
        server, and the next run trusts the files without reading them.
        The mode change is held back a little more than a tick, so that the
        copies are not too recent to be trusted by the time the state is
        written."""
        repo, (r1, r2), servers = self.serve(mode_trees())
        client = h.Client(self.ws, servers, self.protocol, "mode")
        self.settled(client, r1)
        t = client.target
        result, asked, wrote = self.proxied(client, r2, held="fchmod")
        self.assert_run(result)
        self.assertEqual(result.written, {t + "/bin/gains.sh", t + "/bin/loses.sh"})
        self.assertEqual((asked, wrote), ([], []))
        self.assert_tree(client, repo, r2)
        result, opened, _ = self.traced(client, r2)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "# Revision: %d\n" % r2, ""))
        self.assertEqual(opened, [])


class SvnDecisions(Decisions, unittest.TestCase):
    protocol = "svn"

    def test_texts_past_the_budget(self):
        """A delta whose first text alone is larger than the texts a delta
        may keep: that text is fetched on its own after the drive, and
        every later text still comes with the delta, none asked for
        again.  The room is a quarter of the default memory budget, 16 MiB:
        the large text grows past it from a small base, so that its bytes
        are counted before it is dropped."""
        big = 20 << 20
        lines = b"".join(b"line %08d of a large generated file\n" % i for i in range(big // 38 + 1))
        rand = random.Random(25)
        r1 = {"head/a/big": h.f(lines[:4096])}
        for name in "bcdefghijklmnopqrstuvwxyz":
            r1["head/%s/small" % name] = h.f(rand.randbytes(20000))
        r2 = {p: h.f(n.data + b"changed\n") for p, n in r1.items()}
        r2["head/a/big"] = h.f(lines[:big])
        repo, (r1, r2), servers = self.serve([r1, r2])
        client = h.Client(self.ws, servers, self.protocol, "budget")
        self.assert_run(client.update(rev=r1))
        result, asked, _ = self.proxied(client, r2)
        self.assert_run(result)
        self.assertEqual(len(result.written), 26)
        self.assertEqual(asked, ["/a/big"])
        self.assert_tree(client, repo, r2)


class HttpDecisions(Decisions, unittest.TestCase):
    protocol = "http"


if __name__ == "__main__":
    unittest.main(verbosity=2)
