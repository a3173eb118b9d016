#!/usr/bin/env python3
"""condgrep's shell completions as installed by cmake --install: bash, zsh and
fish each complete the long options that --help shows, and the values of -t
and --color. A shell that is not installed is skipped, saying so.
Usage: completion_test.py CMAKE BUILD_DIR CONDGREP"""

import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CMAKE = BUILD = CONDGREP = None
PREFIX = None  # where the completions are installed


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="condgrep-completions-")
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX,
                    "--component", "condgrep_completions"],
                   check=True, capture_output=True, timeout=60)


def tearDownModule():
    shutil.rmtree(PREFIX)


def installed(*parts):
    path = os.path.join(PREFIX, "share", *parts)
    assert os.path.isfile(path), path
    return path


def help_options():
    """The long options --help shows in its option column."""
    help_text = subprocess.run([CONDGREP, "--help"], capture_output=True, check=True,
                               timeout=30).stdout.decode()
    options = set()
    for line in help_text.splitlines():
        column = re.match(r"  (?:-\w, |    )(--[\w-]+(?:, --[\w-]+)*)", line)
        if column:
            options.update(re.findall(r"--[\w-]+", column.group(1)))
    assert len(options) > 40, options
    return options


def needs(shell):
    if shutil.which(shell) is None:
        raise unittest.SkipTest(shell + " is not installed")


class Bash(unittest.TestCase):
    def complete(self, *words):
        needs("bash")
        script = ('source "$1"; shift; COMP_WORDS=(condgrep "$@"); COMP_CWORD=$#; _condgrep; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        result = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", script, "bash",
             installed("bash-completion", "completions", "condgrep")] + list(words),
            capture_output=True, timeout=30)
        self.assertEqual(result.stderr, b"")
        return set(result.stdout.decode().split())

    def test_every_long_option(self):
        self.assertTrue(help_options() <= self.complete("--"))
        self.assertNotIn("--generate-completions", self.complete("--"))

    def test_prefixes_and_values(self):
        cases = [
            (["--line-nu"], {"--line-number"}),
            (["--type"], {"--type", "--type-not", "--type-list", "--type-add"}),
            (["-t", "rus"], {"rust"}),
            (["--type", "=", "cp"], {"cpp"}),
            (["--color", "=", "al"], {"always"}),
            (["--no-conf"], {"--no-config"}),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


class Fish(unittest.TestCase):
    def complete(self, line):
        needs("fish")
        script = 'source $argv[1]; complete -C $argv[2]'
        result = subprocess.run(
            ["fish", "--no-config", "-c", script,
             installed("fish", "vendor_completions.d", "condgrep.fish"), line],
            capture_output=True, timeout=30)
        self.assertEqual(result.stderr, b"")
        return {candidate.split("\t")[0] for candidate in result.stdout.decode().splitlines()}

    def test_every_long_option(self):
        self.assertTrue(help_options() <= self.complete("condgrep --"))

    def test_prefixes_and_values(self):
        cases = [
            ("condgrep --line-nu", {"--line-number"}),
            ("condgrep --type", {"--type", "--type-not", "--type-list", "--type-add"}),
            ("condgrep -t rus", {"rust"}),
            ("condgrep --type=cp", {"--type=cpp"}),
            ("condgrep --color=al", {"--color=always"}),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)


class Zsh(unittest.TestCase):
    """An interactive zsh on a pseudo-terminal, with the completions on its
    fpath. Each line is typed with a tab; a key bound to a widget writes the
    completed line to a file, and compadd is wrapped to write the candidates
    it adds to another."""

    def setUp(self):
        needs("zsh")
        self.tmp = tempfile.TemporaryDirectory()
        home = self.tmp.name
        self.lines = os.path.join(home, "lines")
        self.candidates = os.path.join(home, "candidates")
        with open(os.path.join(home, ".zshrc"), "w") as f:
            f.write("fpath=(%s $fpath)\n"
                    "autoload -Uz compinit && compinit -u -D\n"
                    "dump() { print -r -- \"$BUFFER\" >> %s; BUFFER= }\n"
                    "zle -N dump\n"
                    "bindkey '^T' dump\n"
                    "compadd() {\n"
                    "  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then\n"
                    "    builtin compadd \"$@\"; return\n"
                    "  fi\n"
                    "  local -a hits\n"
                    "  builtin compadd -A hits \"$@\"\n"
                    "  print -rl -- $hits >> %s\n"
                    "  builtin compadd \"$@\"\n"
                    "}\n" % (os.path.dirname(installed("zsh", "site-functions", "_condgrep")),
                              self.lines, self.candidates))
        primary, secondary = pty.openpty()
        self.terminal = primary
        self.shell = subprocess.Popen(
            ["zsh", "-i"], stdin=secondary, stdout=secondary, stderr=secondary, cwd=home,
            env={"ZDOTDIR": home, "HOME": home, "TERM": "xterm", "PATH": os.environ["PATH"]},
            start_new_session=True)
        os.close(secondary)

    def tearDown(self):
        self.shell.kill()
        self.shell.wait(timeout=30)
        os.close(self.terminal)
        self.tmp.cleanup()

    def type_until(self, keys, path, done):
        """Types `keys`, then waits (at most 20 s) until done(the lines of
        `path`) holds; returns those lines."""
        os.write(self.terminal, keys)
        lines = []
        deadline = time.time() + 20
        while not done(lines) and time.time() < deadline:
            if select.select([self.terminal], [], [], 0.05)[0]:
                os.read(self.terminal, 65536)  # the screen, not looked at
            if os.path.exists(path):
                with open(path) as f:
                    lines = f.read().splitlines()
        return lines

    def test_every_long_option(self):
        wanted = help_options()
        offered = self.type_until(b"condgrep --\t", self.candidates,
                                  lambda lines: wanted <= set(lines))
        self.assertTrue(wanted <= set(offered), wanted - set(offered))

    def test_prefixes_and_values(self):
        cases = [
            ("condgrep --line-nu", "condgrep --line-number"),
            ("condgrep --type=cp", "condgrep --type=cpp"),
            ("condgrep -t rus", "condgrep -t rust"),
            ("condgrep --no-conf", "condgrep --no-config"),
            ("condgrep --max-d", "condgrep --max-depth="),
            ("condgrep --iglo", "condgrep --iglob="),
        ]
        lines = []
        for i, (typed, _) in enumerate(cases):
            lines = self.type_until(typed.encode() + b"\t\x14", self.lines,
                                    lambda lines: len(lines) > i)
        self.assertEqual([line.rstrip() for line in lines],
                         [expected.rstrip() for _, expected in cases])


if __name__ == "__main__":
    CMAKE, BUILD, CONDGREP = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
