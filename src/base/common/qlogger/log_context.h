#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexo::platform {
class Clock;
}

// Process-wide hooks of the logging library that its user installs: the
// provider of the per-thread context text printed on every line, the handler
// of the library's own errors, and the debugger output.
namespace qlogger {

using ThreadLogContextProvider = std::function<std::string()>;
using LoggerErrorHandler = std::function<void(const std::string&)>;

// The calling thread's context text. While it is empty the installed provider
// is asked on every call; its first non-empty answer is kept for the thread.
// Any thread; the reference stays valid for the calling thread's life.
const std::string& GetThreadLogContext();

// Replaces the provider (any thread; writers running meanwhile see the old or
// the new one).
void SetThreadLogContextProvider(ThreadLogContextProvider provider);

// Passes the text to the installed error handler; drops it when none is set.
void ReportLoggerError(const std::string& text);
void SetLoggerErrorHandler(LoggerErrorHandler handler);

// The clock the library stamps records with, throttles reopening and sleeps
// between file retries on; null (the default) reads the system clocks
// directly, at full resolution. Tests install a vexo::platform::ManualClock.
// Any thread; the clock must outlive every logger that may use it.
void SetLogClock(vexo::platform::Clock* clock);

// The debugger output. Linux has no debugger output channel: the text goes to
// standard error when the environment variable VEXO_LOG_DEBUG_OUTPUT is set to
// a value other than "0" (read once per process), and nowhere otherwise.
bool DebuggerOutputEnabled();
void WriteDebuggerOutput(std::string_view text);

}  // namespace qlogger
