#!/usr/bin/env python3
"""The index is a cache: it may never hide a match, reveal a file or destroy
one. condgrep with its index against planted and foreign index directories,
symbolic links at the update's file names, a umask that would open the index
to others, an ordinary folder named as the index directory, a second tree,
damage in the index, and a file a search cannot read. The cases of another
user run as `nobody` when the test runs as root, and are skipped otherwise.

Usage: index_safety_test.py CONDGREP
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

CONDGREP = os.path.abspath(sys.argv[1])
HEADER = 176
SECTIONS = 40  # offset of the section places in the header, 16 bytes each
POSTINGS, ROOTS, FILES = 0, 1, 2
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(env, *args, **kwargs):
    return subprocess.run([CONDGREP, *args], env=env, capture_output=True,
                          timeout=120, **kwargs)


def as_nobody(env, *args):
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           CONDGREP, *args], env=env, capture_output=True, timeout=120)


def can_be_nobody():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_tree(root, files):
    for i in range(files):
        write(os.path.join(root, "d%d" % (i % 3), "f%03d.txt" % i),
              "phone mary\n" if i % 5 == 0 else "nothing here %d\n" % i)


def env_for(index):
    return dict(os.environ, CONDGREP_INDEX=index)


def section(index_file, which):
    with open(index_file, "rb") as f:
        return struct.unpack_from("<QQ", f.read(HEADER), SECTIONS + 16 * which)


def flip(index_file, offset):
    with open(index_file, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 1]))


def same_as_scan(env, tree, what):
    """A search with the index gives the scan's output and status."""
    for condition in ("phone and mary", "nothing"):
        indexed = run(env, "-c", condition, tree)
        scanned = run(env, "--no-index", "-c", condition, tree)
        check((indexed.stdout, indexed.returncode) == (scanned.stdout, scanned.returncode),
              "%s: %s gives the scan's answer" % (what, condition))
    return indexed


def check_unsafe_directories(base, tree):
    """An index directory others may write, or another user's, is refused
    with a message, and the search goes on without it."""
    cases = [("writable by others", lambda d: os.chmod(d, 0o777))]
    if can_be_nobody():
        cases.append(("another user's", lambda d: os.chown(d, 65534, 65534)))
    else:
        print("another user's index directory: skipped (needs root and setpriv)")
    for label, spoil in cases:
        directory = os.path.join(base, "planted-" + label.split()[0])
        env = env_for(directory)
        check(run(env, "--index", tree).returncode == 0, "%s: indexed" % label)
        spoil(directory)
        searched = same_as_scan(env, tree, label)
        check(b"searching without it" in searched.stderr and
              searched.stderr.count(b"\n") == 1,
              "%s: said once: %r" % (label, searched.stderr))
        updated = run(env, "--index", tree)
        check(updated.returncode == 2 and b"unchanged" not in updated.stdout,
              "%s: an update refuses it: %r" % (label, updated.stderr))
        dropped = run(env, "--index-drop")
        check(dropped.returncode == 2 and
              os.path.exists(os.path.join(directory, "index")),
              "%s: --index-drop refuses it: %r" % (label, dropped.stderr))
    if can_be_nobody():
        # Built by nobody in nobody's directory, planted for root.
        directory = os.path.join(base, "nobody-index")
        os.mkdir(directory)
        os.chown(directory, 65534, 65534)
        os.chmod(base, 0o755)
        built = as_nobody(env_for(directory), "--index", tree)
        check(built.returncode == 0, "nobody indexes: %r" % built.stderr)
        searched = same_as_scan(env_for(directory), tree, "nobody's index, root searches")
        check(b"searching without it" in searched.stderr,
              "nobody's index refused: %r" % searched.stderr)


def check_links(base, tree):
    """A symbolic link at the lock's name is not followed."""
    directory = os.path.join(base, "linked")
    os.mkdir(directory, 0o700)
    victim = os.path.join(base, "victim.txt")
    write(victim, "keep me\n")
    os.symlink(victim, os.path.join(directory, "lock"))
    updated = run(env_for(directory), "--index", tree)
    check(updated.returncode == 2, "a link at lock: refused: %r" % updated.stderr)
    with open(victim) as f:
        check(f.read() == "keep me\n", "a link at lock: the file it names is kept")
    check(not os.path.exists(os.path.join(directory, "index")), "a link at lock: no index")


def check_modes(base, tree):
    """0700 and 0600 whatever the umask; a missing ~/.cache is made 0700."""
    home = os.path.join(base, "home")
    os.mkdir(home)
    env = dict(os.environ, HOME=home)
    env.pop("CONDGREP_INDEX", None)
    env.pop("XDG_CACHE_HOME", None)
    built = run(env, "--index", tree, preexec_fn=lambda: os.umask(0))
    check(built.returncode == 0, "indexed under umask 0: %r" % built.stderr)
    for path, mode in ((os.path.join(home, ".cache"), 0o700),
                       (os.path.join(home, ".cache", "condgrep"), 0o700),
                       (os.path.join(home, ".cache", "condgrep", "index"), 0o600),
                       (os.path.join(home, ".cache", "condgrep", "lock"), 0o600)):
        got = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else None
        check(got == mode, "%s is %s, not %s" % (path, oct(got or 0), oct(mode)))


def check_ordinary_folder(base, tree):
    """A folder that is not an index directory loses nothing."""
    folder = os.path.join(base, "documents")
    os.mkdir(folder, 0o700)
    files = {"index": "my index of recipes\n", "delta": "river mouths\n",
             "index.new.1": "a draft\n"}
    for name, text in files.items():
        write(os.path.join(folder, name), text)
    env = env_for(folder)
    updated = run(env, "--index", tree)
    check(updated.returncode == 2 and b"not an index" in updated.stderr,
          "--index into a folder refused: %r" % updated.stderr)
    dropped = run(env, "--index-drop")
    check(dropped.returncode == 2 and b"not an index" in dropped.stderr,
          "--index-drop of a folder refused: %r" % dropped.stderr)
    for name, text in files.items():
        path = os.path.join(folder, name)
        check(os.path.exists(path) and open(path).read() == text, "%s kept" % name)


def status_trees(env):
    status = run(env, "--index-status")
    return [line[len(b"tree: "):].decode() for line in status.stdout.splitlines()
            if line.startswith(b"tree: ")]


def check_second_tree(base):
    """A second tree, written to the delta, stays indexed."""
    first, second = os.path.join(base, "first"), os.path.join(base, "second")
    make_tree(first, 60)
    make_tree(second, 3)
    time.sleep(1.1)
    env = env_for(os.path.join(base, "two-trees"))
    check(run(env, "--index", first).returncode == 0, "first tree indexed")
    check(run(env, "--index", second).returncode == 0, "second tree indexed")
    check(status_trees(env) == sorted([first, second]),
          "both trees in status: %s" % status_trees(env))
    again = run(env, "--index")
    check(again.returncode == 0 and b" 0 gone" in again.stdout,
          "the next update keeps the second tree's files: %r" % again.stdout)
    check(status_trees(env) == sorted([first, second]), "both trees after an update")


def check_damage(base, tree):
    """Damage is found by --index-status (exit 2), and an update over it
    keeps the trees."""
    directory = os.path.join(base, "damaged")
    env = env_for(directory)
    check(run(env, "--index", tree).returncode == 0, "indexed for damage")
    index_file = os.path.join(directory, "index")
    offset, size = section(index_file, POSTINGS)
    flip(index_file, offset + size // 2)
    status = run(env, "--index-status")
    check(status.returncode == 2 and b"damaged" in status.stdout + status.stderr,
          "--index-status finds a damaged posting list: %d %r" %
          (status.returncode, status.stdout + status.stderr))
    offset, size = section(index_file, FILES)
    flip(index_file, offset + size // 2)
    rebuilt = run(env, "--index")
    check(rebuilt.returncode == 0 and b"rebuilt" in rebuilt.stderr,
          "a damaged index is rebuilt with its trees: %r" % rebuilt.stderr)
    check(status_trees(env) == [tree], "the tree kept: %s" % status_trees(env))
    check(run(env, "--index-status").returncode == 0, "sound once rebuilt")


def check_long_line(base):
    """A file a search cannot read fails the same with the index."""
    tree = os.path.join(base, "long")
    os.mkdir(tree)
    write(os.path.join(tree, "short.txt"), "phone\n")
    with open(os.path.join(tree, "long.txt"), "wb") as f:
        f.write(b"a" * 65536)  # no NUL in its head: a text file
        f.seek((1 << 30) + 4096)  # a hole, read as zeros: one line past 1 GiB
        f.write(b"\n")
    time.sleep(1.1)
    env = env_for(os.path.join(base, "long-index"))
    check(run(env, "--index", tree).returncode == 0, "long line tree indexed")
    indexed = run(env, "-c", "phone", tree)
    scanned = run(env, "--no-index", "-c", "phone", tree)
    check(scanned.returncode == 2 and b"longer than" in scanned.stderr,
          "without the index the long line is an error: %r" % scanned.stderr)
    check((indexed.stdout, indexed.stderr, indexed.returncode) ==
          (scanned.stdout, scanned.stderr, scanned.returncode),
          "with the index too: %r %r" % (indexed.stdout, indexed.stderr))


def check_standard_input(base, tree):
    """Standard input is read, even beside an indexed file named "-"."""
    env = env_for(os.path.join(base, "stdin-index"))
    write(os.path.join(tree, "-"), "nothing\n")
    time.sleep(1.1)
    check(run(env, "--index", tree).returncode == 0, "indexed with a file named -")
    piped = subprocess.run([CONDGREP, "-c", "phone", "-", "d0"], env=env, cwd=tree,
                           input=b"phone\n", capture_output=True, timeout=60)
    check(piped.stdout.startswith(b"(standard input):1\n"),
          "standard input searched: %r" % piped.stdout)
    os.remove(os.path.join(tree, "-"))


def main():
    base = tempfile.mkdtemp(prefix="condgrep-index-safety-")
    try:
        tree = os.path.join(base, "tree")
        make_tree(tree, 30)
        time.sleep(1.1)
        check_unsafe_directories(base, tree)
        check_links(base, tree)
        check_modes(base, tree)
        check_ordinary_folder(base, tree)
        check_second_tree(base)
        check_damage(base, tree)
        check_long_line(base)
        check_standard_input(base, tree)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all index safety checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
