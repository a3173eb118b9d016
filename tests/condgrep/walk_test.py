#!/usr/bin/env python3
"""End-to-end tests of which files condgrep searches: the --include, --exclude
and --exclude-dir globs against GNU grep, ignore files and hidden names against
git, the current directory with no operand, and trees deeper than PATH_MAX.
Usage: walk_test.py PATH_TO_CONDGREP"""

import os
import random
import resource
import subprocess
import sys
import tempfile
import unittest

CONDGREP = None


def write(root, path, data="hello zzz\n"):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(data)


def run(args, cwd, stdin=subprocess.DEVNULL, preexec_fn=None):
    result = subprocess.run([CONDGREP] + args, cwd=cwd, stdin=stdin, capture_output=True,
                            timeout=120, preexec_fn=preexec_fn)
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


def names(args, cwd, **kwargs):
    code, out, err = run(["-l"] + args, cwd, **kwargs)
    assert code in (0, 1) and err == "", (args, code, err)
    return out.splitlines()


class GlobsAgainstGrep(unittest.TestCase):
    """condgrep -uu (no ignore files, hidden names too) takes the same files
    as grep -r with the same globs; grep lists in directory order, so the
    lists are compared sorted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.root = cls.tmp.name
        for path in ["a.txt", "b.c", "c.o", ".dot.txt", "d/x.txt", "d/y.c", "d/sub/z.txt",
                     "d/sub/deep/w.c", "d/.hid/h.txt", "e/sub/v.txt", "e/f.tmp/u.c",
                     "sub/t.txt", "x-y.txt", "[b].c"]:
            write(root, path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_globs_take_the_files_grep_takes(self):
        globs = [
            [], ["--include=*.txt"], ["--exclude=*.txt"], ["--include=*.c", "--exclude=w*"],
            ["--exclude=w*", "--include=*.c"], ["--exclude=*.o", "--include=*.txt"],
            ["--include=[abc].*"], ["--include=\\[b].c"], ["--include=*", "--exclude=.*"],
            ["--exclude=x.txt"], ["--exclude=d/x.txt"], ["--exclude=*/x.txt"],
            ["--include", "*.c", "--exclude", "b*"],
            ["--exclude-dir=sub"], ["--exclude-dir=sub/"], ["--exclude-dir=*.tmp"],
            ["--exclude-dir=d"], ["--exclude-dir=d/sub"], ["--exclude-dir=*"],
            ["--exclude-dir=.*"], ["--exclude-dir=."], ["--exclude-dir=sub", "--include=*.c"],
            ["--include=sub"],
        ]
        operands = [["."], ["d"], ["d/"], ["./d"], ["d/sub", "e"], ["a.txt", "d/x.txt", "b.c"],
                    ["./d/x.txt", "c.o"], ["d//x.txt"], ["."] + ["sub"]]
        for glob in globs:
            for operand in operands:
                args = glob + ["hello"] + operand
                with self.subTest(args=args):
                    grep = subprocess.run(["grep", "-r", "-l"] + args, cwd=self.root,
                                          capture_output=True, timeout=60)
                    self.assertIn(grep.returncode, (0, 1))
                    self.assertEqual(sorted(names(["-uu"] + args, self.root)),
                                     sorted(grep.stdout.decode().splitlines()))

    def test_no_operand_on_a_terminal_walks_the_current_directory(self):
        # grep -r with no operand walks "." and names its files without "./".
        for glob in [[], ["--exclude-dir=*"], ["--include=*.c"], ["--exclude-dir=."]]:
            with self.subTest(glob=glob):
                grep = subprocess.run(["grep", "-r", "-l"] + glob + ["hello"], cwd=self.root,
                                      capture_output=True, timeout=60)
                primary, secondary = os.openpty()
                try:
                    ours = names(["-uu"] + glob + ["hello"], self.root, stdin=secondary)
                finally:
                    os.close(primary)
                    os.close(secondary)
                self.assertEqual(sorted(ours), sorted(grep.stdout.decode().splitlines()))
                self.assertTrue(all(not name.startswith("./") for name in ours))

    def test_no_operand_with_a_pipe_reads_it(self):
        code, out, err = run(["-H", "hello"], self.root, stdin=subprocess.PIPE)
        self.assertEqual((code, out), (1, ""))
        result = subprocess.run([CONDGREP, "-H", "hello"], cwd=self.root, input=b"hello\n",
                                capture_output=True, timeout=60)
        self.assertEqual(result.stdout, b"(standard input):hello\n")

    def test_standard_input_is_never_skipped(self):
        result = subprocess.run([CONDGREP, "--exclude=*", "--exclude=-", "hello", "-"],
                                cwd=self.root, input=b"hello\n", capture_output=True, timeout=60)
        self.assertEqual(result.stdout, b"hello\n")


class IgnoreFilesAndHiddenNames(unittest.TestCase):
    """The defaults: ignore files honoured, hidden names skipped, and the
    options that widen them, on a small git repository."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.root = cls.tmp.name
        files = {
            "repo/.gitignore": "*.o\n!keep.o\nbuild/\n/top.txt\n.config/\n",
            "repo/.git/info/exclude": "*.excluded\n",
            "repo/.git/HEAD.txt": "",
            "repo/.ignore": "*.secret\n!.github/\n",
            "repo/a.txt": "", "repo/a.o": "", "repo/keep.o": "", "repo/top.txt": "",
            "repo/sub/top.txt": "", "repo/x.excluded": "", "repo/y.secret": "",
            "repo/build/b.txt": "", "repo/.hidden.txt": "", "repo/.github/w.yml": "",
            "repo/.config/c.txt": "",
            "repo/sub/.gitignore": "!a.o\nlocal.txt\n", "repo/sub/a.o": "",
            "repo/sub/local.txt": "",
            # A repository of its own inside: the outer .gitignore stops.
            "repo/inner/.git/HEAD.txt": "", "repo/inner/a.o": "", "repo/inner/local.txt": "",
            # Not in a repository: .gitignore is not read, .ignore is.
            "plain/.gitignore": "*.txt\n", "plain/.ignore": "*.log\n", "plain/a.txt": "",
            "plain/b.log": "",
        }
        for path, data in files.items():
            write(root, path, data + "hello\n")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_what_each_setting_searches(self):
        default = ["repo/a.txt", "repo/inner/a.o", "repo/inner/local.txt", "repo/keep.o",
                   "repo/sub/a.o", "repo/sub/top.txt"]
        github = ["repo/.github/w.yml"]  # hidden, but included by .ignore
        unignored = ["repo/a.o", "repo/a.txt", "repo/build/b.txt", "repo/inner/a.o",
                     "repo/inner/local.txt", "repo/keep.o", "repo/sub/a.o",
                     "repo/sub/local.txt", "repo/sub/top.txt", "repo/top.txt",
                     "repo/x.excluded", "repo/y.secret"]
        hidden = ["repo/.config/c.txt", "repo/.github/w.yml", "repo/.gitignore",
                  "repo/.hidden.txt", "repo/.ignore", "repo/sub/.gitignore"]
        cases = [
            ([], sorted(default + github)),
            (["--hidden"], sorted(default + github + ["repo/.gitignore", "repo/.hidden.txt",
                                                      "repo/.ignore", "repo/sub/.gitignore"])),
            (["--no-ignore"], sorted(unignored)),
            (["-u"], sorted(unignored)),
            (["--unrestricted"], sorted(unignored)),
            (["--no-ignore", "-u"], sorted(unignored)),
            (["-uu"], sorted(unignored + hidden)),
            (["-u", "-u"], sorted(unignored + hidden)),
            (["--unrestricted", "--unrestricted"], sorted(unignored + hidden)),
            (["--no-ignore", "--hidden"], sorted(unignored + hidden)),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                self.assertEqual(sorted(names(options + ["hello", "repo"], self.root)), expected)

    def test_outside_a_repository_only_ignore_files_count(self):
        self.assertEqual(names(["hello", "plain"], self.root), ["plain/a.txt"])

    def test_operands_are_searched_even_if_ignored_or_hidden(self):
        operands = ["repo/a.o", "repo/.hidden.txt", "repo/build", "repo/.config",
                    "repo/.git/HEAD.txt"]
        self.assertEqual(names(["hello"] + operands, self.root),
                         ["repo/a.o", "repo/.hidden.txt", "repo/build/b.txt",
                          "repo/.config/c.txt", "repo/.git/HEAD.txt"])

    def test_git_directories_are_never_walked(self):
        self.assertFalse([n for n in names(["-uu", "hello", "repo"], self.root)
                          if "/.git/" in n])

    def test_ignore_files_of_the_directories_above_count(self):
        self.assertEqual(sorted(names(["hello", "."], os.path.join(self.root, "repo/sub"))),
                         ["./a.o", "./top.txt"])
        # An operand is searched even if the files above ignore it.
        self.assertEqual(names(["hello", "."], os.path.join(self.root, "repo/build")),
                         ["./b.txt"])

    def test_an_unreadable_ignore_file_is_reported(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        with tempfile.TemporaryDirectory() as root:
            write(root, "d/.ignore", "*.txt\n")
            write(root, "d/a.txt")
            os.chmod(os.path.join(root, "d/.ignore"), 0)
            code, out, err = run(["hello", "d"], root)
            self.assertEqual(code, 2)
            self.assertIn("d/.ignore: Permission denied", err)

    def test_an_ignore_file_that_is_a_fifo_does_not_hang(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "d/a.txt")
            os.mkfifo(os.path.join(root, "d/.ignore"))
            self.assertEqual(run(["hello", "d"], root), (0, "d/a.txt:hello zzz\n", ""))


class IgnoreFilesAgainstGit(unittest.TestCase):
    """On generated repositories with nested .gitignore files, negations and
    an exclude file, condgrep --hidden searches exactly the files that
    `git ls-files --others --exclude-standard` lists."""

    DIRECTORIES = ["a", "b", "build", "src", "doc", "x.d", "lib", "a/b", "src/lib",
                   "src/lib/deep", "doc/a", "x.d/src", "b/build", "lib/x.d"]
    FILES = ["a.txt", "b.c", "c.o", "keep.o", "main.c", "notes.md", "x.log", "y.log", "z",
             "#hash", "!bang", "sp ace", "T.TXT"]
    PATTERNS = ["*.o", "!keep.o", "build/", "/src", "doc/*.md", "**/lib/*.c", "*.log",
                "!y.log", "a/**", "!a/b", "!a/b/**", "x.d/", "/b/", "[ab].txt", "z", "!z",
                "**/x.d", "*.txt", "!/a.txt", "lib", "doc/", "\\#hash", "\\!bang",
                "sp\\ ace", "trailing   ", "deep/", "!deep/", "*.[ch]", "[!a-m]*", "?.c",
                "src/**/*.c", "lib/", "!lib/", "*.TXT", "/doc/a", "b", "!b.c", "**"]

    def git(self, root, *args):
        environment = dict(os.environ, HOME=root, XDG_CONFIG_HOME=root,
                           GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
        return subprocess.run(["git"] + list(args), cwd=root, env=environment, check=True,
                              capture_output=True, timeout=60).stdout.decode()

    def generate(self, root, rng):
        os.makedirs(os.path.join(root, "repo"))
        repo = os.path.join(root, "repo")
        self.git(repo, "init", "-q")
        for directory in [""] + self.DIRECTORIES:
            for name in rng.sample(self.FILES, rng.randint(1, 5)):
                write(repo, os.path.join(directory, name), "zzz\n")
            if rng.random() < 0.6:
                lines = ["# zzz"] + rng.sample(self.PATTERNS, rng.randint(1, 6))
                write(repo, os.path.join(directory, ".gitignore"), "\n".join(lines) + "\n")
        exclude = rng.sample(self.PATTERNS, rng.randint(0, 3))
        with open(os.path.join(repo, ".git/info/exclude"), "w") as f:
            f.write("\n".join(exclude) + "\n")
        return repo

    def test_the_files_searched_are_those_git_lists(self):
        for seed in range(40):
            with self.subTest(seed=seed), tempfile.TemporaryDirectory() as root:
                repo = self.generate(root, random.Random(seed))
                listed = self.git(repo, "ls-files", "--others", "--exclude-standard", "-z")
                expected = sorted(name for name in listed.split("\0") if name)
                searched = names(["--hidden", "zzz", "."], repo)
                self.assertEqual(sorted(name[2:] for name in searched), expected)
                # From a subdirectory, the repository's ignore files still count.
                # (An ignored directory given as the operand is searched.)
                sub = os.path.join(repo, "src")
                ignored = subprocess.run(["git", "check-ignore", "-q", "src"], cwd=repo,
                                         env=dict(os.environ, HOME=root, XDG_CONFIG_HOME=root,
                                                  GIT_CONFIG_NOSYSTEM="1",
                                                  GIT_CONFIG_GLOBAL="/dev/null")).returncode
                if ignored != 0:
                    listed = self.git(sub, "ls-files", "--others", "--exclude-standard", "-z")
                    expected = sorted(name for name in listed.split("\0") if name)
                    primary, secondary = os.openpty()
                    try:
                        searched = names(["--hidden", "zzz"], sub, stdin=secondary)
                    finally:
                        os.close(primary)
                        os.close(secondary)
                    self.assertEqual(sorted(searched), expected)


class DeepTrees(unittest.TestCase):
    """Trees deeper than PATH_MAX: 5,000 nested directories with files at
    depths 100, 1,500 and 4,999, all found in walk order, with few
    descriptors too."""

    DEPTHS = (100, 1500, 4999)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        fd = os.open(cls.tmp.name, os.O_RDONLY)
        for depth in range(1, 5001):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
            if depth in cls.DEPTHS:
                with open(os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd),
                          "w") as f:
                    f.write("needle %d\n" % depth)
        os.close(fd)

    @classmethod
    def tearDownClass(cls):
        # Python's rmtree recurses too deep for it; rm does not.
        subprocess.run(["rm", "-rf", cls.tmp.name], check=True)

    def expected(self):
        # A directory comes before the files after it in name order ("d" <
        # "f.txt"), so the deepest file is first.
        return "".join("%sf.txt:needle %d\n" % ("d/" * depth, depth)
                       for depth in sorted(self.DEPTHS, reverse=True))

    def test_every_file_is_found(self):
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                self.assertEqual(run(["-j", threads, "needle", "d"], self.tmp.name),
                                 (0, self.expected(), ""))

    def test_with_few_descriptors(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                self.assertEqual(run(["-j", threads, "needle", "d"], self.tmp.name,
                                     preexec_fn=few_descriptors),
                                 (0, self.expected(), ""))

    def test_ignore_files_deep_down(self):
        path = "d/" * 4000
        fd = os.open(self.tmp.name, os.O_RDONLY)
        try:
            for piece in [path[i:i + 3000] for i in range(0, len(path), 3000)]:
                child = os.open(piece, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = child
            with open(os.open(".ignore", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                f.write("**/d/f.txt\n")
            expected = "".join("%sf.txt:needle %d\n" % ("d/" * depth, depth)
                               for depth in (1500, 100))
            self.assertEqual(run(["-j", "1", "needle", "d"], self.tmp.name),
                             (0, expected, ""))
        finally:
            os.unlink(".ignore", dir_fd=fd)
            os.close(fd)


class FilesReadInPieces(unittest.TestCase):
    """A file whose reads are short (sysfs gives 4 KiB a read) counts the same
    found by the walk, named on the command line, and by grep."""

    BTF = "/sys/kernel/btf/vmlinux"

    def test_the_walk_reads_past_the_first_short_read(self):
        if not os.access(self.BTF, os.R_OK):
            self.skipTest(self.BTF + " is not readable here")
        grep = subprocess.run(["grep", "-c", "-a", "-i", "spin_lock", self.BTF],
                              capture_output=True, timeout=60)
        expected = int(grep.stdout)
        self.assertGreater(expected, 0)
        for operand in [self.BTF, os.path.dirname(self.BTF)]:
            with self.subTest(operand=operand):
                code, out, err = run(["--no-index", "-c", "-a", "-H", "spin_lock", operand], "/")
                self.assertEqual((code, err), (0, ""))
                self.assertIn("%s:%d\n" % (self.BTF, expected), out)


if __name__ == "__main__":
    CONDGREP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
