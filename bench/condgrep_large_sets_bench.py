#!/usr/bin/env python3
"""What a large set of conditions costs condgrep before it reads a byte,
against grep -F -f and grep -F -i -f given the same words: each reads the
conditions (or words) and searches a one-line file, once without condgrep's
cache of compiled databases, as a first run does. Prints the seconds and the
peak memory of each, median of RUNS runs, with the load average before and
after.

The conditions are made up: 12 words of 6 to 11 random letters, joined by
"and" or "or" at random, a word now and then taken again from an earlier
condition, so that nearly all of a set's words are distinct.

Usage: condgrep_large_sets_bench.py [PATH_TO_condgrep] [RUNS] [SIZE...]"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

CONDGREP = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tools/condgrep/condgrep")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SIZES = [int(size) for size in sys.argv[3:]] or [20000, 50000]
WORDS_A_CONDITION = 12
TAKEN_AGAIN = 0.05  # the chance that a word is one of an earlier condition


def conditions(count, rng):
    """`count` conditions and their distinct words, in order of appearance."""
    made, seen, words = [], set(), []
    letters = "abcdefghijklmnopqrstuvwxyz"
    for _ in range(count):
        chosen = []
        while len(chosen) < WORDS_A_CONDITION:
            if words and rng.random() < TAKEN_AGAIN:
                word = rng.choice(words)
            else:
                word = "".join(rng.choice(letters) for _ in range(rng.randint(6, 11)))
            if word in chosen:
                continue
            chosen.append(word)
            if word not in seen:
                seen.add(word)
                words.append(word)
        text = chosen[0]
        for word in chosen[1:]:
            text += " %s %s" % (rng.choice(["and", "or"]), word)
        made.append(text)
    return made, words


def measure(argv, env):
    """Median seconds and median peak MiB of RUNS runs; the exit status of
    the last (1: nothing selected, as expected)."""
    seconds, peaks, status = [], [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        seconds.append(time.perf_counter() - start)
        peaks.append(usage.ru_maxrss / 1024)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("%s failed" % argv[0])
    return statistics.median(seconds), statistics.median(peaks)


def main():
    rng = random.Random(2026)
    env = dict(os.environ, LC_ALL="C", CONDGREP_CACHE="")
    print("machine: %d cores; load average before: %.1f %.1f %.1f; median of %d runs"
          % ((os.cpu_count(),) + os.getloadavg() + (RUNS,)))
    print("| conditions | distinct words | condgrep -f s | condgrep MiB | grep -F -f s "
          "| grep -F MiB | grep -F -i -f s | grep -F -i MiB | condgrep / grep -F, time "
          "| condgrep / grep -F, memory |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        text = os.path.join(work, "text")
        with open(text, "w") as f:
            f.write("hello\n")
        for size in SIZES:
            made, words = conditions(size, rng)
            condition_file = os.path.join(work, "conditions-%d" % size)
            word_file = os.path.join(work, "words-%d" % size)
            with open(condition_file, "w") as f:
                f.write("\n".join(made) + "\n")
            with open(word_file, "w") as f:
                f.write("\n".join(words) + "\n")
            mine = measure([CONDGREP, "-c", "-f", condition_file, text], env)
            plain = measure(["grep", "-c", "-F", "-f", word_file, text], env)
            caseless = measure(["grep", "-c", "-F", "-i", "-f", word_file, text], env)
            print("| %d | %d | %.2f | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f | %.2f |"
                  % (size, len(words), mine[0], mine[1], plain[0], plain[1], caseless[0],
                     caseless[1], mine[0] / plain[0], mine[1] / plain[1]))
            sys.stdout.flush()
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
