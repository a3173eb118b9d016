#!/usr/bin/env python3
"""Soak: random trees, operands and options, each run on several threads
against the same run on one; the outputs, messages and statuses must agree.
Usage: soak_test.py PATH_TO_CONDGREP SECONDS"""

import os
import random
import subprocess
import sys
import tempfile
import time

WORDS = ["mary", "phone", "Sue", "x", "lock", "unlock", "a", "tom", "the", "and-or"]
CONDITIONS = ["mary", "phone and not x", "mary or sue or tom", "not lock", "lock and unlock",
              "(mary or phone) and not (sue or x)", "a", "the and the", "not (a or x)"]
OPTIONS = [["-n"], ["-c"], ["-l"], ["-L"], ["-v"], ["-o"], ["-w"], ["-x"], ["-b"], ["-H"],
           ["-h"], ["-q"], ["-s"], ["-a"], ["-I"], ["-Z"], ["-m", "2"], ["-A", "1"], ["-B", "2"],
           ["-C", "1"], ["--count-matches"], ["--column"], ["--case-sensitive"], ["-R"],
           ["--color=always"], ["--line-buffered"], ["--vimgrep"], ["--heading"],
           ["--max-columns", "20"], ["-A", "0"]]


def make_tree(root, rng):
    for i in range(rng.randint(1, 40)):
        depth = rng.randint(0, 3)
        parts = ["d%d" % rng.randint(0, 4) for _ in range(depth)] + ["f%d.txt" % i]
        path = os.path.join(root, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lines = []
        for _ in range(rng.choice([0, 1, 5, 50, 400])):
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 6)))
            if rng.random() < 0.01:
                line += "\0"
            if rng.random() < 0.005:
                line += "y" * rng.randint(1000, 200000)
            lines.append(line)
        data = "\n".join(lines) + ("\n" if rng.random() < 0.8 else "")
        with open(path, "w") as f:
            f.write(data)
    # Links that stay inside the tree: a loop, and a way back up.
    if rng.random() < 0.3:
        os.symlink(".", os.path.join(root, "loop"))
    if rng.random() < 0.3 and os.path.isdir(os.path.join(root, "d0")):
        os.symlink("..", os.path.join(root, "d0", "up"))


def operands(root, rng):
    everything = []
    for directory, dirs, files in os.walk(root):
        everything += [os.path.relpath(os.path.join(directory, n), root) for n in dirs + files]
    chosen = rng.sample(everything, min(len(everything), rng.randint(0, 4)))
    if rng.random() < 0.5:
        chosen.append(".")
    if rng.random() < 0.2:
        chosen.append("missing")
    if rng.random() < 0.2:
        chosen.append("-")
    rng.shuffle(chosen)
    return chosen


def run(args, root, stdin):
    result = subprocess.run(args, cwd=root, input=stdin, capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr


def main():
    condgrep, seconds = os.path.abspath(sys.argv[1]), float(sys.argv[2])
    rng = random.Random(int(os.environ.get("SOAK_SEED", "1")))
    end = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < end:
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, rng)
            for _ in range(10):
                options = [o for group in rng.sample(OPTIONS, rng.randint(0, 4)) for o in group]
                args = options + ["-e", rng.choice(CONDITIONS)] + operands(root, rng)
                stdin = b"mary phone\nsue\n" * rng.randint(0, 3)
                one = run([condgrep, "-j", "1"] + args, root, stdin)
                threads = str(rng.randint(2, 8))
                many = run([condgrep, "-j", threads] + args, root, stdin)
                if one != many:
                    print("differs with -j %s: condgrep %s (in %s)" % (threads, args, root))
                    print("one thread:", one)
                    print("%s threads:" % threads, many)
                    return 1
                if one[0] not in (0, 1, 2):
                    print("status %d: condgrep %s" % (one[0], args))
                    print(one)
                    return 1
                runs += 1
    print("%d runs agreed" % runs)
    print("%d passed, 0 failed" % runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
