"""The weekly periodic(8) script: off unless enabled, one summary line for
each section that went well, and trelk's own words and status 3 for one
that did not.  The script is run as periodic runs it, with its settings in
the environment (no /etc/defaults/periodic.conf on the test machine)."""

import os
import subprocess
import unittest

import harness as h

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEMPLATE = os.path.join(SOURCE, "etc", "periodic", "weekly", "300.trelk.in")


class Periodic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workspace = h.Workspace("trelk-periodic-")
        cls.repository = h.Repository(cls.workspace)
        cls.rev = cls.repository.commit({"head/a.txt": h.f(b"a\n"), "head/d/b.txt": h.f(b"b\n")})
        cls.servers = h.Servers(cls.workspace, cls.repository, ("svn",))
        cls.script = os.path.join(cls.workspace.path, "300.trelk")
        with open(TEMPLATE) as fh:
            text = fh.read()
        with open(cls.script, "w") as out:
            out.write(text.replace("@TRELK_PROGRAM@", h.TRELK))
        os.chmod(cls.script, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        cls.workspace.cleanup()

    def configure(self, *names):
        """One section per name, each with a target and work directory of
        its own; "broken" gets a target that is a file."""
        text = "[defaults]\nprotocol=svn\nhost=127.0.0.1\nport=%s\nbranch=%s\n\n" % (
            self.servers.port("svn"), h.BRANCH)
        self.targets = {}
        for name in names:
            target = self.workspace.fresh(name + "-target")
            work = self.workspace.fresh(name + "-work")
            os.makedirs(work)
            if name == "broken":
                open(target, "w").close()
            else:
                os.makedirs(target)
            self.targets[name] = target
            text += "[%s]\ntarget=%s\nwork_directory=%s\n\n" % (name, target, work)
        h.write_configuration(text)

    def periodic(self, **settings):
        env = dict(os.environ, weekly_trelk_anticongestion="NO")
        env.update(settings)
        proc = subprocess.run(["sh", self.script], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_cases(self):
        header = "\nUpdating trees with trelk:\n"
        # Over svn the new directory d is written too.
        summary = "  %%s: revision %d, 3 paths written, 0 removed\n" % self.rev
        cases = [
            # (sections configured, periodic settings, status, output)
            ((), {}, 0, ""),
            (("src",), {"weekly_trelk_enable": "NO", "weekly_trelk_sections": "src"}, 0, ""),
            ((), {"weekly_trelk_enable": "YES"}, 2,
             header + "  weekly_trelk_sections is empty: nothing to update.\n"),
            (("src", "ports"), {"weekly_trelk_enable": "YES", "weekly_trelk_sections": "src ports"}, 0,
             header + summary % "src" + summary % "ports"),
            (("broken", "ports"), {"weekly_trelk_enable": "yes", "weekly_trelk_sections": "broken ports"}, 3,
             None),
        ]
        for names, settings, status, output in cases:
            with self.subTest(names=names, settings=settings):
                self.configure(*names)
                result = self.periodic(**settings)
                self.assertEqual(result[0], status, result)
                self.assertEqual(result[2], "", result)
                if output is not None:
                    self.assertEqual(result[1], output)
                for name, target in self.targets.items():
                    if name != "broken" and settings.get("weekly_trelk_enable", "NO").upper() == "YES":
                        exported = h.export(self.workspace, self.servers.url("svn"), self.rev)
                        self.assertEqual(h.tree_differences(exported, target), [], name)

        # The failing section shows what trelk said, indented, and the one
        # after it still runs and sums up.
        lines = result[1].split("\n")
        self.assertEqual(lines[:3], ["", "Updating trees with trelk:", "  broken: trelk failed with status 1:"])
        self.assertTrue(lines[3].startswith("\ttrelk: ") and self.targets["broken"] in lines[3], lines)
        self.assertEqual(lines[4:], [(summary % "ports").rstrip("\n"), ""])


if __name__ == "__main__":
    unittest.main(verbosity=2)
