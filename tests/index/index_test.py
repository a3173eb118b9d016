#!/usr/bin/env python3
"""condgrep with its index against condgrep --no-index on generated trees:
byte-identical output and exit status while files change between queries,
after updates killed at random moments, with two updates at once, with a
damaged index, and when an update cannot write.

Usage: index_test.py CONDGREP
"""
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

CONDGREP = sys.argv[1]
WORDS = ["phone", "mary", "sue", "spin_lock", "spin_unlock", "mutex_lock",
         "mutex_unlock", "Kmalloc", "kfree", "tea", "coffee", "up"]
CONDITIONS = ["phone", "phone and mary", "kmalloc and not kfree",
              "(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)",
              "tea or coffee or sue", "not phone", "up and mary"]
MODES = [[], ["-c"], ["-l"], ["-L"], ["-n"], ["-w", "-c"], ["-v", "-c"], ["--count-matches"],
         ["-o", "-b"], ["-C", "1"], ["--case-sensitive", "-c"], ["-I", "-c"], ["-m", "1", "-c"],
         ["--files", "-L"], ["--files", "-c"], ["--files", "-n"]]
# Sets of conditions, each searched in a few modes: a file is read when any
# condition of the set can hold in it.
SETS = [["phone and mary", "kfree"], ["not phone", "tea"], CONDITIONS,
        ["(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)", "coffee and sue"]]
SET_MODES = [["-c"], ["-l"], ["-L"], ["-n"], ["--which", "-n"], ["-w", "-c"]]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def random_text(rng, lines):
    out = []
    for _ in range(lines):
        out.append(" ".join(rng.choice(WORDS + ["x", "y", "z"] * 4)
                            for _ in range(rng.randint(0, 6))))
    return "\n".join(out) + "\n"


def make_tree(root, rng, files):
    for i in range(files):
        path = os.path.join(root, "d%d" % (i % 7), "s%d" % (i % 3), "f%04d.txt" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(random_text(rng, rng.randint(0, 12)))
    with open(os.path.join(root, "binary.bin"), "wb") as f:
        f.write(b"phone\0mary\xff" * 3)


def run(env, *args):
    return subprocess.run([CONDGREP, *args], env=env, capture_output=True,
                          timeout=120)


def compare(env, tree, label, modes=MODES):
    for condition in CONDITIONS:
        for mode in modes:
            indexed = run(env, *mode, condition, tree)
            scanned = run(env, "--no-index", *mode, condition, tree)
            what = "%s: %s %s" % (label, " ".join(mode), condition)
            check(indexed.stdout == scanned.stdout, what + " (output)")
            check(indexed.returncode == scanned.returncode, what + " (status)")
            check(indexed.stderr == scanned.stderr, what + " (errors)")


def set_arguments(conditions, base):
    """Several -e, or one -f FILE when the set is long."""
    if len(conditions) < 3:
        return [a for c in conditions for a in ("-e", c)]
    path = os.path.join(base, "conditions")
    with open(path, "w") as f:
        f.write("\n".join(conditions) + "\n")
    return ["-f", path]


def compare_sets(env, tree, label):
    base = os.path.dirname(tree)
    for conditions in SETS:
        for mode in SET_MODES:
            arguments = [*mode, *set_arguments(conditions, base), tree]
            indexed = run(env, *arguments)
            scanned = run(env, "--no-index", *arguments)
            what = "%s: %s (set) %s" % (label, " ".join(mode), " / ".join(conditions))
            check((indexed.stdout, indexed.returncode, indexed.stderr) ==
                  (scanned.stdout, scanned.returncode, scanned.stderr), what)


def check_narrowed(env, tree):
    """Sets and --files leave unread the files the index rules out: with
    --stale-ok (no status check) a file changed to hold the words after the
    update stays unread; the scan finds it."""
    path = os.path.join(tree, "d0", "s0", "planted.txt")
    with open(path, "w") as f:
        f.write("nothing to see\n")
    time.sleep(1.1)
    check(run(env, "--index").returncode == 0, "planted file indexed")
    time.sleep(1.1)
    with open(path, "w") as f:
        f.write("zebra yak\n")
    for arguments in (["-l", "-e", "zebra", "-e", "walrus"], ["--files", "-l", "zebra and yak"],
                      ["-c", "zebra"]):
        stale = run(env, "--stale-ok", *arguments, tree)
        scanned = run(env, "--no-index", *arguments, tree)
        check(b"planted.txt:1" in scanned.stdout or b"planted.txt\n" in scanned.stdout,
              "the scan finds the planted words: %s" % arguments)
        check(b"planted.txt:0" in stale.stdout if "-c" in arguments else
              b"planted.txt" not in stale.stdout,
              "the index leaves the file unread: %s: %r" % (arguments, stale.stdout))
        fresh = run(env, *arguments, tree)
        check(fresh.stdout == scanned.stdout, "the status check finds the change: %s" % arguments)
    os.remove(path)


def check_output_in_tree(env, tree):
    """Standard output appended to an indexed file that cannot hold the
    condition: the file is still searched, and refused as the output."""
    path = os.path.join(tree, "d2", "out.txt")
    with open(path, "w") as f:
        f.write("nothing to see\n")
    time.sleep(1.1)
    check(run(env, "--index").returncode == 0, "output file indexed")
    time.sleep(1.1)
    results = []
    for extra in ([], ["--stale-ok"], ["--no-index"]):
        if extra:  # the first finds it unchanged since the update
            with open(path, "w") as f:
                f.write("nothing to see\n")
        with open(path, "a") as out:
            done = subprocess.run([CONDGREP, *extra, "-n", "phone", tree], env=env,
                                  stdout=out, stderr=subprocess.PIPE, timeout=120)
        with open(path, "rb") as f:
            stderr = done.stderr.replace(
                b"condgrep: --stale-ok: files changed since the index was last updated "
                b"may be missed\n", b"")
            results.append((f.read(), stderr, done.returncode))
    check(b"input file is also the output" in results[2][1], "the scan refuses the output")
    check(results[0] == results[2] and results[1] == results[2],
          "the output in the tree, indexed as the scan: %r" % [r[1:] for r in results])
    os.remove(path)


def damage_a_record(index_file):
    """Flips a byte in the middle of the index file's file records."""
    with open(index_file, "r+b") as f:
        header = f.read(176)
        offset, size = struct.unpack_from("<QQ", header, 40 + 16 * 2)
        f.seek(offset + size // 2)
        byte = f.read(1)
        f.seek(offset + size // 2)
        f.write(bytes([byte[0] ^ 1]))


def mutate(tree, rng):
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
    for path in rng.sample(files, 3):
        with open(path, "w") as f:
            f.write(random_text(rng, 5))
    os.remove(rng.choice(files))
    with open(os.path.join(tree, "d1", "added%d.txt" % rng.randint(0, 10**6)), "w") as f:
        f.write(random_text(rng, 5))


def as_nobody(env, *args):
    """condgrep run as the unprivileged user nobody."""
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           CONDGREP, *args], env=env, capture_output=True, timeout=120)


def check_permissions(base, rng):
    """Files and index directories the caller may not read or write."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("permissions: skipped (needs root and setpriv)")
        return
    os.chmod(base, 0o755)
    tree = os.path.join(base, "private-tree")
    make_tree(tree, rng, 20)
    secret = os.path.join(tree, "d0", "s0", "f0000.txt")
    with open(secret, "w") as f:
        f.write("nothing of the condition\n")
    os.chmod(secret, 0o600)  # root's only
    locked = os.path.join(base, "locked-index")
    os.mkdir(locked, 0o755)  # root's: nobody may not write there
    denied = as_nobody(dict(os.environ, CONDGREP_INDEX=locked), "--index", tree)
    check(denied.returncode == 2 and b"Permission denied" in denied.stderr and
          denied.stderr.count(b"\n") == 1, "unwritable index directory: %r" % denied.stderr)
    check(not os.path.exists(os.path.join(locked, "index")), "no index left")

    # Indexed by nobody: the file it cannot read is reported and read directly.
    own = os.path.join(base, "nobody-index")
    os.mkdir(own)
    os.chown(own, 65534, 65534)
    env = dict(os.environ, CONDGREP_INDEX=own)
    time.sleep(1.1)
    built = as_nobody(env, "--index", tree)
    check(built.returncode == 0 and b"f0000.txt" in built.stderr,
          "unreadable file reported: %r" % built.stderr)
    # Indexed by root: nobody still gets the error for the file it cannot read.
    rooted = dict(os.environ, CONDGREP_INDEX=os.path.join(base, "root-index"))
    check(run(rooted, "--index", tree).returncode == 0, "root indexes")
    os.chmod(rooted["CONDGREP_INDEX"], 0o755)
    # Root's index is not nobody's to trust: said in one line first.
    for label, environment, refusal in (("indexed by nobody", env, b""),
                                        ("indexed by root", rooted, b"searching without it")):
        for condition in CONDITIONS[:3]:
            indexed = as_nobody(environment, "-c", condition, tree)
            scanned = as_nobody(environment, "--no-index", "-c", condition, tree)
            said, _, rest = indexed.stderr.partition(b"\n") if refusal else (b"", b"", indexed.stderr)
            check((indexed.stdout, rest, indexed.returncode) ==
                  (scanned.stdout, scanned.stderr, scanned.returncode) and
                  refusal in said and b"Permission denied" in scanned.stderr,
                  "%s, searched by nobody: %s" % (label, condition))


def main():
    rng = random.Random(1222)
    base = tempfile.mkdtemp(prefix="condgrep-index-test-")
    try:
        tree = os.path.join(base, "tree")
        env = dict(os.environ, CONDGREP_INDEX=os.path.join(base, "index"))
        make_tree(tree, rng, 300)
        compare(env, tree, "no index yet")
        time.sleep(1.1)
        check(run(env, "--index", tree).returncode == 0, "first index")
        compare(env, tree, "fresh index")
        compare_sets(env, tree, "fresh index")
        for round in range(3):  # changes between queries, then an update
            mutate(tree, rng)
            compare(env, tree, "changed %d, not updated" % round)
            compare_sets(env, tree, "changed %d, not updated" % round)
            check(run(env, "--index").returncode == 0, "update %d" % round)
            compare(env, tree, "updated %d" % round)
        status = run(env, "--index-status")
        check(status.returncode == 0 and tree.encode() in status.stdout,
              "status names the tree")

        # Killed updates: the previous index stays usable and exact.
        make_tree(os.path.join(tree, "big"), rng, 3000)
        for round in range(6):
            mutate(tree, rng)
            update = subprocess.Popen([CONDGREP, "--index"], env=env,
                                      stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.15))
            update.send_signal(signal.SIGKILL)
            update.wait()
            check(run(env, "--index-status").returncode == 0,
                  "index usable after kill %d" % round)
            # A few output modes a round, every one over the rounds.
            compare(env, tree, "after kill %d" % round,
                    [MODES[(round * 3 + k) % len(MODES)] for k in range(3)])

        # Two updates at once: the lock orders them.
        mutate(tree, rng)
        both = [subprocess.Popen([CONDGREP, "--index"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for _ in range(2)]
        check(all(p.wait() == 0 for p in both), "two updates at once")
        compare(env, tree, "after two updates")
        leftovers = [n for n in os.listdir(env["CONDGREP_INDEX"]) if n.startswith("index.new")]
        check(leftovers == [], "no temporary file left: %s" % leftovers)

        # An update that cannot write (file size limit as a full disk), of
        # the delta and of the whole index.
        index_file = os.path.join(env["CONDGREP_INDEX"], "index")
        before = os.stat(index_file).st_ino
        mutate(tree, rng)
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))
        for touch_all in (False, True):  # all touched: a whole new index
            if touch_all:
                for directory, _, names in os.walk(tree):
                    for name in names:
                        os.utime(os.path.join(directory, name))
            full = subprocess.run([CONDGREP, "--index"], env=env, capture_output=True,
                                  preexec_fn=limit, timeout=120)
            check(full.returncode == 2 and b"File too large" in full.stderr,
                  "write failure reported: %r" % full.stderr)
        compare(env, tree, "after failed writes")
        check(os.stat(index_file).st_ino == before, "previous index kept")
        check([n for n in os.listdir(env["CONDGREP_INDEX"]) if n.startswith("index.new")] == [],
              "nothing left of the failed update")

        missing = run(env, "--index", os.path.join(base, "missing"))
        check(missing.returncode == 2 and missing.stderr.count(b"\n") == 1 and
              b"No such file or directory" in missing.stderr,
              "missing path: %r" % missing.stderr)

        # A damaged index, cut short (found when opened) or with a damaged
        # file record (found by the lookup that meets it): one line, then the
        # scan's answer and status.
        def cut_short():
            with open(index_file, "r+b") as f:
                f.truncate(os.path.getsize(index_file) // 2)
        for label, damage in (("cut short", cut_short),
                              ("record", lambda: damage_a_record(index_file))):
            damage()
            for condition in CONDITIONS[:3]:
                damaged = run(env, "-c", condition, tree)
                scanned = run(env, "--no-index", "-c", condition, tree)
                check(damaged.stdout == scanned.stdout and
                      damaged.returncode == scanned.returncode,
                      "damaged (%s): %s" % (label, condition))
                check(damaged.stderr.count(b"\n") == 1 and b"damaged" in damaged.stderr,
                      "damaged index (%s) reported once: %r" % (label, damaged.stderr))
            check(run(env, "--index", tree).returncode == 0,
                  "a damaged index (%s) is rebuilt" % label)
        compare(env, tree, "rebuilt")
        check_narrowed(env, tree)
        check_output_in_tree(env, tree)
        check_permissions(base, rng)
        check(run(env, "--index-drop").returncode == 0, "drop")
        gone = run(env, "--index-status")
        check(gone.returncode == 1 and b"no index yet" in gone.stderr, "no status after drop")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all index checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
