#!/usr/bin/env python3
"""Checks that two condgrep binaries print the same on a tree, for a table of
option sets (lines, counts, names, -o, --json, colours, context, --files,
sets of conditions, --which), each on one thread and on all, with and
without the index: for a change that must keep the output as it was. JSON's
times, and the bytes its summary says were printed (they include the
times), are left out of the comparison, as are the seconds of --stats.

Usage: condgrep_same_output.py OLD NEW TREE [INDEX_DIRECTORY]
INDEX_DIRECTORY, when given, is CONDGREP_INDEX for both (build it first with
`CONDGREP_INDEX=DIR OLD --index TREE`). Prints a line per run; exits with 1
when some output, message or exit status differs."""

import os
import re
import subprocess
import sys
import tempfile

ELAPSED = re.compile(rb'"(elapsed|elapsed_total)":\{[^}]*\}')
SUMMARY_PRINTED = re.compile(rb'"bytes_printed":[0-9]+,("matched_lines":[0-9]+,"matches":[0-9]+\}\},'
                             rb'"type":"summary)')
SECONDS = re.compile(rb"[0-9.]+ seconds")
CONDITION = "spinlock and not mutex"
RULES = 'kmalloc and gfp_kernel\n\nspin_lock_irqsave or rcu_read_lock\nnot x and "printk("\n'


def option_sets(rules):
    return [
        [CONDITION], ["-n", CONDITION], ["-c", CONDITION], ["-l", CONDITION],
        ["-L", "kmalloc"], ["-o", "kfree or kmalloc"], ["--json", CONDITION],
        ["--color=always", CONDITION], ["-C2", CONDITION], ["-B1", "-A3", CONDITION],
        ["--color=always", "-n", "-C2", "kfree and not kmalloc"],
        ["--files", "kzalloc and kfree"], ["--files", "-l", "kzalloc and not kfree"],
        ["--files", "-c", "kzalloc and kfree"], ["-f", rules], ["-f", rules, "--which", "-n"],
        ["-f", rules, "-c"], ["-w", "-n", "--column", "ret and err"], ["-v", "-c", "the"],
        ["--count-matches", "kfree or kmalloc"], ["-o", "-b", "spin"], ["-m2", "-n", "kfree"],
        ["--stats", "-c", "mutex_lock"], ["-x", "-c", "}"], ["-h", "-n", "EXPORT_SYMBOL and gpl"],
        ["--json", "--which", "-f", rules], ["--color=always", "-o", "lock"],
        ["--files", "--json", "kzalloc and kfree"], ["--json", "-C1", CONDITION],
        ["-c", "-m0", "kfree"],
    ]


def normalized(output):
    output = SUMMARY_PRINTED.sub(rb"\1", ELAPSED.sub(b"E", output))
    return SECONDS.sub(b"S", output)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    old, new, tree = sys.argv[1:4]
    env = dict(os.environ)
    if len(sys.argv) == 5:
        env["CONDGREP_INDEX"] = sys.argv[4]
    differences = 0
    with tempfile.NamedTemporaryFile("w", suffix=".rules") as rules:
        rules.write(RULES)
        rules.flush()
        for options in option_sets(rules.name):
            for threads in (["-j1"], []):
                for index in (["--no-index"], []):
                    args = options + threads + index + [tree]
                    a = subprocess.run([old] + args, capture_output=True, env=env)
                    b = subprocess.run([new] + args, capture_output=True, env=env)
                    same = (normalized(a.stdout) == normalized(b.stdout) and
                            a.stderr == b.stderr and a.returncode == b.returncode)
                    differences += not same
                    print("%s  %9d bytes  exit %d  %s" % ("same" if same else "DIFF", len(a.stdout),
                                                         a.returncode, " ".join(args[:-1])))
    print("%d runs differ" % differences)
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
