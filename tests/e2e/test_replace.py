"""Files are replaced, never written through.

Each case brings a target to revision 1 with a clean run, then does
something to it or beside it that writing a file in place would harm (a
hard link from a file outside the target, a `cp -al` snapshot of the
target, a script running from it, files held open, a directory swapped
for a link to outside while the update runs, temporaries of an
interrupted run), and updates to revision 2 or again to revision 1, over
svn and over http.  Nothing beside the target may change (the victims
and snapshots are beside it), and a completed tree equals `svn export`.
"""

import os
import random
import shutil
import subprocess
import sys
import threading
import time

import faultserver as fs
import harness
from harness import f

SUB_FILES = 400


def revisions():
	"""Revision 2 changes a.txt, the script, many files of sub, and drops
	the executable bit of bin/tool alone."""
	rand = random.Random(23)
	pad = ": " + "x" * 20000 + "\n"
	first = {"head/README": f("one\n"), "head/a.txt": f("alpha 1\n"),
		 "head/bin/run.sh": f("#!/bin/sh\nsleep 2\n" + pad + "echo first\n", executable=True),
		 "head/bin/tool": f("tool\n", executable=True)}
	for n in range(SUB_FILES):
		first["head/sub/f%03d" % n] = f(rand.randbytes(rand.randrange(2000, 20000)))
	second = dict(first)
	second.update({"head/a.txt": f("alpha 2\n"), "head/bin/run.sh": f("#!/bin/sh\necho second\n" + pad + "echo second\n"),
		       "head/bin/tool": f("tool\n")})
	for n in range(SUB_FILES):
		second["head/sub/f%03d" % n] = f(rand.randbytes(rand.randrange(2000, 20000)))
	return [first, second]


def beside(site, *parts):
	return os.path.join(site.top, "beside", *parts)


def hard_link_victim(site, path):
	"""Replaces target/path by a second name of a file beside the target,
	mode 0600."""
	victim = beside(site, "victim")
	os.makedirs(beside(site), exist_ok=True)
	with open(victim, "w") as out:
		out.write("victim\n")
	os.chmod(victim, 0o600)
	full = os.path.join(site.target, path)
	os.remove(full)
	os.link(victim, full)


def snapshot_copy(site):
	"""A `cp -al` snapshot of the target beside it: every file a second
	name of the target's."""
	os.makedirs(beside(site), exist_ok=True)
	subprocess.run(["cp", "-al", site.target, beside(site, "snapshot")], check=True)


def plant_temporaries(site):
	for path in (".a.txt.trelk-abc123", "sub/.f007.trelk-0z9y8x"):
		with open(os.path.join(site.target, path), "w") as out:
			out.write("half a file\n")


class Held:
	"""Files of the target held open, and the script bin/run.sh running,
	while the update runs: each must go on with its old text."""

	def __init__(self, site):
		self.site = site
		self.files = {p: open(os.path.join(site.target, p), "rb") for p in ("a.txt", "sub/f000")}
		self.texts = {p: harness.read_bytes(os.path.join(site.target, p)) for p in self.files}
		self.script = subprocess.Popen(["sh", os.path.join(site.target, "bin/run.sh")],
					       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
		time.sleep(0.3)		# the shell has read the script's first block

	def problems(self):
		problems = []
		for path, held in self.files.items():
			held.seek(0)
			if held.read() != self.texts[path]:
				problems.append("%s held open now reads another text" % path)
			held.close()
		out = self.script.communicate(timeout=30)[0].decode(errors="replace")
		if out != "first\n":
			problems.append("the running script printed %r, want its old text's 'first'" % out)
		return problems


class Swapper:
	"""Once the update has written its first file of target/sub (the first
	or the last, whichever order it writes them in), swaps target/sub for a
	link to the directory beside the target and back, a bounded number of
	times, while the update writes the others."""

	def __init__(self, site):
		self.site = site
		self.stop = threading.Event()
		self.swaps = 0
		self.thread = threading.Thread(target=self.run)

	def start(self):
		self.thread.start()

	def status(self, path):
		try:
			st = os.lstat(path)
			return st.st_ino, st.st_mtime_ns, st.st_size
		except FileNotFoundError:
			return None

	def run(self):
		sub = os.path.join(self.site.target, "sub")
		away = os.path.join(self.site.target, "sub-away")
		watched = [os.path.join(sub, "f%03d" % n) for n in (0, SUB_FILES - 1)]
		before = [self.status(p) for p in watched]
		while not self.stop.is_set() and [self.status(p) for p in watched] == before:
			pass
		while not self.stop.is_set() and self.swaps < 20000:
			os.rename(sub, away)
			os.symlink(os.path.join(self.site.outside, "dir"), sub)
			time.sleep(0.0002)
			os.remove(sub)
			os.rename(away, sub)
			self.swaps += 1

	def problems(self):
		self.stop.set()
		self.thread.join()
		return [] if self.swaps else ["the directory was never swapped"]


# Each case: name, set-up on the site (returns an object whose problems()
# are checked after the run, or None), the revision to update to, extra
# options, allowed exit statuses, texts standard error must not hold.
CASES = [
	("hard-link-from-outside, rewritten", lambda s: hard_link_victim(s, "a.txt"), 2, [], [0], []),
	("hard-link-from-outside, same revision", lambda s: hard_link_victim(s, "a.txt"), 1, [], [0], []),
	("cp -al snapshot, rewritten and mode changed", snapshot_copy, 2, [], [0], []),
	("cp -al snapshot, same revision", snapshot_copy, 1, [], [0], []),
	("cp -al snapshot, full check", snapshot_copy, 2, ["-c"], [0], []),
	("running script and files held open", Held, 2, [], [0], []),
	("temporaries of an interrupted run", plant_temporaries, 2, ["-f"], [0], [".trelk-"]),
	("temporaries of an interrupted run, full check", plant_temporaries, 2, ["-f", "-c"], [0], [".trelk-"]),
	("temporaries of an interrupted run, trimmed", plant_temporaries, 2, ["-t", "-c"], [0], [".trelk-"]),
] + [
	# The swap meets a write by chance: it is tried a few times.
	("directory swapped for a link to outside, try %d" % n, Swapper, 2, [], [0, 1], []) for n in (1, 2, 3)
]


def run_case(bench, protocol, name, setup, revision, options, statuses, absent):
	site = fs.Site(bench.workspace)
	port = bench.servers.port(protocol)
	status, out, err = fs.run_trelk(protocol, port, site.target, site.work, ["-r", "1"])
	if status != 0:
		return ["the clean run at revision 1 failed: %s %s" % (status, err.strip()[-300:])]
	watch = setup(site)
	# What lies beside the target now (victims, snapshots) must stay.
	site.before = site.outside_snapshot()
	if hasattr(watch, "start"):
		watch.start()
	status, out, err = fs.run_trelk(protocol, port, site.target, site.work, ["-r", str(revision)] + options)
	problems = watch.problems() if watch is not None else []
	if status not in statuses:
		problems.append("exit status %s, want one of %s" % (status, statuses))
	outside = site.check_outside()
	if outside:
		problems.append(outside)
	problems += ["standard error names %r" % text for text in absent if text in err]
	if status != 0:
		# The next run, undisturbed, repairs what this one left.
		status, out, err = fs.run_trelk(protocol, port, site.target, site.work, ["-r", str(revision), "-c"])
		if status != 0:
			problems.append("the run after it failed: %s" % err.strip()[-300:])
	difference = fs.tree_difference(site.tree(), bench.export(revision))
	if difference:
		problems.append("tree differs from svn export:\n" + difference)
	if problems:
		problems.append("status %s, stderr: %s" % (status, err.strip()[-400:]))
	return problems


def main(names):
	suites = []
	for protocol in ("svn", "http"):
		runs = [("%s %s" % (protocol, case[0]), lambda bench, case=case, protocol=protocol: run_case(bench, protocol, *case))
			for case in CASES if not names or case[0] in names]
		suites.append((lambda protocol=protocol: fs.Bench(revisions(), (protocol,)), runs))
	return fs.run_suites(suites)


if __name__ == "__main__":
	sys.exit(main(sys.argv[1:]))
