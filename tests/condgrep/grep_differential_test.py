#!/usr/bin/env python3
"""condgrep against GNU grep on generated files: with a one-word condition,
the options both tools have must print the same bytes and exit alike.
Usage: grep_differential_test.py PATH_TO_CONDGREP"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

CONDGREP = None
GREP = shutil.which("grep")

WORDS = ["phone", "Phone", "PHONE", "phones", "mary", "xphone", "phone_x", "a", "sue",
         "phone-up", "x", "", " ", "  ", "\t", "MARY", "up"]
OPTION_SETS = [
    [], ["-n"], ["-c"], ["-l"], ["-L"], ["-v"], ["-v", "-n"], ["-o"], ["-o", "-b"],
    ["-w"], ["-x"], ["-w", "-o", "-n"], ["-b"], ["-H"], ["-h"], ["-m", "1"], ["-m", "2", "-c"],
    ["-A", "1"], ["-B", "2"], ["-C", "1", "-n"], ["-A", "2", "-m", "1"], ["-B", "1", "-v"],
    ["-C", "3", "-w"], ["-c", "-v"], ["-l", "-v"], ["-Z", "-l"], ["-Z", "-c"], ["-Z", "-n"],
    ["-m", "0"], ["-x", "-v", "-c"], ["-A", "1", "-B", "3", "-n", "-b"],
]


def generate(root, rng):
    paths = []
    for i in range(rng.randint(1, 6)):
        lines = []
        for _ in range(rng.randint(0, 25)):
            lines.append("".join(rng.choice(WORDS) + rng.choice(["", " ", ".", "x"])
                                 for _ in range(rng.randint(0, 5))))
        text = "\n".join(lines) + ("\n" if lines and rng.random() < 0.8 else "")
        path = os.path.join(root, "f%d.txt" % i)
        with open(path, "w") as f:
            f.write(text)
        paths.append(path)
    return paths


def run(command, cwd):
    result = subprocess.run(command, capture_output=True, cwd=cwd, timeout=60,
                            env=dict(os.environ, LC_ALL="C"))
    return result.returncode, result.stdout, result.stderr


class GrepDifferentialTest(unittest.TestCase):
    def test_same_output_as_grep(self):
        rng = random.Random(20261222)
        compared = 0
        for round_ in range(12):
            with tempfile.TemporaryDirectory() as root:
                names = [os.path.basename(p) for p in generate(root, rng)]
                for word in ["phone", "mary", "a", "up", "phone-up", "x"]:
                    for options in OPTION_SETS:
                        grep = run([GREP, "-i", "-F"] + options + ["-e", word] + names, root)
                        mine = run([CONDGREP] + options + ["-e", word] + names, root)
                        with self.subTest(round=round_, word=word, options=options):
                            self.assertEqual(mine[:2], grep[:2])
                        compared += 1
        self.assertGreater(compared, 1000)

    def test_standard_input_and_a_single_file(self):
        data = b"one phone\ntwo\nthree Phone\nfour\nfive\nsix phone\n"
        for options in OPTION_SETS:
            with self.subTest(options=options):
                grep = subprocess.run([GREP, "-i", "-F"] + options + ["-e", "phone"], input=data,
                                      capture_output=True, env=dict(os.environ, LC_ALL="C"))
                mine = subprocess.run([CONDGREP] + options + ["-e", "phone"], input=data,
                                      capture_output=True)
                self.assertEqual((mine.returncode, mine.stdout), (grep.returncode, grep.stdout))


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    unittest.main()
