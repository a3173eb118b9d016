#!/usr/bin/env python3
"""End-to-end tests of the condgrep tool on small fixture files.
Usage: condgrep_test.py PATH_TO_CONDGREP SOURCE_DIR"""

import os
import re
import resource
import select
import subprocess
import sys
import tempfile
import unittest

CONDGREP = None
SOURCE = None


def run(args, stdin=b"", cwd=None):
    result = subprocess.run([CONDGREP] + args, input=stdin, capture_output=True,
                            cwd=cwd, timeout=60)
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


class CondgrepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        files = {
            "a.txt": b"phone and mary\nPHONE only\nsue\n",
            "b.txt": b"nothing here\nMary Phone\n",
            "crlf.txt": b"phone mary\r\nother\r\n",
            "empty.txt": b"",
            "nonl.txt": b"x\nphone mary",
            "bin.dat": b"phone mary\0\nmore\n",
            "long.txt": b"a" * 100000 + b"phone mary\n",
            "tree/one/c.txt": b"phone mary in a tree\n",
            "tree/two/d.txt": b"mary alone\n",
        }
        for name, data in files.items():
            path = os.path.join(d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        os.symlink("..", os.path.join(d, "tree/one/up"))
        for i in range(40):  # a wide, deep tree for the walk's helpers
            for j in range(4):
                path = os.path.join(d, "wide", "d%02d" % (i % 7), "e%02d" % i, "f%d.txt" % j)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("mary %d %d\nphone\n" % (i, j))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def grep(self, *args, stdin=b""):
        return run(list(args), stdin=stdin, cwd=self.dir)

    def test_selected_lines_and_exit_status(self):
        cases = [
            (["phone and mary", "a.txt"], 0, "phone and mary\n"),
            (["phone and not mary", "a.txt"], 0, "PHONE only\n"),
            (["phone or sue", "a.txt"], 0, "phone and mary\nPHONE only\nsue\n"),
            (["tom", "a.txt"], 1, ""),
            (["-v", "phone", "a.txt"], 0, "sue\n"),
            (["-c", "phone", "a.txt"], 0, "2\n"),
            (["-c", "tom", "a.txt"], 1, "0\n"),
            (["-n", "sue or mary", "a.txt"], 0, "1:phone and mary\n3:sue\n"),
            (["-l", "mary", "a.txt", "b.txt", "empty.txt"], 0, "a.txt\nb.txt\n"),
            (["phone and mary", "a.txt", "b.txt"], 0, "a.txt:phone and mary\nb.txt:Mary Phone\n"),
            (["-h", "phone and mary", "a.txt", "b.txt"], 0, "phone and mary\nMary Phone\n"),
            (["-H", "sue", "a.txt"], 0, "a.txt:sue\n"),
            (["-cH", "phone", "a.txt", "empty.txt"], 0, "a.txt:2\nempty.txt:0\n"),
            (["-q", "sue", "a.txt"], 0, ""),
            (["-q", "tom", "a.txt"], 1, ""),
            # -q wins over -l, and -l over -c, as in grep.
            (["-c", "-l", "phone", "a.txt", "b.txt", "empty.txt"], 0, "a.txt\nb.txt\n"),
            (["-l", "-c", "tom", "a.txt"], 1, ""),
            (["-q", "-l", "-c", "phone", "a.txt"], 0, ""),
            (["mary", "crlf.txt"], 0, "phone mary\r\n"),
            (["phone", "nonl.txt"], 0, "phone mary\n"),
            (["not x", "nonl.txt"], 0, "phone mary\n"),
            (["phone", "empty.txt"], 1, ""),
            (["not phone", "empty.txt"], 1, ""),
            (["-a", "mary", "bin.dat"], 0, "phone mary\0\n"),
            (["-c", "mary or more", "bin.dat"], 0, "2\n"),
            (["phone and mary", "long.txt"], 0, "a" * 100000 + "phone mary\n"),
            (["phone and mary", "tree"], 0, "tree/one/c.txt:phone mary in a tree\n"),
            (["--color=never", "sue", "a.txt"], 0, "sue\n"),
            (["--color=always", "phone and mary", "b.txt"], 0,
             "\x1b[01;31m\x1b[KMary\x1b[m\x1b[K \x1b[01;31m\x1b[KPhone\x1b[m\x1b[K\n"),
        ]
        for args, status, output in cases:
            with self.subTest(args=args):
                code, out, err = self.grep(*args)
                self.assertEqual((code, out, err), (status, output, ""))

    def test_a_matching_binary_file_is_reported_on_standard_error(self):
        self.assertEqual(self.grep("mary", "bin.dat"),
                         (0, "", "condgrep: bin.dat: binary file matches\n"))
        self.assertEqual(self.grep("-s", "mary", "bin.dat"),
                         (0, "", "condgrep: bin.dat: binary file matches\n"))
        self.assertEqual(self.grep("-I", "mary", "bin.dat"), (1, "", ""))
        self.assertEqual(self.grep("--binary-files=without-match", "-c", "mary", "bin.dat"),
                         (1, "0\n", ""))
        self.assertEqual(self.grep("--binary-files=text", "mary", "bin.dat"),
                         (0, "phone mary\0\n", ""))

    def test_standard_input(self):
        for args in (["phone"], ["phone", "-"]):
            with self.subTest(args=args):
                self.assertEqual(self.grep(*args, stdin=b"a phone\nnone\n"), (0, "a phone\n", ""))
        self.assertEqual(self.grep("-H", "x", stdin=b"x\n"), (0, "(standard input):x\n", ""))

    def test_unreadable_files_are_reported_and_the_search_goes_on(self):
        code, out, err = self.grep("mary", "missing.txt", "a.txt")
        self.assertEqual(code, 2)
        self.assertEqual(out, "a.txt:phone and mary\n")
        self.assertEqual(err, "condgrep: missing.txt: No such file or directory\n")
        code, out, err = self.grep("-q", "mary", "missing.txt", "a.txt")
        self.assertEqual(code, 0)
        code, out, err = self.grep("tom", "missing.txt", "a.txt")
        self.assertEqual(code, 2)

    def test_directory_loop_with_dereference(self):
        code, out, err = self.grep("-R", "phone and mary", "tree")
        self.assertEqual(code, 2)
        self.assertIn("tree/one/c.txt:phone mary in a tree\n", out)
        self.assertRegex(err, r"condgrep: warning: tree/one/up: recursive directory loop\n")
        self.assertEqual(self.grep("phone and mary", "tree")[0], 0)

    def test_refused_condition_points_at_the_fault(self):
        code, out, err = self.grep("phone and (mary", "a.txt")
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "condgrep: cannot use the condition: unbalanced parentheses\n"
                              "  phone and (mary\n"
                              "            ^\n")
        # The caret stands under the fault in columns, not bytes.
        code, out, err = self.grep("caf\xe9 and (mary", "a.txt")
        self.assertEqual(err.splitlines()[2], " " * 11 + "^")
        code, out, err = self.grep("x" * 256, "a.txt")
        self.assertEqual(code, 2)
        self.assertIn("longer than 255 bytes", err)

    def test_explain(self):
        code, out, err = self.grep("--explain", "Phone and (mary or sue)")
        self.assertEqual(code, 0)
        self.assertEqual(out, "canonical form: ( b and( c or d ))\nwords:\n  b  phone\n"
                              "  c  mary\n  d  sue\nevery match contains: phone\ncan be true: yes\n")
        code, out, err = self.grep("--explain", "phone and not phone")
        self.assertIn("can be true: no\n", out)

    def test_usage_errors_help_and_version(self):
        cases = [
            (["--bogus", "x"], "unknown option '--bogus'"),
            (["-Y", "x"], "unknown option '-Y'"),
            ([], "no condition given"),
            (["--color=sometimes", "x"], "invalid --color value 'sometimes'"),
            (["-j", "0", "x"], "invalid number '0' for -j"),
            (["-m", "x", "y"], "invalid number 'x' for -m"),
            (["-A", "-1", "y"], "invalid number '-1' for -A"),
            (["--context=many", "y"], "invalid number 'many' for -C"),
            (["--binary-files=maybe", "y"], "invalid --binary-files value 'maybe'"),
            (["--count=3", "x"], "option '--count' takes no value"),
            (["x", "a.txt", "--threads"], "option '--threads' requires a value"),
            (["x", "-m"], "option '-m' requires a value"),
            (["--co", "x"], "option '--co' is ambiguous"),
            (["-f", "missing.txt"], "missing.txt: No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = self.grep(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err.splitlines()[0], "condgrep: " + message)
                self.assertIn("Try 'condgrep --help'", err)
        code, out, err = self.grep("--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Usage: condgrep [OPTION]... CONDITION [PATH]..."))
        with open(os.path.join(SOURCE, "VERSION")) as f:
            version = f.read().strip()
        self.assertEqual(self.grep("--version"), (0, "condgrep %s\n" % version, ""))

    def test_threads_keep_file_order(self):
        names = ["a.txt", "b.txt", "crlf.txt", "nonl.txt", "long.txt"] * 20
        expected = self.grep("-j", "1", "-c", "mary", *names)[1]
        self.assertEqual(self.grep("-j", "8", "-c", "mary", *names)[1], expected)
        self.assertEqual(len(expected.splitlines()), 100)

    def test_threads_keep_the_walk_order(self):
        expected = self.grep("-j", "1", "-n", "mary or phone", "wide")
        self.assertEqual(len(expected[1].splitlines()), 320)
        lines = expected[1].splitlines()
        self.assertEqual(lines, sorted(lines, key=lambda l: l.split(":")[0].split("/")))
        for threads in ("2", "8", "16"):
            self.assertEqual(self.grep("-j", threads, "-n", "mary or phone", "wide"), expected)

    def test_threads_stop_early_and_report_in_order(self):
        for threads in ("1", "2", "8"):
            with self.subTest(threads=threads):
                self.assertEqual(self.grep("-j", threads, "-q", "mary", "wide"), (0, "", ""))
                code, out, _ = self.grep("-j", threads, "-l", "mary", "wide")
                self.assertEqual(code, 0)
                self.assertEqual(len(out.splitlines()), 160)
                names = ["a.txt", "missing.txt", "b.txt"] * 30
                code, out, err = self.grep("-j", threads, "-c", "mary", *names)
                self.assertEqual(code, 2)
                self.assertEqual(out, "a.txt:1\nb.txt:1\n" * 30)
                self.assertEqual(err.count("missing.txt: No such file or directory"), 30)
                merged = subprocess.run([CONDGREP, "-j", threads, "-c", "mary"] + names,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        cwd=self.dir, timeout=60).stdout.decode()
                self.assertEqual(merged, "a.txt:1\ncondgrep: missing.txt: No such file or "
                                 "directory\nb.txt:1\n" * 30)

    def test_many_directory_operands_with_few_descriptors(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        names = ["wide/d%02d/e%02d" % (i % 7, i) for i in range(40)] * 4
        expected = self.grep("-j", "1", "-c", "mary", *names)
        self.assertEqual(expected[0], 0)
        for threads in ("1", "4"):
            result = subprocess.run([CONDGREP, "-j", threads, "-c", "mary"] + names,
                                    capture_output=True, cwd=self.dir, timeout=60,
                                    preexec_fn=few_descriptors)
            self.assertEqual((result.returncode, result.stdout.decode(), result.stderr.decode()),
                             expected)

    def test_threads_agree_on_a_tree_of_many_batches(self):
        # Workers finishing whole batches by themselves while the writer
        # frees them once left a stale batch index behind.
        with tempfile.TemporaryDirectory() as root:
            for i in range(3000):
                path = os.path.join(root, "d%02d" % (i % 30), "f%04d.txt" % i)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("mary %d\nphone\n" % i)
            expected = run(["-j", "1", "-c", "mary", root])
            self.assertEqual(len(expected[1].splitlines()), 3000)
            for attempt in range(30):
                for threads in ("2", "3"):
                    self.assertEqual(run(["-j", threads, "-c", "mary", root]), expected)

    def test_line_numbers_and_counts_run_on_across_a_large_file(self):
        lines = ["%d %s" % (i, "Mary here" if i % 997 == 0 else "nobody") for i in range(400000)]
        data = ("\n".join(lines) + "\n").encode()
        self.assertGreater(len(data), 4 << 20)
        expected = "".join("%d:%s\n" % (i + 1, l) for i, l in enumerate(lines) if "Mary" in l)
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "big.txt")
            with open(path, "wb") as f:
                f.write(data)
            self.assertEqual(run(["-n", "mary", path]), (0, expected, ""))
            self.assertEqual(run(["-c", "not mary", path]),
                             (0, "%d\n" % (len(lines) - expected.count("\n")), ""))
        self.assertEqual(run(["-n", "mary"], stdin=data), (0, expected, ""))

    def test_piped_lines_are_written_as_they_come(self):
        process = subprocess.Popen([CONDGREP, "mary"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        try:
            process.stdin.write(b"mary one\nsue\n")
            process.stdin.flush()
            ready, _, _ = select.select([process.stdout], [], [], 30)
            self.assertTrue(ready, "no output before the end of the input")
            self.assertEqual(process.stdout.readline(), b"mary one\n")
            process.stdin.write(b"Mary two")
            process.stdin.close()
            self.assertEqual(process.stdout.read(), b"Mary two\n")
            self.assertEqual(process.wait(timeout=30), 0)
        finally:
            process.kill()
            process.wait()

    def test_man_page_matches_help(self):
        with open(os.path.join(SOURCE, "tools/condgrep/condgrep.1")) as f:
            man = f.read().replace("\\-", "-")
        help_text = self.grep("--help")[1]
        options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text))
        self.assertGreater(len(options), 20)
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertIn(option, man)


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
