#!/usr/bin/env python3
"""Checks that floor_reader reads every byte of every listed file, in each of
its ways of reading, and names the files it cannot read.

Usage: floor_reader_test.py PATH_TO_floor_reader"""

import os
import subprocess
import sys
import tempfile
import unittest

FLOOR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/bench/floor_reader"
MIB = 1 << 20

# Sizes around the 1 MiB buffer and the io_uring slots: empty, a single byte,
# one page, exactly the buffer, one byte past it, several buffers and a bit.
SIZES = [0, 1, 4096, MIB, MIB + 1, 3 * MIB + 5]

# Every way of reading, with the io_uring slot smaller than, equal to and
# larger than the files so that the plain calls that finish a file are tried.
MODES = [
    [],
    ["--fstat"],
    ["--to-size"],
    ["--short-end"],
    ["--to-size", "--short-end"],
    ["--openat"],
    ["--own-fds"],
    ["--fadvise"],
    ["--claim", "4"],
    ["--uring", "4"],
    ["--uring", "2", "--slot", "4096"],
    ["--uring", "3", "--slot", "1", "--openat"],
    ["--uring", "64", "--slot", str(MIB)],
    ["--misalign", "16"],
    ["--uring", "2", "--slot", "4096", "--misalign", "100"],
    ["--mmap"],
    ["--mmap", "--openat", "--misalign", "16"],
    ["--mmap", "--count-lines"],
    ["--count-lines"],
    ["--count-lines", "--uring", "2", "--slot", "4096"],
]

# The ways of reading a walk takes.
WALK_MODES = [[], ["--fstat"], ["--to-size", "--short-end"], ["--own-fds"], ["--misalign", "16"],
              ["--mmap"], ["--mmap", "--count-lines"]]


def totals(mode, files, contents, failed=0):
    """The line floor_reader prints for `files` holding `contents` in `mode`."""
    line = "files %d bytes %d failed %d" % (files, sum(len(c) for c in contents), failed)
    if "--count-lines" in mode:
        line += " lines %d" % sum(c.count(b"\n") for c in contents)
    return line + "\n"


class FloorReaderTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.root = self.directory.name
        self.paths = []
        self.contents = []
        for i, size in enumerate(SIZES):
            sub = os.path.join(self.root, "tree", "d%d" % (i % 3), "e" * (i % 2))
            os.makedirs(sub, exist_ok=True)
            path = os.path.join(sub, "f%d" % i)
            content = bytes((j * 7 + i) % 251 for j in range(size))
            with open(path, "wb") as out:
                out.write(content)
            self.paths.append(path)
            self.contents.append(content)
        with open(os.path.join(self.root, "top"), "wb") as out:
            out.write(b"in the working directory\n")

    def tearDown(self):
        self.directory.cleanup()

    def write_list(self, paths):
        list_path = os.path.join(self.root, "list")
        with open(list_path, "wb") as out:
            out.write(b"".join(os.fsencode(p) + b"\0" for p in paths))
        return list_path

    def run_floor(self, args):
        return subprocess.run([FLOOR] + args, cwd=self.root, capture_output=True, text=True,
                              timeout=60)

    def test_reads_every_byte_in_every_mode(self):
        # "top" is relative: opened from the working directory.
        paths = self.paths + ["top"]
        contents = self.contents + [b"in the working directory\n"]
        list_path = self.write_list(paths)
        for mode in MODES:
            expected = totals(mode, len(paths), contents)
            for threads in ("1", "3"):
                with self.subTest(mode=mode, threads=threads):
                    result = self.run_floor(["-j", threads] + mode + [list_path])
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, expected, ""))

    def test_names_what_cannot_be_read_and_reads_the_rest(self):
        missing = os.path.join(self.root, "no-such-file")
        directory = os.path.join(self.root, "tree", "d1")
        list_path = self.write_list([self.paths[2], missing, directory, self.paths[5]])
        for mode in MODES:
            expected = totals(mode, 2, [self.contents[2], self.contents[5]], failed=2)
            with self.subTest(mode=mode):
                result = self.run_floor(["-j", "2"] + mode + [list_path])
                self.assertEqual((result.returncode, result.stdout), (1, expected))
                self.assertIn(missing + ": No such file or directory", result.stderr)
                self.assertIn(directory + ": Is a directory", result.stderr)

    def test_a_walk_reads_the_regular_files_and_no_link(self):
        tree = os.path.join(self.root, "tree")
        os.symlink(self.paths[5], os.path.join(tree, "link-to-file"))
        os.symlink(os.path.join(tree, "d0"), os.path.join(tree, "link-to-directory"))
        os.mkfifo(os.path.join(tree, "fifo"))
        for mode in WALK_MODES:
            expected = totals(mode, len(SIZES), self.contents)
            for threads in ("1", "4"):
                with self.subTest(mode=mode, threads=threads):
                    result = self.run_floor(["--walk", "-j", threads] + mode + [tree])
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, expected, ""))

    def test_a_walk_names_a_directory_it_cannot_open(self):
        missing = os.path.join(self.root, "no-such-directory")
        result = self.run_floor(["--walk", "-j", "2", missing])
        self.assertEqual((result.returncode, result.stdout), (1, "files 0 bytes 0 failed 1\n"))
        self.assertIn(missing + ": No such file or directory", result.stderr)

    def test_an_empty_list_reads_nothing(self):
        result = self.run_floor(["-j", "4", self.write_list([])])
        self.assertEqual((result.returncode, result.stdout), (0, "files 0 bytes 0 failed 0\n"))

    def test_refuses_bad_usage(self):
        list_path = self.write_list(self.paths)
        for args in ([], ["-j", "0", list_path], ["-j", list_path], ["--slot", "x", list_path],
                     ["--misalign", "4096", list_path], ["--uring", "0", list_path],
                     ["--no-such-option", list_path], [list_path, list_path],
                     ["--mmap", "--uring", "2", list_path],
                     [os.path.join(self.root, "no-such-list")]):
            with self.subTest(args=args):
                result = self.run_floor(args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertTrue(result.stderr)


if __name__ == "__main__":
    unittest.main()
