#!/usr/bin/env python3
"""Runs condgrep_bench.py once on a small tree: both tables come out with the
counts every tool agrees on, and a tool that counts differently makes the
run fail.

Usage: condgrep_bench_test.py PATH_TO_condgrep PATH_TO_floor_reader"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "condgrep_bench.py")
CONDGREP, FLOOR = (os.path.abspath(path) for path in sys.argv[1:3])
del sys.argv[1:3]

# Lines for each of the benchmark's conditions, in files the walk must find
# (a hidden one, one in a subdirectory, one an ignore file names) and beside a
# link it must skip.
FILES = {
    ".gitignore": "ignored.c\n",
    "ignored.c": "a kretprobe handler too\n",
    "a.c": "kretprobe handler\nstruct mutex m;\nstatic int x;\nstatic const int y;\n",
    "sub/b.c": "Struct Lock\nSEMAPHORE\nspinlock and mutex\n",
    ".hidden/c.h": "static void f(void);\nkretprobe_handler\n",
    "sub/empty": "",
}


class CondgrepBenchTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.directory.name, "tree")
        for name, text in FILES.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(text)
        os.symlink(os.path.join(self.root, "a.c"), os.path.join(self.root, "sub", "link.c"))

    def tearDown(self):
        self.directory.cleanup()

    def bench(self, condgrep):
        return subprocess.run([sys.executable, BENCH, condgrep, "1", "--floor", FLOOR,
                               "--corpus", self.root], capture_output=True, text=True,
                              timeout=300)

    def test_both_tables_with_agreeing_counts(self):
        result = self.bench(CONDGREP)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("corpus: %s, 6 files" % self.root, result.stdout)
        self.assertNotIn("DIFFER", result.stdout)
        speed_rows = re.findall(r"^\| (rare required word|with not) \| (1|all) \|.* \| (\d+) \| [\d.]+ \|$",
                                result.stdout, re.M)
        self.assertEqual(speed_rows, [("rare required word", "1", "3"),
                                      ("rare required word", "all", "3"),
                                      ("with not", "1", "2"), ("with not", "all", "2")])
        floor_threads = re.findall(r"^\| or of three words \| (\w+) \| [\d.]+ \| \d+ % \|",
                                   result.stdout, re.M)
        self.assertEqual(floor_threads, ["1", "2", "4", "8", "all"])

    def test_a_tool_that_counts_differently_fails_the_run(self):
        silent = os.path.join(self.directory.name, "silent-condgrep")
        with open(silent, "w") as out:
            out.write("#!/bin/sh\nexit 1\n")
        os.chmod(silent, 0o755)
        result = self.bench(silent)
        self.assertEqual(result.returncode, 1)
        self.assertIn("COUNTS DIFFER for rare required word", result.stdout)


if __name__ == "__main__":
    unittest.main()
