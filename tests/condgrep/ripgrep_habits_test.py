#!/usr/bin/env python3
"""End-to-end tests of what ripgrep users type: file types, -g and --iglob,
--max-depth and --follow compared with ripgrep (Debian's rg) on one tree; the
current directory searched with no path unless standard input is a pipe or a
file; the configuration file; -F; the --files trap; and the messages that say
what to do.
Usage: ripgrep_habits_test.py PATH_TO_CONDGREP"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CONDGREP = None


def run(args, cwd, stdin=subprocess.DEVNULL, env=None):
    result = subprocess.run([CONDGREP] + args, cwd=cwd, stdin=stdin, capture_output=True,
                            timeout=60, env=env)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class Tree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.root = os.path.join(cls.tmp.name, "t")
        for path in ["a.c", "b.h", "c.py", "Makefile", "CMakeLists.txt", "x.log", "README.md",
                     "sub/d.c", "sub/E.C", "sub/s.hpp", "sub/deep/f.c", "sub/deep/g.rs",
                     "sub/deep/er/h.go", ".hid/h.c", ".x.c", "other/o.ts", "other/p.json"]:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("hello\n")
        os.makedirs(os.path.join(root, ".git"))
        with open(os.path.join(root, ".gitignore"), "w") as f:
            f.write("*.log\n")
        os.symlink("sub/deep", os.path.join(root, "link"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class SameFilesAsRipgrep(Tree):
    """condgrep -l and rg -l list the same files, sorted, for each way of
    choosing them, with operands relative, absolute and none."""

    def test_the_files_searched(self):
        if shutil.which("rg") is None:
            self.skipTest("ripgrep (rg) is not installed")
        choices = [
            [], ["-g", "*.c"], ["-g", "!sub"], ["-g", "sub/*.c"], ["-g", "/sub/*.c"],
            ["-g", "*.log"], ["-g", "*.c", "-g", "!d.c"], ["-g", "!d.c", "-g", "*.c"],
            ["--iglob", "*.c"], ["-g", "*.C"], ["-g", "*.{c,h}"], ["-g", "**/deep/**"],
            ["-g", "sub/**"], ["-g", "!**/deep"], ["-g", "deep/*"], ["-g", "[!a].c"],
            ["--hidden", "-g", "*.c"], ["-g", ".hid", "-g", "*.c"], ["-g", "!*.c", "-g", "!*.h"],
            ["-t", "c"], ["-T", "c"], ["-t", "c", "-t", "py"], ["-t", "make"], ["-t", "cmake"],
            ["-t", "cpp"], ["-t", "md", "-t", "json"], ["-t", "ts"], ["-t", "go"],
            ["-t", "c", "-T", "c"], ["-T", "c", "-t", "c"], ["-t", "c", "-g", "!a.c"],
            ["-g", "a.c", "-T", "c"], ["--type-add", "mine:*.{rs,go}", "-t", "mine"],
            ["--type-add", "src:include:c,py", "-t", "src"],
            ["--max-depth", "1"], ["--max-depth", "2"], ["--max-depth", "3"],
            ["--follow"], ["--follow", "--max-depth", "1"], ["--follow", "-g", "link/*"],
        ]
        operands = [[], ["sub"], ["./sub"], [os.path.join(self.root, "sub")], ["a.c", "sub"]]
        for choice in choices:
            for operand in operands:
                with self.subTest(choice=choice, operand=operand):
                    rg = subprocess.run(["rg", "--no-config", "-l"] + choice + ["hello"] + operand,
                                        cwd=self.root, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
                    # rg exits with 2 when it searched no file at all.
                    nothing = b"No files were searched" in rg.stderr
                    self.assertIn(rg.returncode, (0, 1, 2) if nothing else (0, 1))
                    code, out, err = run(["--no-index", "-l"] + choice + ["hello"] + operand,
                                         self.root)
                    self.assertEqual((code, err), (1 if nothing else rg.returncode, ""))
                    self.assertEqual(sorted(out.splitlines()),
                                     sorted(rg.stdout.decode().splitlines()))

    def test_max_depth_zero_searches_only_named_files(self):
        self.assertEqual(run(["--max-depth=0", "-l", "hello", "a.c", "sub"], self.root),
                         (0, "a.c\n", ""))
        self.assertEqual(run(["--max-depth=0", "-l", "hello"], self.root), (1, "", ""))

    def test_types_and_globs_that_cannot_be_used(self):
        cases = [
            (["-t", "nosuch"], "unknown file type 'nosuch' (--type-list lists them)"),
            (["--type-add", "bad"],
             "invalid --type-add value 'bad' (NAME:GLOB or NAME:include:TYPE,...)"),
            (["-g", "a{b"], "unclosed '{' in glob 'a{b'"),
            (["--max-depth", "-1"], "invalid number '-1' for --max-depth"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(args + ["hello"], self.root)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err.splitlines()[0], "condgrep: " + message)

    def test_type_list(self):
        code, out, err = run(["--type-add", "mine:*.mine", "--type-list"], self.root)
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertIn("c: *.[chH], *.[chH].in, *.cats", lines)
        self.assertIn("mine: *.mine", lines)
        self.assertEqual(lines, sorted(lines))
        if shutil.which("rg"):
            ours = dict(line.split(": ", 1) for line in lines)
            rg = subprocess.run(["rg", "--no-config", "--type-list"], capture_output=True,
                                timeout=60).stdout.decode().splitlines()
            theirs = dict(line.split(": ", 1) for line in rg)
            for name in ["c", "cpp", "py", "js", "ts", "go", "rust", "java", "md", "sh",
                         "make", "cmake", "json", "yaml", "toml", "html", "css"]:
                with self.subTest(type=name):
                    self.assertEqual(ours[name], theirs[name])


class WithoutAPath(Tree):
    """With no path, standard input is searched when it is a pipe or a regular
    file; otherwise (a terminal, /dev/null) the current directory is."""

    def test_what_is_searched(self):
        with open(os.path.join(self.root, "a.c"), "rb") as regular:
            self.assertEqual(run(["-H", "hello"], self.root, stdin=regular),
                             (0, "(standard input):hello\n", ""))
        code, out, _ = run(["-l", "hello"], self.root, stdin=subprocess.DEVNULL)
        self.assertEqual(code, 0)
        self.assertIn("sub/d.c", out.splitlines())
        result = subprocess.run([CONDGREP, "-H", "hello"], cwd=self.root, input=b"hello\n",
                                capture_output=True, timeout=60)
        self.assertEqual(result.stdout, b"(standard input):hello\n")
        primary, secondary = os.openpty()
        try:
            code, out, _ = run(["-l", "hello"], self.root, stdin=secondary)
        finally:
            os.close(primary)
            os.close(secondary)
        self.assertIn("sub/d.c", out.splitlines())


class Configuration(Tree):
    def test_arguments_from_the_file_come_first(self):
        config = os.path.join(self.tmp.name, "config")
        with open(config, "w") as f:
            f.write("# searched as ripgrep users like it\n\n  -n  \n\t--glob=!sub\n-t\nc\n")
        env = dict(os.environ, CONDGREP_CONFIG_PATH=config)
        self.assertEqual(run(["hello", "."], self.root, env=env),
                         (0, "./.x.c:1:hello\n./a.c:1:hello\n./b.h:1:hello\n", ""))
        # The command line comes after, and --no-config leaves the file unread.
        self.assertEqual(run(["-T", "c", "-l", "hello", "."], self.root, env=env)[1], "")
        self.assertEqual(run(["--no-config", "-c", "hello", "a.c"], self.root, env=env),
                         (0, "1\n", ""))
        env["CONDGREP_CONFIG_PATH"] = os.path.join(self.tmp.name, "missing")
        self.assertEqual(run(["-c", "hello", "a.c"], self.root, env=env),
                         (0, "1\n", "condgrep: CONDGREP_CONFIG_PATH: %s: No such file or "
                                    "directory\n" % env["CONDGREP_CONFIG_PATH"]))
        env["CONDGREP_CONFIG_PATH"] = config
        with open(config, "w") as f:
            f.write("--bogus\n")
        code, _, err = run(["hello", "a.c"], self.root, env=env)
        self.assertEqual((code, err.splitlines()[0]), (2, "condgrep: unknown option '--bogus'"))


class Messages(Tree):
    """Messages that say what to do, each with the exit status it comes with."""

    def test_messages(self):
        cases = [
            (["spinlock", "and", "deadlock", "sub"], 2,
             ["condgrep: and: No such file or directory",
              "condgrep: deadlock: No such file or directory",
              "condgrep: quote the condition: condgrep 'spinlock and deadlock' sub"]),
            (["-n", "a", "OR", "b", "not", "c"], 2,
             ["condgrep: OR: No such file or directory",
              "condgrep: b: No such file or directory",
              "condgrep: not: No such file or directory",
              "condgrep: c: No such file or directory",
              "condgrep: quote the condition: condgrep -n 'a OR b not c'"]),
            (["kmalloc(", "a.c"], 2,
             ["condgrep: cannot use the condition: unbalanced parentheses", "  kmalloc(",
              "         ^", "  to search for it literally, quote it: '\"kmalloc(\"'"]),
            (["x and f(y", "a.c"], 2,
             ["condgrep: cannot use the condition: unbalanced parentheses", "  x and f(y",
              "         ^", "  to search for it literally, quote it: 'x and \"f(y\"'"]),
            (["(a or b", "a.c"], 2,
             ["condgrep: cannot use the condition: unbalanced parentheses", "  (a or b", "  ^"]),
            (["--line-numbr", "x"], 2,
             ["condgrep: unknown option '--line-numbr'; did you mean '--line-number'?"]),
            (["--type-lsit"], 2,
             ["condgrep: unknown option '--type-lsit'; did you mean '--type-list'?"]),
            (["--ty", "x"], 2,
             ["condgrep: option '--ty' is ambiguous; possibilities: '--type' '--type-not' "
              "'--type-list' '--type-add'"]),
            (["--files", "sub"], 2,
             ["condgrep: --files takes a condition, and 'sub' is a path: did you mean "
              "condgrep --files CONDITION sub? (--files selects the files in which CONDITION "
              "holds; it does not list files as ripgrep's does)"]),
            (["hello and not hello", "a.c"], 1, ["condgrep: the condition can never be true"]),
            (["-e", "a and not a", "-e", "(b and not b)", "."], 1,
             ["condgrep: none of the conditions can ever be true"]),
        ]
        for args, status, lines in cases:
            with self.subTest(args=args):
                code, out, err = run(args, self.root)
                self.assertEqual((code, out), (status, ""))
                self.assertEqual(err.splitlines()[:len(lines)], lines)
        # Where every file shows, the search still runs.
        self.assertEqual(run(["-c", "hello and not hello", "a.c"], self.root),
                         (1, "0\n", "condgrep: the condition can never be true\n"))
        self.assertEqual(run(["-v", "-c", "hello and not hello", "a.c"], self.root),
                         (0, "1\n", "condgrep: the condition can never be true\n"))
        # A path that exists is searched, and no hint is given.
        self.assertEqual(run(["--files", "hello", "a.c"], self.root), (0, "hello\n", ""))
        self.assertEqual(run(["hello", "a.c", "b.h"], self.root)[2], "")

    def test_fixed_strings_is_taken(self):
        self.assertEqual(run(["-F", "hello", "a.c"], self.root), (0, "hello\n", ""))
        self.assertEqual(run(["--fixed-strings", "-c", "hel", "a.c"], self.root), (0, "1\n", ""))


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
