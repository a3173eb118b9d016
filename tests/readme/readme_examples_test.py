"""Builds and runs the examples of the README and of the guides in the docs/
folder beside it (every *.md there), as written: every ```cpp block and
every ```c block (C11) is compiled with warnings as errors against the
library and run; every ```python block is run with the built package. A C++
block without a main function is a fragment: it is compiled as the body of
main, after the public headers and `using namespace condengine;`. An example
passes when it exits with 0.

Usage: readme_examples_test.py README CXX CC LIBRARY INCLUDE_DIR...
           [--link LIBRARY]... [--python PATH] [--condgrep PATH]
--link names a further library (the SQL library) that examples link before
LIBRARY. With --condgrep PATH, every line of the README's ```sh blocks that
starts with `condgrep ` is run too, as a shell would split it, in a small
tree made for it (its paths made relative to the tree: /var/log is var/log,
~/src/linux is src/linux), and must select something (exit 0).
"""

import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```(\w+)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks(readme):
    """The fenced blocks of the README, then of the guides in docs/ beside it
    (in name order), each with where it starts: (language, code, place)."""
    readme = pathlib.Path(readme)
    for document in [readme, *sorted((readme.parent / "docs").glob("*.md"))]:
        text = document.read_text()
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            place = f"{document.relative_to(readme.parent)} line {line}"
            yield match.group(1), match.group(2), place


# What a C++ fragment is compiled after.
FRAGMENT_PROLOGUE = """\
#include <condengine/CondEngine.h>
#include <condengine/ConditionSet.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

using namespace condengine;

int main() {
"""


def as_program(code):
    return code if re.search(r"\bint\s+main\s*\(", code) else FRAGMENT_PROLOGUE + code + "}\n"


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))}: exit {result.returncode}\n"
                           f"{result.stdout}{result.stderr}")
    return result


# The file put in every directory a condgrep command names: a line for each
# command to select.
TREE_FILE = ("spinlock and deadlock\nmutex_lock(&lock);\nkmalloc(size); /* TODO */\n"
             "error: disk full\nwarning: fan\nCall Mary by phone\n")


def condgrep_commands(readme):
    """The condgrep commands of the README's shell blocks: (arguments, place)."""
    text = pathlib.Path(readme).read_text()
    for match in BLOCK.finditer(text):
        if match.group(1) != "sh":
            continue
        first = text.count("\n", 0, match.start()) + 2  # the block's first line
        for number, line in enumerate(match.group(2).splitlines(), first):
            if line.startswith("condgrep "):
                yield shlex.split(line, comments=True)[1:], f"README.md line {number}"


def run_condgrep(condgrep, arguments, work):
    """Runs condgrep with `arguments` in a fresh tree under `work`."""
    tree = pathlib.Path(tempfile.mkdtemp(dir=work))
    local = []
    for previous, argument in zip([None, *arguments], arguments):
        outside = argument.startswith(("/", "~/"))
        argument = argument.lstrip("~/") if outside else argument
        local.append(argument)
        if previous in ("-f", "--file"):
            (tree / argument).write_text("phone and (mary or sue)\n")
        elif outside or argument == "." or argument.endswith("/"):
            (tree / argument).mkdir(parents=True, exist_ok=True)
            (tree / argument / "notes.log").write_text(TREE_FILE)
    environment = dict(os.environ, CONDGREP_INDEX=str(tree / ".index"), CONDGREP_CACHE="")
    result = subprocess.run([condgrep, *local], cwd=tree, env=environment,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        raise RuntimeError(f"condgrep {shlex.join(local)}: exit {result.returncode}\n"
                           f"{result.stdout}{result.stderr}")


def take_option(argv, name):
    """The values of `name VALUE` pairs in argv, and argv without them."""
    values, rest = [], []
    arguments = iter(argv)
    for argument in arguments:
        if argument == name:
            values.append(next(arguments))
        else:
            rest.append(argument)
    return values, rest


def main(argv):
    python_paths, argv = take_option(argv, "--python")
    python_path = str(pathlib.Path(python_paths[-1]).resolve()) if python_paths else None
    libraries, argv = take_option(argv, "--link")
    condgrep, argv = take_option(argv, "--condgrep")
    readme, cxx, cc, library, *include_dirs = argv
    libraries.append(library)
    includes = [f"-I{directory}" for directory in include_dirs]
    warnings = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
    environment = dict(os.environ)
    environment["LD_LIBRARY_PATH"] = str(pathlib.Path(library).parent)
    if python_path:
        environment["PYTHONPATH"] = python_path
    counts = {"cpp": 0, "c": 0, "python": 0}
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for language, code, where in blocks(readme):
            if language not in counts or (language == "python" and not python_path):
                continue
            counts[language] += 1
            stem = pathlib.Path(work) / f"example_{sum(counts.values())}"
            try:
                if language == "python":
                    source = stem.with_suffix(".py")
                    source.write_text(code)
                    run([sys.executable, source], env=environment, cwd=work)
                    continue
                if language == "cpp":
                    source = stem.with_suffix(".cc")
                    source.write_text(as_program(code))
                    run([cxx, "-std=c++20", *warnings, *includes, "-c", source, "-o",
                         stem.with_suffix(".o")])
                else:
                    source = stem.with_suffix(".c")
                    source.write_text(code)
                    run([cc, "-std=c11", *warnings, *includes, "-c", source, "-o",
                         stem.with_suffix(".o")])
                run([cxx, stem.with_suffix(".o"), *libraries, "-o", stem])
                run([stem], env=environment)
            except RuntimeError as error:
                failures.append(f"{where} ({language}): {error}")
        commands = list(condgrep_commands(readme)) if condgrep else []
        for arguments, where in commands:
            try:
                run_condgrep(os.path.abspath(condgrep[-1]), arguments, work)
            except RuntimeError as error:
                failures.append(f"{where} (condgrep): {error}")
    for failure in failures:
        print(failure)
    print(f"examples: {counts}, condgrep commands: {len(commands)}")
    # The README and the guides have examples in each language; losing one
    # is a fault here.
    if (counts["cpp"] < 1 or counts["c"] < 1 or (python_path and counts["python"] < 1)
            or (condgrep and not commands)):
        print("an example language is missing")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
