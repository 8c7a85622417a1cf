"""A revision number that names another tree than the one the last run
recorded: the repository restored from an older copy (same UUID) and
committed to again, and the branch made anew at the same revision number
and date.  The state's delta cannot be trusted then; over svn:// and
http:// the next run says so, checks every file and ends with the tree
`svn export` gives."""

import os
import shutil
import subprocess
import time
import unittest

import harness as h

PROTOCOLS = ("svn", "http")

R1 = {
    "head/a.txt": h.f("one\n"),
    "head/keep.txt": h.f("kept\n"),
    "head/sub/c.txt": h.f("c\n"),
    "other/a.txt": h.f("another a\n"),
    "other/only.txt": h.f("only in other\n"),
}


def svnmucc(repo, *args):
    h.run(["svnmucc", "-m", "rewrite", "-U", "file://" + repo.path] + list(args))


def put(repo, path, text):
    """Commits text as the file path with svnmucc: a date of now."""
    source = repo.workspace.fresh("put")
    with open(source, "w") as out:
        out.write(text)
    svnmucc(repo, "put", source, path)


def restored_and_committed(repo, old_date):
    """The restored r1, then a new r2 that changes a.txt (a commit date of
    now) and an r3 that changes another file only: a delta from r2 to r3
    alone would leave a.txt as the old r2 had it."""
    put(repo, "head/a.txt", "deux\n")
    put(repo, "head/sub/c.txt", "c, again\n")


def branch_made_anew(repo, old_date):
    """The restored r1, then a new r2 that replaces the branch by a copy of
    another directory, its date set to the old r2's: only the branch's last
    change tells the two revisions 2 apart."""
    svnmucc(repo, "rm", "head", "cp", "1", "other", "head")
    date = repo.workspace.fresh("date")
    with open(date, "w") as out:
        out.write(old_date)
    h.run(["svnadmin", "setrevprop", repo.path, "-r", "2", "svn:date", date])


# name, the old r2 (from r1), the history after the restore
CASES = [
    ("restored", lambda t: {**t, "head/a.txt": h.f("two\n")}, restored_and_committed),
    ("anew", lambda t: {**t, "other/only.txt": h.f("changed in other\n")}, branch_made_anew),
]

MISMATCH = "Revision 2 of %s on the server is not the one this tree was brought to; checking every file.\n" % h.BRANCH


class RestoredRepository(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ws = h.Workspace()
        h.write_configuration()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    def settled(self, client):
        """Two runs a tick apart: the second leaves every copy trusted."""
        for _ in range(2):
            result = client.update()
            self.assertEqual((result.status, result.stderr), (0, ""), str(result))
            time.sleep(1.2)

    def assert_tree(self, client, servers):
        latest = int(h.run(["svnlook", "youngest", client.servers_repo.path]).stdout)
        exported = h.export(self.ws, servers.url(client.protocol) + "@%d" % latest, latest)
        self.assertEqual(h.tree_differences(exported, client.target), [], client.protocol)
        with open(client.known_files_path, "rb") as fh:
            self.assertTrue(fh.read().startswith(b"%d\r\n" % latest))

    def test_another_tree_under_the_same_revision_number(self):
        for name, old_r2, rewrite in CASES:
            with self.subTest(case=name):
                repo = h.Repository(self.ws, name)
                repo.commit(R1)
                backup = self.ws.fresh("backup")
                shutil.copytree(repo.path, backup, symlinks=True)
                repo.commit(old_r2(R1))
                old_date = h.run(["svn", "propget", "--revprop", "-r", "2", "svn:date",
                                  "file://" + repo.path]).stdout.decode().strip()
                servers = h.Servers(self.ws, repo, PROTOCOLS)
                clients = []
                try:
                    for protocol in PROTOCOLS:
                        client = h.Client(self.ws, servers, protocol, name + "-" + protocol)
                        client.servers_repo = repo
                        self.settled(client)
                        clients.append(client)
                finally:
                    servers.stop()
                shutil.rmtree(repo.path)
                shutil.copytree(backup, repo.path, symlinks=True)
                rewrite(repo, old_date)
                h.make_readable(repo.root)
                servers = h.Servers(self.ws, repo, PROTOCOLS)
                try:
                    for client in clients:
                        client.servers = servers
                        result = client.update()
                        self.assertEqual((result.status, result.stderr), (0, MISMATCH), str(result))
                        self.assert_tree(client, servers)
                        # The state now names the new history: trusted again.
                        again = client.update()
                        self.assertEqual((again.status, again.stderr), (0, ""), str(again))
                        self.assert_tree(client, servers)
                finally:
                    servers.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
