// The engine's log front end. Engine code (namespace AVE) writes whole
// printf-style lines that already carry their level word and module tag, such
// as "[INFO] engine -- create\n" or "[ERROR] obj pool: failed to allocate
// object [allocated=%d]\n"; the front end formats each line into 2048 bytes
// (longer lines are cut to 2047 bytes and a zero) and hands it to one sink:
// - the callback installed with SetLogCallback (the AV kit installs
//   OnEngineLog, base/log/log_setup.h, which writes to the SDK's main log);
// - with no callback, the debugger output (DebugOutputLog), which here is
//   qlogger::WriteDebuggerOutput: standard error while VEXO_LOG_DEBUG_OUTPUT
//   is set, nothing otherwise. Lines go there unchanged.
// The level numbers handed to the callback are 0 error, 1 warning, 2 info and
// 3 debug. The sinks add nothing to a line: no time, thread, level or newline.
//
// Threads: any thread may log at any time, the time-critical audio threads
// included, so an installed callback must be quick; it runs on the logging
// thread and must serialise its own output. No entry point allocates.
// SetLogCallback may be called at any time; a line already being formatted
// may still reach the previous sink.
#ifndef VEXO_COMP_CORE_ENGINE_LOG_H_
#define VEXO_COMP_CORE_ENGINE_LOG_H_

#include <cstdarg>
#include <cstdint>

namespace AVE {

// Level numbers handed to the sink.
enum LogLevel : int {
  kLogError = 0,
  kLogWarning = 1,
  kLogInfo = 2,
  kLogDebug = 3,
};

// An installed sink: the level number and the finished, zero-terminated line.
using LogCallback = void (*)(int level, const char* text);

// Installs `callback` as the sink; null restores the debugger output.
void SetLogCallback(LogCallback callback);

// Formats and hands the line to the sink at level 3 (debug), whatever level
// word the text carries. Returns what the sink returns (0); callers ignore it.
int LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with the caller's level number (0-3).
int LogPrintLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same at level 0, for run-time assertion lines
// ("[ASSERT_RT] [%s @:%d in:%s a:%s]\n": file, line, function, expression).
int LogPrintAssert(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log callback the engine hands to the QUIC client library
// (quic_set_log_callback): writes `text` unchanged through LogPrintLevel,
// mapping the library's levels (0 the least severe) 0 -> 2, 1 -> 1, 2 and
// 3 -> 0, any other -> 3.
void QuicLogBridge(int32_t level, const char* text);

// The engine's level number for a QUIC library level, as QuicLogBridge maps it.
int QuicLevelToEngineLevel(int32_t quic_level);

// The default sink: formats the line (cut at 2047 bytes) and writes it
// unchanged to the debugger output, one line at a time. `level` is not used.
// Returns 0.
int DebugOutputLog(int level, const char* format, va_list args);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_LOG_H_
