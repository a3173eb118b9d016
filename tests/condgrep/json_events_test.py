#!/usr/bin/env python3
"""condgrep --json read as a consumer of ripgrep's JSON reads it: every line
of the output of a table of option sets is parsed as JSON, and the events are
compared with those of `rg --json` on the same files (when ripgrep is
installed); the index serves --json and --stats like any other output.
Usage: json_events_test.py PATH_TO_CONDGREP"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CONDGREP = None
RG = shutil.which("rg")

FILES = {
    "a.txt": b"foo one\nbar\nx\nx\nx\nFOO two\nx\n",
    "b.txt": b"nothing\nbar bar\nfoo",  # a last line without a newline
    "c.txt": b"x\n\xff foo\nx\n",  # not UTF-8
    "bin.dat": b"foo one\nbar\nfoo two\nx\0y foo\nfoo after\n",
    "tree/one.txt": b"foo\n",
    "tree/two.dat": b"foo\0\n",  # binary, found by the walk
}

# condgrep's options, and ripgrep's for the same search: words of an "or"
# condition are fixed strings, ASCII letters in either case.
CASES = [
    (["foo or bar", "a.txt", "b.txt"], ["-e", "foo", "-e", "bar", "a.txt", "b.txt"]),
    (["-C1", "foo", "a.txt", "b.txt", "c.txt"], ["-C1", "-e", "foo", "a.txt", "b.txt", "c.txt"]),
    (["-A1", "bar", "a.txt", "b.txt"], ["-A1", "-e", "bar", "a.txt", "b.txt"]),
    (["-B2", "-m1", "foo", "a.txt"], ["-B2", "-m1", "-e", "foo", "a.txt"]),
    (["-w", "bar", "b.txt"], ["-w", "-e", "bar", "b.txt"]),
    (["foo", "bin.dat"], ["-e", "foo", "bin.dat"]),
    (["foo", "tree"], ["-e", "foo", "tree"]),
    (["foo", "-"], ["-e", "foo", "-"]),
]

# Fields whose values depend on time or on how much is read at once.
LOOSE = {"elapsed", "elapsed_total", "bytes_printed", "bytes_searched"}


def shape(value):
    """The value with the loose fields' values dropped, keys kept."""
    if isinstance(value, dict):
        return {k: (None if k in LOOSE else shape(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [shape(v) for v in value]
    return value


def events(command, cwd, stdin):
    result = subprocess.run(command, cwd=cwd, input=stdin, capture_output=True, timeout=60)
    parsed = []
    for line in result.stdout.decode("utf-8").splitlines():
        parsed.append(json.loads(line))  # every line is JSON, and nothing else
    return result.returncode, parsed


class JsonEventsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        for name, data in FILES.items():
            path = os.path.join(cls.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def condgrep(self, args, stdin=b"x foo\nfoo"):
        return events([CONDGREP, "--json", "--no-index", "-j1"] + args, self.dir, stdin)

    def test_every_line_is_a_json_event(self):
        for args, _ in CASES:
            with self.subTest(args=args):
                code, records = self.condgrep(args)
                self.assertEqual(code, 0)
                types = [r["type"] for r in records]
                self.assertEqual(types[-1], "summary")
                self.assertTrue(set(types) <= {"begin", "match", "context", "end", "summary"})
                # Each file's events are begin ... end.
                open_path = None
                for record in records[:-1]:
                    path = record["data"]["path"]
                    if record["type"] == "begin":
                        self.assertIsNone(open_path)
                        open_path = path
                    else:
                        self.assertEqual(path, open_path)
                    if record["type"] == "end":
                        open_path = None
                self.assertIsNone(open_path)

    @unittest.skipIf(RG is None, "ripgrep (rg) is not installed")
    def test_events_are_those_of_ripgrep(self):
        for args, rg_args in CASES:
            with self.subTest(args=args):
                code, mine = self.condgrep(args)
                rg_code, theirs = events([RG, "--json", "-j1", "-i", "-F", "--no-config"] + rg_args,
                                         self.dir, b"x foo\nfoo")
                self.assertEqual((code, rg_code), (0, 0))
                self.assertEqual([shape(r) for r in mine], [shape(r) for r in theirs])

    def test_the_index_serves_json_and_stats(self):
        with tempfile.TemporaryDirectory() as index:
            os.chmod(index, 0o700)
            env = dict(os.environ, CONDGREP_INDEX=index)

            def run(*args):
                result = subprocess.run([CONDGREP] + list(args), cwd=self.dir, env=env,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.stderr, b"")
                return result.returncode, result.stdout.decode("utf-8")
            time.sleep(1.1)  # files changed within the last second are not indexed
            self.assertEqual(run("--index", "tree")[0], 0)
            # one.txt holds "foo" and is read; the index shows that two.dat
            # cannot hold "one" nor "zzz" and leaves it unread.
            code, out = run("--stats", "-c", "zzz", "tree")
            self.assertEqual(code, 1)
            self.assertIn("\n0 files searched\n2 files left unread by the index\n", out)
            code, out = run("--stats", "--no-index", "-c", "zzz", "tree")
            self.assertIn("\n2 files searched\n", out)
            self.assertNotIn("unread", out)
            code, out = run("--json", "zzz", "tree")
            records = [json.loads(line) for line in out.splitlines()]
            self.assertEqual([r["type"] for r in records], ["summary"])
            self.assertEqual(records[0]["data"]["stats"]["searches"], 0)
            code, indexed = run("--json", "foo", "tree")
            code, direct = run("--json", "--no-index", "foo", "tree")
            self.assertEqual([shape(json.loads(line)) for line in indexed.splitlines()],
                             [shape(json.loads(line)) for line in direct.splitlines()])


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
