#!/usr/bin/env python3
"""End-to-end tests of the walk that all searching threads share: output in
walk order whatever the number of threads, also while one file holds the
writer back (a FIFO operand that is written only later); directories and
files that disappear during the walk; a directory found only by looking at
it.
Usage: parallel_walk_test.py PATH_TO_CONDGREP"""

import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CONDGREP = None
THREADS = ("1", "2", "3", "8", "16")


def write(root, path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(data)


def run(args, cwd, timeout=120, preexec_fn=None):
    result = subprocess.run([CONDGREP] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=timeout, preexec_fn=preexec_fn)
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


def walk_order(root):
    """The files under `root`, depth first in byte order of names, as paths
    from `root`'s parent."""
    found = []
    parent = os.path.dirname(root)

    def visit(directory):
        for name in sorted(os.listdir(directory), key=os.fsencode):
            path = os.path.join(directory, name)
            if os.path.isdir(path):
                visit(path)
            else:
                found.append(os.path.relpath(path, parent))
    visit(root)
    return found


class OrderWithManyThreads(unittest.TestCase):
    """A generated tree: wide and deep directories, files before and after
    subdirectories, a directory of many files, some large files."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "t")
        rng = random.Random(18)
        count = 0

        def fill(directory, depth):
            nonlocal count
            for i in range(rng.randrange(1, 9)):
                if depth < 5 and rng.random() < 0.3:
                    fill(os.path.join(directory, "d%02d" % rng.randrange(100)), depth + 1)
                    continue
                name = "f%03d.%s" % (rng.randrange(1000), rng.choice("ch"))
                lines = ["line %d of %s" % (n, name) for n in range(rng.randrange(1, 40))]
                if rng.random() < 0.4:
                    lines.insert(rng.randrange(len(lines)), "needle and haystack %d" % count)
                if rng.random() < 0.01:
                    lines += ["filler %d" % n for n in range(200000)] + ["needle haystack"]
                write(directory, name, "\n".join(lines) + "\n")
                count += 1

        for top in range(12):
            fill(os.path.join(cls.root, "top%02d" % top), 0)
        for i in range(600):
            write(cls.root, "many/m%04d.txt" % i, "needle haystack %d\n" % i if i % 7 else "no\n")
        cls.files = walk_order(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_mode_gives_the_same_output_on_any_number_of_threads(self):
        modes = [["-n"], ["-c"], ["-l"], ["-L"], ["-o"], ["-C", "1"], ["--files", "-l"],
                 ["-m", "1", "-b"]]
        for mode in modes:
            outputs = {}
            for threads in THREADS:
                code, out, err = run(["-j", threads] + mode + ["needle and haystack", "t"],
                                     self.tmp.name)
                self.assertEqual((code, err), (0, ""), (mode, threads))
                outputs[threads] = out
            for threads in THREADS[1:]:
                self.assertEqual(outputs[threads], outputs["1"], (mode, threads))

    def test_many_threads_with_few_descriptors(self):
        """The threads asked for, or by default, are as many as the
        descriptor limit leaves room for."""
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        expected = run(["-j", "1", "-c", "needle and haystack", "t"], self.tmp.name)
        for threads in ([], ["-j", "16"]):
            with self.subTest(threads=threads):
                self.assertEqual(run(threads + ["-c", "needle and haystack", "t"],
                                     self.tmp.name, preexec_fn=few_descriptors), expected)

    def test_the_files_come_in_walk_order(self):
        code, out, err = run(["-j", "8", "-c", "needle and haystack", "t"], self.tmp.name)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([line.rsplit(":", 1)[0] for line in out.splitlines()], self.files)


def feed_later(fifo, then=lambda: None, delay=0.5):
    """Writes a line into `fifo` after `delay` seconds and `then`."""
    def feed():
        time.sleep(delay)
        then()
        with open(fifo, "w") as f:
            f.write("needle haystack in the fifo\n")
    feeder = threading.Thread(target=feed)
    feeder.start()
    return feeder


class ASlowFileHoldsTheWriter(unittest.TestCase):
    """A FIFO named first holds its worker until it is written; the other
    workers walk on, and the output still comes in walk order."""

    def test_output_waits_for_the_slow_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i in range(3000):
                write(tmp, "t/d%02d/f%03d.txt" % (i % 50, i), "needle haystack %d\n" % i)
            os.mkfifo(os.path.join(tmp, "fifo"))
            feeder = feed_later(os.path.join(tmp, "fifo"))
            try:
                code, out, err = run(["-j", "4", "needle and haystack", "fifo", "t"], tmp)
            finally:
                feeder.join()
            self.assertEqual((code, err), (0, ""))
            lines = out.splitlines()
            self.assertEqual(lines[0], "fifo:needle haystack in the fifo")
            self.assertEqual([line.split(":")[0] for line in lines[1:]],
                             walk_order(os.path.join(tmp, "t")))


class ThingsDisappearDuringTheWalk(unittest.TestCase):
    """A FIFO named first holds the writer while the other threads walk the
    tree after it, as far as the walk may go ahead of the writer (not past a
    directory of more files than that); meanwhile a directory and a file
    listed but not yet reached are removed. Each is reported in its place;
    several threads may have taken a few more batches meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        os.makedirs(os.path.join(root, "t", "a"))
        for i in range(20000):
            with open(os.path.join(root, "t", "a", "%05d" % i), "w") as f:
                f.write("nothing\n")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_what_went_away_is_reported_in_its_place(self):
        root = self.tmp.name
        fifo = os.path.join(root, "fifo")
        for threads in ("2", "8"):
            with self.subTest(threads=threads):
                os.mkfifo(fifo)
                for name in ("b.txt", "m/x.txt", "z/y.txt", "z/sub/w.txt", "zz.txt"):
                    write(root, "t/" + name, "needle haystack\n")

                def remove():
                    shutil.rmtree(os.path.join(root, "t", "z"))
                    os.unlink(os.path.join(root, "t", "zz.txt"))
                feeder = feed_later(fifo, remove)
                try:
                    code, out, err = run(["-j", threads, "needle and haystack", "fifo", "t"],
                                         root)
                finally:
                    feeder.join()
                    os.unlink(fifo)
                found = ("fifo:needle haystack in the fifo\n"
                         "t/b.txt:needle haystack\nt/m/x.txt:needle haystack\n")
                if threads == "2":
                    # The one thread walking stopped after the large directory.
                    self.assertEqual(out, found)
                    self.assertEqual(err, "condgrep: t/z: No such file or directory\n"
                                          "condgrep: t/zz.txt: No such file or directory\n")
                    self.assertEqual(code, 2)
                else:
                    # Others may have gone on meanwhile: what they read comes
                    # after, and what they could not is reported.
                    self.assertTrue(out.startswith(found), out)
                    self.assertIn(code, (0, 2))
                    for line in err.splitlines():
                        self.assertRegex(
                            line, r"^condgrep: t/z(z\.txt|/.*)?: No such file or directory$")


class EntriesOfUnknownType(unittest.TestCase):
    """A symbolic link to a directory, followed with -R, is a directory found
    only by looking at it inside a batch of files: its files come in its
    place, and a link back up is a loop."""

    def test_a_followed_link_is_walked_in_its_place(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("t/a.txt", "t/real/r.txt", "t/z.txt"):
                write(tmp, name, "needle haystack\n")
            os.symlink("real", os.path.join(tmp, "t", "b-link"))
            os.symlink("..", os.path.join(tmp, "t", "real", "up"))
            expected = ("t/a.txt:needle haystack\nt/b-link/r.txt:needle haystack\n"
                        "t/real/r.txt:needle haystack\nt/z.txt:needle haystack\n")
            for threads in THREADS:
                with self.subTest(threads=threads):
                    code, out, err = run(["-R", "-j", threads, "needle and haystack", "t"], tmp)
                    self.assertEqual(out, expected)
                    self.assertEqual(err.count("recursive directory loop"), 2, err)


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
