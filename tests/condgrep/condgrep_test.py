#!/usr/bin/env python3
"""End-to-end tests of the condgrep tool on small fixture files.
Usage: condgrep_test.py PATH_TO_CONDGREP SOURCE_DIR"""

import base64
import json
import os
import random
import re
import resource
import select
import signal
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
        os.chmod(d, 0o755)  # for a run as another user
        files = {
            "a.txt": b"phone and mary\nPHONE only\nsue\n",
            "b.txt": b"nothing here\nMary Phone\n",
            "crlf.txt": b"phone mary\r\nother\r\n",
            "empty.txt": b"",
            "nonl.txt": b"x\nphone mary",
            "bin.dat": b"phone mary\0\nmore\n",
            "long.txt": b"a" * 100000 + b"phone mary\n",
            "words.txt": b"phones\non the phone\nPhone\nphone up now\nphone upper\nmicrophone\n",
            "context.txt": b"x\na\nb\nc\nx\nd\ne\n",
            "dash.txt": b"a -not-an-option line\nother\n",
            "code.c": b"p = malloc(size);\nfree();\nnot and or\nMALLOC( big\nsay \"hi\"\n",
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
            # How words match.
            (["--case-sensitive", "PHONE", "a.txt"], 0, "PHONE only\n"),
            (["--case-sensitive", "phone or Sue", "a.txt"], 0, "phone and mary\n"),
            (["-i", "--case-sensitive", "-i", "PHONE", "a.txt"], 0, "phone and mary\nPHONE only\n"),
            (["-w", "on", "words.txt"], 0, "on the phone\n"),
            (["-w", "phone up", "words.txt"], 0, "phone up now\n"),
            (["-x", "phone", "words.txt"], 0, "Phone\n"),
            (["-x", "not phone", "-c", "words.txt"], 0, "5\n"),
            # Which lines, and how many.
            (["-m", "1", "phone", "a.txt"], 0, "phone and mary\n"),
            (["-m", "1", "-c", "-v", "mary", "a.txt"], 0, "1\n"),
            (["-m", "0", "phone", "a.txt"], 1, ""),
            (["-L", "mary", "a.txt", "b.txt", "empty.txt"], 0, "empty.txt\n"),
            (["-L", "tom", "a.txt"], 1, "a.txt\n"),
            # Whole files: a word anywhere in a file counts; of a selected
            # file, the lines holding a word are shown.
            (["--files", "phone and sue", "a.txt", "b.txt"], 0,
             "a.txt:phone and mary\na.txt:PHONE only\na.txt:sue\n"),
            (["--files", "-n", "mary and not sue", "a.txt", "b.txt"], 0, "b.txt:2:Mary Phone\n"),
            (["--files", "phone and tom", "a.txt", "b.txt"], 1, ""),
            (["--files", "-l", "phone and sue", "a.txt", "b.txt", "empty.txt"], 0, "a.txt\n"),
            (["--files", "-L", "phone and sue", "a.txt", "b.txt", "empty.txt"], 0,
             "b.txt\nempty.txt\n"),
            (["--files", "-c", "phone and not sue", "a.txt", "b.txt", "empty.txt"], 0, "b.txt:1\n"),
            (["--files", "-c", "not tom", "a.txt", "empty.txt"], 0, "a.txt:0\nempty.txt:0\n"),
            (["--files", "-q", "sue and mary", "a.txt"], 0, ""),
            (["--files", "-q", "sue and tom", "a.txt"], 1, ""),
            (["--files", "-h", "-o", "phone and sue", "a.txt", "b.txt"], 0, "phone\nPHONE\nsue\n"),
            (["--files", "-Z", "-l", "mary", "a.txt", "empty.txt"], 0, "a.txt\x00"),
            (["--files", "-m", "1", "-c", "phone and sue", "a.txt"], 0, "1\n"),
            (["--files", "-m", "2", "phone and sue", "a.txt"], 0, "phone and mary\nPHONE only\n"),
            (["--files", "-w", "-n", "phone and up", "words.txt"], 0,
             "2:on the phone\n3:Phone\n4:phone up now\n5:phone upper\n"),
            (["--files", "-a", "mary and more", "bin.dat"], 0, "phone mary\0\nmore\n"),
            (["--files", "-I", "mary and more", "bin.dat"], 1, ""),
            (["--files", "phone and mary", "tree"], 0, "tree/one/c.txt:phone mary in a tree\n"),
            (["--files", "--color=always", "sue and mary", "a.txt"], 0,
             "phone and \x1b[01;31m\x1b[Kmary\x1b[m\x1b[K\n\x1b[01;31m\x1b[Ksue\x1b[m\x1b[K\n"),
            # What is printed of a line.
            (["-o", "phone or mary", "a.txt"], 0, "phone\nmary\nPHONE\n"),
            (["-o", "-b", "sue or only", "a.txt"], 0, "21:only\n26:sue\n"),
            (["-b", "mary", "a.txt", "b.txt"], 0, "a.txt:0:phone and mary\nb.txt:13:Mary Phone\n"),
            (["--column", "-n", "mary", "a.txt", "b.txt"], 0,
             "a.txt:1:11:phone and mary\nb.txt:2:1:Mary Phone\n"),
            (["-Z", "-n", "sue", "a.txt", "b.txt"], 0, "a.txt\x003:sue\n"),
            (["-Z", "-l", "mary", "a.txt", "b.txt"], 0, "a.txt\x00b.txt\x00"),
            (["--count-matches", "phone or mary", "a.txt", "b.txt"], 0, "a.txt:3\nb.txt:2\n"),
            # Context.
            (["-A", "1", "only", "a.txt"], 0, "PHONE only\nsue\n"),
            (["-B", "1", "-n", "sue", "a.txt"], 0, "2-PHONE only\n3:sue\n"),
            (["-C", "1", "-n", "x", "context.txt"], 0, "1:x\n2-a\n--\n4-c\n5:x\n6-d\n"),
            (["-C", "1", "x", "context.txt", "context.txt"], 0,
             "context.txt:x\ncontext.txt-a\n--\ncontext.txt-c\ncontext.txt:x\ncontext.txt-d\n--\n"
             "context.txt:x\ncontext.txt-a\n--\ncontext.txt-c\ncontext.txt:x\ncontext.txt-d\n"),
            (["-A", "5", "-m", "1", "x", "context.txt"], 0, "x\na\nb\nc\nx\nd\n"),
            # -A and -B given outright win over -C, in either order.
            (["-A", "2", "-C", "0", "-n", "b", "context.txt"], 0, "3:b\n4-c\n5-x\n"),
            (["-C", "1", "-B", "0", "-n", "b", "context.txt"], 0, "3:b\n4-c\n"),
            (["-C", "1", "-C", "0", "-n", "b", "context.txt"], 0, "3:b\n"),
            # Quoted literals: parentheses and operator words inside are the
            # word's own.
            (["\"malloc(\"", "code.c"], 0, "p = malloc(size);\nMALLOC( big\n"),
            (["--case-sensitive", "\"MALLOC(\"", "code.c"], 0, "MALLOC( big\n"),
            (["\"and\" and \"or\"", "code.c"], 0, "not and or\n"),
            (["-n", "\"free()\" or \"say \\\"hi\\\"\"", "code.c"], 0,
             "2:free();\n5:say \"hi\"\n"),
            # The command line itself.
            (["-e", "-not-an-option", "dash.txt"], 0, "a -not-an-option line\n"),
            (["--", "-not-an-option", "dash.txt"], 0, "a -not-an-option line\n"),
            (["sue", "a.txt", "-n"], 0, "3:sue\n"),
            (["--line-n", "--files-with-m", "sue", "a.txt"], 0, "a.txt\n"),
            (["--max-count", "1", "--regexp=phone", "a.txt"], 0, "phone and mary\n"),
            (["-r", "-i", "-V"], 0, None),
            (["--color=always", "phone and mary", "b.txt"], 0,
             "\x1b[01;31m\x1b[KMary\x1b[m\x1b[K \x1b[01;31m\x1b[KPhone\x1b[m\x1b[K\n"),
        ]
        for args, status, output in cases:
            with self.subTest(args=args):
                code, out, err = self.grep(*args)
                if output is None:
                    output = out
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

    def test_several_conditions_select_a_line_when_any_holds(self):
        conditions = ["phone and not mary", "mary or sue", "not (x or phone)", "tom",
                      "phone and mary and not sue", "PHONE up", "a or b or c or d or e",
                      "not tom"]
        rng = random.Random(5)
        words = ["phone", "mary", "sue", "x", "up", "tom", "a", "z", "PHONE up", "maryx",
                 "tomato"]
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "t.txt")
            with open(path, "w") as f:
                for _ in range(300):
                    f.write(" ".join(rng.choice(words) for _ in range(rng.randint(0, 5))) + "\n")
            for flags in ([], ["-w"]):
                self.check_set_against_each_condition(conditions, flags, root, path)

    def check_set_against_each_condition(self, conditions, flags, root, path):
        with self.subTest(flags=flags):
            alone = []
            for condition in conditions:
                out = run(["-n"] + flags + [condition, path])[1]
                alone.append({int(l.split(":")[0]) for l in out.splitlines()})
            for count in (2, 3, len(conditions)):
                chosen = conditions[:count]
                args = flags + [a for c in chosen for a in ("-e", c)]
                code, out, err = run(["-n", "--which"] + args + [path])
                got = {}
                for line in out.splitlines():
                    number, which, _ = line.split(":", 2)
                    got[int(number)] = [int(n) for n in which.split(",")]
                expected = {}
                for i, lines in enumerate(alone[:count]):
                    for n in lines:
                        expected.setdefault(n, []).append(i + 1)
                self.assertEqual(got, expected)
                self.assertEqual(code, 0 if expected else 1)
                # The same conditions from a file, one a line, empty lines skipped.
                conditions_file = os.path.join(root, "conditions")
                with open(conditions_file, "w") as f:
                    f.write("\n\n".join(chosen) + "\n")
                plain = run(["-n"] + args + [path])
                self.assertEqual(run(["-n"] + flags + ["-f", conditions_file, path]), plain)
                self.assertEqual(plain[1].count("\n"), len(expected))

    def test_a_large_set_selects_the_same_lines_from_the_cache(self):
        # A set of thousands of words is compiled once and then loaded from
        # the cache; what it selects never depends on where it came from,
        # and a damaged cache file is compiled again.
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "t.txt")
            with open(path, "w") as f:
                f.write("".join("w%d and v%d\n" % (i, i % 7) for i in range(0, 3000, 37)))
            conditions = os.path.join(root, "conditions")
            with open(conditions, "w") as f:
                f.write("".join("w%d and (v%d or not q%d)\n" % (i, i % 5, i) for i in range(3000)))
            cache = os.path.join(root, "cache")

            def selected(cache_directory):
                result = subprocess.run([CONDGREP, "-n", "--which", "-f", conditions, path],
                                        capture_output=True, timeout=60,
                                        env=dict(os.environ, CONDGREP_CACHE=cache_directory))
                return result.returncode, result.stdout.decode(), result.stderr.decode()

            compiled = selected("")
            self.assertEqual(compiled[0], 0)
            self.assertFalse(os.path.exists(cache))
            self.assertEqual(selected(cache), compiled)
            stored = os.listdir(cache)
            self.assertEqual(len(stored), 1)
            self.assertEqual(selected(cache), compiled)
            with open(os.path.join(cache, stored[0]), "r+b") as f:
                f.seek(200)
                f.write(b"\xff\xff\xff\xff")
            self.assertEqual(selected(cache), compiled)
            self.assertEqual(os.listdir(cache), stored)

    def test_several_conditions_keep_each_spelling_and_word_boundaries(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "t.txt")
            with open(path, "w") as f:
                f.write("Foo bar\nfoo Bar\nFOO BAR\nxFoo\ncat emus\ncat emu\ndog-emu\n")
            # Each word as the first condition holding it spells it.
            self.assertEqual(run(["-n", "--case-sensitive", "-e", "Foo", "-e", "Bar", path]),
                             (0, "1:Foo bar\n2:foo Bar\n4:xFoo\n", ""))
            self.assertEqual(run(["-n", "--which", "--case-sensitive", "-e", "Foo and not xFoo",
                                  "-e", "FOO or bar", path]),
                             (0, "1:1,2:Foo bar\n4:2:xFoo\n", ""))
            # A word that only makes a condition false is looked for where
            # words must stand, as the others are.
            conditions = ["(cat or dog) and not emu", "xfoo or not (cat or dog or foo or bar)"]
            args = [a for c in conditions for a in ("-e", c)]
            self.assertEqual(run(["-n", "--which", "-w"] + args + [path]),
                             (0, "4:2:xFoo\n5:1:cat emus\n", ""))
            self.assertEqual(run(["-n", "--which"] + args + [path]),
                             (0, "4:2:xFoo\n", ""))

    def test_a_refused_condition_in_a_file_stops_before_the_search(self):
        with tempfile.TemporaryDirectory() as root:
            conditions = os.path.join(root, "conditions")
            with open(conditions, "w") as f:
                f.write("mary\n\nphone and (sue\n")
            code, out, err = run(["-f", conditions, "a.txt"], cwd=self.dir)
            self.assertEqual((code, out), (2, ""))
            self.assertEqual(err, "condgrep: %s:3: cannot use the condition: unbalanced "
                                  "parentheses\n  phone and (sue\n            ^\n" % conditions)
            with open(conditions, "w") as f:
                f.write("\n\n")
            self.assertEqual(run(["-f", conditions, "a.txt"], cwd=self.dir),
                             (2, "", "condgrep: no condition given\n"))
            # A file without line ends is refused at its first long line,
            # neither read forever nor kept whole.
            too_long = "condgrep: %s:2: the condition is longer than 255 bytes\n"
            with open(conditions, "w") as f:
                f.write("mary\n" + "x" * 300 + "\nsue\n")
            self.assertEqual(run(["-f", conditions, "a.txt"], cwd=self.dir),
                             (2, "", too_long % conditions))
            self.assertEqual(run(["-f", "/dev/zero", "a.txt"], cwd=self.dir),
                             (2, "", (too_long % "/dev/zero").replace(":2:", ":1:")))

    def test_json_lines(self):
        code, out, err = self.grep("--json", "-A", "1", "phone and mary", "a.txt", "empty.txt")
        self.assertEqual((code, err), (0, ""))
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([r["type"] for r in records], ["begin", "match", "context", "end", "summary"])
        self.assertEqual(records[0]["data"], {"path": {"text": "a.txt"}})
        match = records[1]["data"]
        self.assertEqual((match["lines"], match["line_number"], match["absolute_offset"]),
                         ({"text": "phone and mary\n"}, 1, 0))
        self.assertEqual(match["submatches"], [
            {"match": {"text": "phone"}, "start": 0, "end": 5},
            {"match": {"text": "mary"}, "start": 10, "end": 14}])
        self.assertEqual((records[2]["data"]["lines"], records[2]["data"]["line_number"]),
                         ({"text": "PHONE only\n"}, 2))
        stats = records[3]["data"]["stats"]
        self.assertEqual((stats["matched_lines"], stats["matches"], stats["bytes_searched"]),
                         (1, 2, 30))
        summary = records[4]["data"]["stats"]
        self.assertEqual((summary["searches"], summary["searches_with_match"]), (2, 1))
        # Bytes that are not UTF-8 come as base64.
        code, out, err = self.grep("--json", "x", stdin=b"\xff x\n")
        line = json.loads(out.splitlines()[1])["data"]["lines"]
        self.assertEqual(base64.b64decode(line["bytes"]), b"\xff x\n")

    def test_whole_files_binary_json_and_standard_input(self):
        self.assertEqual(self.grep("--files", "mary and more", "bin.dat"),
                         (0, "", "condgrep: bin.dat: binary file matches\n"))
        self.assertEqual(self.grep("--files", "-c", "mary and more", "bin.dat"), (0, "2\n", ""))
        self.assertEqual(self.grep("--files", "-n", "x and not z", stdin=b"x\ny\nX y\n"),
                         (0, "1:x\n3:X y\n", ""))
        # A file selected with no line holding a word still has its begin
        # and end.
        code, out, err = self.grep("--files", "--json", "not tom", "a.txt", "b.txt")
        self.assertEqual((code, err), (0, ""))
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([(r["type"], r["data"].get("path", {}).get("text")) for r in records],
                         [("begin", "a.txt"), ("end", "a.txt"), ("begin", "b.txt"),
                          ("end", "b.txt"), ("summary", None)])
        self.assertEqual(records[4]["data"]["stats"]["searches_with_match"], 2)

    def test_whole_files_beyond_the_lines_kept(self):
        # More lines to show than are kept while a file is read: a file is
        # read again for them; a stream cannot be, and says so.
        data = b"".join(b"%d x\n" % i for i in range(300000))
        expected = "".join("%d:%d x\n" % (i + 1, i) for i in range(300000))
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "big.txt")
            with open(path, "wb") as f:
                f.write(data + b"last\n")
            self.assertEqual(run(["--files", "-n", "x and last", path]), (0, expected + "300001:last\n", ""))
            self.assertEqual(run(["--files", "-c", "x and not last", path]), (1, "", ""))
        self.assertEqual(run(["--files", "-c", "x"], stdin=data), (0, "300000\n", ""))
        self.assertEqual(run(["--files", "-l", "x"], stdin=data), (0, "(standard input)\n", ""))
        code, out, err = run(["--files", "x"], stdin=data)
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "condgrep: (standard input): more lines to show than the 1048576 "
                              "bytes kept of a stream; save it to a file first\n")

    def test_colours_follow_grep_colors_and_no_color(self):
        def env_run(env, *args):
            result = subprocess.run([CONDGREP] + list(args), capture_output=True, cwd=self.dir,
                                    env=dict(os.environ, **env), timeout=60)
            return result.stdout.decode("latin-1")
        plain = env_run({}, "--color=always", "-n", "-H", "sue", "a.txt")
        self.assertEqual(plain, "\x1b[35m\x1b[Ka.txt\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K"
                                "\x1b[32m\x1b[K3\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K"
                                "\x1b[01;31m\x1b[Ksue\x1b[m\x1b[K\n")
        mine = env_run({"GREP_COLORS": "mt=04:fn=1;34:ln=33:se=0:ne"}, "--color=always", "-n",
                       "-H", "sue", "a.txt")
        self.assertEqual(mine, "\x1b[1;34ma.txt\x1b[m\x1b[0m:\x1b[m\x1b[33m3\x1b[m"
                               "\x1b[0m:\x1b[m\x1b[04msue\x1b[m\n")
        # A value that is not a colour cannot reach the terminal.
        unsafe = env_run({"GREP_COLORS": "mt=1m\x1b]0;title\x07"}, "--color=always", "sue",
                         "a.txt")
        self.assertEqual(unsafe, "\x1b[01;31m\x1b[Ksue\x1b[m\x1b[K\n")
        self.assertEqual(env_run({"NO_COLOR": "1"}, "--color=auto", "sue", "a.txt"), "sue\n")

    def test_stats(self):
        code, out, err = self.grep("--stats", "phone", "a.txt", "b.txt")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("a.txt:phone and mary\na.txt:PHONE only\nb.txt:Mary Phone\n\n"))
        tail = out.splitlines()[4:]
        self.assertEqual(tail[:6], ["3 matches", "3 lines selected", "2 files with a selected line",
                                    "2 files searched", "55 bytes printed",
                                    "54 bytes searched"])
        self.assertRegex(tail[6], r"^[0-9]+\.[0-9]{6} seconds$")

    def test_a_failed_write_ends_the_run_with_one_message(self):
        with open("/dev/full", "wb") as full:
            for args, stdin in [(["y"], b"y\n" * 2000000), (["--help"], b""),
                                (["--version"], b""), (["--explain", "a"], b""),
                                (["-j", "4", "mary", "wide", "wide"], b"")]:
                with self.subTest(args=args):
                    result = subprocess.run([CONDGREP] + args, input=stdin, stdout=full,
                                            stderr=subprocess.PIPE, cwd=self.dir, timeout=60)
                    self.assertEqual((result.returncode, result.stderr),
                                     (2, b"condgrep: write error: No space left on device\n"))
            # An endless input ends too.
            yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
            try:
                result = subprocess.run([CONDGREP, "y"], stdin=yes.stdout, stdout=full,
                                        stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(result.returncode, 2)
            finally:
                yes.kill()
                yes.wait()

    def test_a_closed_pipe_ends_the_run_quietly(self):
        def ignore_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
        try:
            process = subprocess.Popen([CONDGREP, "y"], stdin=yes.stdout, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=ignore_sigpipe)
            process.stdout.read(10)
            process.stdout.close()
            self.assertEqual(process.wait(timeout=30), 2)
            self.assertEqual(process.stderr.read(), b"")
        finally:
            yes.kill()
            yes.wait()

    def test_the_first_answer_ends_the_run(self):
        fifo = os.path.join(self.dir, "fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        with open(os.path.join(self.dir, "hello.txt"), "w") as f:
            f.write("hello\n")
        for threads in ("1", "4"):
            for never_ending in ("/dev/zero", fifo):
                with self.subTest(threads=threads, operand=never_ending):
                    result = subprocess.run([CONDGREP, "-j", threads, "-q", "hello", "hello.txt",
                                             never_ending], cwd=self.dir, timeout=20)
                    self.assertEqual(result.returncode, 0)
        # -l writes a name as soon as it is known, whatever comes after it.
        process = subprocess.Popen([CONDGREP, "-l", "hello", "hello.txt", fifo],
                                   stdout=subprocess.PIPE, cwd=self.dir)
        try:
            ready, _, _ = select.select([process.stdout], [], [], 20)
            self.assertTrue(ready, "the name waited for the FIFO")
            self.assertEqual(process.stdout.readline(), b"hello.txt\n")
        finally:
            process.kill()
            process.wait()

    @unittest.skipIf(os.environ.get("CONDGREP_SANITIZERS"),
                     "a sanitizer's own memory hides condgrep's")
    def test_memory_is_bounded_by_the_work_not_the_output(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "all.txt")
            with open(path, "wb") as f:  # 92 MiB, every line selected, written
                block = b"mary had a little lamb\n" * (1 << 14)  # in pieces, so that
                for _ in range(256):  # this process stays small for its child
                    f.write(block)
            for threads in ("1", "4"):
                with self.subTest(threads=threads):
                    process = subprocess.Popen([CONDGREP, "-j", threads, "mary", path, path,
                                                path], stdout=subprocess.DEVNULL)
                    _, status, usage = os.wait4(process.pid, 0)
                    self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                    self.assertLess(usage.ru_maxrss, 80 * 1024)  # KiB: less than one file

    def test_short_of_memory_or_threads_it_never_aborts(self):
        def limited(kind, value):
            def apply():
                if kind == resource.RLIMIT_NPROC and os.getuid() == 0:
                    os.setgid(65534)  # the limit binds only users other than root
                    os.setuid(65534)
                resource.setrlimit(kind, (value, value))
            return apply
        names = ["a.txt", "b.txt"] * 4
        expected = self.grep("-j", "1", "-c", "mary", *names)
        cases = []
        # A sanitizer's runtime needs more memory and threads of its own.
        if not os.environ.get("CONDGREP_SANITIZERS"):
            cases += [(resource.RLIMIT_AS, mib << 20) for mib in (100, 150, 200, 400)]
            if os.access(CONDGREP, os.X_OK) and os.stat(self.dir).st_mode & 0o005:
                cases += [(resource.RLIMIT_NPROC, n) for n in (1, 2, 4)]
        for kind, value in cases:
            with self.subTest(kind=kind, value=value):
                result = subprocess.run([CONDGREP, "-j", "8", "-c", "mary"] + names,
                                        capture_output=True, cwd=self.dir, timeout=60,
                                        preexec_fn=limited(kind, value))
                self.assertIn(result.returncode, (0, 2), result.stderr)
                if result.returncode == 0:
                    self.assertEqual(result.stdout.decode(), expected[1])
                else:
                    self.assertRegex(result.stderr.decode(), r"^(condgrep: .*\n)+$")

    def test_an_index_that_is_not_a_regular_file_is_not_waited_on(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkfifo(os.path.join(root, "index"))
            env = dict(os.environ, CONDGREP_INDEX=root)
            result = subprocess.run([CONDGREP, "-c", "mary", "a.txt"], capture_output=True,
                                    cwd=self.dir, env=env, timeout=5)
            self.assertEqual((result.returncode, result.stdout), (0, b"1\n"))
            self.assertIn(b"searching without it", result.stderr)
            result = subprocess.run([CONDGREP, "--index-status"], capture_output=True,
                                    env=env, timeout=5)
            self.assertEqual(result.returncode, 2)

    def test_standard_input_is_read_once(self):
        for threads in ("1", "4"):
            self.assertEqual(self.grep("-j", threads, "-c", "7", "-", "-", stdin=b"7\n17\n8\n"),
                             (0, "(standard input):2\n(standard input):0\n", ""))

    def test_the_output_file_is_not_searched(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "in.txt"), "w") as f:
                f.write("mary\n")
            out_path = os.path.join(root, "out.txt")
            for mode in ("w", "a"):
                with self.subTest(mode=mode), open(out_path, mode) as out:
                    result = subprocess.run([CONDGREP, "mary", "."], stdout=out,
                                            stderr=subprocess.PIPE, cwd=root, timeout=60)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stderr,
                                     b"condgrep: ./out.txt: input file is also the output\n")
            with open(out_path) as f:
                self.assertEqual(f.read().count("in.txt:mary"), 2)
            # Counting reads nothing back: it is searched.
            with open(out_path, "w") as out:
                result = subprocess.run([CONDGREP, "-c", "mary", "out.txt"], stdout=out,
                                        cwd=root, timeout=60)
                self.assertEqual(result.returncode, 1)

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

    def test_explain_shows_quoted_words_quoted(self):
        code, out, err = self.grep("--explain", "\"Malloc(\" and not \"a\\\"b\"")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("  b  \"malloc(\"\n  c  \"a\\\"b\"\n", out)
        self.assertIn("every match contains: \"malloc(\"\n", out)
        code, out, err = self.grep("\"open", "a.txt")
        self.assertEqual(code, 2)
        self.assertEqual(err, "condgrep: cannot use the condition: quote without its closing "
                              "quote\n  \"open\n  ^\n")

    def test_sql_expressions(self):
        cases = [
            (["--sql=sqlite", "Phone and not \"100%\""],
             "(instr(lower(line), 'phone') > 0 AND (NOT instr(lower(line), '100%') > 0))\n"),
            (["--sql", "postgresql", "--column=t.body", "it's"],
             "lower(t.body COLLATE \"C\") LIKE '%it''s%' ESCAPE E'\\\\'\n"),
            # Keywords name the column, not the session's user or today's date.
            (["--sql=postgresql", "--column=User", "a"],
             "lower(\"user\" COLLATE \"C\") LIKE '%a%' ESCAPE E'\\\\'\n"),
            (["--sql=sqlite", "--column=current_date", "a"],
             "instr(lower([current_date]), 'a') > 0\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.grep(*args), (0, expected, ""))
        code, out, err = self.grep("--explain", "--sql=sqlite", "a and b")
        self.assertEqual(out.splitlines()[-1],
                         "as SQL (sqlite): (instr(lower(line), 'a') > 0 AND "
                         "instr(lower(line), 'b') > 0)")
        for args, message in [(["--sql=mysql", "a"], "invalid --sql value 'mysql'"),
                              (["--sql=sqlite", "--column=x;drop", "a"], "--column=x;drop: "),
                              (["--sql=sqlite", "a and (b"], "cannot use the condition")]:
            with self.subTest(args=args):
                code, out, err = self.grep(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertIn(message, err.splitlines()[0])

    def test_explain(self):
        code, out, err = self.grep("--explain", "Phone and (mary or sue)")
        self.assertEqual(code, 0)
        self.assertEqual(out, "canonical form: ( b and( c or d ))\nwords:\n  b  phone\n"
                              "  c  mary\n  d  sue\nevery match contains: phone\ncan be true: yes\n")
        code, out, err = self.grep("--explain", "phone and not phone")
        self.assertIn("can be true: no\n", out)
        # A word from a file is shown whole, NUL bytes and all.
        with tempfile.TemporaryDirectory() as root:
            conditions = os.path.join(root, "conditions")
            with open(conditions, "wb") as f:
                f.write(b"a\0b and c\n(a\0b\n")
            self.assertEqual(run(["--explain", "-f", conditions]),
                             (2, "condition 1: a\0b and c\ncanonical form: ( b and c )\n"
                                 "words:\n  b  a\0b\n  c  c\nevery match contains: a\0b, c\n"
                                 "can be true: yes\n",
                              "condgrep: %s:2: cannot use the condition: unbalanced "
                              "parentheses\n  (a\0b\n  ^\n" % conditions))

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
            (["--co", "x"], "option '--co' is ambiguous; possibilities: '--count' "
                            "'--count-matches' '--column' '--context' '--color' '--colour'"),
            (["-f", "missing.txt"], "missing.txt: No such file or directory"),
            (["--files", "-v", "x"], "--files cannot be used with -v (-L names the files in "
                                     "which the condition does not hold)"),
            (["--files", "-C", "1", "x"], "--files cannot be used with -A, -B or -C"),
            (["--files", "-e", "x", "-e", "y"], "--files takes one condition, without --which"),
            (["--files", "--which", "x"], "--files takes one condition, without --which"),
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

    @unittest.skipIf(os.environ.get("CONDGREP_SANITIZERS") == "thread",
                     "ThreadSanitizer checks the whole range given to each memrchr, "
                     "so that finding the lines before one costs the whole part")
    def test_a_long_before_context_across_many_parts(self):
        # Many parts of lines, each kept as context for the next: keeping
        # them costs the same per line however many are kept.
        count, before = 2000000, 100000
        expected = "".join("%d-%d\n" % (i + 1, i) for i in range(count - before, count))
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "numbers.txt")
            with open(path, "wb") as f:  # in pieces, so that this process
                for start in range(0, count, before):  # stays small
                    f.write(b"".join(b"%d\n" % i for i in range(start, start + before)))
                f.write(b"mary\n")
            self.assertEqual(run(["-n", "-B", str(before), "mary", path]),
                             (0, expected + "%d:mary\n" % (count + 1), ""))
            self.assertEqual(run(["-n", "-B", str(before), "sue", path]), (1, "", ""))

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
