// The process-wide logger. Every line goes to standard output as
//   YYYY/MM/DD hh:mm:ss message\n
// in local time, a line feed added unless the message ends in one. A line is
// formatted first and written whole under a lock, so lines from different
// threads never mix and a line is out before the caller goes on. Every
// control byte of a message (but a final line feed) is written escaped
// (EscapeControls): text from outside can neither end a line early nor drive
// the terminal. Any thread, at any time.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace agent {

// Writes one line.
void Log(std::string_view message);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line, then ends the process at once with status 1, without
// running destructors or waiting for other threads.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "out of memory" as a line, allocating nothing, then ends the
// process as Fatal does: a handler for std::set_new_handler, so that an
// allocation the system refuses (ulimit -v) is a line and status 1, not an
// abort.
[[noreturn]] void FatalOutOfMemory();

// text with each control byte (below 0x20, and DEL) written as \n, \r, \t
// or \xHH; every other byte unchanged.
std::string EscapeControls(std::string_view text);

// The line as it is written for a message logged at `when` (local time).
std::string FormatLogLine(std::time_t when, std::string_view message);

// A duration in the log's short form: whole seconds below a minute as "32s",
// longer ones as "1m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace agent
