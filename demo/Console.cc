#include "demo/Console.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo/KeyDecoder.h"

namespace demo {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kOutput = STDOUT_FILENO;
constexpr int kEndOfInputError = ENODATA;
constexpr std::string_view kClearSequence = "\x1b[H\x1b[2J";
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct TerminalState {
  bool isTerminal = false;
  struct termios saved {};
  volatile sig_atomic_t inKeyMode = 0;
  // The errno of a failure to take key mode again after a stop, for the key
  // read to report outside the signal handler.
  volatile sig_atomic_t keyModeError = 0;
};
TerminalState terminal;

// Async-signal-safe; false with errno set when the terminal refuses.
bool SetTerminal(const struct termios& settings) {
  int result;
  do {
    result = tcsetattr(kInput, TCSANOW, &settings);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void RestoreTerminal() {
  if (terminal.isTerminal) SetTerminal(terminal.saved);
}

// Key mode: no echo, no line editing, a byte at a time. As SetTerminal.
bool SetKeyMode() {
  if (!terminal.isTerminal) return true;
  struct termios raw = terminal.saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return SetTerminal(raw);
}

[[noreturn]] void RuntimeError(int error, const char* what) {
  RestoreTerminal();
  if (error <= 0 || error > 255) error = EIO;
  std::fprintf(stderr, "Runtime error %d: %s (%s)\n", error, what,
               std::strerror(error));
  std::_Exit(error);
}

void EnterKeyMode() {
  if (!SetKeyMode())
    RuntimeError(errno, "setting the terminal for a key failed");
}

void OnTerminatingSignal(int signal) {
  RestoreTerminal();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void SetStopSignalBlocked(bool blocked) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &stop, nullptr);
}

// Without SA_RESTART: an interrupted call ends with EINTR and is retried, so
// a handler that a runtime defers to the end of the call (as ThreadSanitizer
// does) still runs before the next wait.
void InstallHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// During a key wait, takes key mode again, but only in the foreground: in the
// background the terminal is the shell's.
void RetakeKeyMode() {
  if (!terminal.inKeyMode || tcgetpgrp(kInput) != getpgrp()) return;
  if (!SetKeyMode()) terminal.keyModeError = errno;
}

// Ctrl+Z: gives the terminal back and stops the default way. The signal is
// blocked while its handler runs, so it is unblocked for the stop to happen.
// Once continued it takes key mode again itself, not waiting for OnContinue,
// whose run can be put off where handlers are deferred.
void OnStop(int) {
  int savedErrno = errno;
  RestoreTerminal();
  ::signal(SIGTSTP, SIG_DFL);
  SetStopSignalBlocked(false);
  raise(SIGTSTP);  // stopped here until continued
  SetStopSignalBlocked(true);
  InstallHandler(SIGTSTP, OnStop);
  RetakeKeyMode();
  errno = savedErrno;
}

// Any continuation, among them the one in the foreground after a stop in the
// background (`bg`, a read that stopped it again, then `fg`).
void OnContinue(int) {
  int savedErrno = errno;
  RetakeKeyMode();
  errno = savedErrno;
}

// Standard input, buffered, with a timeout for the bytes after an Esc.
class InputSource : public ByteSource {
 public:
  ByteRead Next(int timeoutMs) override {
    if (next_ == end_ && !Fill(timeoutMs)) return last_;
    return {ByteRead::kByte, buffer_[next_++], 0};
  }

 private:
  bool Fill(int timeoutMs) {
    if (timeoutMs != kWaitForever) {
      struct pollfd poller = {kInput, POLLIN, 0};
      int ready;
      do {
        ready = poll(&poller, 1, timeoutMs);
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return Fail({ByteRead::kTimeout, 0, 0});
      if (ready < 0) return Fail({ByteRead::kError, 0, errno});
    }
    ssize_t count;
    do {
      count = read(kInput, buffer_, sizeof buffer_);
    } while (count < 0 && errno == EINTR);
    if (count == 0) return Fail({ByteRead::kEnd, 0, 0});
    if (count < 0) return Fail({ByteRead::kError, 0, errno});
    next_ = 0;
    end_ = static_cast<std::size_t>(count);
    return true;
  }
  bool Fail(ByteRead result) {
    last_ = result;
    return false;
  }

  std::uint8_t buffer_[4096];
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  ByteRead last_;
};

InputSource input;
PeekableSource keyboard(input);
bool hasPendingScanCode = false;
std::uint8_t pendingScanCode = 0;

void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(kOutput, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      RuntimeError(written < 0 ? errno : EIO, "writing to the console failed");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void SetUpConsole() {
  terminal.isTerminal =
      isatty(kInput) && tcgetattr(kInput, &terminal.saved) == 0;
  ::signal(SIGPIPE, SIG_IGN);
  for (int signal : kHandledSignals) ::signal(signal, OnTerminatingSignal);
  if (terminal.isTerminal) {
    InstallHandler(SIGTSTP, OnStop);
    InstallHandler(SIGCONT, OnContinue);
  }
}

void ClearScreen() {
  if (isatty(kOutput)) WriteAll(kClearSequence);
}

void WriteText(std::string_view text) { WriteAll(text); }

void EndLine() { WriteAll("\n"); }

void WriteChar(char c) { WriteAll(std::string_view(&c, 1)); }

void ReadLine(condengine::Text255& line) {
  LineRead read = ReadLineFrom(keyboard);
  if (read.kind == LineRead::kError) {
    RuntimeError(read.error, "reading a line from the console failed");
  }
  line = condengine::Text255(read.text);
}

std::uint8_t ReadKey() {
  if (hasPendingScanCode) {
    hasPendingScanCode = false;
    return pendingScanCode;
  }
  terminal.inKeyMode = 1;
  EnterKeyMode();
  KeyRead key = DecodeKey(keyboard);
  terminal.inKeyMode = 0;
  RestoreTerminal();
  if (terminal.keyModeError != 0) {
    RuntimeError(terminal.keyModeError,
                 "setting the terminal for a key failed");
  }
  if (key.kind == KeyRead::kError) {
    RuntimeError(key.error, "reading a key from the console failed");
  }
  if (key.kind == KeyRead::kEnd) {
    RuntimeError(kEndOfInputError,
                 "reading a key from the console failed: end of input");
  }
  if (!key.extended) return key.code;
  hasPendingScanCode = true;
  pendingScanCode = key.code;
  return 0;
}

void EndProgram(int exitCode) {
  RestoreTerminal();
  std::exit(exitCode);
}

}  // namespace demo
