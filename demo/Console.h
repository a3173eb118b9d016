// The console layer of the demonstration: the only code that touches the
// terminal. The dialogue calls these operations and nothing else.
//
// Every read and write is checked. A failed one stops the program at once
// with a run-time error report on standard error, "Runtime error N: WHAT",
// and exit code N (the error's errno, non-zero). The terminal's settings are
// changed only while a key is read and are given back on every end: regular,
// run-time error, or a signal such as SIGINT, SIGTERM or SIGHUP. Ctrl+Z
// (SIGTSTP) gives them back while the program is stopped; when it continues
// in the foreground during a key wait, the key mode is taken again (in the
// background a read stops it until it is brought back).
//
// Single-threaded, like the program.

#ifndef CONDENGINE_DEMO_CONSOLE_H_
#define CONDENGINE_DEMO_CONSOLE_H_

#include <condengine/CondEngine.h>

#include <cstdint>
#include <string_view>

namespace demo {

// Saves the terminal's settings and installs the signal handlers. Call once,
// before any other operation.
void SetUpConsole();

// Clears the screen when the output is a terminal; otherwise does nothing.
void ClearScreen();
void WriteText(std::string_view text);
void EndLine();
void WriteChar(char c);

// Reads one line, with the terminal's own line editing and echo, into `line`:
// at most 126 characters are kept and the rest of the line is discarded. End
// of input gives an empty line.
void ReadLine(condengine::Text255& line);

// Reads one key without echo. A key without a character code gives 0 here and
// its scan code at the next call.
std::uint8_t ReadKey();

// Gives the terminal back and ends the program with `exitCode`.
[[noreturn]] void EndProgram(int exitCode);

}  // namespace demo

#endif  // CONDENGINE_DEMO_CONSOLE_H_
