#!/usr/bin/env python3
"""End-to-end tests of the demonstration program, run as a person would: in a
pseudo-terminal, typing lines and keys. Usage: demo_pty_test.py PATH_TO_CONDEMO
"""

import errno
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

PROGRAM = None
TIMEOUT = 10.0

INTRODUCTION = [
    "This is a simple demonstration of Wendrix Searcher",
    "It uses the identical unit provided with your programmers package",
    "",
    "You type in any sentence of your choice,",
    "then a text condition using",
    "and or not operators.   parentheses allowed",
    "THE PROGRAM TELLS WHETHER YOUR CONDITION WAS PRESENT IN THE SENTENCE",
    "",
    "(press any key to continue, esc to exit)",
]
PASS_HEADER = "DEMONSTRATION OF THE WENDRIX UNIT"
SENTENCE_PROMPT = ("Please enter any sentence (ENTER=exit)  "
                   "example: I want to phone up Mary tonight")
CONDITION_PROMPT = ("Please type in a AND   OR NOT condition.        "
                    "example: phone and (mary or sue)")
END_OF_PASS = "--------Please press any key to try it again, or Esc to END-------"
TRUE = "THIS CONDITION IS TRUE IN YOUR SENTENCE"
NOT_FOUND = "THIS CONDITION WAS NOT FOUND IN YOUR SENTENCE"
ERROR = "YOUR REQUEST IS TOO COMPLICATED OR NOT LOGICAL"
NEVER = "YOUR REQUEST WILL NEVER BE TRUE"
BY_THE_WAY = "By the way, I knew that you were looking for:"
INDEX = "I could have checked those word(s) in my database INDEX!"
CLEAR = "\x1b[H\x1b[2J"

UP, F5, ESC = b"\x1b[A", b"\x1b[15~", b"\x1b"


class Session:
    """The program (or `argv`) on a pseudo-terminal of 80 columns. Standard
    error goes to a pipe, or with `stderr_to_terminal` to the terminal too."""

    def __init__(self, argv=None, env=None, stderr_to_terminal=False):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.settings = termios.tcgetattr(self.slave)
        slave = self.slave

        def child_setup():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv or [PROGRAM], stdin=slave, stdout=slave,
                                     stderr=slave if stderr_to_terminal else subprocess.PIPE,
                                     preexec_fn=child_setup, close_fds=True, env=env)
        self.output = ""
        self.mark = 0  # expectations look past this point only

    def _read_some(self, deadline):
        ready, _, _ = select.select([self.master], [], [], max(0, deadline - time.time()))
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError as error:
            if error.errno == errno.EIO:
                return False
            raise
        self.output += data.decode("latin-1")
        return bool(data)

    def expect(self, text, timeout=TIMEOUT):
        """Waits for `text` past the mark, moves the mark past it and returns
        the output from the old mark to the end of `text`."""
        deadline = time.time() + timeout
        while self.output.find(text, self.mark) < 0:
            alive = self._read_some(deadline) or self.proc.poll() is None
            if time.time() > deadline or not alive:
                if self.output.find(text, self.mark) >= 0:
                    break
                raise AssertionError("timed out waiting for %r; saw:\n%r" % (text, self.output[self.mark:]))
        end = self.output.find(text, self.mark) + len(text)
        seen, self.mark = self.output[self.mark:end], end
        return seen

    def key_mode(self, timeout=TIMEOUT):
        """Waits until the program has the terminal in key mode (no echo)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lflag = termios.tcgetattr(self.slave)[3]
            if not lflag & termios.ECHO and not lflag & termios.ICANON:
                return
            time.sleep(0.01)
        raise AssertionError("the program never waited for a key; saw:\n%r" % self.output)

    def line_mode(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lflag = termios.tcgetattr(self.slave)[3]
            if lflag & termios.ECHO and lflag & termios.ICANON:
                return
            time.sleep(0.01)
        raise AssertionError("terminal not in line mode; saw:\n%r" % self.output)

    def send(self, data):
        os.write(self.master, data)

    def press(self, key):
        self.key_mode()
        self.send(key)

    def type_line(self, text):
        """Types a line at the next prompt, once the program has shown it."""
        self.expect(">")
        self.line_mode()
        self.send(text.encode("latin-1") + b"\r")

    def finish(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while self.proc.poll() is None and time.time() < deadline:
            self._read_some(min(deadline, time.time() + 0.05))
        if self.proc.poll() is None:
            self.proc.kill()
            raise AssertionError("program did not end; saw:\n%r" % self.output)
        while self._read_some(time.time() + 0.05):
            pass
        if self.proc.stderr:
            self.stderr = self.proc.stderr.read().decode("latin-1")
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stderr:
            self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)

    def lines(self):
        return self.output.replace(CLEAR, "").replace("\r\n", "\n").split("\n")


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def end_with(self, code=0):
        self.assertEqual(self.session.finish(), code, self.session.output)
        self.assertEqual(termios.tcgetattr(self.session.slave), self.session.settings,
                         "terminal settings not given back")

    def start_pass(self, key=b" "):
        self.session.expect(INTRODUCTION[-1])
        self.session.press(key)
        self.session.expect(SENTENCE_PROMPT)

    def run_pass(self, sentence, condition):
        """One pass from the sentence prompt on; returns what followed the
        condition prompt, with line ends as "\n"."""
        self.session.type_line(sentence)
        self.session.expect(CONDITION_PROMPT)
        self.session.type_line(condition)
        return self.session.expect(END_OF_PASS).replace("\r\n", "\n")

    def test_introduction_then_escape_ends_at_once(self):
        out = self.session.expect(INTRODUCTION[-1])
        self.assertTrue(out.startswith(CLEAR))
        self.assertEqual(self.session.lines()[:9], INTRODUCTION)
        self.session.press(ESC)
        self.end_with(0)
        self.assertNotIn(PASS_HEADER, self.session.output)

    def test_empty_sentence_ends_without_condition_prompt(self):
        self.start_pass()
        self.session.type_line("")
        self.end_with(0)
        self.assertNotIn(CONDITION_PROMPT, self.session.output)

    def test_true_verdict_lists_required_words_and_rings(self):
        self.start_pass()
        out = self.run_pass("I want to phone up Mary tonight", "   Phone AND (MARY or sue)  ")
        self.assertIn("\n" + TRUE + "\n\n" + BY_THE_WAY + "\nphone\n" + INDEX +
                      "\n\a\n\n" + END_OF_PASS, out)
        self.session.press(ESC)
        self.end_with(0)

    def test_each_verdict(self):
        cases = [
            ("Maryland is far", "mary", TRUE, ["mary"]),
            ("they pursue it", "sue and not tom", TRUE, ["sue"]),
            ("hello", "phone and (mary or sue)", NOT_FOUND, ["phone"]),
            ("hello", "phone and (mary", ERROR, None),
            ("hello", "phone and not phone", NEVER, None),
            ("tea", "tea or coffee", TRUE, None),
        ]
        self.start_pass()
        for sentence, condition, verdict, required in cases:
            with self.subTest(condition=condition):
                out = self.run_pass(sentence, condition)
                self.assertIn("\n" + verdict + "\n", out)
                if required is None:
                    self.assertNotIn(BY_THE_WAY, out)
                    self.assertNotIn(INDEX, out)
                    self.assertIn(verdict + "\n\a\n\n" + END_OF_PASS, out)
                else:
                    self.assertIn(BY_THE_WAY + "\n" + "\n".join(required) + "\n" + INDEX, out)
                self.session.press(b"n")
                self.session.expect(SENTENCE_PROMPT)
        self.session.type_line("")
        self.end_with(0)

    def test_extended_keys_do_not_end_the_program(self):
        self.start_pass(UP)
        self.run_pass("abc", "abc")
        self.session.press(F5)
        self.session.expect(SENTENCE_PROMPT)
        self.session.type_line("abc")
        self.session.expect(CONDITION_PROMPT)
        self.session.type_line("exit")
        self.end_with(0)

    def test_escape_at_end_of_pass_ends(self):
        self.start_pass(b"\x1bOP")  # F1 on many terminals
        self.run_pass("abc", "x")
        self.session.press(ESC)
        self.end_with(0)

    def test_multibyte_key_is_one_key(self):
        self.start_pass("é".encode("utf-8"))
        self.session.type_line("")
        self.end_with(0)
        self.assertNotIn(CONDITION_PROMPT, self.session.output)

    def test_long_line_is_cut_and_its_rest_discarded(self):
        self.start_pass()
        out = self.run_pass("a" * 126 + "zebra" + "b" * 69, "zebra or aaa")
        self.assertIn(TRUE, out)
        self.session.press(b" ")
        out = self.run_pass("a" * 126 + "zebra" + "b" * 69, "zebra")
        self.assertIn(NOT_FOUND, out)
        self.session.press(ESC)
        self.end_with(0)

    def test_exit_in_any_case_ends(self):
        for condition in ["  EXIT ", "Exit", ""]:
            with self.subTest(condition=condition):
                session = Session()
                try:
                    self.session, old = session, self.session
                    self.start_pass()
                    self.session.type_line("sentence")
                    self.session.expect(CONDITION_PROMPT)
                    self.session.type_line(condition)
                    self.end_with(0)
                finally:
                    session.close()
                    self.session = old

    def test_exit_now_is_a_condition(self):
        self.start_pass()
        out = self.run_pass("we exit now", "exit now")
        self.assertIn(TRUE, out)

    def test_signals_give_the_terminal_back(self):
        for sig, at_key in [(signal.SIGTERM, True), (signal.SIGINT, True),
                            (signal.SIGHUP, True), (signal.SIGTERM, False)]:
            with self.subTest(signal=sig, at_key=at_key):
                session = Session()
                try:
                    session.expect(INTRODUCTION[-1])
                    if at_key:
                        session.key_mode()
                    else:
                        session.press(b" ")
                        session.expect(SENTENCE_PROMPT)
                        session.line_mode()
                    session.proc.send_signal(sig)
                    self.assertEqual(session.finish(), -sig)
                    self.assertEqual(termios.tcgetattr(session.slave), session.settings)
                finally:
                    session.close()


SHELL = "/bin/dash"  # a job-control shell that leaves the terminal's settings alone
SHELL_PROMPT = "job-shell$ "
SUSPEND = b"\x1a"  # Ctrl+Z


def process_state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


class JobControlTest(unittest.TestCase):
    """Ctrl+Z under an interactive shell: the program stops with the terminal
    given back, and after `fg` the dialogue goes on where it was."""

    LAUNCH = b""  # shell commands before the program's name

    def setUp(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PS1": SHELL_PROMPT,
               "HOME": "/", "TERM": "dumb"}
        self.session = Session([SHELL, "-i"], env=env, stderr_to_terminal=True)
        self.addCleanup(self.session.close)
        self.session.expect(SHELL_PROMPT)
        self.session.send(self.LAUNCH + b"'" + PROGRAM.encode() + b"'\r")
        self.wait_for(lambda: os.tcgetpgrp(self.session.master) != self.session.proc.pid,
                      "the shell never started the program")
        self.demo = os.tcgetpgrp(self.session.master)  # its own process group
        self.addCleanup(self.kill_demo)

    def kill_demo(self):
        try:
            os.killpg(self.demo, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait_for(self, condition, failure):
        deadline = time.time() + TIMEOUT
        while not condition():
            if time.time() > deadline:
                raise AssertionError(failure)
            time.sleep(0.01)

    def check_stopped(self):
        self.assertEqual(process_state(self.demo), "T")
        self.assertEqual(termios.tcgetattr(self.session.slave), self.session.settings,
                         "terminal settings not given back while stopped")

    def suspend_and_resume(self, through_background=False):
        """Ctrl+Z, checks, then `fg`; returns once the program runs again.
        With `through_background`, `bg` first: the program, continued in the
        background, stops again at the terminal."""
        # As a person would, once the program waits for input: a runtime that
        # defers signal handlers (ThreadSanitizer) can hold back a stop that
        # comes while the program is still taking the terminal.
        self.wait_for(lambda: process_state(self.demo) == "S",
                      "the program never waited for input")
        self.session.send(SUSPEND)
        try:
            self.session.expect(SHELL_PROMPT)
        except AssertionError as error:
            with open("/proc/%d/status" % self.demo) as status:
                signals = [line for line in status if line.startswith(("SigPnd", "SigBlk"))]
            raise AssertionError("no shell prompt after Ctrl+Z, program in state %s, %s; %s"
                                 % (process_state(self.demo), signals, error)) from None
        self.check_stopped()
        if through_background:
            self.session.send(b"bg\r")
            self.session.expect(SHELL_PROMPT)
            self.wait_for(lambda: process_state(self.demo) == "T",
                          "the program did not stop again in the background")
            self.check_stopped()
        self.session.send(b"fg\r")
        self.wait_for(lambda: (os.tcgetpgrp(self.session.master) == self.demo and
                               process_state(self.demo) != "T"),
                      "`fg` did not resume the program")

    def test_stop_at_a_key_prompt_and_go_on(self):
        self.session.expect(INTRODUCTION[-1])
        for _ in range(2):
            self.session.key_mode()
            self.suspend_and_resume()
        self.session.press(b" ")
        self.session.expect(SENTENCE_PROMPT)
        self.session.type_line("call mary")
        self.session.expect(CONDITION_PROMPT)
        self.session.type_line("mary")
        self.session.expect(TRUE)
        self.session.expect(END_OF_PASS)
        self.session.key_mode()
        self.suspend_and_resume(through_background=True)
        self.session.press(ESC)
        self.session.expect(SHELL_PROMPT)
        self.assertEqual(termios.tcgetattr(self.session.slave), self.session.settings)

    def test_stop_at_a_line_prompt_and_go_on(self):
        self.session.expect(INTRODUCTION[-1])
        self.session.press(b" ")
        self.session.expect(SENTENCE_PROMPT)
        self.session.expect(">")
        self.session.line_mode()
        self.suspend_and_resume()
        self.session.send(b"call mary\r")
        self.session.expect(CONDITION_PROMPT)
        self.session.expect(">")
        self.suspend_and_resume(through_background=True)
        self.session.send(b"mary and not sue\r")
        self.session.expect(TRUE)
        self.session.press(ESC)
        self.session.expect(SHELL_PROMPT)


class JobControlIgnoringTtouTest(JobControlTest):
    """The same with SIGTTOU ignored, as a parent can leave it: nothing then
    stops a change of the terminal's settings from the background, so the
    program must not make one there."""

    LAUNCH = b"trap '' TTOU; "


class NonTerminalTest(unittest.TestCase):
    def run_program(self, data, stdout=subprocess.PIPE):
        return subprocess.run([PROGRAM], input=data, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=TIMEOUT)

    def test_piped_input_runs_line_by_line(self):
        script = (b" I want to phone up Mary tonight\r\n"
                  b"phone and (mary or sue)\n"
                  b"\x1b")
        result = self.run_program(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = "\n".join(INTRODUCTION + [
            PASS_HEADER, "PLEASE NOTE YOU don't get any fancy editing keys!", "",
            SENTENCE_PROMPT, "", "", ">",
            CONDITION_PROMPT, "", "", ">" + TRUE, "", BY_THE_WAY, "phone", INDEX,
            "\a", "", END_OF_PASS, ""])
        self.assertEqual(result.stdout.decode("latin-1"), expected)

    def test_required_words_show_control_bytes_harmlessly(self):
        words = [  # as typed, as listed
            (b"\x1b]0;owned\x07", b"\\x1b]0;owned\\x07"),  # sets a window title
            (b"\x1b[2j", b"\\x1b[2j"),                      # clears the screen
            (b"\x9b2j", b"\\x9b2j"),                         # the same as one byte
            (b"\xc2\x9b2j", b"\\xc2\\x9b2j"),                # and as UTF-8
            (b"tab\tdel\x7fcr\rnul\x00", b"tab\\x09del\\x7fcr\\x0dnul\\x00"),
            (b"caf\xc3\xa9", b"caf\xc3\xa9"),                  # UTF-8 text as it is
            (b"caf\xe9", b"caf\xe9"),                          # and Latin-1 text
            (b"back\\slash~", b"back\\slash~"),
        ]
        passes = [words[:4], words[4:]]  # required words are known for up to five
        script = b" "
        for pass_words in passes:
            script += b"sentence\n" + b" and ".join(typed for typed, _ in pass_words) + b"\n "
        result = self.run_program(script + b"\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        for pass_words in passes:
            listing = b"\n".join([BY_THE_WAY.encode()] + [shown for _, shown in pass_words] +
                                 [INDEX.encode()])
            self.assertIn(b"\n" + listing + b"\n\a\n", result.stdout)

    def test_end_of_input_at_a_line_ends_regularly(self):
        result = self.run_program(b" ")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_end_of_input_at_a_key_is_a_runtime_error(self):
        result = self.run_program(b"")
        self.assertEqual(result.returncode, errno.ENODATA)
        self.assertRegex(result.stderr.decode(), r"^Runtime error %d: reading a key" % errno.ENODATA)

    def test_write_failures_exit_with_the_error_number(self):
        with open("/dev/full", "wb") as full:
            result = self.run_program(b" ", stdout=full)
        self.assertEqual(result.returncode, errno.ENOSPC)
        self.assertRegex(result.stderr.decode(), r"^Runtime error %d: writing to the console failed" % errno.ENOSPC)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.run_program(b" ", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, errno.EPIPE)
        self.assertIn("Runtime error %d:" % errno.EPIPE, result.stderr.decode())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
